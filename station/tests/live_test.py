#!/usr/bin/python3
"""The station's live page: its server over HTTP (what it serves and
refuses, the stream after a reconnect, a browser that reads nothing), and the
page in headless Chromium during a played-back run of four boards whose keys
the test lets through one at a time."""
import http.client
import http
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from where import HERE, ROOT, STATION, fixture  # noqa: E402  (and stationlib on the path)
ARTIFACTS = os.environ.get('STATION_ARTIFACTS', os.path.join(ROOT, 'build', 'station-artifacts'))

from chromium import browser  # noqa: E402
from fakeboard import FakeBoard, PROMPT  # noqa: E402
from stationlib import events, live  # noqa: E402

KEYS = ['0', '2', '5', 'b', 'c', 'n']
MARKUP = ['<script>window.pwned = 1</script>', '<img src=x onerror="window.pwned = 2">']



# --- the server alone -------------------------------------------------------
def request(url, method='GET', path='/', headers=None):
    host, port = url[len('http://'):].rstrip('/').rsplit(':', 1)
    c = http.client.HTTPConnection(host, int(port), timeout=30)
    c.request(method, path, headers=headers or {})
    r = c.getresponse()
    # A stream has no end to read to.
    body = b'' if r.getheader('Content-Type', '').startswith('text/event-stream') else r.read()
    c.close()
    return r.status, dict(r.getheaders()), body


class Stream:
    """/events read as a browser would: (event, id, data) in order."""

    def __init__(self, url, last_id=None, rcvbuf=None):
        host, port = url[len('http://'):].rstrip('/').rsplit(':', 1)
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(30)
        self.sock.connect((host, int(port)))
        head = 'GET /events HTTP/1.1\r\nHost: %s:%s\r\n' % (host, port)
        if last_id is not None:
            head += 'Last-Event-ID: %s\r\n' % last_id
        self.sock.sendall((head + '\r\n').encode())
        self.f = self.sock.makefile('rb')
        while self.f.readline() not in (b'\r\n', b''):
            pass

    def next(self):
        """The next event, None at the stream's end."""
        ev = {}
        deadline = time.monotonic() + 30    # heartbeats come every 15 s
        while True:
            if time.monotonic() > deadline:
                raise AssertionError('no event in 30 s')
            line = self.f.readline()
            if not line:
                return None
            line = line.decode().rstrip('\n')
            if not line:
                if 'data' in ev:
                    return ev.get('event'), ev.get('id'), json.loads(ev['data'])
                continue
            if line.startswith(':'):
                continue
            k, _, v = line.partition(': ')
            ev[k] = v

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)   # ends a read under way in another thread
        except OSError:
            pass
        self.f.close()
        self.sock.close()


def report(out, slot, ext):
    """The one report of a slot's board (SLOT[.UNIT].STAMP + ext)."""
    found = [n for n in os.listdir(out) if n.startswith(slot + '.') and n.endswith(ext)
             and n.count('.') - ext.count('.') in (1, 2)]
    if len(found) != 1:
        raise AssertionError('reports of %s%s: %s' % (slot, ext, found))
    return os.path.join(out, found[0])


