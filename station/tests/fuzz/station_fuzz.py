#!/usr/bin/python3
"""The station's input surface fuzzed: station.conf, --db URLs, what --scan
reads, the command line, and console streams (recorded consoles changed and
played back, down to the rows in SQLite and in a private PostgreSQL).

    station_fuzz.py [TARGET...]               the short run: the same few examples each time
    station_fuzz.py --seconds S [TARGET...]   random examples, S seconds a target
        --artifacts DIR   each failing example kept there (for --replay)
        --replay FILE     one kept example again
        --all             no fault counted as known (known.py's KNOWN)
        --shrink          the random run makes a failing example minimal
        --explicit        only the examples of explicit.py (each known fault's)
        --seed N          a random run again (each prints its seed)
TARGET: conf url scan cmdline commands console (default: all).

Every property broken is a failure, unless known.py names a known fault that
the example provokes and that breaks that property.
"""
import argparse
import ast
import glob
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

try:
    from hypothesis import HealthCheck, Phase, given, seed, settings, strategies as st
    from hypothesis.configuration import set_hypothesis_home_dir
except ImportError:
    sys.exit('station_fuzz.py: needs python3-hypothesis (scripts/setup host)')

# No example database: the short run is the same each time, the random one new.
_HOME = tempfile.TemporaryDirectory(prefix='hypothesis.')
set_hypothesis_home_dir(_HOME.name)

import inputs  # noqa: E402
import known  # noqa: E402
from fakeboard import FakeBoard  # noqa: E402
from where import HERE as TESTS, STATION  # noqa: E402

FAKEBOARD = os.path.join(TESTS, 'fakeboard.py')

# Each key's limit and the boot limit: with a board that never answers, a
# run of K keys ends within about (K + 6) of them. Far above what a
# played-back board needs, even on a loaded machine.
LIMIT = 4
CONF = '''type bullet 2 5 b c n
default bullet
limit * %d
shell [#$] $
identify * mac cat /sys/class/net/eth0/address
identify * serial cat /serial
power_gap 0
''' % LIMIT
SLACK = 30
VERDICTS = {'pass', 'fail', 'device missing', 'no answer', 'disconnected', 'rebooted', 'not run'}
SHORT = {'pass': 'pass', 'fail': 'FAIL', 'device missing': 'MISS', 'no answer': 'NOANS', 'disconnected': 'DISC',
         'rebooted': 'RBOOT', 'not run': '-'}
# What each recording gives when nothing is changed.
BASELINE = {'good': dict.fromkeys(inputs.KEYS, 'pass'),
            'faulty_pins': dict({k: 'fail' for k in '025b'}, c='pass', n='pass'),
            'full_card': dict(dict.fromkeys(inputs.KEYS, 'pass'), **{'0': 'fail'})}
# A part cut to its budget ends in '~' and 8 hex digits.
REPORT = re.compile(r'(?P<slot>[\w.-]+?(~[0-9a-f]{8})?)(\.(?P<unit>[\w.-]+(~[0-9a-f]{8})?))?\.\d{8}T\d{6}Z'
                    r'\.(json|junit\.xml|console\.bin|console\.txt)$')
# The bytes of UTF-8 a report's name gives the unit id and the slot label.
UNIT_BYTES, SLOT_BYTES = 128, 88


def name_part(s, budget):
    """An id or a label as a report's name has it (README): made fit for a
    file name, and one longer than its budget cut on a character's boundary
    to end in ~ and 8 hex digits of the whole id's SHA-256."""
    name = re.sub(r'[^\w.-]', '_', s).lstrip('.') or '_'
    if len(name.encode()) <= budget:
        return name
    mark = '~' + hashlib.sha256(s.encode('utf-8', 'surrogateescape')).hexdigest()[:8]
    return name.encode()[:budget - len(mark)].decode('utf-8', 'ignore') + mark


class TimeUp(BaseException):
    """The random run's seconds are over (not an Exception: hypothesis lets
    it through)."""


class Broken(AssertionError):
    pass


class State:
    deadline = None
    known = known.KNOWN
    artifacts = None
    seen = {}           # target -> {known fault: examples}
    examples = {}
    pg = None
    pg_url = None
    explicit_only = False
    results_db = None
    cleanup = []
    seed = None


# Running the station ------------------------------------------------------------

def env():
    e = dict(os.environ, LC_ALL='C.UTF-8', PYTHONDONTWRITEBYTECODE='1')
    e.pop('PGPASSWORD', None)
    return e


