// The subtitle window: listens on the app's subtitle channel and shows what it is sent. It
// only reads; the app's page keeps its own connection. Texts come from speech results:
// they are set as text, never as markup.
const params = new URLSearchParams(location.search);
if (params.get('bg') === 'transparent') document.documentElement.classList.add('transparent');
const code = params.get('code') || sessionStorage.getItem('parlivo-code') || '';

const lines = document.getElementById('lines');
const forming = document.getElementById('forming');
const statusBar = document.getElementById('status');
let retry = 0;

function setStatus(text) {
  statusBar.hidden = !text;
  statusBar.textContent = text || '';
}

function show(state) {
  const finished = Array.isArray(state.lines) ? state.lines.filter((l) => typeof l === 'string') : [];
  lines.replaceChildren(...finished.map((text) => {
    const div = document.createElement('div');
    div.className = 'line';
    div.textContent = text;
    return div;
  }));
  forming.textContent = typeof state.forming === 'string' ? state.forming : '';
}

function connect() {
  const proto = location.protocol === 'https:' ? 'wss' : 'ws';
  const query = code ? `?code=${encodeURIComponent(code)}` : '';
  const ws = new WebSocket(`${proto}://${location.host}/ws/subtitles${query}`);
  ws.onopen = () => { retry = 0; setStatus(''); };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') return;
    let msg;
    try { msg = JSON.parse(ev.data); } catch { return; }
    if (msg && msg.t === 'subtitles') show(msg);
  };
  ws.onclose = () => {
    setStatus('Reconnecting to Parlivo…');
    retry = Math.min(retry + 1, 8);
    setTimeout(connect, 250 * retry);
  };
}

connect();
