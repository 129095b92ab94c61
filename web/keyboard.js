// Keyboard use and accessible names for the rendered tree, in one place. Every button takes
// the focus and answers Enter and Space with a click (which the page forwards like a tap);
// Escape presses the close button of the top-most open pop-up (layouts mark it with the
// class "esc-close"). An element's "label" attribute becomes its accessible name, "checked"
// its checked state, "decorative" takes it out of the focus order and the accessibility
// tree (a scrim that closes a sheet has a named close button beside it), "live" makes it a
// status that screen readers announce (the toast), and a new "focus" value ("focus-N" or
// "blur-N") focuses or blurs its field, "progress" (0 to 100) makes it a progress bar. What a pop-up or a page covers is inert. The
// context-menu key long-presses a press-and-hold control.
const stage = document.getElementById('stage');

// What lies under a pop-up or a full-screen page cannot be tapped; it leaves the focus order
// and the accessibility tree too (inert) until the cover goes. A cover is a shown child that
// takes the pointer and spans its whole parent; its earlier siblings are under it.
const coveredByUs = new Set();
function covers(child, box) {
  const r = child.getBoundingClientRect();
  if (!(r.width > 0 && r.left <= box.left + 1 && r.top <= box.top + 1 && r.right >= box.right - 1 && r.bottom >= box.bottom - 1)) return false;
  return child.checkVisibility({ visibilityProperty: true }) && getComputedStyle(child).pointerEvents !== 'none';
}
// Pop-ups and pages are plain containers; lists, buttons and texts hold none.
const mayHoldCovers = (el) => el.dataset.kind === 'VisualElement' || el.dataset.kind === 'TemplateContainer';
function findCovered(parent, depth, out, coverOf) {
  const kids = [...parent.children].filter((c) => c.dataset && c.dataset.id);
  if (!kids.length) return;
  const box = parent.getBoundingClientRect();
  let top = -1;
  if (box.width > 0 && box.height > 0) {
    for (let i = kids.length - 1; i > 0; i--) if (covers(kids[i], box)) { top = i; break; }
  }
  for (let i = 0; i < kids.length; i++) {
    if (i < top) { out.add(kids[i]); coverOf.set(kids[i], kids[top]); }
    else if (depth > 0 && mayHoldCovers(kids[i])) findCovered(kids[i], depth - 1, out, coverOf);
  }
}
// The focus moves into a pop-up that covers it and comes back when the pop-up goes.
const FOCUSABLE = '[tabindex="0"], input:not([disabled]), textarea:not([disabled])';
let focusBeforeCover = null;
// A confirmation whose other choice destroys something names its safe button
// ("initial-focus"): the focus starts there, so that one Enter changes nothing.
function firstFocus(cover) {
  const reachableHere = [...cover.querySelectorAll(FOCUSABLE)].filter((c) => c.checkVisibility() && !c.closest('[inert]'));
  return reachableHere.find((c) => c.getAttribute('data-initial-focus') === 'true') || reachableHere[0];
}
function updateCovered() {
  const now = new Set();
  const coverOf = new Map();
  for (const layer of stage.children) findCovered(layer, 6, now, coverOf);
  const focused = document.activeElement;
  let movedFrom = null;
  for (const el of coveredByUs) if (!now.has(el)) { el.inert = false; coveredByUs.delete(el); }
  for (const el of now) {
    if (coveredByUs.has(el)) continue;
    if (focused && el.contains(focused)) movedFrom = el;
    el.inert = true;
    coveredByUs.add(el);
  }
  if (movedFrom) {
    focusBeforeCover = focused;
    const first = firstFocus(coverOf.get(movedFrom));
    if (first) first.focus({ preventScroll: true });
  } else if (focusBeforeCover && (!document.activeElement || document.activeElement === document.body)) {
    const back = focusBeforeCover;
    if (back.isConnected && !back.closest('[inert]') && back.checkVisibility()) { focusBeforeCover = null; back.focus({ preventScroll: true }); }
    else if (!back.isConnected) focusBeforeCover = null;
  }
}
let coverFrame = 0;
const scheduleCovered = () => { if (!coverFrame) coverFrame = requestAnimationFrame(() => { coverFrame = 0; updateCovered(); }); };
new MutationObserver(scheduleCovered).observe(stage, { subtree: true, childList: true, attributes: true, attributeFilter: ['style', 'class'] });
addEventListener('resize', scheduleCovered);