def station(args, cwd, stdin=b'', timeout=60):
    """(status or 'hang', stdout, stderr) of one station, as text. A random
    run's time that ends first ends the station too (TimeUp): no verdict."""
    over = State.deadline is not None and time.monotonic() + timeout > State.deadline + 5
    if over:
        timeout = max(1, State.deadline + 5 - time.monotonic())
    p = subprocess.Popen([STATION] + list(args), cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env(), start_new_session=True)
    try:
        out, err = p.communicate(stdin, timeout=timeout)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, err = p.communicate()
        if over:
            raise TimeUp()
        rc = 'hang'
    return rc, out.decode('utf-8', 'backslashreplace'), err.decode('utf-8', 'backslashreplace')


# What a check adds to an example for known.py: what the board sent, what
# the station said.
SEEN = ('sent', 'stderr')


class Checks:
    """The properties an example broke, each with what was seen."""

    def __init__(self, target, ex):
        self.target, self.ex, self.broken = target, ex, []

    def want(self, prop, ok, what):
        if not ok:
            self.broken.append((prop, what))
        return ok

    def clean_exit(self, rc, out, err, allowed):
        self.want('hang', rc != 'hang', 'the station did not end in its time')
        self.want('clean-exit', rc in allowed and 'Traceback' not in out + err,
                  'status %s, output:\n%s%s' % (rc, _tail(out), _tail(err)))

    def refusal(self, rc, out, err, prompts=''):
        """Refused: status 2, nothing on stdout but the scan's questions, one
        line 'station: ...' on stderr (an explicit example's 'refusal': that
        line, byte for byte)."""
        if 'refusal' in self.ex:
            self.want('exact', (rc, err) == (2, self.ex['refusal']), 'status %s, refused with %r, not %r'
                      % (rc, err, self.ex['refusal']))
        if rc != 2:
            return
        self.want('one-line', out.replace(prompts, '', 1) == '' and re.fullmatch(r'station: [^\n]+\n', err),
                  'refused with:\n%s%s' % (_tail(out), _tail(err)))

    def done(self):
        new = []
        for prop, what in self.broken:
            name = known.excuse(self.target, self.ex, prop, State.known)
            if name:
                seen = State.seen.setdefault(self.target, {})
                seen[name] = seen.get(name, 0) + 1
            else:
                new.append('%s: %s' % (prop, what))
        State.examples[self.target] = State.examples.get(self.target, 0) + 1
        if new:
            keep(self.target, self.ex)
            ex = {k: v for k, v in self.ex.items() if k not in SEEN}
            raise Broken('%s example %s\n  %s' % (self.target, _short(ex), '\n  '.join(new)))


def _tail(s, n=1500):
    return s if len(s) <= n else '...' + s[-n:]


def _short(ex):
    r = repr(ex)
    return r if len(r) < 3000 else r[:3000] + '...'


def keep(target, ex):
    if not State.artifacts:
        return
    os.makedirs(State.artifacts, exist_ok=True)
    path = os.path.join(State.artifacts, '%s-%d-%d.example' % (target, os.getpid(), time.time_ns()))
    with open(path, 'w') as f:
        f.write(repr({'target': target, 'example': {k: v for k, v in ex.items() if k not in SEEN}}) + '\n')


def tick():
    if State.deadline and time.monotonic() > State.deadline:
        raise TimeUp()


class Board:
    """A played-back board behind a relay that keeps every byte it sent:
    on a unix socket, or on a pseudo-terminal standing in for a serial port."""

    def __init__(self, tmp, transcript=None, kind='unix', **kw):
        self.fb = FakeBoard(transcript or inputs.fixture('good'), **kw)
        self.sent = bytearray()
        self.kind = kind
        self.ours, theirs = socket.socketpair()
        threading.Thread(target=self._serve, args=(theirs,), daemon=True).start()
        self.fds = []
        if kind == 'pty':
            master, slave = os.openpty()
            self.fds = [master, slave]
            self.address = os.ttyname(slave) + '@115200'
            self._relay(lambda d: _write_all(master, d), lambda: os.read(master, 65536))
        else:
            path = os.path.join(tmp, 'b%d.sock' % id(self))
            self.lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.lsock.bind(path)
            self.lsock.listen(1)
            self.address = 'unix:' + path
            self.conn = None

            def accept():
                try:
                    self.conn, _ = self.lsock.accept()
                except OSError:
                    return
                self._relay(self.conn.sendall, lambda: self.conn.recv(65536))
            threading.Thread(target=accept, daemon=True).start()

    def _serve(self, sock):
        with sock:
            try:
                self.fb.serve(sock)
            except OSError:
                pass

    def _relay(self, write, read):
        def down():
            while True:
                d = self.ours.recv(65536)
                if not d:
                    return
                # Kept before it goes: the station may have read it and
                # ended before this thread runs again.
                self.sent += d
                try:
                    write(d)
                except OSError:
                    return

        def up():
            while True:
                try:
                    d = read()
                except OSError:
                    return
                if not d:
                    return
                try:
                    self.ours.sendall(d)
                except OSError:
                    return
        threading.Thread(target=down, daemon=True).start()
        threading.Thread(target=up, daemon=True).start()

    @property
    def received(self):
        return bytes(self.fb.received)

    def close(self):
        self.fb.close()
        for s in (self.ours, getattr(self, 'lsock', None), getattr(self, 'conn', None)):
            if s:
                s.close()
        for fd in self.fds:
            os.close(fd)


