"""The live page: a subscriber of the station's events that serves the line's
state to browsers, as a snapshot first and then as server-sent events.

  GET /             the page (web/live.html, live.js, live.css, icon.svg)
  GET /events       text/event-stream: 'snapshot' (the whole state, its id
                    the last event's), then each event as it comes ('ev',
                    data the event's JSON, id its number). A browser that
                    reconnects with Last-Event-ID gets what it missed, or a
                    fresh snapshot when that is no longer kept.
  GET /state        the snapshot as JSON
  GET /reports/NAME a report file of this run from the report folder
                    (the .json, .junit.xml, .console.txt and .console.bin
                    each board's end names, the run's summary), written
                    since the run began; nothing else

GET and HEAD only (any other method 405): the page shows the line and
changes nothing on it. It answers only to the address it is bound to (and
localhost when that is a loopback one) and to the names the operator gives:
a page of another name that resolves here (DNS rebinding) gets 421. What a
board prints reaches the page as JSON strings (strict JSON: a figure that is
not a finite number is null) that the page puts in as text. A request of any
shape gets an HTTP answer, an error one when it is not a request of the page;
none stops the server.

A board thread only appends to each browser's queue; a browser that falls
MAX_BEHIND bytes behind is dropped (it reconnects and gets a snapshot), so a
slow or stuck browser never holds a board nor the station's memory. SIGUSR1
closes every stream (the browsers reconnect), which the tests use.

One thread per browser (ThreadingHTTPServer): the browsers are a few
supervisors, not the consoles.
"""
import collections
import http
import http.server
import ipaddress
import json
import os
import re
import signal
import socket
import stat
import sys
import threading
import time
import urllib.parse

from . import texts

# What the page shows of each verdict (its class and its cell's label), and
# which are the pass and the not run it draws apart.
VERDICTS = {'shown': {v.name: [v.page_class, v.page_label] for v in texts.VERDICTS},
            'pass': texts.PASS, 'not_run': texts.NOT_RUN}

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'web')
STATIC = {'/': ('live.html', 'text/html; charset=utf-8'),
          '/live.js': ('live.js', 'text/javascript; charset=utf-8'),
          '/live.css': ('live.css', 'text/css; charset=utf-8'),
          '/icon.svg': ('icon.svg', 'image/svg+xml'),
          '/favicon.ico': ('icon.svg', 'image/svg+xml')}
REPORTS = {'.json': 'application/json; charset=utf-8',
           '.junit.xml': 'text/xml; charset=utf-8',
           '.console.txt': 'text/plain; charset=utf-8',
           '.console.bin': 'application/octet-stream'}
SUMMARY = 'text/plain; charset=utf-8'
CSP = "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
# A report is shown as it is, never run: its own origin, no script.
REPORT_CSP = "default-src 'none'; sandbox"
CONSOLE_LINES = 20      # a board's last lines in the snapshot
HISTORY = 4096          # events kept for a browser that reconnects
HISTORY_BYTES = 8 << 20   # and at most so many bytes of them
# Bytes a browser may fall behind before it is dropped; one console event
# can hold thousands of lines, so a count of events bounds nothing. A
# browser that reconnects gets at most so much again, else a snapshot.
MAX_BEHIND = 1 << 20
WRITE = 64 << 10        # bytes of small events joined into one write
HEARTBEAT = 15.0        # seconds between comments on a quiet stream
BATCH = 0.05            # seconds a stream gathers events between writes
CLOSE_LIMIT = 5.0       # seconds the streams get to send their last events