class Server(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = self.tmp.name
        # A report of an earlier run in the same folder.
        old = os.path.join(self.out, 'cam.junit.xml')
        with open(old, 'w') as f:
            f.write('<old/>')
        os.utime(old, (time.time() - 3600,) * 2)
        self.bus = events.Bus()
        self.srv = live.serve('127.0.0.1:0', self.out, self.bus)
        self.url = self.srv.url
        self.bus.publish('run', run='r1', station='st', operator=None, out=self.out,
                         boards=[{'slot': 'cam', 'address': 'unix:x', 'type': 'bullet', 'keys': KEYS}])
        # The reports a board's end names are the only ones served.
        self.bus.publish('board_end', slot='cam', status='complete', passed=True, first_pass=True,
                         files={'json': 'cam.json', 'junit': 'cam.junit.xml',
                                'console_txt': 'cam.console.txt', 'console_bin': 'cam.console.bin'})

    def tearDown(self):
        self.srv.close()
        self.tmp.cleanup()

    def write(self, name, data=b'x'):
        with open(os.path.join(self.out, name), 'wb') as f:
            f.write(data)

    def test_what_it_serves_and_refuses(self):
        self.write('cam.json', b'{"board": "cam"}\n')
        self.write('other.json')                     # not a board of this run
        os.symlink('/etc/passwd', os.path.join(self.out, 'cam.console.txt'))
        os.mkdir(os.path.join(self.out, 'cam.console.bin'))
        cases = [
            # (method, path, status, content type)
            ('GET', '/', 200, 'text/html; charset=utf-8'),
            ('HEAD', '/', 200, 'text/html; charset=utf-8'),
            ('GET', '/live.js', 200, 'text/javascript; charset=utf-8'),
            ('GET', '/state', 200, 'application/json; charset=utf-8'),
            ('GET', '/reports/cam.json', 200, 'application/json; charset=utf-8'),
            ('GET', '/reports/cam.junit.xml', 404, None),    # an earlier run's
            ('GET', '/reports/other.json', 404, None),
            ('GET', '/reports/cam.console.txt', 404, None),  # a symbolic link
            ('GET', '/reports/cam.console.bin', 404, None),  # not a file
            ('GET', '/reports/../station.conf', 404, None),
            ('GET', '/reports/%2e%2e%2fcam.json', 404, None),
            ('GET', '/reports/..%2f' + self.out.lstrip('/') + '%2fcam.json', 404, None),
            ('GET', '/reports/%2Fetc%2Fpasswd', 404, None),
            ('GET', '/reports/cam.json%00', 404, None),
            ('GET', '/reports/', 404, None),
            ('GET', '/etc/passwd', 404, None),
            ('POST', '/events', 405, None),
            ('PUT', '/reports/cam.json', 405, None),
            ('DELETE', '/reports/cam.json', 405, None),
            ('POST', '/', 405, None),
            # Methods http.server knows nothing of: the same.
            ('PROPFIND', '/', 405, None),
            ('MKCOL', '/reports/x', 405, None),
            ('OPTIONS', '*', 405, None),
            ('BREW', '/state', 405, None),
        ]
        for method, path, status, ctype in cases:
            with self.subTest(method=method, path=path):
                got, headers, body = request(self.url, method, path)
                self.assertEqual(got, status, body)
                if ctype:
                    self.assertEqual(headers['Content-Type'], ctype)
                if status == 200:
                    self.assertEqual(headers['X-Content-Type-Options'], 'nosniff')
                    self.assertTrue(headers['Content-Security-Policy'].startswith(
                        "default-src 'none'" if '/reports/' in path else "default-src 'self'"))
                if status == 405:
                    self.assertEqual(headers['Allow'], 'GET, HEAD')
        self.assertEqual(request(self.url, path='/reports/cam.json')[2], b'{"board": "cam"}\n')
        self.assertEqual(request(self.url, 'HEAD', '/reports/cam.json')[2], b'')
        self.assertEqual(os.listdir(self.out).count('cam.json'), 1)

    def test_a_report_named_by_a_unit_id_in_chinese(self):
        name = 'cam.单元1.json'
        self.write(name, b'{}\n')
        self.bus.publish('board_end', slot='cam', status='complete', passed=True, first_pass=True,
                         files={'json': name})
        got, headers, body = request(self.url, path='/reports/' + urllib.parse.quote(name))
        self.assertEqual((got, body), (200, b'{}\n'))
        self.assertEqual(headers['Content-Disposition'],
                         'inline; filename="cam.__1.json"; filename*=UTF-8\'\'cam.%E5%8D%95%E5%85%831.json')

    def test_the_run_s_end_reaches_a_browser_as_the_page_closes(self):
        s = Stream(self.url)
        self.assertEqual(s.next()[0], 'snapshot')
        self.bus.publish('console', slot='cam', text='q')
        self.bus.publish('run_end', run='r1', status=0)
        self.srv.close()
        got = []
        while (e := s.next()) is not None:
            got.append(e[2]['type'])
        s.close()
        self.assertEqual(got[-1], 'run_end', got)
        self.srv.close = lambda: None

    def test_a_browser_that_reconnects(self):
        s = Stream(self.url)
        kind, first, snap = s.next()
        self.assertEqual((kind, [b['slot'] for b in snap['boards']]), ('snapshot', ['cam']))
        self.bus.publish('key_start', slot='cam', key='0', attempt=1)
        kind, seen, ev = s.next()
        self.assertEqual((kind, ev['type'], int(seen)), ('ev', 'key_start', int(first) + 1))
        s.close()
        # Missed while away: given after Last-Event-ID, with no snapshot.
        self.bus.publish('key_end', slot='cam', key='0', attempt=1, verdict='pass', started=0, ended=1,
                         seconds=1, parts=[])
        self.bus.publish('console', slot='cam', text='a\nb')
        s = Stream(self.url, last_id=seen)
        got = [s.next() for _ in range(2)]
        self.assertEqual([(k, e['type'], int(i)) for k, i, e in got],
                         [('ev', 'key_end', int(seen) + 1), ('ev', 'console', int(seen) + 2)])
        s.close()
        # Too far back, ahead, or not a number: a snapshot of where the line is.
        for last in ('-5', str(int(seen) + 100), 'x'):
            with self.subTest(last_id=last):
                s = Stream(self.url, last_id=last)
                kind, i, snap = s.next()
                s.close()
                self.assertEqual((kind, int(i)), ('snapshot', int(seen) + 2))
                [b] = snap['boards']
                self.assertEqual((b['results']['0']['verdict'], b['console'], b['current']),
                                 ('pass', ['a', 'b'], None))
        # What the server drops (SIGUSR1) ends the stream; the browser comes back.
        s = Stream(self.url)
        s.next()
        os.kill(os.getpid(), signal.SIGUSR1)
        self.assertIsNone(s.next())
        s.close()

    def test_a_browser_that_reads_nothing_holds_no_board(self):
        stuck = Stream(self.url, rcvbuf=4096)
        reader = Stream(self.url)
        reader.next()
        line = 'x' * 8000
        n = 4096
        got = []
        cond = threading.Condition()

        def read():
            while True:
                try:
                    e = reader.next()
                except (OSError, ValueError):   # closed at the end
                    e = None
                if e is None:
                    return
                with cond:
                    got.append(e)
                    cond.notify()
        threading.Thread(target=read, daemon=True).start()
        for i in range(n):
            self.bus.publish('console', slot='cam', text='%d %s' % (i, line))
            # The reader keeps up; the stuck one falls behind.
            if i % 100 == 99:
                with cond:
                    self.assertTrue(cond.wait_for(lambda: len(got) > i, 60))
        with cond:
            self.assertTrue(cond.wait_for(lambda: len(got) == n, 60))
        self.assertEqual([int(e[2]['text'].split()[0]) for e in got], list(range(n)))
        # The stuck one was dropped: what it still holds, then the end.
        while stuck.next() is not None:
            pass
        self.assertEqual(len(self.srv.live.clients), 1)
        stuck.close()
        reader.close()


    def test_many_browsers_that_read_nothing_while_boards_print_thousands_of_lines(self):
        # Each write of a board is one event, here 3,000 lines: few events,
        # many bytes. Every browser that reads nothing is dropped once it is
        # live.MAX_BEHIND bytes behind, long before HISTORY events.
        stuck = [Stream(self.url, rcvbuf=4096) for _ in range(20)]
        reader = Stream(self.url)
        reader.next()
        text = '\n'.join('%04d %s' % (i, 'y' * 60) for i in range(3000))
        n = 2 * (live.MAX_BEHIND * 8) // len(text) + 1
        self.assertLess(n, 200)
        for i in range(n):
            self.bus.publish('console', slot='cam', text='%d\n%s' % (i, text))
            self.assertEqual(reader.next()[2]['text'].split('\n', 1)[0], str(i))
        for s in stuck:
            last = None
            while (e := s.next()) is not None:
                last = e[1]
            s.close()
            # Back, it gets the state first, not what it fell behind on.
            again = Stream(self.url, last_id=last)
            kind, _, snap = again.next()
            again.close()
            self.assertEqual((kind, snap['boards'][0]['console'][-1]), ('snapshot', '2999 ' + 'y' * 60))
        reader.close()

    def test_the_host_a_browser_names(self):
        port = self.url.rsplit(':', 1)[1].rstrip('/')
        srvs = {'loopback': self.srv}
        for name, spec, hosts in (('named', '127.0.0.1:0', ['Line3.Factory.lan', '10.0.0.7']),
                                  ('v6', '[::1]:0', []), ('any', '0.0.0.0:0', [])):
            srvs[name] = live.serve(spec, self.out, self.bus, hosts=hosts)
            self.addCleanup(srvs[name].close)
        cases = [
            # (server, Host header values, status)
            ('loopback', ['127.0.0.1:' + port], 200),
            ('loopback', ['127.0.0.1'], 200),
            ('loopback', ['localhost:' + port], 200),
            ('loopback', ['LocalHost.:' + port], 200),
            ('loopback', ['evil.example:' + port], 421),
            ('loopback', ['evil.example'], 421),
            ('loopback', ['localhost.evil.example'], 421),
            ('loopback', ['127.0.0.1.evil.example'], 421),
            ('loopback', ['[::1]:' + port], 421),
            ('loopback', ['10.0.0.7'], 421),
            ('loopback', [], 400),
            ('loopback', ['127.0.0.1', '127.0.0.1'], 400),
            ('loopback', ['user@127.0.0.1'], 400),
            ('loopback', ['127.0.0.1:80:80'], 400),
            ('loopback', [''], 400),
            ('named', ['line3.factory.lan:8080'], 200),
            ('named', ['LINE3.FACTORY.LAN'], 200),
            ('named', ['10.0.0.7'], 200),
            ('named', ['localhost'], 200),
            ('named', ['line4.factory.lan'], 421),
            ('v6', ['[::1]:1234'], 200),
            ('v6', ['[0:0::1]'], 200),
            ('v6', ['localhost'], 200),
            ('v6', ['127.0.0.1'], 421),
            ('any', ['127.0.0.1'], 200),     # the address it was reached at
            ('any', ['localhost'], 200),
            ('any', ['10.0.0.7'], 421),
            ('any', ['evil.example'], 421),
        ]
        for srv, hosts, status in cases:
            with self.subTest(server=srv, host=hosts):
                head = ''.join('Host: %s\r\n' % h for h in hosts)
                got = raw(srvs[srv].url, b'GET /state HTTP/1.1\r\n%s\r\n' % head.encode())
                self.assertEqual(got.split(b'\r\n')[0], b'HTTP/1.0 %d %s' % (
                    status, http.HTTPStatus(status).phrase.encode()), got[:300])
                if status == 421:
                    self.assertTrue(got.endswith(
                        b'\r\n\r\nnot a name of this page: open it at its own address or a name the station '
                        b'was given\n'), got)
        # HTTP/1.0 may name no host; no browser sends one so.
        self.assertTrue(raw(self.url, b'GET /state HTTP/1.0\r\n\r\n').startswith(b'HTTP/1.0 200 OK\r\n'))


def raw(url, data, shut=True):
    """What the server answers to bytes sent as they are."""
    host, port = url[len('http://'):].rstrip('/').rsplit(':', 1)
    with socket.create_connection((host.strip('[]'), int(port)), timeout=30) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        out = b''
        while (d := s.recv(65536)):
            out += d
            # A stream has no end to read to.
            if b'\r\n\r\n' in out and b'\r\nContent-Type: text/event-stream' in out.split(b'\r\n\r\n')[0]:
                break
    return out


# --- the station's page under requests of every shape -------------------------
class Requests(unittest.TestCase):
    def test_no_request_stops_the_page_or_prints_a_traceback(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        out = os.path.join(tmp.name, 'out')
        board = FakeBoard(fixture('good'))
        addr = board.listen(os.path.join(tmp.name, 'good.sock'))
        self.addCleanup(board.close)
        st = subprocess.Popen([STATION, '--out', out, '--serve', '127.0.0.1:0', '--serve-linger', '600',
                               'cam=' + addr], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: st.poll() is None and st.kill())
        self.addCleanup(st.stdout.close)
        url = st.stdout.readline().split()[-1]
        said = []
        reading = threading.Thread(target=lambda: said.extend(st.stdout), daemon=True)
        reading.start()
        host = url[len('http://'):].rstrip('/').encode()
        # The run's end, so the board's reports are there to be asked for.
        s = Stream(url)
        while s.next()[2].get('type') != 'run_end':
            pass
        s.close()
        state = json.loads(request(url, path='/state')[2])
        report = [n for n in state['boards'][0]['files'] if n.endswith('.console.bin')][0].encode()
        h = b'Host: ' + host + b'\r\n'
        cases = [
            # (what is sent, the status, the text of the refusal)
            (b'GET /reports/%ff HTTP/1.1\r\n' + h + b'\r\n', 404, b'no such report of this run\n'),
            (b'GET /reports/%c0%af HTTP/1.1\r\n' + h + b'\r\n', 404, b'no such report of this run\n'),
            (b'GET /reports/%zz%2 HTTP/1.1\r\n' + h + b'\r\n', 404, b'no such report of this run\n'),
            (b'GET /reports/\xff\xfe HTTP/1.1\r\n' + h + b'\r\n', 404, b'no such report of this run\n'),
            (b'GET /%00 HTTP/1.1\r\n' + h + b'\r\n', 404, b'not found\n'),
            (b'GET http://[::1/state HTTP/1.1\r\n' + h + b'\r\n', 400, b'bad request\n'),
            (b'PROPFIND / HTTP/1.1\r\n' + h + b'\r\n', 405, b'the page only shows: GET\n'),
            (b'GARBAGE\r\n\r\n', 400, b'bad request\n'),
            (b'\r\n', 400, b'bad request\n'),
            (b'GET / HTTP/1.1 more\r\n' + h + b'\r\n', 400, b'bad request\n'),
            (b'GET / HTTP/x\r\n' + h + b'\r\n', 400, b'bad request\n'),
            (b'GET / HTTP/3.0\r\n' + h + b'\r\n', 505, b'http version not supported\n'),
            (b'GET /\r\n', 505, b'http version not supported\n'),                       # HTTP/0.9
            (b'GET /sta', 400, b'bad request\n'),                                       # cut off
            (b'GET /' + b'a' * 70000 + b' HTTP/1.1\r\n' + h + b'\r\n', 414, b'request-uri too long\n'),
            (b'GET / HTTP/1.1\r\n' + h + b'X: ' + b'a' * 70000 + b'\r\n\r\n', 431,
             b'request header fields too large\n'),
            (b'GET / HTTP/1.1\r\n' + h + b'X: a\r\n' * 200 + b'\r\n', 431, b'request header fields too large\n'),
            (b'GET /state HTTP/1.1\r\nHost: evil.example\r\n\r\n', 421, None),
            (b'GET /events HTTP/1.1\r\n' + h + b'Last-Event-ID: ' + b'9' * 5000 + b'\r\n\r\n', 200, None),
            (b'GET /state HTTP/1.1\r\n' + h + b'Content-Length: 5\r\n\r\nhello', 200, None),
            (b'GET /state HTTP/1.1\r\n' + h + b'X: \xff\xfe\r\nno colon\r\n\r\n', 200, None),
        ]
        for data, status, text in cases:
            with self.subTest(request=data[:60]):
                got = raw(url, data)
                head, _, body = got.partition(b'\r\n\r\n')
                self.assertEqual(head.split(b'\r\n')[0], b'HTTP/1.0 %d %s' % (
                    status, http.HTTPStatus(status).phrase.encode()), got[:300])
                self.assertIn(b'\r\nX-Content-Type-Options: nosniff\r\n', head + b'\r\n')
                if text is not None:
                    self.assertIn(b'\r\nContent-Type: text/plain; charset=utf-8\r\n', head + b'\r\n')
                    self.assertEqual(body, text)
        # Clients that go away: mid-request, mid-answer, mid-stream.
        for data in (b'GET /state HTTP/1.1\r\n' + h, b'GET /reports/' + report + b' HTTP/1.1\r\n' + h + b'\r\n',
                     b'GET /events HTTP/1.1\r\n' + h + b'\r\n'):
            with self.subTest(gone=data[:60]):
                c = socket.create_connection(url[len('http://'):].rstrip('/').rsplit(':', 1))
                c.sendall(data)
                # A reset, not a close: what the server writes next fails.
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\1\0\0\0\0\0\0\0')
                c.close()
        # Still up: every client is answered, and the station has printed no
        # traceback, nothing but its own lines.
        self.assertEqual(request(url, path='/state')[0], 200)
        st.send_signal(signal.SIGINT)
        self.assertEqual(st.wait(60), 0)
        reading.join()
        self.assertNotIn('Traceback', ''.join(said))
        self.assertEqual([l for l in said if l.startswith('station: live page')], [], ''.join(said))


# --- the page in a browser ----------------------------------------------------
class Gate:
    """A board behind a gate: the station's keys pass one line at a time, when
    the test lets them (release); what the board sends passes at once."""

    def __init__(self, board, path):
        self.board = board
        self.sem = threading.Semaphore(0)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(path)
        self.sock.listen(1)
        self.address = 'unix:' + path
        threading.Thread(target=self.run, daemon=True).start()

    def release(self, n=1):
        for _ in range(n):
            self.sem.release()

    def run(self):
        conn, _ = self.sock.accept()
        mine, its = socket.socketpair()

        def board():
            self.board.serve(its)
            its.close()

        def to_station():
            while True:
                d = mine.recv(65536)
                if not d:
                    conn.close()
                    return
                conn.sendall(d)
        threading.Thread(target=board, daemon=True).start()
        threading.Thread(target=to_station, daemon=True).start()
        line, started, held = b'', False, False
        while True:
            try:
                b = conn.recv(1)
            except OSError:
                return
            if not b:
                mine.close()
                return
            if started and not line and not held:
                self.sem.acquire()
                held = True
            mine.sendall(b)
            line += b
            if b == b'\r':
                started = started or line == b'periphtest\r'
                line, held = b'', False

    def close(self):
        self.sock.close()


# The page's cells, rows and state, in one round trip.
PAGE = """
const out = {connects: document.body.dataset.connects, run: document.body.dataset.run || '',
             conn: document.getElementById('conn').textContent, rows: {}};
for (const tr of document.querySelectorAll('tr.board')) {
  const r = {cells: {}, labels: {}, titles: {}, files: [], tags: []};
  for (const td of tr.querySelectorAll('td.key')) {
    r.cells[td.dataset.key] = td.dataset.verdict;
    r.labels[td.dataset.key] = td.className + ': ' + td.textContent;
    r.titles[td.dataset.key] = td.title;
  }
  r.current = tr.querySelector('td.current').textContent;
  r.status = tr.querySelector('td.status').textContent;
  r.links = Array.from(tr.querySelectorAll('td.files a')).map(a => a.textContent);
  r.consoleWidth = tr.querySelector('pre.console').getBoundingClientRect().width;
  r.console = tr.querySelector('pre.console').textContent;
  r.files = Array.from(tr.querySelectorAll('td.files a')).map(a => a.getAttribute('href'));
  r.tags = Array.from(tr.querySelectorAll('*')).map(e => e.tagName.toLowerCase());
  out.rows[tr.dataset.slot] = r;
}
out.pwned = window.pwned === undefined ? null : window.pwned;
out.runLinks = Array.from(document.querySelectorAll('#runfiles a')).map(a => a.textContent);
out.overflow = document.documentElement.scrollWidth - document.documentElement.clientWidth;
return out;
"""


class Page(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.tmp.name, 'out')
        os.makedirs(ARTIFACTS, exist_ok=True)
        self.drivers = []
        self.station = None

    def tearDown(self):
        for d in self.drivers:
            d.quit()
        if self.station:
            if self.station.poll() is None:
                self.station.kill()
                self.station.wait()
            self.station.stdout.close()
        self.tmp.cleanup()

    def open_page(self, url):
        d = browser(os.path.join(self.tmp.name, 'profile%d' % len(self.drivers)), (1500, 820))
        self.drivers.append(d)
        d.get(url)
        return d

    def until(self, d, what, cond):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(d, 60, poll_frequency=0.05).until(
                lambda d: (lambda p: cond(p) and p)(d.execute_script(PAGE)))
        except Exception:
            d.save_screenshot(os.path.join(ARTIFACTS, 'live-failed.png'))
            self.fail('the page never showed %s; it shows %s' % (what, d.execute_script(PAGE)))

    def column(self, d, key, want):
        return self.until(d, 'key %s as %s' % (key, want),
                          lambda p: {s: r['cells'][key] for s, r in p['rows'].items()} == want)

    def test_a_line_of_four_boards(self):
        marked = FakeBoard(fixture('good'), {'b': 'reboot'})
        # A board that prints markup and Chinese during key 0.
        marked.keys['0'] = marked.keys['0'][:-len(PROMPT)] + (
            '\r\n'.join(MARKUP + ['温度正常 ok']) + '\r\n').encode('gbk') + PROMPT
        boards = {'good': FakeBoard(fixture('good')), 'pins': FakeBoard(fixture('faulty_pins')),
                  'full': FakeBoard(fixture('full_card')), 'marked': marked}
        gates = {s: Gate(b, os.path.join(self.tmp.name, s + '.sock')) for s, b in boards.items()}
        self.station = subprocess.Popen(
            [STATION, '--out', self.out, '--serve', '127.0.0.1:0', '--serve-linger', '600']
            + ['%s=%s' % (s, g.address) for s, g in gates.items()],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = self.station.stdout.readline()
        self.assertTrue(first.startswith('station: live page on http://127.0.0.1:'), first)
        url = first.split()[-1]
        said = []
        threading.Thread(target=lambda: said.extend(self.station.stdout), daemon=True).start()

        a = self.open_page(url)
        self.column(a, '0', {s: 'running' for s in gates})
        p = a.execute_script(PAGE)
        self.assertEqual(p['rows']['good']['current'], 'key 0')
        # Testing is not done, whatever the driver's status says meanwhile.
        self.assertEqual({r['status'] for r in p['rows'].values()}, {'running'})
        self.assertEqual(p['connects'], '1')

        for g in gates.values():
            g.release()
        p = self.column(a, '0', {'good': 'pass', 'pins': 'fail', 'full': 'fail', 'marked': 'pass'})
        self.assertEqual(p['rows']['pins']['titles']['0'].split('\n')[:2],
                         ['alarm pair 1: input read 1 with the output triggered (x5); 0 of 5 cycles passed',
                          'SD card: no card node /dev/mmc11'])
        self.assertEqual(p['rows']['full']['titles']['0'].split('\n')[0],
                         'SD card: no room on the card: 0.01 G free, 10 MiB needed')
        self.assertEqual(p['rows']['good']['cells']['2'], 'running')
        # What the board printed is text: shown as sent, no element made of it.
        m = p['rows']['marked']
        self.assertEqual(m['console'].split('\n')[-4:-1], MARKUP + ['温度正常 ok'])
        self.assertFalse({'script', 'img'} & set(m['tags']), m['tags'])
        self.assertIsNone(p['pwned'])
        # The failing detail on a click, below the row.
        a.find_element('css selector', 'tr.board[data-slot="pins"] td.key[data-key="0"]').click()
        detail = a.find_element('css selector', 'tr.detail[data-slot="pins"]').text
        self.assertIn('key 0: fail\nalarm pair 1: fail\n  input read 1 with the output triggered (x5)\n', detail)
        a.save_screenshot(os.path.join(ARTIFACTS, 'live-key0.png'))

        # The server drops the stream; the page comes back by itself and the
        # line goes on on it, with no reload.
        a.execute_script('window.kept = 1')
        self.station.send_signal(signal.SIGUSR1)
        for g in gates.values():
            g.release()
        self.until(a, 'a second connection', lambda p: p['connects'] == '2')
        self.column(a, '2', {'good': 'pass', 'pins': 'fail', 'full': 'pass', 'marked': 'pass'})
        self.assertEqual(a.execute_script('return window.kept'), 1)

        # A browser that comes late sees what the first one sees.
        b = self.open_page(url)
        self.column(b, '2', {'good': 'pass', 'pins': 'fail', 'full': 'pass', 'marked': 'pass'})
        pa, pb = a.execute_script(PAGE), b.execute_script(PAGE)
        self.assertEqual({s: r['cells'] for s, r in pa['rows'].items()},
                         {s: r['cells'] for s, r in pb['rows'].items()})
        self.assertEqual(pb['rows']['marked']['console'], pa['rows']['marked']['console'])

        for g in gates.values():
            g.release(len(KEYS))
        for d in (a, b):
            p = self.until(d, 'the run ended', lambda p: p['run'] == 'ended')
            for slot in gates:
                with open(report(self.out, slot, '.json'), encoding='utf-8') as f:
                    want = {k['key']: k['verdict'] for k in json.load(f)['keys']}
                self.assertEqual(p['rows'][slot]['cells'], want, slot)
                self.assertEqual(sorted(p['rows'][slot]['files']), sorted(
                    'reports/' + os.path.basename(report(self.out, slot, ext))
                    for ext in ('.json', '.junit.xml', '.console.txt', '.console.bin')))
                # Each link says what the report is; its name is its title.
                self.assertEqual(p['rows'][slot]['links'], ['json', 'junit', 'text', 'console'])
        self.assertEqual(p['rows']['marked']['cells']['b'], 'rebooted')
        self.assertEqual(p['rows']['marked']['cells']['n'], 'not run')
        self.assertEqual({s: r['status'] for s, r in p['rows'].items()},
                         {'good': 'complete', 'pins': 'complete', 'full': 'complete', 'marked': 'rebooted'})
        self.assertEqual(p['runLinks'], ['summary'])
        self.assertEqual(p['conn'], 'run ended')
        a.save_screenshot(os.path.join(ARTIFACTS, 'live.png'))
        # On a line's screen the whole table fits, its console readable.
        a.set_window_size(1920, 1080)
        a.find_element('css selector', 'tr.board[data-slot="pins"] td.key[data-key="5"]').click()
        p = a.execute_script(PAGE)
        self.assertLessEqual(p['overflow'], 0)
        for slot, r in p['rows'].items():
            self.assertGreaterEqual(r['consoleWidth'], 480, slot)
        a.save_screenshot(os.path.join(ARTIFACTS, 'live-end.png'))
        # A report link opens the report as written.
        b.find_element('css selector', 'tr.board[data-slot="marked"] td.files a[href$=".console.txt"]').click()
        with open(report(self.out, 'marked', '.console.txt'), encoding='utf-8') as f:
            self.assertEqual(b.execute_script("return document.querySelector('pre').textContent"), f.read())
        for d in (a, b):
            errors = [e for e in d.get_log('browser') if e['level'] in ('SEVERE', 'WARNING')]
            self.assertEqual(errors, [])
        # The page stayed up after the reports; Ctrl-C ends the station.
        self.station.send_signal(signal.SIGINT)
        self.assertEqual(self.station.wait(60), 1, ''.join(said))
        for g in gates.values():
            g.close()

    def test_a_key_tried_again_and_a_figure_out_of_its_limit(self):
        bus = events.Bus()
        srv = live.serve('127.0.0.1:0', self.tmp.name, bus)
        self.addCleanup(srv.close)
        bus.publish('run', run='r7', station='st', operator='ana', out=self.tmp.name,
                    boards=[{'slot': 'cam', 'address': 'unix:x', 'type': 'bullet', 'keys': ['0', 'd']}])
        bus.publish('board', slot='cam', state='testing', unit='SN-0042',
                    identity={'mac': '00:11:22:33:44:55', 'serial': 'SN-0042'}, status='')
        a = self.open_page(srv.url)
        self.until(a, 'the board', lambda p: 'cam' in p['rows'])
        bus.publish('key_start', slot='cam', key='0', attempt=1)
        bus.publish('key_end', slot='cam', key='0', attempt=1, verdict='no answer', started=0, ended=1,
                    seconds=1, parts=[])
        bus.publish('key_start', slot='cam', key='0', attempt=2)
        self.until(a, 'key 0 under way again', lambda p: p['rows']['cam']['cells']['0'] == 'running')
        p = a.execute_script(PAGE)
        self.assertEqual(p['rows']['cam']['current'], 'key 0 (try 2)')
        self.assertEqual(p['rows']['cam']['labels']['0'], 'key v-running: 0under way (try 2)')
        bus.publish('key_end', slot='cam', key='0', attempt=2, verdict='pass', started=1, ended=2,
                    seconds=1, parts=[])
        bus.publish('key_start', slot='cam', key='d', attempt=1)
        sd = {'name': 'sd', 'verdict': 'fail', 'details': ['write 2.1 MiB/s, at least 5'],
              'figures': {'write_mib_s': 2.1, 'read_mib_s': 30.0}, 'limits': {'write_mib_s': {'min': 5}}}
        bus.publish('key_end', slot='cam', key='d', attempt=1, verdict='fail', started=2, ended=3,
                    seconds=1, parts=[sd])
        p = self.until(a, 'key d failed', lambda p: p['rows']['cam']['cells']['d'] == 'fail')
        self.assertEqual(p['rows']['cam']['titles']['d'].split('\n')[0], 'SD card: write 2.1 MiB/s, at least 5')
        unit = a.find_element('css selector', 'tr.board[data-slot="cam"] td.unit')
        self.assertEqual((unit.text, unit.get_attribute('title')),
                         ('SN-0042', 'mac: 00:11:22:33:44:55\nserial: SN-0042'))
        self.assertEqual(p['rows']['cam']['labels']['0'], 'key v-pass: 0pass (try 2)')
        a.find_element('css selector', 'td.key[data-key="d"]').click()
        self.assertEqual(a.find_element('css selector', 'tr.detail pre').text.split('\n'),
                         ['key d: fail', 'SD card: fail', '  write 2.1 MiB/s, at least 5',
                          '  write_mib_s = 2.1 (limit min 5)', '  read_mib_s = 30'])
        self.assertIn('operator ana', a.find_element('id', 'run').text)
        self.assertEqual([e for e in a.get_log('browser') if e['level'] in ('SEVERE', 'WARNING')], [])

    def test_what_a_board_sends_is_text_and_the_state_strict_json(self):
        # Markup in every field a board fills, figures JSON has no number
        # for (a board's 1e999), an endless id and status.
        bus = events.Bus()
        out = self.tmp.name
        srv = live.serve('127.0.0.1:0', out, bus)
        self.addCleanup(srv.close)
        mark = MARKUP[1]
        bus.publish('run', run='r8', station=mark, operator=MARKUP[0], out=out,
                    boards=[{'slot': 'cam', 'address': mark, 'type': mark, 'keys': ['0', 'd']}])
        a = self.open_page(srv.url)
        self.until(a, 'the board', lambda p: 'cam' in p['rows'])
        unit = 'SN' + '7' * 600 + mark
        bus.publish('board', slot='cam', state=mark, unit=unit, identity={mark: mark}, status=mark)
        bus.publish('console', slot='cam', text='\n'.join(MARKUP + ['\u2028\u0085\r' + mark]))
        bus.publish('key_start', slot='cam', key='0', attempt=1)
        part = {'name': mark, 'verdict': 'fail', 'details': [mark],
                'figures': {mark: float('nan'), 'big': float('inf'), 'low': float('-inf'), 'ok': 1.5},
                'limits': {'big': {'max': float('inf')}}}
        bus.publish('key_end', slot='cam', key='0', attempt=1, verdict=mark, started=0, ended=1,
                    seconds=float('nan'), details=[mark], parts=[part])
        files = {'json': 'cam.%s.json' % mark, 'console_txt': 'cam.%s.console.txt' % mark}
        for n in files.values():
            with open(os.path.join(out, n), 'w') as f:
                f.write('{}')
        bus.publish('board_end', slot='cam', status='key 0: ' + mark * 20, passed=False, first_pass=False,
                    unit=unit, error=mark, files=files)
        p = self.until(a, 'the board ended', lambda p: p['rows']['cam']['status'].startswith('key 0: '))
        a.find_element('css selector', 'td.key[data-key="0"]').click()
        a.set_window_size(1920, 1080)
        p = a.execute_script(PAGE)
        r = p['rows']['cam']
        self.assertEqual(r['console'].split('\n')[-3:], MARKUP + ['\u2028\u0085\r' + mark])
        self.assertEqual((r['labels']['0'], r['links']), ('key v-other: 0' + mark, ['json', 'text']))
        detail = a.find_element('css selector', 'tr.detail pre').text.split('\n')
        self.assertEqual(detail[:4], ['key 0: ' + mark, mark + ': fail', '  ' + mark, '  %s = null' % mark])
        tags = a.execute_script("return Array.from(document.querySelectorAll('body *')).map(e => e.tagName)")
        self.assertFalse({'SCRIPT', 'IMG'} & set(tags), tags)
        self.assertIsNone(p['pwned'])
        self.assertLessEqual(p['overflow'], 0)
        self.assertEqual([e for e in a.get_log('browser') if e['level'] in ('SEVERE', 'WARNING')], [])
        a.save_screenshot(os.path.join(ARTIFACTS, 'live-text.png'))

        def strict(text):
            return json.loads(text, parse_constant=lambda c: self.fail('not JSON: ' + c))
        state = strict(request(srv.url, path='/state')[2])
        self.assertEqual(state['boards'][0]['results']['0']['parts'][0]['figures'],
                         {mark: None, 'big': None, 'low': None, 'ok': 1.5})
        s = Stream(srv.url, last_id=0)
        s.f = _Strict(s.f, strict)
        while s.next()[2]['type'] != 'board_end':
            pass
        s.close()


class _Strict:
    """A stream's lines, each data line checked as strict JSON."""

    def __init__(self, f, strict):
        self.f, self.strict = f, strict

    def readline(self):
        line = self.f.readline()
        if line.startswith(b'data: '):
            self.strict(line[6:].decode())
        return line

    def close(self):
        self.f.close()


if __name__ == '__main__':
    unittest.main()