def _write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def secret_seen(tmp, pw, texts):
    """Where the password shows: in the station's output, or in a file (its
    name or its bytes) of the run's folder."""
    forms = {pw}
    try:
        import urllib.parse
        forms.add(urllib.parse.unquote(pw))
        forms.add(urllib.parse.unquote_plus(pw))
    except Exception:  # noqa: BLE001
        pass
    forms = {f for f in forms if len(f) >= 3}
    where = [t for t in texts if any(f in t for f in forms)]
    for path in glob.glob(os.path.join(tmp, '**'), recursive=True):
        if any(f in os.path.relpath(path, tmp) for f in forms):
            where.append('file name %s' % path)
        elif os.path.isfile(path) and not path.endswith('.conf'):
            with open(path, 'rb') as f:
                data = f.read()
            if any(f.encode() in data for f in forms):
                where.append('file %s' % path)
    return where


# station.conf ----------------------------------------------------------------------

def check_conf(ex):
    tick()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'station.conf')
        with open(path, 'wb') as f:
            f.write(ex['conf'])
        rc, out, err = station(['--conf', path, '--check', 'cam=unix:/nonexistent/cam.sock'], tmp)
        c = Checks('conf', ex)
        c.clean_exit(rc, out, err, (0, 2))
        c.refusal(rc, out, err)
        if rc == 2:
            c.want('one-line', path in err, 'the refusal does not name the file: %s' % err)
        if rc == 0:
            c.want('accepted', (out, err) == ('cam\tunix:/nonexistent/cam.sock\n', ''), out + err)
        faults = inputs.conf_faults(ex['conf'])
        if rc in (0, 2):
            c.want('refused', not faults or rc == 2, 'taken, but the grammar refuses it: %s' % faults)
            c.want('taken', faults or rc == 0, 'refused, but the grammar takes it: %s' % err)
        c.done()


# --db ------------------------------------------------------------------------------

def check_url(ex):
    tick()
    with tempfile.TemporaryDirectory() as tmp:
        url, pw = ex['url'], ex['password']
        with open(os.path.join(tmp, 'station.conf'), 'w') as f:
            f.write(CONF)
        b = Board(tmp)
        try:
            rc, out, err = station(['--conf', 'station.conf', '--out', 'out', '--keys', 'n', '--boot-limit', str(LIMIT),
                                    '--db', url, 'cam=' + b.address], tmp, timeout=60)
        finally:
            b.close()
        c = Checks('url', ex)
        c.clean_exit(rc, out, err, (0, 1, 2))
        c.refusal(rc, out, err)
        if rc == 2:
            c.want('untouched', b.received == b'', 'refused after the board was touched')
        if inputs.holds_password(url) or ex['kind'] == 'server':
                c.want('secret', not secret_seen(tmp, pw, [out, err]), 'the password shows: %s' % secret_seen(
                tmp, pw, [out, err]))
        if inputs.scheme_typo(url):
            c.want('refused', rc == 2, 'a scheme the station does not know was taken')
        c.done()


# --scan ------------------------------------------------------------------------------

NAME = re.compile(r'[A-Za-z0-9_.-]+')