def finite(v):
    """v with every float that JSON has no number for (NaN, infinities, as
    a board's huge figure parses) made null: JSON.parse takes no NaN."""
    if isinstance(v, float):
        return v if v - v == 0 else None
    if isinstance(v, dict):
        return {k: finite(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [finite(x) for x in v]
    return v


def to_json(v):
    return json.dumps(finite(v), ensure_ascii=False, allow_nan=False,
                      separators=(',', ':')).encode('utf-8', 'replace')


def parse_address(spec):
    """[HOST:]PORT -> (host, port); 127.0.0.1 unless a host is given."""
    host, _, port = spec.rpartition(':')
    host = host.strip('[]') or '127.0.0.1'
    if not port.isdigit() or int(port) > 65535:
        raise ValueError('--serve [HOST:]PORT: %s' % spec)
    return host, int(port)


class Client:
    """One browser's stream: a queue the board threads append to."""

    def __init__(self, sock):
        self.sock = sock
        self.queue = collections.deque()
        self.size = 0           # bytes queued
        self.cond = threading.Condition()
        self.closed = False
        self.ending = False     # what is queued still goes, then the stream ends

    def put(self, data):
        with self.cond:
            if self.closed:
                return
            if self.queue and self.size + len(data) > MAX_BEHIND:
                self._close()
                return
            self.queue.append(data)
            self.size += len(data)
            if len(self.queue) == 1:
                self.cond.notify()

    def close(self):
        with self.cond:
            self._close()

    def _close(self):
        self.closed = True
        self.queue.clear()
        self.size = 0
        self.cond.notify()
        # Wakes a writer blocked on a browser that reads nothing.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def end(self):
        with self.cond:
            self.ending = True
            self.cond.notify()

    def take(self, timeout):
        """The queued chunks, [] after timeout, None once closed (or ended
        with nothing left to send)."""
        with self.cond:
            if not self.queue and not self.closed and not self.ending:
                self.cond.wait(timeout)
            if self.closed or (self.ending and not self.queue):
                return None
            out = list(self.queue)
            self.queue.clear()
            self.size = 0
            return out


class State:
    """The line as the page shows it, folded from the events."""

    def __init__(self):
        self.run = {}
        self.boards = {}
        self.order = []

    def board(self, slot):
        if slot not in self.boards:
            self.order.append(slot)
            self.boards[slot] = {'slot': slot, 'address': None, 'type': None, 'keys': [], 'state': None,
                                 'unit': None, 'identity': {}, 'status': None, 'started': None,
                                 'ended': None, 'passed': None, 'first_pass': None, 'current': None,
                                 'results': {}, 'console': [], 'files': [], 'reports': []}
        return self.boards[slot]

    def apply(self, ev):
        t = ev.get('type')
        if t == 'run':
            self.run = {k: ev.get(k) for k in ('run', 'station', 'operator', 'out', 'stamp')}
            self.run.update(started=ev['t'], ended=None, status=None)
            for b in ev.get('boards') or []:
                s = self.board(b['slot'])
                s.update(address=b.get('address'), type=b.get('type'), keys=list(b.get('keys') or []))
            return
        if t == 'run_end':
            self.run.update(ended=ev['t'], status=ev.get('status'))
            return
        slot = ev.get('slot')
        if slot is None:
            return
        b = self.board(slot)
        if t == 'board':
            # The board's status is its end's: the driver's text before that
            # ('complete' from the first key on) would show a board testing
            # as done.
            b.update(state=ev.get('state'), unit=ev.get('unit'), identity=ev.get('identity') or {})
            if b['started'] is None:
                b['started'] = ev['t']
        elif t == 'key_start':
            b['current'] = {'key': ev.get('key'), 'attempt': ev.get('attempt'), 'started': ev['t']}
        elif t == 'key_end':
            b['current'] = None
            b['results'][ev.get('key')] = {k: ev.get(k) for k in ('verdict', 'attempt', 'seconds', 'parts',
                                                                  'details')}
        elif t == 'console':
            b['console'] = (b['console'] + ev.get('text', '').split('\n'))[-CONSOLE_LINES:]
        elif t == 'board_end':
            b.update(ended=ev['t'], status=ev.get('status'), passed=ev.get('passed'),
                     first_pass=ev.get('first_pass'), current=None)
            files = ev.get('files') or {}
            b['reports'] = [n for n in (files.values() if isinstance(files, dict) else files)
                            if isinstance(n, str) and '/' not in n and '\0' not in n]
        elif t == 'files':
            b['files'] = ev.get('files', [])

    def reports(self, slot):
        """The report files a board's end named."""
        return self.boards[slot]['reports'] if slot in self.boards else []

    def summary(self):
        stamp = self.run.get('stamp')
        return 'summary.%s.txt' % stamp if stamp else 'summary.txt'

    def snapshot(self):
        s = {'run': self.run, 'boards': [self.boards[s] for s in self.order]}
        s['boards'] = [{k: v for k, v in b.items() if k != 'reports'} for b in s['boards']]
        return s


class Live:
    """The subscriber: call it with each event."""

    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()
        self.state = State()
        self.seq = 0
        self.history = collections.deque()   # (seq, bytes), HISTORY and HISTORY_BYTES at most
        self.history_bytes = 0
        self.clients = set()
        self.run_files = []
        self.started = time.time()

    def __call__(self, ev):
        if ev.get('type') == 'run_end':
            # The reports are written by now; the page stops listening at
            # the run's end, so their links come first.
            for slot in list(self.state.order):
                self._files(slot)
            with self.lock:
                summary = self.state.summary()
            self.run_files = [summary] if self.fresh(summary) else []
            self._publish({'type': 'run_files', 't': time.time(), 'files': self.run_files})
        self._publish(ev)
        if ev.get('type') == 'board_end':
            self._files(ev['slot'])

    def _files(self, slot):
        with self.lock:
            names = list(self.state.reports(slot))
        files = [n for n in names if self.fresh(n)]
        self._publish({'type': 'files', 't': time.time(), 'slot': slot, 'files': files})

    def _publish(self, ev):
        with self.lock:
            self.state.apply(ev)
            self.seq += 1
            data = b'id: %d\nevent: ev\ndata: %s\n\n' % (self.seq, to_json(ev))
            self.history.append((self.seq, data))
            self.history_bytes += len(data)
            while len(self.history) > HISTORY or self.history_bytes > HISTORY_BYTES:
                self.history_bytes -= len(self.history.popleft()[1])
            for c in list(self.clients):
                c.put(data)
                if c.closed:
                    self.clients.discard(c)

    def attach(self, client, last_id):
        """Registers a browser; what it gets first: the events after last_id
        when they are all kept and no more than MAX_BEHIND (a browser
        dropped for falling behind comes back to the state), else a
        snapshot."""
        with self.lock:
            kept = self.history[0][0] if self.history else self.seq + 1
            first = None
            if last_id is not None and kept - 1 <= last_id <= self.seq:
                first = [d for s, d in self.history if s > last_id]
                if sum(map(len, first)) > MAX_BEHIND:
                    first = None
            if first is None:
                first = [self.snapshot_event()]
            self.clients.add(client)
            return first

    def detach(self, client):
        with self.lock:
            self.clients.discard(client)
        with client.cond:
            client.cond.notify_all()

    def snapshot(self):
        with self.lock:
            return self._snapshot()

    def _snapshot(self):
        s = self.state.snapshot()
        s.update(now=time.time(), seq=self.seq, run_files=self.run_files, part_names=texts.PART_NAMES,
                 verdicts=VERDICTS)
        return s

    def snapshot_event(self):
        return b'retry: 1000\nid: %d\nevent: snapshot\ndata: %s\n\n' % (self.seq, to_json(self._snapshot()))

    def end_streams(self, limit):
        """Each stream sends what it holds (the run's end), then ends; a
        browser that takes nothing for limit seconds is dropped."""
        with self.lock:
            clients = list(self.clients)
        for c in clients:
            c.end()
        deadline = time.monotonic() + limit
        for c in clients:
            with c.cond:
                while not c.closed and c in self.clients and time.monotonic() < deadline:
                    c.cond.wait(max(0.0, deadline - time.monotonic()))
        self.drop_streams()

    def drop_streams(self):
        with self.lock:
            clients, self.clients = self.clients, set()
        for c in clients:
            c.close()

    # --- the report files ------------------------------------------------
    def allowed(self, name):
        """The content type of a report NAME of this run, or None."""
        with self.lock:
            if name == self.state.summary():
                return SUMMARY
            named = any(name in self.state.reports(s) for s in self.state.order)
        if named:
            for ext, ctype in REPORTS.items():
                if name.endswith(ext):
                    return ctype
        return None

    def fresh(self, name):
        """A regular file of the report folder written since the run began
        (never one a symbolic link points to, nor one of an earlier run)."""
        try:
            st = os.stat(os.path.join(self.out, name), follow_symlinks=False)
        except OSError:
            return False
        # Coarse file system clocks may stamp a file a tick before time().
        return stat.S_ISREG(st.st_mode) and st.st_mtime >= self.started - 0.1

    def open_report(self, name):
        if self.allowed(name) is None or not self.fresh(name):
            return None
        try:
            fd = os.open(os.path.join(self.out, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            return None
        f = os.fdopen(fd, 'rb')
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            f.close()
            return None
        return f


# Host: NAME or [v6] or v4, then an optional :PORT.
HOST = re.compile(r'(\[[0-9A-Fa-f:.]+\]|[^\[\]:@/\s]+)(?::\d{0,5})?\Z')
METHODS = ('GET', 'HEAD')


def host_name(value):
    """The name (or address, in its one written form) a Host header value
    names, None when it is not one."""
    m = HOST.match(value.strip())
    if not m:
        return None
    name = m.group(1).lower().rstrip('.')
    try:
        return str(ipaddress.ip_address(name.strip('[]')))
    except ValueError:
        return None if name.startswith('[') else name


def local_address(sock):
    """The address a browser reached, in host_name's form (an IPv4 one
    that came over an IPv6 socket as IPv4)."""
    a = ipaddress.ip_address(sock.getsockname()[0].split('%')[0])
    if a.version == 6 and a.ipv4_mapped:
        a = a.ipv4_mapped
    return a


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = 'station'
    sys_version = ''
    # An error on a request line of no version still gets a status line
    # and headers.
    default_request_version = 'HTTP/1.0'
    timeout = 60            # a browser that sends nothing for so long is let go
    live = None   # set on the server's own subclass

    def log_message(self, fmt, *args):
        pass

    def send_response(self, code, message=None):
        self.responded = True
        super().send_response(code, message)

    def headers_out(self, code, ctype, length=None, csp=CSP, cache='no-store', disposition=None, extra=()):
        self.send_response(code)
        self.send_header('Content-Type', ctype)
        if disposition:
            self.send_header('Content-Disposition', disposition)
        if length is not None:
            self.send_header('Content-Length', str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.send_header('Content-Security-Policy', csp)
        self.send_header('X-Content-Type-Options', 'nosniff')
        self.send_header('Referrer-Policy', 'no-referrer')
        self.send_header('Cache-Control', cache)
        self.end_headers()

    def body(self, code, ctype, data, **kw):
        self.headers_out(code, ctype, len(data), **kw)
        if self.command != 'HEAD':
            self.wfile.write(data)

    def refuse(self, code, text, **kw):
        self.close_connection = True
        self.body(code, 'text/plain; charset=utf-8', (text + '\n').encode(), **kw)

    def send_error(self, code, message=None, explain=None):
        # http.server's own errors (a bad request line, headers too long,
        # ...): its words, as the page's other refusals, with its headers.
        self.refuse(code, http.HTTPStatus(code).phrase.lower())

    def handle_one_request(self):
        self.responded = False
        try:
            super().handle_one_request()
        except OSError:
            # The browser went away (or stalled past the timeout).
            self.close_connection = True
        except Exception as e:  # noqa: BLE001 - no request may stop the page
            self.close_connection = True
            print('station: live page: %s %s: %s: %s' % (self.command, getattr(self, 'path', '')[:200],
                                                          type(e).__name__, e), file=sys.stderr, flush=True)
            if not self.responded:
                try:
                    self.refuse(500, 'internal server error')
                except OSError:
                    pass

    def parse_request(self):
        line = self.raw_requestline
        words = line.split()
        if not line.endswith(b'\n') or len(words) < 3:
            # Cut off (the client went away mid-line), empty, or HTTP/0.9
            # (no version, no headers: it would be answered without any).
            self.request_version = self.default_request_version
            self.command = None
            self.requestline = line.decode('iso-8859-1').rstrip('\r\n')
            if len(words) == 2 and line.endswith(b'\n'):
                self.send_error(505)
            else:
                self.send_error(400)
            return False
        if not super().parse_request():
            return False
        if self.command not in METHODS:
            self.refuse(405, 'the page only shows: GET', extra=[('Allow', ', '.join(METHODS))])
            return False
        why = self.misdirected()
        if why:
            self.refuse(*why)
            return False
        return True

    def misdirected(self):
        """(status, text) for a request of a Host this page is not, else
        None. An HTTP/1.0 request may have none: no browser sends one so."""
        values = self.headers.get_all('Host') or []
        if not values and self.request_version == 'HTTP/1.0':
            return None
        if len(values) != 1:
            return 400, 'one Host header, please'
        name = host_name(values[0])
        if name is None:
            return 400, 'not a host name: Host'
        here = local_address(self.connection)
        if name == str(here) or name in self.server.hosts or (here.is_loopback and name == 'localhost'):
            return None
        return 421, 'not a name of this page: open it at its own address or a name the station was given'

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        try:
            path = urllib.parse.urlsplit(self.path).path
        except ValueError:      # e.g. an absolute URL with a broken [address]
            self.refuse(400, 'bad request')
            return
        live = self.server.live
        if path in STATIC:
            name, ctype = STATIC[path]
            with open(os.path.join(WEB, name), 'rb') as f:
                self.body(200, ctype, f.read(), cache='no-cache')
        elif path == '/state':
            self.body(200, 'application/json; charset=utf-8', to_json(live.snapshot()))
        elif path == '/events':
            self.stream(live)
        elif path.startswith('/reports/'):
            try:
                name = urllib.parse.unquote(path[len('/reports/'):], errors='strict')
            except UnicodeDecodeError:  # no report has a name that is not UTF-8
                name = None
            f = None if name is None or '/' in name or '\0' in name else live.open_report(name)
            if f is None:
                self.refuse(404, 'no such report of this run')
                return
            with f:
                data = f.read()
            self.body(200, live.allowed(name), data, csp=REPORT_CSP,
                      disposition='%s; filename="%s"' % (
                          'attachment' if name.endswith('.bin') else 'inline', name))
        else:
            self.refuse(404, 'not found')

    def stream(self, live):
        self.headers_out(200, 'text/event-stream; charset=utf-8')
        if self.command == 'HEAD':
            return
        self.wfile.flush()
        last = self.headers.get('Last-Event-ID')
        try:
            last = int(last) if last is not None else None
        except ValueError:
            last = None
        self.connection.settimeout(60)
        client = Client(self.connection)
        chunks = live.attach(client, last)
        try:
            while chunks is not None:
                self.send_chunks(chunks or [b': \n\n'])
                # What comes meanwhile goes in one write: a woken thread
                # per console line would cost the boards' threads.
                time.sleep(BATCH)
                chunks = client.take(HEARTBEAT)
        except OSError:
            pass
        finally:
            live.detach(client)
            self.close_connection = True

    def send_chunks(self, chunks):
        # Small events joined, a big one as it is: no browser's copy of
        # what it is behind.
        run = []
        for c in chunks + [None]:
            if run and (c is None or sum(map(len, run)) + len(c) > WRITE):
                self.wfile.write(b''.join(run))
                run = []
            if c is not None:
                run.append(c)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, live, hosts=()):
        family = socket.AF_INET6 if ':' in address[0] else socket.AF_INET
        self.address_family = family
        self.live = live
        self.hosts = {host_name(h) or h.lower() for h in hosts}
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # A browser gone mid-answer is no fault of the station; anything
        # else is one line, never a traceback on the line's console.
        e = sys.exc_info()[1]
        if not isinstance(e, OSError):
            print('station: live page: %s: %s' % (type(e).__name__, e), file=sys.stderr, flush=True)


def serve(spec, out, bus, hosts=()):
    """Starts the page on [HOST:]PORT, subscribed to bus; returns the
    server (its url, close()). hosts: names besides its address that the
    page answers to (the name a supervisor's browser opens it by)."""
    host, port = parse_address(spec)
    live = Live(out)
    srv = Server((host, port), live, hosts)
    h, p = srv.server_address[:2]
    srv.url = 'http://%s:%d/' % ('[%s]' % h if ':' in h else h, p)
    bus.subscribe(live)
    threading.Thread(target=srv.serve_forever, name='live', daemon=True).start()
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGUSR1, lambda *_: live.drop_streams())
    # The run's last events reach every browser before the page goes.
    srv.close = lambda: (live.end_streams(CLOSE_LIMIT), srv.shutdown(), srv.server_close())
    return srv
