// The page: mirrors the element tree the app keeps, reports geometry and input back.
import { renderRichText } from './richtext.js';
import { Device } from './device.js';

const stage = document.getElementById('stage');
const statusBar = document.getElementById('status');
const nodes = new Map();    // element id -> DOM node
const layers = new Map();   // document root id -> { layer, ref: [w, h], sort }
const lastGeom = new Map(); // element id -> last reported geometry key
const params = new URLSearchParams(location.search);
const code = params.get('code') || sessionStorage.getItem('parlivo-code') || '';
if (params.get('code')) sessionStorage.setItem('parlivo-code', params.get('code'));

let ws = null;
let stopped = false;
let retry = 0;
let scale = 1;
const touches = new Set();
const device = new Device(send, sendBinary);
let lastSeq = 0;
let onSnapshot = null;
// Diagnostics for the browser tests and benchmarks: what the page received and sent, and
// the time it spent applying batches and measuring geometry (ms).
const stats = { received: 0, sent: 0, batches: 0, applyMs: 0, geomReports: 0, geomItems: 0, geomMs: 0 };
window.parlivo = {
  nodes,
  stats,
  resetStats: () => { for (const k of Object.keys(stats)) stats[k] = 0; },
  state: () => ({ connected: !!ws && ws.readyState === 1, lastSeq }),
  // Reconnects and resolves with the milliseconds until the new snapshot is rendered.
  measureSnapshot: () => new Promise((resolve) => {
    const old = ws;
    old.onclose = null;
    old.close();
    const t0 = performance.now();
    onSnapshot = () => requestAnimationFrame(() => resolve(performance.now() - t0));
    connect();
  }),
};

function sendNow(msg) {
  if (!ws || ws.readyState !== 1) return;
  const text = JSON.stringify(msg);
  stats.sent += text.length;
  ws.send(text);
}
function send(msg) { flushPointer(); sendNow(msg); }
function sendBinary(buf) { flushPointer(); if (ws && ws.readyState === 1) ws.send(buf); }

// Pointer messages of one input task (two fingers lifted together are two pointerups) go
// out together at its end, each with the touch count the task ended with: the app samples
// the touches once per frame, as a phone does, and never sees a count that was only there
// between two events of the same gesture.
let pointerOutbox = null;
function sendPointer(msg) {
  if (!pointerOutbox) { pointerOutbox = []; setTimeout(flushPointer, 0); }
  if (msg.t === 'touches') pointerOutbox = pointerOutbox.filter((m) => m.t !== 'touches');
  pointerOutbox.push(msg);
}
function flushPointer() {
  if (!pointerOutbox) return;
  const out = pointerOutbox;
  pointerOutbox = null;
  for (const m of out) {
    if (m.t === 'touches') m.n = touches.size;
    else m.touches = touches.size;
    sendNow(m);
  }
}

function setStatus(text) {
  statusBar.hidden = !text;
  statusBar.textContent = text || '';
}

function safeInsets() {
  const p = document.getElementById('safe-probe').getBoundingClientRect();
  return { l: p.left, t: p.top, r: innerWidth - p.right, b: innerHeight - p.bottom };
}

function hello() {
  const dpr = devicePixelRatio || 1;
  const s = safeInsets();
  send({ t: 'hello', w: Math.round(innerWidth * dpr), h: Math.round(innerHeight * dpr),
    safe: { l: s.l * dpr, t: s.t * dpr, r: s.r * dpr, b: s.b * dpr },
    lang: navigator.language || '', code });
  // A page that went away while hidden (a reload) left the app paused: say how this one is.
  send({ t: 'vis', hidden: document.hidden });
}

