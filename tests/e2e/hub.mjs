// A loopback stand-in for the model hub's file protocol, for browser tests: HEAD and GET of
// /{org}/{name}/resolve/{revision}/{file} with the headers the app's model store reads
// (ETag = the content's SHA-256, X-Repo-Commit, Content-Length) and HTTP Range for resumed
// downloads. Bodies go out in 16 KiB pieces with a pause between them, so that a download
// is seen moving; hub.delayMs changes the pace while it runs. Nothing leaves the machine.
import crypto from 'node:crypto';
import http from 'node:http';

export async function startHub(repos, { delayMs = 40 } = {}) {
  const commit = crypto.createHash('sha1').update('parlivo stand-in hub').digest('hex');
  const files = new Map();
  for (const [repo, entries] of Object.entries(repos)) {
    for (const [name, content] of Object.entries(entries)) {
      const body = Buffer.isBuffer(content) ? content : Buffer.from(content);
      files.set(`${repo}/${name}`, { body, etag: crypto.createHash('sha256').update(body).digest('hex') });
    }
  }
  const hub = { delayMs, requests: [], bytesSent: 0, open: 0 };
  const server = http.createServer((req, res) => {
    const m = req.url.match(/^\/([^/]+\/[^/]+)\/resolve\/([^/]+)\/([^?]+)$/);
    const file = m && files.get(`${m[1]}/${decodeURIComponent(m[3])}`);
    hub.requests.push({ method: req.method, path: req.url, range: req.headers.range || '' });
    if (!file) {
      res.writeHead(404, { 'X-Repo-Commit': commit, 'Content-Type': 'text/plain' });
      res.end(req.method === 'HEAD' ? undefined : 'Entry not found');
      return;
    }
    let start = 0;
    const range = (req.headers.range || '').match(/^bytes=(\d+)-$/);
    if (range) start = Math.min(Number(range[1]), file.body.length);
    const headers = {
      ETag: `"${file.etag}"`, 'X-Repo-Commit': commit, 'Accept-Ranges': 'bytes',
      'Content-Type': 'application/octet-stream', 'Content-Length': String(file.body.length - start),
    };
    if (req.method === 'HEAD') {
      headers['Content-Length'] = String(file.body.length);
      res.writeHead(200, headers);
      res.end();
      return;
    }
    if (range) headers['Content-Range'] = `bytes ${start}-${file.body.length - 1}/${file.body.length}`;
    res.writeHead(range ? 206 : 200, headers);
    let at = start;
    let closed = false;
    hub.open++;
    res.on('close', () => { if (!closed) { closed = true; hub.open--; } });
    const next = () => {
      if (closed || res.destroyed) return;
      if (at >= file.body.length) { res.end(); return; }
      const piece = file.body.subarray(at, Math.min(at + 16384, file.body.length));
      at += piece.length;
      hub.bytesSent += piece.length;
      res.write(piece);
      setTimeout(next, hub.delayMs);
    };
    next();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  hub.url = `http://127.0.0.1:${server.address().port}`;
  hub.gets = (suffix) => hub.requests.filter((r) => r.method === 'GET' && r.path.endsWith(suffix));
  hub.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return hub;
}
