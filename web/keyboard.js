// Keyboard use and accessible names for the rendered tree: every button takes the focus
// and answers Enter and Space with a click (which the page forwards like a tap); an
// element's "label" attribute becomes its accessible name, "checked" its checked state,
// and a new "focus" value ("focus-N" or "blur-N") focuses or blurs its field.
const stage = document.getElementById('stage');

// Writes only what differs, so that the observer below never feeds on its own changes.
function put(el, name, value) {
  if (value === null) { if (el.hasAttribute(name)) el.removeAttribute(name); }
  else if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function dress(el) {
  if (!(el instanceof HTMLElement)) return;
  const role = el.getAttribute('role');
  if (role === 'button' || role === 'checkbox') {
    if (el.hasAttribute('data-checked')) {
      put(el, 'role', 'checkbox');
      put(el, 'aria-checked', el.getAttribute('data-checked') === 'true' ? 'true' : 'false');
    }
    const disabled = el.hasAttribute('data-disabled');
    put(el, 'tabindex', disabled ? null : '0');
    put(el, 'aria-disabled', disabled ? 'true' : null);
  }
  const focus = el.getAttribute('data-focus');
  if (focus !== null && focus !== el._focusSeen) {
    el._focusSeen = focus;
    const target = el.querySelector(':scope > .pl-input') || el;
    if (focus.startsWith('blur')) target.blur(); else target.focus();
  }
  const label = el.getAttribute('data-label');
  if (label !== null) {
    const input = el.querySelector(':scope > .pl-input');
    put(input || el, 'aria-label', label);
  }
}

function dressAll(root) {
  if (!(root instanceof HTMLElement)) return;
  dress(root);
  for (const el of root.querySelectorAll('[role], [data-label]')) dress(el);
}

new MutationObserver((records) => {
  for (const r of records) {
    if (r.type === 'attributes') dress(r.target);
    for (const n of r.addedNodes || []) dressAll(n);
  }
}).observe(stage, { subtree: true, childList: true, attributes: true,
  attributeFilter: ['data-label', 'data-checked', 'data-disabled', 'data-focus'] });
dressAll(stage);

document.addEventListener('keydown', (ev) => {
  const el = ev.target;
  if (!(el instanceof HTMLElement) || ev.repeat) return;
  const role = el.getAttribute('role');
  if ((role !== 'button' && role !== 'checkbox') || el.hasAttribute('data-disabled')) return;
  if (ev.key === 'Enter' || ev.key === ' ') {
    ev.preventDefault();
    el.click();
  }
});
