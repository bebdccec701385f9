"""The line in the station's own terminal, one more reader of the events.

On a terminal: a table redrawn in place, one row per board (the key under
way, its try, seconds of its limit, the verdicts so far), the run's totals
and the time left at most, the failing detail of each failed key under it,
and the station's messages below. Anywhere else (a pipe, a CI log,
--plain): the station's messages and a line when a board starts and ends,
never a control sequence. Every text a board may have put into an event
is escaped: no control byte of a board reaches the terminal.

The boards publish from their own threads: an event only updates the
table, a drawing thread redraws at most every FRAME seconds, from the
table as it is then. A slow terminal holds up that thread alone; the
frames it could not draw are never drawn.
"""
import atexit
import os
import select
import signal
import threading
import time
import unicodedata

from camconsole import visible_line

from . import texts

FRAME = 0.1     # seconds between two redraws, at least
TICK = 1.0      # a redraw so often without events: the seconds go on
KEEP = 5000     # lines said kept for the old screen (a board's noise is in its transcript)

MARK = {v.name: v.term for v in texts.VERDICTS}
LEGEND = '  '.join('%s %s' % (v.term, v.name) for v in texts.VERDICTS) + '  * at a later try'

CSI = '\x1b['
ENTER = '\x1b[?1049h\x1b[?25l\x1b[?7l'      # own screen, no cursor, no wrap
LEAVE = '\x1b[?7h\x1b[?25h\x1b[?1049l'


def esc(s):
    return visible_line(str(s))