def check_scan(ex):
    tick()
    typed, end = ex['typed'], ex['end']
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, 'station.conf'), 'w') as f:
            f.write(CONF)
        boards = [Board(tmp) for _ in typed]
        try:
            rc, out, err = station(['--conf', 'station.conf', '--out', 'out', '--keys', 'n', '--scan', '--boot-limit',
                                    str(LIMIT)] + ['s%d=%s' % (i, b.address) for i, b in enumerate(boards)], tmp,
                                   stdin=b'\n'.join(typed) + end, timeout=60 + 10 * len(typed))
        finally:
            for b in boards:
                b.close()
        c = Checks('scan', ex)
        c.clean_exit(rc, out, err, (0, 1, 2))
        # A bad or repeated id is refused and its slot asked again: a line
        # each, then the refusal of the input's end.
        prompts = '(%s)*' % '|'.join('s%d: unit id \\(scan or type it, Enter for none\\): ' % i
                                     for i in range(len(typed)))
        if rc == 2:
            c.want('one-line', re.fullmatch(prompts, out) and
                   re.fullmatch(r'(station: [^\n]+; scan it again\n)*station: [^\n]+\n', err),
                   'refused with:\n%s%s' % (_tail(out), _tail(err)))
            c.want('untouched', all(b.received == b'' for b in boards), 'refused after a board was touched')
        # Ids the station must take: letters, digits, '.', '_', '-', each once, not too long.
        ids = [t.strip().decode('utf-8', 'replace') for t in typed]
        fine = all(not i or (NAME.fullmatch(i) and len(i) <= 64) for i in ids) and \
            len({i for i in ids if i}) == len([i for i in ids if i])
        # (An empty last one with no newline after it is the input's end, not an Enter.)
        if fine and all(inputs.utf8(t) for t in typed) and (end or typed[-1]):
            c.want('refused', rc in (0, 1), 'good ids refused: %s' % err)
        if rc in (0, 1):
            for i, want in enumerate(ids):
                try:
                    path = report_of(os.path.join(tmp, 'out'), 's%d' % i, '.json')
                    j = json.load(open(path))
                    c.want('reports', j['unit'] == (want or None), 's%d: unit %r, typed %r' % (i, j['unit'], want))
                    c.want('reports', REPORT.match(os.path.basename(path)).group('unit') == (
                        name_part(want, UNIT_BYTES) if want else None), 's%d: unit %r, file %s' % (i, want, path))
                except (OSError, ValueError) as e:
                    c.want('reports', False, 's%d: no report: %s' % (i, e))
        c.done()


def report_of(out, slot, ext):
    found = [n for n in os.listdir(out) if n.endswith(ext) and REPORT.match(n) and
             REPORT.match(n).group('slot') == slot]
    if len(found) != 1:
        raise OSError('%d %s reports of %s in %s' % (len(found), ext, slot, sorted(os.listdir(out))))
    return os.path.join(out, found[0])


# The command line ------------------------------------------------------------------------

def check_cmdline(ex):
    tick()
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, 'CONF'), 'w') as f:
            f.write(CONF)
        b = Board(tmp)
        argv = [a.replace('BOARD', b.address) for a in ex['argv']]
        if '--conf' not in argv:
            argv = ['--conf', 'CONF'] + argv
        if '--out' not in argv:
            argv = ['--out', 'out'] + argv
        try:
            rc, out, err = station(argv, tmp, stdin=b'\n\n\n', timeout=90)
        finally:
            b.close()
        c = Checks('cmdline', dict(ex, stderr=err))
        c.clean_exit(rc, out, err, (0, 1, 2))
        if '--scan' not in argv and '-h' not in argv:
            c.refusal(rc, out, err)
        if rc == 2:
            c.want('untouched', b.received == b'', 'refused after the board was touched')
        if inputs.cmdline_nonfinite(argv, huge=False) or inputs.cmdline_negative_linger(argv):
            c.want('refused', rc == 2 or '-h' in argv, 'a time of no sense taken')
        c.done()


# The commands over the database ------------------------------------------------------------

def check_commands(ex):
    tick()
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, 'TEXT'), 'w') as f:
            f.write('not a database\n')
        pw = 'Zq9commands'
        urls = {'DB': State.results_db, 'PG': State.pg_url, 'MISSING': os.path.join(tmp, 'none.db'),
                'TYPO': 'postgresq://station:%s@localhost/results' % pw, 'TEXT': os.path.join(tmp, 'TEXT')}
        argv = [urls.get(a, a) for a in ex['argv']]
        rc, out, err = station(argv, tmp, timeout=120)
        c = Checks('commands', dict(ex, stderr=err))
        c.clean_exit(rc, out, err, (0, 1, 2))
        if rc == 2:
            c.want('one-line', out == '' and re.fullmatch(r'station( %s)?: [^\n]+\n' % argv[0], err),
                   'refused with:\n%s%s' % (_tail(out), _tail(err)))
        for secret in (pw, State.pg.password):
            c.want('secret', secret not in out + err, 'the password shows:\n%s%s' % (_tail(out), _tail(err)))
        c.done()