// Writes only what differs, so that the observer below never feeds on its own changes.
function put(el, name, value) {
  if (value === null) { if (el.hasAttribute(name)) el.removeAttribute(name); }
  else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

const isControl = (el) => { const role = el.getAttribute('role'); return role === 'button' || role === 'checkbox'; };
const fieldOf = (el) => el.querySelector(':scope > .pl-input, :scope > .pl-check');

function dress(el) {
  if (!(el instanceof HTMLElement)) return;
  const decorative = el.getAttribute('data-decorative') === 'true';
  if (isControl(el)) {
    if (el.hasAttribute('data-checked')) {
      put(el, 'role', 'checkbox');
      put(el, 'aria-checked', el.getAttribute('data-checked') === 'true' ? 'true' : 'false');
    }
    const disabled = el.hasAttribute('data-disabled');
    put(el, 'tabindex', decorative ? '-1' : disabled ? null : '0');
    put(el, 'aria-disabled', disabled ? 'true' : null);
  }
  put(el, 'aria-hidden', decorative ? 'true' : null);
  const focus = el.getAttribute('data-focus');
  if (focus !== null && focus !== el._focusSeen) {
    el._focusSeen = focus;
    const target = el.querySelector(':scope > .pl-input') || el;
    // The same frame may have closed the pop-up over the field: no waiting for the next
    // frame to lift the cover.
    if (target.closest('[inert]')) updateCovered();
    if (focus.startsWith('blur')) target.blur(); else target.focus();
  }
  const label = el.getAttribute('data-label');
  // An empty label hands the name back to the element's text.
  if (label !== null) put(fieldOf(el) || el, 'aria-label', label || null);
  const progress = el.getAttribute('data-progress');
  if (progress !== null) {
    put(el, 'role', 'progressbar');
    put(el, 'aria-valuemin', '0');
    put(el, 'aria-valuemax', '100');
    put(el, 'aria-valuenow', progress);
  }
  const live = el.getAttribute('data-live');
  if (live !== null) { put(el, 'role', 'status'); put(el, 'aria-live', live); }
}

function dressAll(root) {
  if (!(root instanceof HTMLElement)) return;
  dress(root);
  for (const el of root.querySelectorAll('[role], [data-label], [data-decorative], [data-live], [data-progress]')) dress(el);
}

new MutationObserver((records) => {
  for (const r of records) {
    if (r.type === 'attributes') dress(r.target);
    for (const n of r.addedNodes || []) dressAll(n);
  }
}).observe(stage, { subtree: true, childList: true, attributes: true,
  attributeFilter: ['role', 'data-label', 'data-checked', 'data-disabled', 'data-focus', 'data-decorative', 'data-live', 'data-progress'] });
dressAll(stage);

const shown = (el) => el.offsetParent !== null || getComputedStyle(el).position === 'fixed';
const layerOrder = (el) => Number((el.closest('.pl-layer') || stage).style.zIndex) || 0;
const reachable = (el) => shown(el) && !el.closest('[inert]') && !el.hasAttribute('data-disabled');

// The close button of the pop-up drawn on top: the highest layer, then the last in it.
function topClose() {
  const open = [...stage.querySelectorAll('.esc-close')].filter(reachable);
  let best = null;
  for (const c of open) if (!best || layerOrder(c) >= layerOrder(best)) best = c;
  return best;
}

// A key press is a tap in the middle of the control: pointer down, up and click, so that
// parts which act on the release (a panel's menu items) answer the keyboard as they answer
// a finger.
const KEY_POINTER = 9999;
function press(el) {
  const r = el.getBoundingClientRect();
  const at = { bubbles: true, cancelable: true, composed: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, button: 0 };
  const pointer = { ...at, pointerId: KEY_POINTER, pointerType: 'mouse', isPrimary: true };
  el.dispatchEvent(new PointerEvent('pointerdown', { ...pointer, buttons: 1 }));
  el.dispatchEvent(new PointerEvent('pointerup', { ...pointer, buttons: 0 }));
  el.dispatchEvent(new MouseEvent('click', at));
}

// The context-menu key (or Shift+F10) on a press-and-hold control holds it as long as the
// app asks, then lets go: the long press that opens a bubble's copy menu.
function hold(el) {
  const r = el.getBoundingClientRect();
  const pointer = { bubbles: true, cancelable: true, composed: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2,
    button: 0, pointerId: KEY_POINTER, pointerType: 'mouse', isPrimary: true };
  el.dispatchEvent(new PointerEvent('pointerdown', { ...pointer, buttons: 1 }));
  setTimeout(() => el.dispatchEvent(new PointerEvent('pointerup', { ...pointer, buttons: 0 })), Number(el.dataset.holdMs) + 150);
}

document.addEventListener('keydown', (ev) => {
  if (ev.defaultPrevented) return;
  const el = ev.target;
  if (ev.key === 'Enter' || ev.key === ' ') {
    if (!(el instanceof HTMLElement) || !isControl(el)) return;
    ev.preventDefault();
    // A held key presses once.
    if (!ev.repeat && !el.hasAttribute('data-disabled')) press(el);
  } else if (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) {
    if (!(el instanceof HTMLElement) || !el.hasAttribute('data-hold-ms') || ev.repeat) return;
    ev.preventDefault();
    hold(el);
  } else if (ev.key === 'Escape') {
    const close = topClose();
    if (close) { ev.preventDefault(); press(close); }
  }
});