class Guarded:
    """The station's output, whose loss (station ... | head -1, a terminal
    hung up) stops the messages, not the boards: its descriptor then points
    at /dev/null, so no later write, nor the interpreter's at exit, fails."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, s):
        self._do(self.stream.write, s)

    def flush(self):
        self._do(self.stream.flush)

    def isatty(self):
        return self.stream.isatty()

    def fileno(self):
        return self.stream.fileno()

    def _do(self, fn, *args):
        try:
            fn(*args)
        except (OSError, ValueError):   # EPIPE, EIO, closed
            try:
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, self.stream.fileno())
                os.close(null)
            except (OSError, ValueError):
                pass


def width(c):
    if unicodedata.combining(c):
        return 0
    return 2 if unicodedata.east_asian_width(c) in ('W', 'F') else 1


def fit(s, cols, pad=False):
    """s cut to cols terminal columns (wide characters take two)."""
    out, n = [], 0
    for c in s:
        w = width(c)
        if n + w > cols:
            break
        out.append(c)
        n += w
    return ''.join(out) + (' ' * (cols - n) if pad else '')


def duration(s):
    s = max(0, int(s + 0.5))
    if s < 60:
        return '%d s' % s
    if s < 3600:
        return '%dm %02ds' % divmod(s, 60)
    return '%dh %02dm' % (s // 3600, s % 3600 // 60)


class Board:
    def __init__(self, b):
        self.slot = b['slot']
        self.address = b.get('address', '')
        self.type = b.get('type') or ''
        self.keys = list(b.get('keys') or [])
        self.unit = b.get('unit')
        self.state, self.since = None, None
        self.key = self.attempt = self.key_t = self.limit = None
        self.verdicts = {}      # key -> (verdict, attempt) of its last try
        self.details = {}       # key -> [text] of its last try, when it did not pass
        self.cut = None         # the key a power cycle is for
        self.shells = 0
        self.status = ''
        self.passed = None      # once it ended

    def take(self, typ, ev, t, limit):
        """One of the board's own events; limit(key) is a key's limit."""
        if typ == 'board':
            if ev.get('state') != self.state:
                self.state, self.since = ev.get('state'), t
            if ev.get('state') == 'power':
                self.cut = self.key or self.cut
                self.key = None
            if ev.get('state') in ('shell', 'menu', 'connecting'):
                self.key = None
            # At the shell twice: once it answers, once it said who it is.
            self.shells = self.shells + 1 if ev.get('state') == 'shell' else 0
            self.unit = ev.get('unit') or self.unit
            self.status = ev.get('status') or ''
        elif typ == 'key_start':
            self.key, self.attempt, self.key_t = ev['key'], ev.get('attempt', 1), t
            self.limit = ev.get('limit', limit(ev['key']))
            self.cut = None
            if self.state != 'testing':
                self.state, self.since = 'testing', t
        elif typ == 'key_end':
            k = ev['key']
            self.verdicts[k] = (ev.get('verdict', ''), ev.get('attempt', 1))
            if ev.get('verdict') == texts.PASS:
                self.details.pop(k, None)
            else:
                self.details[k] = list(ev.get('details') or [])
            self.key, self.cut = None, k
        elif typ == 'board_end':
            self.state, self.since, self.key = 'ended', t, None
            self.passed = bool(ev.get('passed'))
            self.status = ev.get('status') or ''
            self.unit = ev.get('unit') or self.unit


class Line:
    """The line as the events tell it; times are the events' own ('t')."""

    def __init__(self, limits=None, boot=None):
        self.limits = dict(limits or {})
        self.boot = boot
        self.boards = {}
        self.run = None
        self.ended = False
        self._longest = None    # (boards, their longest limit) once asked

    def limit(self, key):
        return self.limits.get(key, self.limits.get('*'))

    def board(self, slot):
        b = self.boards.get(slot)
        if b is None:
            b = self.boards[slot] = Board({'slot': slot})
        return b

    def take(self, ev):
        t, typ = ev.get('t', time.time()), ev.get('type')
        if typ == 'run':
            self.run = ev
            for d in ev.get('boards', []):
                self.boards[d['slot']] = Board(d)
            self.limits.update(ev.get('limits') or {})
            self._longest = None
            return
        if typ == 'run_end':
            self.ended = True
            return
        if 'slot' not in ev:
            return
        self.board(ev['slot']).take(typ, ev, t, self.limit)

    # What the table shows.

    def wait_for_shell(self):
        if self.boot is None:
            return None
        # Each board says it when it starts: the line's longest limit is
        # worked out once per run, not once per board.
        if self._longest is None or self._longest[0] != len(self.boards):
            self._longest = (len(self.boards), max([self.limit(k) or 0 for b in self.boards.values()
                                                    for k in b.keys] + [0]))
        return max(self.boot, self._longest[1])

    def now(self, b, t):
        """The board's state as the operator wants it named."""
        if b.state == 'ended' and b.passed is None:
            return 'writing its reports'
        if b.state == 'ended':
            return texts.BOARD_VERDICTS[bool(b.passed)][0] + ('' if b.status == 'complete' else ': ' + esc(b.status))
        if b.key is not None:
            lim = b.limit
            spent = t - b.key_t
            return 'key %s try %d  %s%s' % (esc(b.key), b.attempt, duration(spent),
                                            ' of %s' % duration(lim) if lim else '')
        spent = duration(t - b.since) if b.since else ''
        shell = self.wait_for_shell()
        of = ' of %s' % duration(shell) if shell else ''
        if b.state == 'power':
            v = b.verdicts.get(b.cut, ('',))[0]
            why = ' (key %s %s)' % (esc(b.cut), v) if b.cut else ''
            # The seconds before the reason: a narrow terminal cuts the end.
            return 'power off and on, waiting for the shell  %s%s%s' % (spent, of, why)
        if b.state == 'connecting' or b.state is None:
            return 'waiting for the shell  %s%s' % (spent, of)
        if b.state == 'shell':
            start = self.limit('*')
            return '%s  %s%s' % ('at the shell: who it is' if b.shells < 2 else 'starting periphtest',
                                 spent, ' of %s' % duration(start) if start else '')
        if b.state == 'menu':
            return 'periphtest started'
        if b.state == 'testing':
            done = all(k in b.verdicts for k in b.keys)
            return 'leaving periphtest (q)  %s' % spent if done and b.keys else 'testing'
        return esc(b.state)

    def marks(self, b):
        out = []
        for k in b.keys:
            if k in b.verdicts:
                v, attempt = b.verdicts[k]
                out.append(esc(k) + MARK.get(v, '?') + ('*' if attempt > 1 else ''))
            elif k == b.key:
                out.append(esc(k) + '.')
        return ' '.join(out)

    def left(self, b, t):
        """Seconds the board may take at most, its keys' limits ahead (no
        power cycle more); None when a limit is not known."""
        if b.state == 'ended':
            return 0
        try:
            ahead = [k for k in b.keys if k not in b.verdicts and k != b.key]
            if b.state == 'power' and b.cut:
                ahead.append(b.cut)
            s = sum(self.limit(k) for k in ahead)
            if b.key is not None:
                s += max(0, (b.limit or self.limit(b.key)) - (t - b.key_t))
            elif b.state in ('connecting', 'power', None):
                s += max(0, self.wait_for_shell() - (t - (b.since or t)))
            return s
        except TypeError:
            return None

    def header(self, t):
        bs = list(self.boards.values())
        ended = [b for b in bs if b.state == 'ended']
        testing = [b for b in bs if b.state != 'ended' and b.key is not None]
        waiting = [b for b in bs if b.state in ('connecting', 'power', None)]
        judged = sum(len(b.verdicts) for b in bs)
        passed = sum(v == texts.PASS for b in bs for v, _ in b.verdicts.values())
        parts = ['%d in a key' % len(testing)]
        if waiting:
            parts.append('%d waiting for the shell' % len(waiting))
        n_ok = sum(bool(b.passed) for b in ended)
        parts.append('%d ended' % len(ended) + (' (%d passed)' % n_ok if ended else ''))
        keys = sum(len(b.keys) for b in bs)
        lefts = [self.left(b, t) for b in bs]
        # What is left first: it is what the operator asks; the boards
        # last, where a narrow terminal cuts.
        if not bs or len(ended) == len(bs):
            left = 'done; '
        elif None in lefts:
            left = ''
        else:
            left = 'at most %s left; ' % duration(max(lefts))
        head = 'station: %skeys %d of %d judged, %d failed; %d board%s: %s' % (
            left, judged, keys, judged - passed, len(bs), '' if len(bs) == 1 else 's', ', '.join(parts))
        return head

    def screen(self, cols, rows, t, messages=()):
        """The frame: at most rows lines, each at most cols columns."""
        bs = list(self.boards.values())
        sw = max([4] + [len(b.slot) for b in bs])
        uw = max([4] + [len(esc(b.unit or '-')) for b in bs])
        tw = max([4] + [len(b.type) for b in bs])
        sw, uw, tw = min(sw, 16), min(uw, 16), min(tw, 12)
        now = [self.now(b, t) for b in bs]
        marks = [self.marks(b) for b in bs]
        # The state gets what the verdicts leave of the width.
        mw = max([8] + [len(m) for m in marks])
        nw = max(12, min(max([3] + [len(n) for n in now]), cols - sw - uw - tw - mw - 8))

        def row(a, b, c, d, e):
            return '%s  %s  %s  %s  %s' % (fit(a, sw, True), fit(b, uw, True), fit(c, tw, True),
                                           fit(d, nw, True), e)
        head = [self.header(t), row('slot', 'unit', 'type', 'now', 'verdicts')]
        body = [(b, row(esc(b.slot), esc(b.unit or '-'), esc(b.type), n, m))
                for b, n, m in zip(bs, now, marks)]
        failed = ['%s key %s %s: %s' % (esc(b.slot), esc(k), b.verdicts[k][0],
                                        '; '.join(esc(d) for d in b.details[k]) or '-')
                  for b in bs for k in b.keys if k in b.details and k in b.verdicts]
        foot = [LEGEND]
        room = rows - len(head) - len(foot)
        if len(body) > room:
            body = crowded(body, room)
        lines = head + [l for _, l in body]
        room = rows - len(lines) - len(foot)
        if failed and room >= 2:
            lines.append('')
            if len(failed) > room - 1:
                failed = failed[:room - 2] + ['... %d more failed key%s' % (
                    len(failed) - room + 2, '' if len(failed) - room + 2 == 1 else 's')]
            lines += failed
        room = rows - len(lines) - len(foot)
        if messages and room >= 2:
            lines.append('')
            lines += [esc(m) for m in list(messages)[-(room - 1):]]
        lines += foot
        return [fit(l, cols) for l in lines[:rows]]