def results_db():
    """A database with one run of the recorded boards in it."""
    tmp = tempfile.mkdtemp(prefix='fuzz-db.')
    with open(os.path.join(tmp, 'station.conf'), 'w') as f:
        f.write(CONF)
    boards = [Board(tmp, inputs.fixture(n)) for n in ('good', 'faulty_pins')]
    try:
        for db in (os.path.join(tmp, 'station.db'), State.pg_url):
            station(['--conf', 'station.conf', '--out', 'out', '--db', db, '--keys', '0,5,n',
                     '--boot-limit', str(LIMIT)] + ['cam%d=%s' % (i, b.address) for i, b in enumerate(boards)], tmp)
            boards = [Board(tmp, inputs.fixture(n)) for n in ('good', 'faulty_pins')]
    finally:
        for b in boards:
            b.close()
    State.results_db = os.path.join(tmp, 'station.db')
    State.cleanup.append(tmp)


# Console streams --------------------------------------------------------------------------

def console_board(ex, tmp):
    b = Board(tmp, inputs.fixture(ex['fixture']), ex['console'], faults=ex['faults'], chunk=ex['chunk'],
              identity=ex['identity'])
    if ex.get('power'):
        b.fb.listen_power(os.path.join(tmp, 'cam.power'))
    for k, muts in ex['mutations'].items():
        if k == 'menu':
            b.fb.menu = inputs.apply(b.fb.menu, muts)
        elif k in b.fb.keys:
            b.fb.keys[k] = inputs.apply(b.fb.keys[k], muts)
    return b


def check_console(ex):
    tick()
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, 'station.conf'), 'w') as f:
            f.write(CONF)
        out = os.path.join(tmp, 'out')
        b = console_board(ex, tmp)
        long = sum(m[2] for ms in ex['mutations'].values() for m in ms if m[0] == 'long')
        if ex['db'] == 'postgresql':
            db = State.pg_url
        else:
            db = os.path.join(out, 'station.db')
        keys = ex['keys']
        # The board's own limits: every wait of the station, with a board
        # that answers nothing; long lines get time to arrive.
        limit = LIMIT * (len(keys) + 6) + SLACK
        args = ['--conf', 'station.conf', '--out', out, '--db', db, '--keys', ','.join(keys),
                '--boot-limit', str(LIMIT)]
        if ex.get('power'):
            # A board that stops answering is powered off and on (fakeboard.py
            # is the power command) and its key tried again.
            args += ['--power', '/usr/bin/python3 %s %s' % (FAKEBOARD, tmp)]
            limit += LIMIT * (len(keys) + 4)
        if long:
            # Time for a long line to come, and a budget to read it in (as
            # libFuzzer's -timeout): a station that reads a line at a cost
            # linear in its length takes well under 2 s a MiB.
            args += ['--limit', '*=600']
            limit += 2 * long // 2 ** 20
            # A key whose board falls silent is waited for to its limit (a
            # reboot too: fakeboard.py's playback of it breaks on a half
            # with no newline, a long line's).
            limit += 600 * sum(f in ('silent', 'silent1', 'hang', 'reboot') for f in ex['faults'].values())
        near = Board(tmp) if ex.get('neighbour') else None
        try:
            rc, so, se = station(args + ['cam=' + b.address] + (['near=' + near.address] if near else []), tmp,
                                 timeout=limit)
        finally:
            b.close()
            if near:
                near.close()
        board_sent = bytes(b.sent)
        ex = dict(ex, sent=board_sent + b''.join(v.encode('utf-8', 'replace') for v in ex['identity'].values()))
        c = Checks('console', ex)
        c.clean_exit(rc, so, se, (0, 1))
        shown = re.findall(r'.{0,20}[\x00-\x08\x0b-\x1f\x7f].{0,20}', so + se)
        c.want('terminal', not shown, 'control bytes on the terminal: %r' % shown[:3])
        if State.pg:
            c.want('secret', State.pg.password not in so + se, 'the password shows')
        if rc != 'hang':
            check_outputs(c, ex, out, keys, so, db, board_sent)
            if near:
                check_neighbour(c, out, keys, db)
        c.done()