function connect() {
  if (stopped) return;
  const proto = location.protocol === 'https:' ? 'wss' : 'ws';
  ws = new WebSocket(`${proto}://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => { retry = 0; setStatus(''); hello(); };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') { device.onBinary(ev.data); return; }
    stats.received += ev.data.length;
    let msg;
    try { msg = JSON.parse(ev.data); } catch { return; }
    if (msg.t === 'snapshot') applySnapshot(msg);
    else if (msg.t === 'batch') applyBatch(msg);
    else if (msg.t === 'device') device.onMessage(msg);
    else if (msg.t === 'replaced') { stopped = true; showReplaced(true); }
    else if (msg.t === 'refused') { stopped = true; toPairing(); }
  };
  let opened = false;
  ws.addEventListener('open', () => { opened = true; });
  ws.onclose = async () => {
    device.onDisconnect();
    if (stopped) return;
    setStatus('Reconnecting…');
    // A socket refused before it opened: the app may be gone (retry), or it may refuse this
    // page's code (a new code since it was paired, or a lock-out). The page itself says which;
    // a refused page stops retrying and shows the pairing form.
    if (!opened && location.protocol === 'https:' && await pairingRefused()) { stopped = true; toPairing(); return; }
    retry = Math.min(retry + 1, 6);
    setTimeout(connect, 250 * retry);
  };
}

// A newer window took the app over: this one says so in place of the app's screen, which
// it no longer follows, and offers to take it back.
function showReplaced(replaced) {
  let notice = document.getElementById('replaced');
  if (!notice) {
    const zh = /^zh/i.test(navigator.language || '');
    notice = document.createElement('main');
    notice.id = 'replaced';
    const text = document.createElement('p');
    text.textContent = zh ? 'Parlivo 已在另一个窗口中打开。' : 'Parlivo is open in another window.';
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = zh ? '在此窗口使用' : 'Use Parlivo here';
    button.addEventListener('click', () => {
      showReplaced(false);
      stopped = false;
      connect();
    });
    notice.append(text, button);
    document.body.appendChild(notice);
  }
  notice.hidden = !replaced;
  stage.hidden = replaced;
  if (replaced) { setStatus(''); notice.querySelector('button').focus(); }
}

async function pairingRefused() {
  try {
    const res = await fetch('/', { cache: 'no-store', credentials: 'same-origin' });
    return res.status === 403 || res.status === 429;
  } catch {
    return false; // no answer: the app is not there (yet)
  }
}

// The server's pairing page: the form, a line for a wrong code, or the lock-out's time left.
function toPairing() {
  sessionStorage.removeItem('parlivo-code');
  location.replace('/');
}

// --- building ------------------------------------------------------------------------------

function build(n) {
  const el = document.createElement('div');
  el.dataset.id = n.id;
  el.dataset.kind = n.kind;
  nodes.set(n.id, el);
  resizes.observe(el);
  if (n.kind === 'TextField') {
    const multi = n.attrs && n.attrs['data-multiline'] === 'true';
    const input = document.createElement(multi ? 'textarea' : 'input');
    input.className = 'pl-input';
    input.addEventListener('input', () => sendValue(input, n.id, input.value));
    el.appendChild(input);
  } else if (n.kind === 'Toggle') {
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.className = 'pl-check';
    input.addEventListener('change', () => sendValue(input, n.id, input.checked ? 'true' : 'false'));
    el.appendChild(input);
    // The toggle's text names its check box.
    const caption = textHolder(el);
    caption.id = `pl-text-${n.id}`;
    input.setAttribute('aria-labelledby', caption.id);
  } else if (n.kind === 'Slider') {
    const input = document.createElement('input');
    input.type = 'range';
    input.className = 'pl-input';
    input.addEventListener('input', () => sendValue(input, n.id, input.value));
    el.appendChild(input);
  } else if (n.kind === 'ScrollView') {
    let timer = 0;
    el.addEventListener('scroll', () => {
      dirty.add(el);
      send({ t: 'scroll', id: n.id, x: el.scrollLeft, y: el.scrollTop });
      clearTimeout(timer);
      // An animated scroll of the app's ends once, when the animation does.
      if (el._anim) return;
      timer = setTimeout(() => send({ t: 'scrollend', id: n.id }), 150);
    }, { passive: true });
    el.addEventListener('scrollend', () => { clearTimeout(timer); if (!el._anim) send({ t: 'scrollend', id: n.id }); });
  }
  // keyboard.js gives buttons their focus, names and keys.
  if (n.kind === 'Button' || n.kind === 'LongPressButton') el.setAttribute('role', 'button');
  // A picker wheel takes the arrow keys once focused.
  if (n.kind === 'ScrollView' && (n.cls || []).includes('wheel')) el.tabIndex = 0;
  setName(el, n.name);
  setClasses(el, n.cls || []);
  for (const [p, v] of Object.entries(n.style || {})) setStyle(el, p, v);
  if (n.text !== undefined) setText(el, n.text);
  if (n.value !== undefined) setValue(el, n.value);
  if (n.enabled === false) setAttr(el, 'enabled', false);
  for (const [k, v] of Object.entries(n.attrs || {})) setAttr(el, k, v);
  if (n.reversed) setAttr(el, 'reversed', true);
  setListen(el, n.listen || []);
  for (const c of n.children || []) el.appendChild(build(c));
  if (n.scroll) requestAnimationFrame(() => { el.scrollLeft = n.scroll[0]; el.scrollTop = n.scroll[1]; });
  return el;
}

function setName(el, name) { if (name) el.dataset.name = name; else delete el.dataset.name; }
function setClasses(el, cls) { el.className = cls.join(' '); if (el._reversed) el.classList.add('pl-reversed'); }

function setStyle(el, p, v) {
  if (v === null || v === undefined) el.style.removeProperty(p);
  else el.style.setProperty(p, v);
}

function textHolder(el) {
  let t = el.querySelector(':scope > .pl-text');
  if (!t) {
    t = document.createElement('span');
    t.className = 'pl-text';
    el.insertBefore(t, el.firstChild);
  }
  return t;
}

function setText(el, text) {
  renderRichText(textHolder(el), text || '');
}

// The page owns a field's text while the user types: each value it sends is numbered, and
// an update of the app's is applied only when the app had seen all of them (seen), so that
// an answer to older typing never overwrites newer keys.
let valueCount = 0;
function sendValue(input, id, value) {
  input._sent = ++valueCount;
  send({ t: 'value', id, value, n: input._sent });
}

function setValue(el, value, seen) {
  const input = el.querySelector(':scope > .pl-input, :scope > .pl-check');
  if (!input) return;
  if (seen !== undefined && input._sent && seen < input._sent) return;
  if (input.type === 'checkbox') input.checked = value === 'true';
  else if (input.value !== value) input.value = value;
}

function setAttr(el, k, v) {
  if (k === 'name') setName(el, v);
  else if (k === 'enabled') {
    if (v === false) el.dataset.disabled = ''; else delete el.dataset.disabled;
    const input = el.querySelector(':scope > .pl-input, :scope > .pl-check');
    if (input) input.disabled = v === false;
  } else if (k === 'reversed') { el._reversed = !!v; el.classList.toggle('pl-reversed', !!v); }
  else if (k.startsWith('data-')) {
    const input = el.querySelector(':scope > .pl-input');
    if (k === 'data-placeholder' && input) input.placeholder = v || '';
    else if ((k === 'data-min' || k === 'data-max' || k === 'data-step') && input) input.setAttribute(k.slice(5), v);
    else if (k === 'data-password' && input) input.type = v === 'true' ? 'password' : 'text';
    // The keypad a phone shows for the field, and what the browser may fill in.
    else if (k === 'data-inputmode' && input) input.inputMode = v || '';
    else if (k === 'data-autocomplete' && input) input.autocomplete = v || 'off';
    if (v === null || v === undefined) el.removeAttribute(k); else el.setAttribute(k, v);
  }
}

const directTypes = ['pointerleave', 'pointerenter'];
function setListen(el, types) {
  el._listen = new Set(types);
  for (const t of directTypes) {
    const has = el._listen.has(t);
    if (has && !el['_' + t]) {
      el['_' + t] = (ev) => sendPointer(pointerMessage(ev, t, Number(el.dataset.id)));
      el.addEventListener(t, el['_' + t]);
    } else if (!has && el['_' + t]) {
      el.removeEventListener(t, el['_' + t]);
      el['_' + t] = null;
    }
  }
}

function insert(parentId, before, node) {
  const parent = nodes.get(parentId);
  if (!parent) return;
  const ref = before ? nodes.get(before) : null;
  parent.insertBefore(node, ref && ref.parentNode === parent ? ref : null);
}

function forget(el) {
  for (const d of [el, ...el.querySelectorAll('[data-id]')]) {
    nodes.delete(Number(d.dataset.id));
    lastGeom.delete(Number(d.dataset.id));
    resizes.unobserve(d);
    dirty.delete(d);
  }
}

// --- documents and scaling -------------------------------------------------------------------

function addDoc(d) {
  const layer = build(d.tree);
  layer.classList.add('pl-layer');
  layers.set(d.id, { layer, ref: d.ref, sort: d.sort });
  layer.style.zIndex = String(Math.round(d.sort * 10));
  stage.appendChild(layer);
  fit();
}

function fit() {
  for (const { layer, ref } of layers.values()) {
    // A whole number of pixels wide: a fractional right edge blends with the layer below
    // into a hairline down the side of the column.
    const sx = innerWidth / ref[0], sy = innerHeight / ref[1];
    let s = Math.floor(Math.min(sx, sy) * ref[0]) / ref[0];
    // A window within a few pixels of the layout's shape (a phone) is covered instead: the
    // layout runs those pixels past one edge, where the window clips them, rather than
    // leaving a sliver of the page showing along the sides.
    if (innerWidth - ref[0] * s < 3 && innerHeight - ref[1] * s < 3) s = Math.max(sx, sy);
    scale = s;
    layer.style.width = ref[0] + 'px';
    layer.style.height = ref[1] + 'px';
    // Whole pixels: a fractional offset leaves a hairline of the page behind the layer.
    layer.style.transform = `translate(${Math.round((innerWidth - ref[0] * s) / 2)}px, ${Math.round((innerHeight - ref[1] * s) / 2)}px) scale(${s})`;
    layer._scale = s;
  }
}

function loadSheets(sheets) {
  for (const href of sheets) {
    const url = '/assets/' + (href.endsWith('.css') ? href : href + '.css');
    if (document.querySelector(`link[data-sheet="${CSS.escape(url)}"]`)) continue;
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = url;
    link.dataset.sheet = url;
    link.addEventListener('load', () => { sweepAll = true; });
    document.head.appendChild(link);
  }
}

function applySnapshot(msg) {
  stage.textContent = '';
  nodes.clear();
  layers.clear();
  lastGeom.clear();
  sweepAll = true;
  loadSheets(msg.sheets || []);
  for (const d of msg.docs) { loadSheets(d.sheets || []); addDoc(d); }
  lastSeq = msg.seq;
  afterApply(msg.seq);
  if (onSnapshot) { const f = onSnapshot; onSnapshot = null; f(); }
}

function applyBatch(msg) {
  const t0 = performance.now();
  for (const op of msg.ops) {
    try { applyOp(op); } catch (e) { console.warn('op failed', op.op, e); }
  }
  lastSeq = msg.seq;
  afterApply(msg.seq);
  stats.batches++;
  stats.applyMs += performance.now() - t0;
}

function applyOp(op) {
  const el = nodes.get(op.id);
  switch (op.op) {
    case 'create': {
      const old = nodes.get(op.node.id);
      if (old) { markChildren(old.parentElement); old.remove(); forget(old); }
      const node = build(op.node);
      insert(op.parent, op.before, node);
      markTree(node);
      if (node.parentElement) dirty.add(node.parentElement);
      break;
    }
    case 'move': if (el) { markChildren(el.parentElement); insert(op.parent, op.before, el); markChildren(el.parentElement); } break;
    case 'remove': if (el) { markChildren(el.parentElement); el.remove(); forget(el); } break;
    case 'text': if (el) { setText(el, op.text); dirty.add(el); } break;
    case 'value': if (el) { setValue(el, op.value, op.seen); dirty.add(el); } break;
    case 'class': if (el) { setClasses(el, op.cls); markTree(el); } if (el && layers.has(op.id)) el.classList.add('pl-layer'); break;
    case 'style':
      if (el) {
        setStyle(el, op.p, op.v);
        // What can change the descendants' reports without changing this box's size.
        if (/^(display|visibility|rotate|transform|flex-direction|justify-content|align-items)$/.test(op.p)) markTree(el);
        else dirty.add(el);
      }
      break;
    case 'attr': if (el) { setAttr(el, op.k, op.v); dirty.add(el); } break;
    case 'listen': if (el) setListen(el, op.types); break;
    case 'scroll': if (el) { scrollTo(el, op.x, op.y, op.duration, op.ease); dirty.add(el); } break;
    case 'scrollToChild': scrollToChild(el, nodes.get(op.child), op); if (el) dirty.add(el); break;
    case 'sheet': loadSheets([op.path]); break;
    case 'doc': {
      const d = layers.get(op.id);
      if (d) { d.ref = op.ref; d.sort = op.sort; d.layer.style.zIndex = String(Math.round(op.sort * 10)); fit(); }
      sweepAll = true;
      break;
    }
    case 'adddoc': loadSheets(op.doc.sheets || []); addDoc(op.doc); sweepAll = true; break;
  }
}

// --- scrolling -------------------------------------------------------------------------------

const EASE = {
  linear: (t) => t,
  'ease-in': (t) => t * t,
  'ease-out': (t) => 1 - (1 - t) * (1 - t),
  'ease-in-out': (t) => (t < 0.5 ? 2 * t * t : 1 - Math.pow(-2 * t + 2, 2) / 2),
  'ease-out-cubic': (t) => 1 - Math.pow(1 - t, 3),
};

function scrollTo(el, x, y, duration, ease) {
  if (el._anim) cancelAnimationFrame(el._anim);
  if (!duration) { el._anim = 0; el.scrollLeft = x; el.scrollTop = y; return; }
  const f = EASE[ease] || EASE['ease-out'];
  const x0 = el.scrollLeft, y0 = el.scrollTop, t0 = performance.now();
  // Snap points would pull every step of the animation to the nearest item.
  el.style.scrollSnapType = 'none';
  const step = (now) => {
    const t = Math.min(1, (now - t0) / duration);
    el.scrollLeft = x0 + (x - x0) * f(t);
    el.scrollTop = y0 + (y - y0) * f(t);
    el._anim = t < 1 ? requestAnimationFrame(step) : 0;
    if (!el._anim) {
      el.style.scrollSnapType = '';
      requestAnimationFrame(() => send({ t: 'scrollend', id: Number(el.dataset.id) }));
    }
  };
  el._anim = requestAnimationFrame(step);
}

function axisTarget(align, pos, size, view, current) {
  if (align === 'start') return pos;
  if (align === 'center') return pos - (view - size) / 2;
  if (align === 'end') return pos - (view - size);
  if (pos < current) return pos; // nearest
  if (pos + size > current + view) return pos + size - view;
  return current;
}

// Where a child lies in its scroll view's content, in the view's own units: from the layout
// offsets, which a rotated view (the turned half of face to face) leaves as they are, where
// the boxes on the screen would be turned with it.
function offsetIn(view, child) {
  let x = 0, y = 0;
  for (let e = child; e && e !== view; e = e.offsetParent) {
    if (!e.offsetParent || !view.contains(e.offsetParent) && e.offsetParent !== view) return null;
    x += e.offsetLeft; y += e.offsetTop;
  }
  return { x, y };
}

function scrollToChild(view, child, op) {
  if (!view || !child) return;
  const s = layerScale(view);
  let px, py;
  const at = offsetIn(view, child);
  if (at) {
    px = at.x; py = at.y;
  } else {
    const vr = view.getBoundingClientRect(), cr = child.getBoundingClientRect();
    px = (cr.left - vr.left) / s + view.scrollLeft; py = (cr.top - vr.top) / s + view.scrollTop;
  }
  // The view's scroll padding keeps the child clear of what floats over the view's edges.
  const cs = getComputedStyle(view);
  const padTop = parseFloat(cs.scrollPaddingTop) || 0, padBottom = parseFloat(cs.scrollPaddingBottom) || 0;
  py -= padTop;
  const x = axisTarget(op.alignX, px, child.offsetWidth, view.clientWidth, view.scrollLeft);
  const y = axisTarget(op.alignY, py, child.offsetHeight, view.clientHeight - padTop - padBottom, view.scrollTop);
  scrollTo(view, x, y, op.duration, op.ease);
}

function layerScale(el) {
  const layer = el.closest('.pl-layer');
  return (layer && layer._scale) || scale || 1;
}

// --- reporting -------------------------------------------------------------------------------

function afterApply(seq) {
  reportGeometry();
  send({ t: 'applied', seq });
}

// Geometry is reported for the elements whose layout may have changed, not for every element
// after every batch: what a batch touched, what the resize observer saw change size (with
// the parent, whose content size follows, the children and the siblings it may have moved),
// and scroll views that scrolled. Positions are relative to the element's offset parent, so
// scrolling a list, or adding to its end, moves none of its other children: the page's
// work and its reports stay the size of the change, however long the list is.
const dirty = new Set();
let sweepAll = true; // a snapshot, a new document, a style sheet or a window size: measure all
const resizes = new ResizeObserver((entries) => {
  for (const e of entries) markAround(e.target);
  if (dirty.size) reportGeometry();
});

function markTree(el) {
  dirty.add(el);
  for (const d of el.querySelectorAll('[data-id]')) dirty.add(d);
}

function markChildren(parent) {
  if (!parent || !parent.dataset || !parent.dataset.id) return;
  dirty.add(parent);
  for (const c of parent.children) if (c.dataset.id) dirty.add(c);
}

function markAround(el) {
  if (!el.isConnected) return;
  dirty.add(el);
  for (const c of el.children) if (c.dataset.id) dirty.add(c);
  const parent = el.parentElement;
  if (!parent || !parent.dataset.id) return;
  dirty.add(parent);
  // In a start-aligned flow only the later siblings move; otherwise any of them can.
  const justify = getComputedStyle(parent).justifyContent;
  if (justify === 'normal' || justify === 'flex-start' || justify === 'start') {
    for (let c = el.nextElementSibling; c; c = c.nextElementSibling) if (c.dataset.id) dirty.add(c);
  } else {
    markChildren(parent);
  }
}

function reportGeometry() {
  const t0 = performance.now();
  const items = [];
  let targets;
  if (sweepAll) {
    targets = [];
    for (const { layer } of layers.values()) targets.push(layer, ...layer.querySelectorAll('[data-id]'));
  } else {
    targets = [...dirty];
  }
  sweepAll = false;
  dirty.clear();
  for (const el of targets) {
    if (!el.isConnected || !el.dataset.id) continue;
    const id = Number(el.dataset.id);
    const isLayer = el.classList.contains('pl-layer');
    const cs = getComputedStyle(el);
    const shown = el.offsetParent !== null || isLayer || cs.position === 'fixed';
    const rot = parseFloat(cs.rotate) || 0;
    const bg = cs.backgroundImage && cs.backgroundImage !== 'none' ? 1 : 0;
    const g = [id, isLayer ? 0 : el.offsetLeft, isLayer ? 0 : el.offsetTop, el.offsetWidth, el.offsetHeight,
      el.scrollWidth, el.scrollHeight, el.scrollLeft, el.scrollTop, rot, cs.display !== 'none' && shown ? 1 : 0, bg];
    const key = g.join(',');
    if (lastGeom.get(id) === key) continue;
    lastGeom.set(id, key);
    items.push(g);
  }
  if (items.length) send({ t: 'geom', items });
  stats.geomReports++;
  stats.geomItems += items.length;
  stats.geomMs += performance.now() - t0;
}

// --- input -----------------------------------------------------------------------------------

function targetFor(ev, type) {
  for (let el = ev.target; el && el !== stage; el = el.parentElement) {
    if (el._listen && el._listen.has(type)) {
      const inner = ev.target.closest('[data-id]');
      return Number((inner || el).dataset.id);
    }
  }
  return 0;
}

function pointerMessage(ev, type, id) {
  const s = layerScale(ev.target instanceof Element ? ev.target : stage);
  const layer = (ev.target instanceof Element && ev.target.closest('.pl-layer')) || null;
  const lr = layer ? layer.getBoundingClientRect() : { left: 0, top: 0 };
  return { t: 'input', id, type, x: (ev.clientX - lr.left) / s, y: (ev.clientY - lr.top) / s,
    dx: ev.movementX || 0, dy: ev.movementY || 0, touches: touches.size, pointer: ev.pointerId || 0 };
}

function forward(type) {
  stage.addEventListener(type, (ev) => {
    const id = targetFor(ev, type);
    if (id) sendPointer(pointerMessage(ev, type, id));
  });
}

addEventListener('pointerdown', (ev) => { touches.add(ev.pointerId); sendPointer({ t: 'touches', n: touches.size }); }, true);
const lift = (ev) => { if (touches.delete(ev.pointerId)) sendPointer({ t: 'touches', n: touches.size }); };
addEventListener('pointerup', lift, true);
addEventListener('pointercancel', lift, true);
for (const t of ['click', 'pointerdown', 'pointerup', 'pointermove', 'pointercancel']) forward(t);

// Keyboard handling and accessible names live in keyboard.js.

document.addEventListener('visibilitychange', () => send({ t: 'vis', hidden: document.hidden }));
let resizeTimer = 0;
addEventListener('resize', () => { fit(); clearTimeout(resizeTimer); resizeTimer = setTimeout(() => { sweepAll = true; reportGeometry(); }, 50); });

// Layout can change without a batch (fonts and style sheets arriving): report again.
document.fonts.addEventListener('loadingdone', () => { sweepAll = true; });
setInterval(() => { if (!document.hidden && ws && ws.readyState === 1 && (sweepAll || dirty.size)) reportGeometry(); }, 1000);

connect();