def crowded(body, room):
    """The rows of a line taller than its room: the boards that need no
    look go first (those that passed, then the ended ones, from the end of
    the line), their count in a last row."""
    keep = max(0, room - 1)
    order = sorted(range(len(body)), key=lambda i: (
        body[i][0].state == 'ended' and body[i][0].passed,
        body[i][0].state == 'ended', i))
    shown = sorted(order[:keep])
    hidden = [body[i][0] for i in order[keep:]]
    body = [body[i] for i in shown]
    if room > 0:
        n_ok = sum(bool(b.passed) for b in hidden)
        body.append((None, '... %d more board%s not shown (%d passed, %d ended)' % (
            len(hidden), '' if len(hidden) == 1 else 's', n_ok,
            sum(b.state == 'ended' for b in hidden))))
    return body


class Plain:
    """One line per event that matters; the station's messages as they
    come, escaped."""

    terminal = False

    def __init__(self, stream, limits=None, boot=None):
        self.stream = stream
        self.line = Line(limits, boot)
        self.lock = threading.Lock()

    def say(self, msg):
        with self.lock:
            self._write(msg)

    def _write(self, msg):
        self.stream.write('\n'.join(esc(l) for l in str(msg).split('\n')) + '\n')
        self.stream.flush()

    def event(self, ev):
        with self.lock:
            b = self.line.boards.get(ev.get('slot'))
            first = b is not None and b.state is None
            self.line.take(ev)
            b = self.line.boards.get(ev.get('slot'))
            if ev.get('type') == 'board' and first and b.state == 'connecting':
                shell = self.line.wait_for_shell()
                self._write('%s: started on %s, waiting for the shell%s' % (
                    b.slot, b.address, ' (at most %s)' % duration(shell) if shell else ''))
            elif ev.get('type') == 'board_end':
                n = sum(v == texts.PASS for v, _ in b.verdicts.values())
                self._write('%s: ended, %s: %s (%d of %d keys passed)' % (
                    b.slot, texts.BOARD_VERDICTS[bool(b.passed)][1], b.status, n, len(b.keys)))

    def close(self):
        pass