def check_neighbour(c, out, keys, db):
    """Whatever one board prints, the good board beside it passes every
    key, in its report and in the database."""
    try:
        j = strict_json(report_of(out, 'near', '.json'))
    except (OSError, ValueError) as e:
        c.want('neighbour', False, 'the good board beside: %s' % e)
        return
    c.want('neighbour', [(k['key'], k['verdict']) for k in j['keys']] == [(k, 'pass') for k in keys],
           'the good board beside: %s' % [(k['key'], k['verdict']) for k in j['keys']])
    try:
        _, rows, _ = rows_of(db, j['run'], 'near')
    except Exception as e:  # noqa: BLE001 - any driver's error
        c.want('neighbour', False, 'rows of the good board beside unreadable: %s' % e)
        return
    c.want('neighbour', sorted((k, v) for k, _, v, _, e in rows if e) == sorted((k, 'pass') for k in keys),
           'rows of the good board beside: %s' % rows)


def strict_json(path):
    def no(x):
        raise ValueError('%s in %s' % (x, os.path.basename(path)))
    with open(path, encoding='utf-8') as f:
        return json.load(f, parse_constant=no)


def check_outputs(c, ex, out, keys, so, db, sent):
    names = sorted(os.listdir(out)) if os.path.isdir(out) else []
    odd = [n for n in names if not (REPORT.match(n) or re.fullmatch(r'summary\.\d{8}T\d{6}Z\.txt', n)
                                    or n in ('station.db', 'station.db-wal', 'station.db-shm'))]
    c.want('files', not odd, 'files of other names: %s' % odd)
    try:
        path = report_of(out, 'cam', '.json')
    except OSError as e:
        c.want('reports', False, str(e))
        return
    try:
        j = strict_json(path)
    except ValueError as e:
        c.want('strict-json', False, str(e))
        try:
            with open(path, encoding='utf-8') as f:
                j = json.load(f)
        except ValueError as e:
            c.want('reports', False, 'the JSON report does not parse: %s' % e)
            return
    got = [(k['key'], k['verdict']) for k in j['keys']]
    c.want('verdicts', [k for k, _ in got] == keys and all(v in VERDICTS for _, v in got),
           'the JSON report has %s for keys %s' % (got, keys))
    # The reports are named after the unit, made fit for a file name.
    c.want('reports', REPORT.match(os.path.basename(path)).group('unit') == (
        name_part(j['unit'], UNIT_BYTES) if j.get('unit') else None), 'unit %r, file %s' % (j.get('unit'), path))
    for ext in ('.junit.xml', '.console.bin', '.console.txt'):
        try:
            report_of(out, 'cam', ext)
        except OSError as e:
            c.want('reports', False, str(e))
    try:
        suite = ET.parse(report_of(out, 'cam', '.junit.xml')).getroot()[0]
        cases = suite.findall('testcase')
        c.want('verdicts', [x.get('name').split(' ')[1] for x in cases] == keys,
               'JUnit cases %s' % [x.get('name') for x in cases])
    except (OSError, ET.ParseError, IndexError) as e:
        c.want('reports', False, 'JUnit: %s' % e)
    check_summary(c, j, out, so, keys)
    check_isolation(c, ex, j)
    try:
        with open(report_of(out, 'cam', '.console.bin'), 'rb') as f:
            raw = f.read()
        # Every byte the station read, in order; all of them when the board
        # got to its shell again.
        c.want('transcript', sent.startswith(raw) and (raw == sent or j['status'] != 'complete'),
               'console.bin is not what the board sent (%d bytes of %d)' % (len(raw), len(sent)))
    except OSError:
        pass
    check_rows(c, j, db)


STOPPED = ('no answer', 'disconnected', 'rebooted', 'not run')


def check_isolation(c, ex, j):
    """What a board prints in one key never moves another key's verdict:
    up to the first key that stopped the board, each key left as recorded
    keeps the recording's verdict."""
    base = BASELINE.get(ex['fixture'])
    if not base or ex['faults'] or 'menu' in ex['mutations']:
        return
    for k in j['keys']:
        if k['verdict'] in STOPPED:
            return
        if k['key'] not in ex['mutations']:
            c.want('verdicts', k['verdict'] == base[k['key']], 'key %s, not changed, is %s (recorded: %s)'
                   % (k['key'], k['verdict'], base[k['key']]))


