#!/usr/bin/env python3
"""Both servers under a flood: 1000 idle connections and a slow-loris client (headers a byte
a second) held open, then a normal request to each server, timed; and a 200 MB body sent to
each, with the server's peak memory before and after. Usage: tests/bench/flood.py
[IDLE=1000]. Needs a build in build/ (or in $PARLIVO_BUILD_DIR)."""
import os, re, resource, socket, subprocess, sys, tempfile, threading, time

IDLE = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
build = os.environ.get('PARLIVO_BUILD_DIR', os.path.join(os.path.dirname(__file__), '..', '..', 'build'))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * IDLE)), hard))


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p


def hwm(pid):
    for line in open(f'/proc/{pid}/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1])
    return -1


def start(cmd, pattern):
    out = tempfile.TemporaryFile()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    for _ in range(150):
        out.seek(0)
        m = re.search(pattern, out.read().decode(errors='replace'))
        if m:
            return proc, int(m.group(1))
        time.sleep(0.1)
    proc.kill()
    raise SystemExit(f'{cmd[0]} did not start')


def request(port, target):
    t0 = time.monotonic()
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(f'GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n'.encode())
    head = s.recv(64)
    s.close()
    return time.monotonic() - t0, head[:12].decode(errors='replace')


def big_body(port, target, size):
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    head = (f'POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n'
            f'Content-Length: {size}\r\nConnection: close\r\n\r\n').encode()
    s.sendall(head)
    piece = b'a' * (1 << 20)
    sent = 0
    try:
        while sent < size:
            n = min(len(piece), size - sent)
            s.sendall(piece[:n])
            sent += n
    except OSError:
        pass
    try:
        answer = s.recv(64)[:12].decode(errors='replace')
    except OSError:
        answer = 'reset'
    s.close()
    return sent, answer


def slow_loris(port, stop):
    s = socket.create_connection(('127.0.0.1', port))
    text = f'GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Slow: ' + 'a' * 100000
    for ch in text:
        if stop.is_set():
            break
        try:
            s.send(ch.encode())
        except OSError:
            return 'closed by the server'
        time.sleep(1)
    return 'still open'


def flood(name, proc, port, target, post_target):
    idle = []
    for _ in range(IDLE):
        try:
            idle.append(socket.create_connection(('127.0.0.1', port), timeout=5))
        except OSError:
            break
    stop = threading.Event()
    loris = threading.Thread(target=slow_loris, args=(port, stop), daemon=True)
    loris.start()
    time.sleep(1)
    held = int(subprocess.run(['sh', '-c', f'ls /proc/{proc.pid}/fd | wc -l'], capture_output=True, text=True).stdout)
    worst = 0
    for _ in range(5):
        took, status = request(port, target)
        worst = max(worst, took)
    before = hwm(proc.pid)
    sent, answer = big_body(port, post_target, 200 << 20)
    after = hwm(proc.pid)
    print(f'{name}: {len(idle)} idle connections opened and a slow-loris client, server holds {held} file handles; '
          f'normal request {status.strip()} in at most {worst * 1000:.0f} ms of 5; '
          f'200 MB body: {sent >> 20} MB sent, answer "{answer.strip()}", peak memory {before} KiB -> {after} KiB '
          f'(+{(after - before) / 1024:.1f} MiB)')
    stop.set()
    for s in idle:
        s.close()
    return worst


work = tempfile.mkdtemp()
dev, dev_port = start([os.path.join(build, 'bin', 'parlivo-devserver'), '--port', '0', '--data', os.path.join(work, 'data')],
                      r'listening on http://127\.0\.0\.1:(\d+)')
app, app_port = start([os.path.join(build, 'bin', 'parlivo'), '--profile', os.path.join(work, 'profile'), '--no-browser',
                       '--ui-port', str(free_port()), '--speaker', 'none', '--verbose'],
                      r'UI host listening on http://127\.0\.0\.1:(\d+)')
try:
    a = flood('parlivo-devserver', dev, dev_port, '/web/terms', '/upload/cos')
    b = flood('parlivo UI host', app, app_port, '/index.html', '/')
    print('slowest normal request under the flood: %.0f ms (target: under 1000 ms)' % (max(a, b) * 1000))
finally:
    for p in (dev, app):
        p.terminate()
        p.wait(5)
