// Rich text of labels: only <color=...>, <b>, <i> and <size=...> become spans; everything
// else, markup included, is shown as the plain text it is (texts come from speech results
// and the network, so nothing here is ever parsed as HTML).
const TAG = /<(\/?)(color|b|i|size)(?:=([^<>]*))?>/g;
const COLOR = /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]{1,20}|rgba?\([0-9., %]{1,40}\))$/;
const SIZE = /^([0-9]{1,4}(\.[0-9]{1,3})?)(px|%)?$/;

export function renderRichText(node, text) {
  node.textContent = '';
  const stack = [{ el: node, tag: null }];
  let last = 0;
  const top = () => stack[stack.length - 1].el;
  const literal = (s) => { if (s) top().appendChild(document.createTextNode(s)); };
  TAG.lastIndex = 0;
  let m;
  while ((m = TAG.exec(text)) !== null) {
    const [whole, close, tag, arg] = m;
    if (close) {
      if (arg !== undefined || stack.length < 2 || stack[stack.length - 1].tag !== tag) continue;
      literal(text.slice(last, m.index));
      stack.pop();
      last = m.index + whole.length;
      continue;
    }
    const span = document.createElement('span');
    if (tag === 'color') {
      if (!arg || !COLOR.test(arg.trim())) continue;
      span.style.color = arg.trim();
    } else if (tag === 'size') {
      const s = arg && SIZE.exec(arg.trim());
      if (!s) continue;
      span.style.fontSize = s[1] + (s[3] || 'px');
    } else {
      if (arg !== undefined) continue;
      if (tag === 'b') span.style.fontWeight = 'bold';
      else span.style.fontStyle = 'italic';
    }
    literal(text.slice(last, m.index));
    top().appendChild(span);
    stack.push({ el: span, tag });
    last = m.index + whole.length;
  }
  literal(text.slice(last));
}