def check_summary(c, j, out, so, keys):
    paths = glob.glob(os.path.join(out, 'summary.*.txt'))
    if not c.want('reports', len(paths) == 1, 'summaries %s' % paths):
        return
    with open(paths[0], encoding='utf-8') as f:
        table = f.read()
    c.want('reports', table in so, 'the summary printed is not the summary file')
    lines = table.split('\n')
    head = lines[0]
    rows = [l for l in lines[2:] if l.startswith('cam ')]
    if not c.want('verdicts', len(rows) == 1 and '  total  first' in head, 'no row of cam in\n%s' % table):
        return
    start = head.rindex('  total  first') - (7 * len(keys) - 1)
    cells = [rows[0][start + 7 * i:start + 7 * i + 6].strip() for i in range(len(keys))]
    want = [SHORT.get(k['verdict'], '?') + ('*' if k.get('attempt', 1) > 1 else '') for k in j['keys']]
    c.want('verdicts', cells == want, 'summary cells %s, JSON %s' % (cells, want))


def rows_of(db, run, slot='cam'):
    """The run's boards and keys rows, read with the drivers themselves."""
    if db.startswith('postgresql'):
        import psycopg2
        conn = psycopg2.connect(host=State.pg.socket, user='station', password=State.pg.password, dbname='fuzz')
        q = lambda s: s.replace('?', '%s')  # noqa: E731
    else:
        conn = sqlite3.connect(db)
        q = lambda s: s  # noqa: E731
    try:
        cur = conn.cursor()
        cur.execute(q('SELECT slot, unit, identity, ended, status, passed FROM boards WHERE run = ? AND slot = ?'),
                    (run, slot))
        boards = cur.fetchall()
        cur.execute(q('SELECT key, attempt, verdict, details, ended FROM keys WHERE run = ? AND slot = ? '
                      'ORDER BY key, attempt'), (run, slot))
        keys = cur.fetchall()
        cur.execute(q('SELECT key, attempt, part, name, value FROM figures WHERE run = ? AND slot = ?'), (run, slot))
        figures = cur.fetchall()
        return boards, keys, figures
    finally:
        conn.close()


# A board's text (identity, details) as the database gives it back: a NUL
# is kept as \x00 and a backslash before an x as \x5c (README).
def read_back(text):
    from stationlib import store
    return store.untext(text)


NUMERAL = re.compile(r'[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?')


def stored_figure(v):
    """A report's figure as the database keeps it, or None for none: one
    beyond a double is the text the board printed in the JSON and
    +/-Infinity in the database."""
    if isinstance(v, bool):
        return None
    if isinstance(v, str):
        return float(v) if NUMERAL.fullmatch(v) else None
    if isinstance(v, (int, float)):
        return float(v)
    return None


def check_rows(c, j, db):
    try:
        boards, keys, figures = rows_of(db, j['run'])
    except Exception as e:  # noqa: BLE001 - any driver's error
        c.want('db', False, 'rows unreadable: %s' % e)
        return
    if not c.want('db', len(boards) == 1, 'boards rows of the run: %s' % boards):
        return
    slot, unit, identity, ended, status, passed = boards[0]
    c.want('db', ended is not None and bool(passed) == j['passed'], 'board row %s, report passed %s'
           % (boards[0], j['passed']))
    last = {}
    for k, attempt, verdict, details, kended in keys:
        last[k] = (verdict, details, kended)
    for k in j['keys']:
        row = last.get(k['key'])
        if not c.want('db', row is not None and row[0] == k['verdict'] and row[2] is not None,
                      'key %s: report %s, row %s' % (k['key'], k['verdict'], row)):
            continue
        if k['verdict'] != 'not run':
            c.want('db-text', read_back(row[1]) == ('\n'.join(k['details']) or None),
                   'key %s details: row %r, report %r' % (k['key'], row[1], k['details']))
    c.want('db-text', unit == j['unit'], 'unit: row %r, report %r' % (unit, j['unit']))
    c.want('db-text', read_back(status) == j['status'], 'status: row %r, report %r' % (status, j['status']))
    if j['identity']:
        # JSON, itself a form that keeps every character.
        c.want('db-text', identity is not None and json.loads(identity) == j['identity'],
            'identity: row %r, report %r' % (identity, j['identity']))
    tries = [a for k in j['keys'] for a in k.get('attempts', []) + [k]]
    want = sorted((k['key'], k['attempt'], p, n, stored_figure(v)) for k in tries
                  for p, fs in k['figures'].items() for n, v in fs.items() if stored_figure(v) is not None)
    got = sorted(tuple(f) for f in figures)
    c.want('db', got == want, 'figures: rows only %s, report only %s'
           % ([f for f in got if f not in want][:5], [f for f in want if f not in got][:5]))


# The runs --------------------------------------------------------------------------------

