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

The server runs on an asyncio loop (start(), on the running loop; serve()
runs a loop of its own in one thread for a caller that has none): no thread
per browser, nothing on it blocks. Events are handled in the loop's thread;
one published in another thread is handed over with call_soon_threadsafe.
Each browser's stream is written through its transport; a browser that falls
MAX_BEHIND bytes behind (what is queued for it and not yet sent, the
transport's buffer with it) is dropped (it reconnects and gets a snapshot),
so a slow or stuck browser never holds a board, another browser, nor the
station's memory. SIGUSR1 closes every stream (the browsers reconnect),
which the tests use.
"""
import asyncio
import collections
import email.utils
import http
import http.client
import io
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
REQUEST_LIMIT = 60.0    # seconds a browser has to send its request
LINE = 65536            # bytes of a request's line, and of each header line
HEADERS = 100           # header lines (the blank one that ends them counted)
FILE_PIECE = 64 << 10   # bytes of a report read at a time: the loop goes on between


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


class Stream:
    """One browser's event stream, in the loop: what is queued for it, then
    its transport."""

    def __init__(self, live, transport):
        self.live = live
        self.loop = live.loop
        self.transport = transport
        self.queue = []
        self.size = 0           # bytes queued
        self.closed = False
        self.ending = False     # what is queued still goes, then the stream ends
        self.gone = self.loop.create_future()   # done once the connection is
        self.batch = None       # the timer of the next write
        self.written = self.loop.time()
        self.beat = self.loop.call_at(self.written + HEARTBEAT, self.heartbeat)
        # Bytes handed to the transport (from its buffer's start on), and
        # where what the browser gets first ends in them.
        self.handed = transport.get_write_buffer_size()
        self.first = 0

    def behind(self):
        """Bytes the browser has yet to be sent (the kernel's socket buffer
        aside) of what came since it was sent the state: however big the
        snapshot of a long line, a browser that takes it and keeps up with
        the line is no browser behind."""
        buffered = self.transport.get_write_buffer_size()
        first_left = max(0, self.first - (self.handed - buffered))
        return self.size + buffered - first_left

    def start(self, first):
        self.send(first)
        self.first = self.handed

    def put(self, data):
        if self.closed:
            return
        behind = self.behind()
        if behind and behind + len(data) > MAX_BEHIND:
            self.close()
            return
        self.queue.append(data)
        self.size += len(data)
        # What comes meanwhile goes in one write: a write per console line
        # and browser would cost the loop the boards share.
        if self.batch is None:
            self.batch = self.loop.call_later(BATCH, self.flush)

    def send(self, chunks):
        # A connection going already (its loss not yet told) takes nothing.
        if self.transport.is_closing():
            return
        # Small events joined, a big one as it is: no browser's copy of
        # what it is behind.
        run = []
        for c in chunks + [None]:
            if run and (c is None or sum(map(len, run)) + len(c) > WRITE):
                data = b''.join(run)
                self.transport.write(data)
                self.handed += len(data)
                run = []
            if c is not None:
                run.append(c)
        self.written = self.loop.time()

    def flush(self):
        self.batch = None
        if self.closed:
            return
        chunks, self.queue, self.size = self.queue, [], 0
        if chunks:
            self.send(chunks)
        if self.ending:
            self.closed = True
            self.transport.close()      # once what it holds is sent

    def heartbeat(self):
        if self.closed:
            return
        # One timer a stream, not one a write: it comes at the last write's
        # time and HEARTBEAT; events under way (a write within BATCH) count.
        now = self.loop.time()
        due = self.written + HEARTBEAT
        if due <= now + BATCH:
            if not self.queue:
                self.send([b': \n\n'])
            self.written = now
            due = now + HEARTBEAT
        self.beat = self.loop.call_at(due, self.heartbeat)

    def end(self):
        """What is queued goes, then the stream ends."""
        self.ending = True
        if not self.closed:
            if self.batch:
                self.batch.cancel()
            self.flush()

    def close(self):
        """Dropped: what it holds is thrown away, the connection closed at once."""
        self.closed = True
        self.queue, self.size = [], 0
        self.transport.abort()
        self.live.clients.discard(self)

    def lost(self):
        self.closed = True
        self.queue, self.size = [], 0
        for t in (self.batch, self.beat):
            if t:
                t.cancel()
        self.live.clients.discard(self)
        if not self.gone.done():
            self.gone.set_result(None)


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
    """The subscriber: call it with each event, in any thread. Its state is
    the loop's: events of another thread are handed to the loop."""

    def __init__(self, out, loop):
        self.out = out
        self.loop = loop
        self.thread = threading.get_ident()     # the loop's
        self.state = State()
        self.seq = 0
        self.history = collections.deque()   # (seq, bytes), HISTORY and HISTORY_BYTES at most
        self.history_bytes = 0
        self.clients = set()
        self.run_files = []
        self.started = time.time()
        self.shared = None      # (seq, the snapshot's JSON but its time)
        self.inbox = collections.deque()     # events of other threads, in order
        self.woken = False      # a hop is asked for and has not yet emptied the inbox
        self.taken = 0.0        # when the loop last emptied it
        self.dropped = False

    def __call__(self, ev):
        if self.dropped:
            return
        if threading.get_ident() == self.thread:
            self.catch_up()
            self.event(ev)
            return
        self.inbox.append(ev)
        # One hop for all that came meanwhile.
        if not self.woken:
            self.woken = True
            try:
                self.loop.call_soon_threadsafe(self.hop)
            except RuntimeError:    # the loop is closed, and the page with it
                self.dropped = True

    def hop(self):
        # At most one take a BATCH: a loop woken for each console line of
        # hundreds of board threads would take the boards' time.
        wait = self.taken + BATCH - self.loop.time()
        if wait > 0:
            self.loop.call_later(wait, self.take_inbox)
        else:
            self.take_inbox()

    def take_inbox(self):
        self.taken = self.loop.time()
        self.woken = False
        self.catch_up()

    def catch_up(self):
        """The events other threads published so far, applied: before a
        request is answered, it sees every event published before it."""
        while self.inbox:
            ev = self.inbox.popleft()
            if self.dropped:
                continue
            try:
                self.event(ev)
            except Exception as e:  # noqa: BLE001 - as the bus would: reported once, then no more events
                self.dropped = True
                print('station: live page dropped after %s: %s' % (type(e).__name__, e), file=sys.stderr,
                      flush=True)

    def event(self, ev):
        if ev.get('type') == 'run_end':
            # The reports are written by now; the page stops listening at
            # the run's end, so their links come first.
            for slot in list(self.state.order):
                self._files(slot)
            summary = self.state.summary()
            self.run_files = [summary] if self.fresh(summary) else []
            self._publish({'type': 'run_files', 't': time.time(), 'files': self.run_files})
        self._publish(ev)
        if ev.get('type') == 'board_end':
            self._files(ev['slot'])

    def _files(self, slot):
        files = [n for n in self.state.reports(slot) if self.fresh(n)]
        self._publish({'type': 'files', 't': time.time(), 'slot': slot, 'files': files})

    def _publish(self, ev):
        self.state.apply(ev)
        self.seq += 1
        data = b'id: %d\nevent: ev\ndata: %s\n\n' % (self.seq, to_json(ev))
        self.history.append((self.seq, data))
        self.history_bytes += len(data)
        while len(self.history) > HISTORY or self.history_bytes > HISTORY_BYTES:
            self.history_bytes -= len(self.history.popleft()[1])
        for c in list(self.clients):
            c.put(data)

    def attach(self, stream, last_id):
        """Registers a browser and sends it what it gets first: the events
        after last_id when they are all kept and no more than MAX_BEHIND (a
        browser dropped for falling behind comes back to the state), else a
        snapshot."""
        kept = self.history[0][0] if self.history else self.seq + 1
        first = None
        if last_id is not None and kept - 1 <= last_id <= self.seq:
            first = [d for s, d in self.history if s > last_id]
            if sum(map(len, first)) > MAX_BEHIND:
                first = None
        if first is None:
            first = [self.snapshot_event()]
        self.clients.add(stream)
        stream.start(first)

    def snapshot(self):
        s = self.state.snapshot()
        s.update(now=time.time(), seq=self.seq, run_files=self.run_files, part_names=texts.PART_NAMES,
                 verdicts=VERDICTS)
        return s

    def snapshot_event(self):
        # Browsers that come at one state (all of them after SIGUSR1, a
        # long line's snapshot a megabyte) share its JSON; its time is each one's.
        if self.shared is None or self.shared[0] != self.seq:
            s = self.snapshot()
            del s['now']
            self.shared = (self.seq, to_json(s))
        return b'retry: 1000\nid: %d\nevent: snapshot\ndata: {"now":%s,%s\n\n' % (
            self.seq, to_json(time.time()), self.shared[1][1:])

    async def end_streams(self, limit):
        """Each stream sends what it holds (the run's end), then ends; a
        browser that takes it not within limit seconds is dropped."""
        self.catch_up()
        streams = list(self.clients)
        for s in streams:
            s.end()
        if streams:
            await asyncio.wait([s.gone for s in streams], timeout=limit)
        self.drop_streams()

    def drop_streams(self):
        for s in list(self.clients):
            s.close()

    # --- the report files ------------------------------------------------
    def allowed(self, name):
        """The content type of a report NAME of this run, or None."""
        if name == self.state.summary():
            return SUMMARY
        if any(name in self.state.reports(s) for s in self.state.order):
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
        f = os.fdopen(fd, 'rb', buffering=0)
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


def local_address(sockname):
    """The address a browser reached (the socket's own name), in
    host_name's form (an IPv4 one that came over an IPv6 socket as IPv4)."""
    a = ipaddress.ip_address(sockname[0].split('%')[0])
    if a.version == 6 and a.ipv4_mapped:
        a = a.ipv4_mapped
    return a


def disposition(kind, name):
    """A report's Content-Disposition: its name as plain ASCII, and as
    UTF-8 too where it is more (a unit's id in Chinese): a header is Latin-1."""
    plain = ''.join(c if ' ' <= c < '\x7f' and c not in '"\\' else '_' for c in name)
    if plain == name:
        return '%s; filename="%s"' % (kind, name)
    return '%s; filename="%s"; filename*=UTF-8\'\'%s' % (kind, plain, urllib.parse.quote(name, safe=''))


class Request(asyncio.Protocol):
    """A request's line and headers read as they come, checked as
    http.server checks them; answer() once they are whole."""
    # The request's version till its line names one (HTTP/1.0 may name no Host).
    version = 'HTTP/1.0'

    def __init__(self):
        self.buf = bytearray()
        self.line_at = 0        # where the line being read starts
        self.scan = 0           # where to look for its end
        self.requestline = None
        self.lines = []         # the header lines, as read
        self.reading = True
        self.command = None
        self.path = ''
        self.headers = None

    def read(self, eof):
        """The request's line and headers as far as they came; the answer
        once they are whole (or the browser sent all it will)."""
        while self.reading:
            end = self.buf.find(b'\n', self.scan)
            if end < 0:
                if len(self.buf) - self.line_at > LINE:
                    return self.too_long()
                if not eof:
                    self.scan = len(self.buf)
                    return
                line = bytes(self.buf[self.line_at:])     # cut off, or b''
            else:
                line = bytes(self.buf[self.line_at:end + 1])
                if len(line) > LINE:
                    return self.too_long()
                self.line_at = self.scan = end + 1
            if self.requestline is None:
                if not line:
                    self.reading = False
                    self.transport.close()   # a connection that asked nothing
                    return
                self.requestline = line
                if not self.request_line(line):
                    return
            else:
                self.lines.append(line)
                if len(self.lines) > HEADERS:
                    return self.fail(431)
                if line in (b'\r\n', b'\n', b''):
                    self.got_headers()
                    return
            if end < 0:     # at the end of what the browser sends, the headers end too
                self.lines.append(b'')
                if len(self.lines) > HEADERS:
                    return self.fail(431)
                self.got_headers()
                return

    def too_long(self):
        self.fail(414 if self.requestline is None else 431)

    def fail(self, code):
        # Parsing's own errors, as http.server words them.
        self.reading = False
        self.timer.cancel()
        self.refuse(code, http.HTTPStatus(code).phrase.lower())

    def request_line(self, line):
        """Checks the request's line as http.server does; False when it is
        answered already."""
        words = line.split()
        if not line.endswith(b'\n') or len(words) < 3:
            # Cut off (the client went away mid-line), empty, or HTTP/0.9
            # (no version, no headers: it would be answered without any).
            self.fail(505 if len(words) == 2 and line.endswith(b'\n') else 400)
            return False
        words = str(line, 'iso-8859-1').rstrip('\r\n').split()
        version = words[-1]
        try:
            if not version.startswith('HTTP/'):
                raise ValueError
            number = version.split('/', 1)[1].split('.')
            if len(number) != 2:
                raise ValueError
            number = int(number[0]), int(number[1])
        except (ValueError, IndexError):
            self.fail(400)
            return False
        if number >= (2, 0):
            self.fail(505)
            return False
        if len(words) != 3:
            self.fail(400)
            return False
        self.version = version
        self.command, self.path = words[:2]
        # As http.server: a path of '//' is no other site's.
        if self.path.startswith('//'):
            self.path = '/' + self.path.lstrip('/')
        return True

    def got_headers(self):
        self.reading = False
        self.timer.cancel()
        self.live.catch_up()
        del self.buf
        self.headers = http.client.parse_headers(io.BytesIO(b''.join(self.lines)))
        self.lines = None
        self.answer()


class Conn(Request):
    """One browser's connection: one request (HTTP/1.0: the connection
    closes after its answer), never blocking the loop."""

    def __init__(self, page):
        super().__init__()
        self.page = page
        self.live = page.live
        self.responded = False
        self.stream = None
        self.file = None
        self.left = 0
        self.paused = False
        self.gone = False

    def answer(self):
        if self.command not in METHODS:
            self.refuse(405, 'the page only shows: GET', extra=[('Allow', ', '.join(METHODS))])
            return
        why = self.misdirected()
        if why:
            self.refuse(*why)
            return
        self.get()


    # --- the connection ---------------------------------------------------
    def connection_made(self, transport):
        self.transport = transport
        self.page.conns.add(self)
        # A browser that sends nothing for so long is let go.
        self.timer = self.page.loop.call_later(REQUEST_LIMIT, self.transport.abort)

    def connection_lost(self, exc):
        self.gone = True
        self.timer.cancel()
        if self.stream:
            self.stream.lost()
        self.close_file()
        self.page.conns.discard(self)

    def data_received(self, data):
        if self.reading:     # a body, or more of a stream's browser: nothing the page reads
            self.buf += data
            self.guarded(self.read, False)

    def eof_received(self):
        if self.reading:
            self.guarded(self.read, True)
        return True     # the answer still goes out; the connection closes after it

    def pause_writing(self):
        self.paused = True

    def resume_writing(self):
        self.paused = False
        if self.file:
            self.guarded(self.send_file)

    def guarded(self, fn, *args):
        try:
            fn(*args)
        except Exception as e:  # noqa: BLE001 - no request may stop the page
            print('station: live page: %s %s: %s: %s' % (self.command, self.path[:200], type(e).__name__, e),
                  file=sys.stderr, flush=True)
            self.close_file()
            if not self.responded and not self.gone:
                self.refuse(500, 'internal server error')
            self.transport.close()

    def misdirected(self):
        """(status, text) for a request of a Host this page is not, else
        None. An HTTP/1.0 request may have none: no browser sends one so."""
        values = self.headers.get_all('Host') or []
        if not values and self.version == 'HTTP/1.0':
            return None
        if len(values) != 1:
            return 400, 'one Host header, please'
        name = host_name(values[0])
        if name is None:
            return 400, 'not a host name: Host'
        here = local_address(self.transport.get_extra_info('sockname'))
        if name == str(here) or name in self.page.hosts or (here.is_loopback and name == 'localhost'):
            return None
        return 421, 'not a name of this page: open it at its own address or a name the station was given'

    # --- the answer -------------------------------------------------------
    def headers_out(self, code, ctype, length=None, csp=CSP, cache='no-store', disposition=None, extra=()):
        self.responded = True
        head = [('%s %d %s' % ('HTTP/1.0', code, http.HTTPStatus(code).phrase)),
                'Server: station', 'Date: ' + email.utils.formatdate(time.time(), usegmt=True),
                'Content-Type: ' + ctype]
        if disposition:
            head.append('Content-Disposition: ' + disposition)
        if length is not None:
            head.append('Content-Length: %d' % length)
        head += ['%s: %s' % kv for kv in extra]
        head += ['Content-Security-Policy: ' + csp, 'X-Content-Type-Options: nosniff',
                 'Referrer-Policy: no-referrer', 'Cache-Control: ' + cache, '', '']
        self.transport.write('\r\n'.join(head).encode('latin-1', 'strict'))

    def body(self, code, ctype, data, **kw):
        self.headers_out(code, ctype, len(data), **kw)
        if self.command != 'HEAD':
            self.transport.write(data)
        self.transport.close()

    def refuse(self, code, text, **kw):
        self.body(code, 'text/plain; charset=utf-8', (text + '\n').encode(), **kw)

    def get(self):
        try:
            path = urllib.parse.urlsplit(self.path).path
        except ValueError:      # e.g. an absolute URL with a broken [address]
            self.refuse(400, 'bad request')
            return
        live = self.live
        if path in STATIC:
            name, ctype = STATIC[path]
            with open(os.path.join(WEB, name), 'rb') as f:
                self.body(200, ctype, f.read(), cache='no-cache')
        elif path == '/state':
            self.body(200, 'application/json; charset=utf-8', to_json(live.snapshot()))
        elif path == '/events':
            self.events()
        elif path.startswith('/reports/'):
            self.report(path[len('/reports/'):])
        else:
            self.refuse(404, 'not found')

    def events(self):
        self.headers_out(200, 'text/event-stream; charset=utf-8')
        if self.command == 'HEAD':
            self.transport.close()
            return
        last = self.headers.get('Last-Event-ID')
        try:
            last = int(last) if last is not None else None
        except ValueError:
            last = None
        self.stream = Stream(self.live, self.transport)
        self.live.attach(self.stream, last)

    def report(self, quoted):
        try:
            name = urllib.parse.unquote(quoted, errors='strict')
        except UnicodeDecodeError:  # no report has a name that is not UTF-8
            name = None
        f = None if name is None or '/' in name or '\0' in name else self.live.open_report(name)
        if f is None:
            self.refuse(404, 'no such report of this run')
            return
        self.file = f
        # As long as it was when asked for: a file that grows meanwhile
        # still matches its Content-Length.
        self.left = os.fstat(f.fileno()).st_size
        self.headers_out(200, self.live.allowed(name), self.left, csp=REPORT_CSP,
                         disposition=disposition('attachment' if name.endswith('.bin') else 'inline', name))
        if self.command == 'HEAD':
            self.left = 0
        self.send_file()

    def send_file(self):
        """A piece of the report, then the loop's other work; the next piece
        once the browser takes it."""
        if self.gone or self.paused or not self.file:
            return
        if self.transport.is_closing():     # reset by the browser, its loss not yet told
            self.close_file()
            return
        if self.left:
            try:
                data = self.file.read(min(FILE_PIECE, self.left))
            except OSError:
                data = b''
            if not data:        # cut short under it: the browser sees it short
                self.close_file()
                self.transport.abort()
                return
            self.left -= len(data)
            self.transport.write(data)
        if not self.left:
            self.close_file()
            self.transport.close()
            return
        self.page.loop.call_soon(self.guarded, self.send_file)

    def close_file(self):
        if self.file:
            self.file.close()
            self.file = None


class Page:
    """The page's server on its loop: its url, its Live, close()."""

    def __init__(self, live, hosts):
        self.live = live
        self.loop = live.loop
        self.hosts = {host_name(h) or h.lower() for h in hosts}
        self.conns = set()
        self.server = None
        self.url = None
        self.closed = False

    def drop_streams(self):
        self.live.drop_streams()

    async def close(self):
        """The run's last events reach every browser, then the page goes."""
        if self.closed:
            return
        self.closed = True
        PAGES.discard(self)
        self.server.close()
        await self.live.end_streams(CLOSE_LIMIT)
        self.live.dropped = True
        for c in list(self.conns):
            c.transport.abort()
        await self.server.wait_closed()


# The pages of this process, each of which SIGUSR1 drops the streams of.
PAGES = set()


def drop_every_stream(*_):
    """SIGUSR1's handler, in whatever thread the signal comes."""
    for p in list(PAGES):
        try:
            p.loop.call_soon_threadsafe(p.drop_streams)
        except RuntimeError:    # its loop is closed already
            pass


async def start(spec, out, bus, hosts=()):
    """Starts the page on [HOST:]PORT on the running loop, subscribed to
    bus; returns the Page (its url, close()). hosts: names besides its
    address that the page answers to (the name a supervisor's browser opens
    it by). ValueError for a bad spec, OSError when it cannot listen."""
    host, port = parse_address(spec)
    loop = asyncio.get_running_loop()
    page = Page(Live(out, loop), hosts)
    sock = socket.socket(socket.AF_INET6 if ':' in host else socket.AF_INET)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.setblocking(False)
        page.server = await loop.create_server(lambda: Conn(page), sock=sock)
    except BaseException:
        sock.close()
        raise
    h, p = sock.getsockname()[:2]
    page.url = 'http://%s:%d/' % ('[%s]' % h if ':' in h else h, p)
    bus.subscribe(page.live)
    PAGES.add(page)
    if threading.current_thread() is threading.main_thread():
        loop.add_signal_handler(signal.SIGUSR1, drop_every_stream)
    return page


class Served:
    """serve()'s page: its own loop in a thread of its own."""

    def __init__(self, spec, out, bus, hosts):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name='live', daemon=True)
        self.thread.start()
        try:
            self.page = asyncio.run_coroutine_threadsafe(start(spec, out, bus, hosts), self.loop).result()
        except BaseException:
            self.stop()
            raise
        self.url = self.page.url
        self.live = self.page.live

    def close(self):
        if self.loop.is_closed():
            return
        asyncio.run_coroutine_threadsafe(self.page.close(), self.loop).result()
        self.stop()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


def serve(spec, out, bus, hosts=()):
    """start() for a caller with no loop: the page on a loop of its own in
    one thread; returns it (its url, close())."""
    srv = Served(spec, out, bus, hosts)
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGUSR1, drop_every_stream)
    return srv