class Terminal:
    """The table on the terminal's own screen; what was said, printed
    below the old screen when the view closes."""

    terminal = True

    def __init__(self, stream, limits=None, boot=None):
        self.stream = stream
        self.fd = stream.fileno()
        self.line = Line(limits, boot)
        self.lock = threading.Lock()
        # The drawing thread waits on a pipe: an event and the resize
        # signal's handler each write a byte (a handler may take no lock).
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self.said = []
        self.dropped = 0        # lines said that the screen no longer keeps
        self.resized = False
        self.on = self.closed = False
        self.thread = None
        self.last = 0.0

    def say(self, msg):
        with self.lock:
            if not self.on:
                self.stream.write('\n'.join(esc(l) for l in str(msg).split('\n')) + '\n')
                self.stream.flush()
                return
            self.said += str(msg).split('\n')
            if len(self.said) > KEEP:
                self.dropped += len(self.said) - KEEP
                del self.said[:-KEEP]
            self._poke()

    def event(self, ev):
        with self.lock:
            self.line.take(ev)
            if ev.get('type') == 'run' and not self.on and not self.closed:
                self._start()
            self._poke()

    def _start(self):
        self.stream.flush()
        self.on = True
        self._out(ENTER)
        atexit.register(self.close)
        try:
            self.old_winch = signal.signal(signal.SIGWINCH, self._winch)
        except ValueError:      # not the main thread: the size is read each frame anyway
            self.old_winch = None
        self.thread = threading.Thread(target=self._draw, name='termview', daemon=True)
        self.thread.start()

    def _winch(self, *_):
        self.resized = True
        self._poke()

    def _poke(self):
        w = self.wake_w
        if w is None:
            return
        try:
            os.write(w, b'.')
        except OSError:
            pass        # full: the drawing thread is woken anyway

    def _out(self, s):
        data = s.encode('utf-8', 'replace')
        while data:
            try:
                n = os.write(self.fd, data)
            except InterruptedError:
                continue
            except OSError:
                return      # the terminal is gone; the boards go on
            data = data[n:]

    def _draw(self):
        while True:
            select.select([self.wake_r], [], [], TICK)
            with self.lock:
                if not self.on:
                    return
                pause = self.last + FRAME - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            try:
                while os.read(self.wake_r, 4096):
                    pass
            except BlockingIOError:
                pass
            with self.lock:
                if not self.on:
                    return
                clear = self.resized
                self.resized = False
                frame = self._frame()
                self.last = time.monotonic()
            self._out(('\x1b[2J' if clear else '') + frame)

    def _frame(self):
        try:
            cols, rows = os.get_terminal_size(self.fd)
        except OSError:
            cols, rows = 80, 24
        lines = self.line.screen(max(cols - 1, 1), max(rows, 1), time.time(), self.said[-rows:])
        # Each line over the last frame's, the rest of the screen cleared.
        return ''.join('%s%d;1H%s%sK' % (CSI, i + 1, l, CSI) for i, l in enumerate(lines)) \
            + ('%s%d;1H%sJ' % (CSI, len(lines) + 1, CSI) if len(lines) < rows else '')

    def close(self):
        """The old screen back, and below it what was said meanwhile."""
        with self.lock:
            if self.closed:
                return
            self.closed = True
            was, self.on = self.on, False
            self._poke()
        if self.thread and self.thread is not threading.current_thread():
            self.thread.join()
        if was and self.old_winch is not None:
            try:
                signal.signal(signal.SIGWINCH, self.old_winch)
            except ValueError:
                pass
        with self.lock:
            r, w, self.wake_r, self.wake_w = self.wake_r, self.wake_w, None, None
        os.close(r)
        os.close(w)
        if not was:
            return
        skipped = ['station: %d earlier messages of this run not kept here (the reports and '
                   'transcripts have them)' % self.dropped] if self.dropped else []
        self._out(LEAVE + ''.join(esc(l) + '\n' for l in skipped + self.said))
        atexit.unregister(self.close)


def open_view(stream, plain=False, limits=None, boot=None):
    """The terminal's view when stream is a terminal that can show it,
    else the plain one."""
    try:
        tty = stream.isatty()
    except (AttributeError, ValueError):
        tty = False
    stream = Guarded(stream)
    if plain or not tty or os.environ.get('TERM', 'dumb') in ('', 'dumb'):
        return Plain(stream, limits, boot)
    return Terminal(stream, limits, boot)