def strategies(size):
    return {
        'conf': st.fixed_dictionaries({'conf': inputs.conf_text()}),
        'url': inputs.db_url(State.pg).map(lambda t: {'url': t[0], 'password': t[1], 'kind': t[2]}),
        'scan': inputs.scanned().map(lambda t: {'typed': t[0], 'end': t[1]}),
        'cmdline': inputs.command_line('BOARD').map(lambda a: {'argv': a}),
        'console': inputs.console_run(size),
        'commands': inputs.command().map(lambda a: {'argv': a}),
    }


CHECKS = {'conf': check_conf, 'url': check_url, 'scan': check_scan, 'cmdline': check_cmdline,
          'console': check_console, 'commands': check_commands}
# The short run's examples of each target: hypothesis's own, with a fixed seed.
SHORT_EXAMPLES = {'conf': 40, 'url': 15, 'scan': 8, 'cmdline': 12, 'console': 8, 'commands': 10}


def explicit(target):
    """The inputs that found each known fault (and a clean one of each
    kind): run first in every short run."""
    import explicit as e
    return e.EXAMPLES.get(target, [])


def run_target(target, short, shrink):
    check = CHECKS[target]
    strat = strategies('small' if short else 'large')[target]
    phases = [Phase.explicit, Phase.generate] + ([Phase.shrink] if shrink or short else [])
    opts = dict(deadline=None, database=None, suppress_health_check=list(HealthCheck), phases=phases,
                print_blob=False)
    failed = []
    if short:
        opts.update(derandomize=True, max_examples=SHORT_EXAMPLES[target])
        # Each one apart: a failure of one does not hide the others'.
        for ex in explicit(target):
            try:
                check(ex)
            except Broken as e:
                failed.append(str(e))
    else:
        opts.update(derandomize=False, max_examples=10 ** 9)
    if not State.explicit_only:
        test = settings(**opts)(given(strat)(check))
        if not short:
            # Its own seed, shown: a random run can be run again (--seed).
            s = State.seed if State.seed is not None else random.getrandbits(64)
            print('station fuzz %s: seed %d' % (target, s), flush=True)
            test = seed(s)(test)
        try:
            test()
        except Broken as e:
            failed.append(str(e))
    if failed:
        raise Broken('\n'.join(failed))


def start_pg():
    import pgcluster
    State.pg = pgcluster.Cluster().start()
    State.pg_url = State.pg.createdb('fuzz')


def main():
    # Stopped, it still stops its PostgreSQL server (atexit).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('targets', nargs='*', metavar='TARGET')
    ap.add_argument('--seconds', type=float)
    ap.add_argument('--artifacts')
    ap.add_argument('--replay')
    ap.add_argument('--all', action='store_true')
    ap.add_argument('--shrink', action='store_true')
    ap.add_argument('--explicit', action='store_true', help="known.py's examples only")
    ap.add_argument('--seed', type=int, help='the random run of that seed again')
    a = ap.parse_args()
    State.seed = a.seed
    State.explicit_only = a.explicit
    targets = a.targets or sorted(CHECKS)
    for t in targets:
        if t not in CHECKS:
            ap.error('no target %s (targets: %s)' % (t, ' '.join(sorted(CHECKS))))
    State.artifacts = a.artifacts
    if a.all:
        State.known = set()
    if a.replay:
        with open(a.replay) as f:
            kept = ast.literal_eval(f.read())
        targets = [kept['target']]
    if any(t in ('console', 'url', 'commands') for t in targets):
        start_pg()
    if 'commands' in targets:
        results_db()
    status = 0
    for t in targets:
        t0 = time.monotonic()
        State.deadline = t0 + a.seconds if a.seconds else None
        try:
            if a.replay:
                CHECKS[t](kept['example'])
            else:
                run_target(t, a.seconds is None, a.shrink)
            result = 'ok'
        except TimeUp:
            result = 'ok'
        except Broken as e:
            status = 1
            result = 'FAILED'
            print(str(e), file=sys.stderr)
        seen = State.seen.get(t, {})
        print('station fuzz %s: %d examples in %.0f s, %s%s' % (
            t, State.examples.get(t, 0), time.monotonic() - t0, result,
            '; known faults seen: ' + ', '.join('%s (%d)' % kv for kv in sorted(seen.items())) if seen else ''),
            flush=True)
    if State.pg:
        State.pg.stop()
    for d in State.cleanup:
        shutil.rmtree(d, ignore_errors=True)
    return status


if __name__ == '__main__':
    sys.exit(main())
