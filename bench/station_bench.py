#!/usr/bin/python3
"""One station in front of many consoles: N pseudo-terminals, each replaying
a recording of a good board at 115200 baud, driven by one station/station.

The replayers write what the console carries every 16 ms (184 bytes, as a USB
serial adapter's latency timer hands it on) and timestamp the write that holds
a prompt's last byte and the read that brings the station's key: the delay
between them is the station's. Prints a JSON line per console count: CPU
seconds of the station per board, its maximum RSS, its descriptors at their
peak, the delays' p50, p99 and max, how busy the replayers were (their lag is
in the delays), the descriptor limit the run had; with --browsers what each
browser's stream brought and how late; with --slow-db what the database's
commits cost.

The station runs on the first --station-cpus CPUs of this process's set
(taskset -c 12-14 bench/station_bench.py ...); the replayers, the browsers,
PostgreSQL and the bench itself on the others, never on the station's.

  station_bench.py [--consoles 64,128,256] [--rounds N] [--browsers N] [--slow-db S]
                   [--station PATH] [--station-cpus 1] [--sample FILE]
"""
import argparse
import collections
import http.client
import json
import math
import os
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STATION = os.path.join(ROOT, 'station', 'station')
RECORDING = os.path.join(ROOT, 'station', 'tests', 'fixtures', 'good.bin')
TESTS = os.path.join(ROOT, 'station', 'tests')

BYTES_PER_S = 11520        # 115200 baud, 8N1
TICK = 0.016               # a USB serial adapter's latency timer
CHUNK = int(BYTES_PER_S * TICK)
KEYS = ['0', '2', '5', 'b', 'c', 'n']
# A console costs the station up to seven descriptors (pyserial's pipes, the
# transcripts), a replayer two (the pty's both ends).
STATION_FDS, REPLAY_FDS, SPARE_FDS = 8, 2, 256
REPLAYERS = 6              # replayer processes at most, one per CPU
PAGE = re.compile(r'live page on (http://\S+)')
# The stations' compiled modules, kept here and not in their trees: no tree
# is written to, and every row counts a warm start, as of an installed
# station (its package compiles them), also where the environment says not
# to write any.
PYCACHE = os.path.join(tempfile.gettempdir(), 'station-bench-pycache-%d' % os.getuid())


def station_env():
    env = dict(os.environ, PYTHONPYCACHEPREFIX=PYCACHE)
    env.pop('PYTHONDONTWRITEBYTECODE', None)
    return env


def say(msg):
    print('station_bench: %s' % msg, file=sys.stderr, flush=True)


class Refused(Exception):
    """A mistake in what the bench was given: one line, status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(message)


# --- the replayed boards ----------------------------------------------------

class Console:
    """One replayed board on a pty: its shell, then periphtest's pieces."""

    def __init__(self, head, menu, keys, shell, prompt):
        self.master, self.slave = os.openpty()
        import tty
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.head, self.menu, self.keys = head, menu, keys
        self.shell, self.prompt = shell, prompt
        self.out = bytearray()
        self.next = 0.0
        self.line = b''
        self.booted = self.in_menu = False
        self.prompt_at = None     # when a prompt's last byte went out
        self.delays = []

    def answer(self, cmd):
        if not self.in_menu:
            if cmd == b'periphtest':
                self.in_menu = True
                return b'periphtest\r\n' + self.menu
            if not self.booted:
                self.booted = True
                return self.head
            return cmd + self.shell
        key = cmd.decode(errors='replace')
        if key == 'q':
            self.in_menu = False
            return b'q\r\n' + self.shell
        return self.keys.get(key, cmd + b'\r\n' + self.prompt)

    def readable(self, now):
        try:
            data = os.read(self.master, 4096)
        except (BlockingIOError, OSError):
            return
        for b in data:
            b = bytes([b])
            if self.prompt_at is not None and self.in_menu and not self.line:
                self.delays.append(now - self.prompt_at)
                self.prompt_at = None
            if b != b'\r':
                self.line += b
                continue
            cmd, self.line = self.line, b''
            if not self.out:
                self.next = now
            self.out += self.answer(cmd)

    def writable(self):
        n = min(CHUNK, len(self.out))
        try:
            n = os.write(self.master, self.out[:n])
        except BlockingIOError:
            n = 0
        except OSError:
            n = len(self.out)     # nobody at the other end: what it would say is lost
        now = time.monotonic()
        del self.out[:n]
        self.next = now + TICK
        if not self.out and self.in_menu:
            self.prompt_at = now


def cpu_s():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def replay(count):
    """The replayer: opens COUNT consoles, prints their paths, plays them
    until stdin closes, then prints each console's delays and its own CPU
    seconds since the paths went out."""
    sys.path.insert(0, TESTS)
    from fakeboard import PROMPT, SHELL, pieces
    with open(RECORDING, 'rb') as f:
        rec = f.read()
    menu, keys = pieces(rec)
    head = rec[:rec.index(b'periphtest')]
    cons = []
    try:
        for _ in range(count):
            cons.append(Console(head, menu, keys, SHELL, PROMPT))
    except OSError as e:
        print(json.dumps({'error': 'pty %d of %d: %s' % (len(cons) + 1, count, e.strerror)}), flush=True)
        return 1
    print(json.dumps([c.path for c in cons]), flush=True)
    cpu0 = cpu_s()
    by_fd = {c.master: c for c in cons}
    poll = select.poll()
    for c in cons:
        poll.register(c.master, select.POLLIN)
    poll.register(0, select.POLLIN)
    while True:
        now = time.monotonic()
        due = [c for c in cons if c.out]
        wait = min((c.next for c in due), default=now + 1) - now
        ready = poll.poll(max(0, wait) * 1000)
        # The moment the bytes were there: not later for the consoles read after others.
        now = time.monotonic()
        for fd, ev in ready:
            if fd == 0:
                print(json.dumps({'delays': [c.delays for c in cons], 'cpu_s': cpu_s() - cpu0}), flush=True)
                return 0
            if ev & select.POLLIN:
                by_fd[fd].readable(now)
            elif ev & (select.POLLHUP | select.POLLERR):
                poll.unregister(fd)   # the station closed it: EIO until it opens again
        now = time.monotonic()
        for c in due:
            if c.out and c.next <= now:
                c.writable()


# --- the browsers ----------------------------------------------------------

def browse():
    """One browser on the live page's stream: waits for the page's URL on
    stdin, reads /events as EventSource does (again from the last id when
    the stream ends before the run's), then prints what it got: events,
    snapshots, bytes, reconnects, each event's lag behind its time."""
    url = sys.stdin.readline().strip()
    got = {'events': 0, 'snapshots': 0, 'bytes': 0, 'reconnects': 0, 'run_end': False, 'lags': [],
           'refused': None}
    if not url:
        print(json.dumps(got), flush=True)
        return 0
    u = urllib.parse.urlsplit(url)
    last = None
    while not got['run_end']:
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
        headers = {'Accept': 'text/event-stream'}
        if last is not None:
            headers['Last-Event-ID'] = last
        try:
            conn.request('GET', '/events', headers=headers)
            r = conn.getresponse()
        except OSError:
            break           # the station is gone
        if r.status != 200:
            got['refused'] = r.status
            break
        kind, data = None, []
        try:
            for line in r:
                got['bytes'] += len(line)
                line = line.rstrip(b'\r\n')
                if line:
                    field, _, value = line.partition(b':')
                    value = value[1:] if value.startswith(b' ') else value
                    if field == b'id':
                        last = value.decode()
                    elif field == b'event':
                        kind = value
                    elif field == b'data':
                        data.append(value)
                    continue
                if kind == b'snapshot':
                    got['snapshots'] += 1
                elif kind == b'ev' and data:
                    now = time.time()
                    ev = json.loads(b'\n'.join(data))
                    got['events'] += 1
                    if isinstance(ev.get('t'), (int, float)):
                        got['lags'].append(now - ev['t'])
                    if ev.get('type') == 'run_end':
                        got['run_end'] = True
                kind, data = None, []
        except (OSError, http.client.HTTPException, ValueError):
            pass
        conn.close()
        if not got['run_end']:
            got['reconnects'] += 1
    # Its own CPU: a browser busy all along would be dropped for its own slowness.
    got['cpu_s'] = cpu_s()
    print(json.dumps(got), flush=True)
    return 0


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


# --- the slow database -----------------------------------------------------

# Every transaction that writes a row of the station's waits once, at its
# first statement: a server far away, or busy. bench_tx keeps when each
# committed one began and what it slept, so the bench can say what the
# commits cost (nothing more per statement: that would cost too).
SLOW_SQL = """
CREATE UNLOGGED TABLE bench_tx (tx bigint PRIMARY KEY, began timestamptz NOT NULL, slept_ms float8 NOT NULL);
CREATE FUNCTION bench_slow() RETURNS trigger AS $$
DECLARE t0 timestamptz;
BEGIN
  IF current_setting('bench.slept', true) IS DISTINCT FROM 'yes' THEN
    PERFORM set_config('bench.slept', 'yes', true);
    t0 := clock_timestamp();
    PERFORM pg_sleep(%s);
    INSERT INTO bench_tx VALUES (txid_current(), now(), extract(epoch FROM clock_timestamp() - t0) * 1000);
  END IF;
  RETURN NULL;
END $$ LANGUAGE plpgsql
"""

# The station's own schema, by the station's own tree (another tree may
# have other migrations).
MIGRATE = '''
import os, sys
# camconsole beside stationlib (installed) or a folder up (a source tree)
sys.path[:0] = [sys.argv[1], os.path.dirname(os.path.abspath(sys.argv[1]))]
from stationlib import store
store.Database(os.environ['BENCH_DB']).close()
'''


def station_lib(station):
    """The folder holding the station's stationlib, as the station finds it."""
    d = os.path.dirname(os.path.realpath(station))
    for lib in (d, os.path.join(d, '..', 'share', 'camtools')):
        if os.path.isdir(os.path.join(lib, 'stationlib')):
            return lib
    return d


def interpreter(station):
    """What the station's first line runs it with: its own Python (and so
    its own packages), also when it runs inside the bench to be profiled."""
    import shlex
    try:
        with open(station, 'rb') as f:
            first = f.readline(4096).decode('utf-8', 'replace')
    except OSError:
        first = ''
    return shlex.split(first[2:]) if first.startswith('#!') else [sys.executable]


class SlowDb:
    """A private PostgreSQL server; for each station a database of its own
    schema whose every writing transaction takes seconds more."""

    def __init__(self, seconds):
        sys.path.insert(0, TESTS)
        try:
            import psycopg2
            import pgcluster
            self.connect = lambda db: psycopg2.connect(host=self.pg.socket, user=pgcluster.USER,
                                                       password=self.pg.password, dbname=db)
            self.pg = pgcluster.Cluster().start()
        except (ImportError, RuntimeError, OSError) as e:
            raise Refused('--slow-db: no PostgreSQL server here: %s' % str(e).splitlines()[0]) from None
        self.seconds = seconds
        self.dbs = {}       # station -> (its URL, the bench's connection)

    def url(self, station):
        if station not in self.dbs:
            name = 'bench%d' % len(self.dbs)
            url = self.pg.createdb(name)
            p = subprocess.run(interpreter(station) + ['-c', MIGRATE, station_lib(station)], capture_output=True,
                               text=True, env=dict(os.environ, BENCH_DB=url))
            if p.returncode:
                raise Refused('--slow-db: the schema of %s not made: %s' % (
                    station, ((p.stderr.strip().splitlines() or ['?'])[-1]).replace(self.pg.password, '***')))
            conn = self.connect(name)
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(SLOW_SQL % float(self.seconds))
                cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                            "AND table_type = 'BASE TABLE' AND table_name NOT IN ('bench_tx', 'schema_version')")
                for (t,) in cur.fetchall():
                    cur.execute('CREATE TRIGGER bench_slow AFTER INSERT OR UPDATE OR DELETE ON "%s" '
                                'FOR EACH STATEMENT EXECUTE FUNCTION bench_slow()' % t)
            self.dbs[station] = (url, conn)
        url, conn = self.dbs[station]
        with conn.cursor() as cur:
            cur.execute('TRUNCATE bench_tx')
        return url

    def hide(self, text):
        """The database's password never shown, whatever a station says."""
        return text.replace(self.pg.password, '***')

    def commits(self, station):
        """What the run's committed transactions slept, and how far apart
        they began (back to back, a commit's whole cost)."""
        with self.dbs[station][1].cursor() as cur:
            cur.execute('SELECT count(*), avg(slept_ms), min(slept_ms), max(slept_ms), '
                        'extract(epoch FROM max(began) - min(began)) FROM bench_tx')
            n, avg, lo, hi, span = cur.fetchone()
        return {'commits': n, 'slept_ms_avg': avg, 'slept_ms_min': lo, 'slept_ms_max': hi,
                'apart_ms_avg': float(span) / (n - 1) * 1e3 if n and n > 1 else None}

    def stop(self):
        for _, conn in self.dbs.values():
            try:
                conn.close()
            except Exception:  # noqa: BLE001 - the server goes anyway
                pass
        self.pg.stop()


# --- the station profiled ----------------------------------------------------

def sampled(out, station, argv):
    """The station run in this process, every thread's stack sampled every
    10 ms and each thread's CPU by function (cProfile on the thread's own
    clock); written to out, with a summary under 'summary'."""
    import cProfile
    import pstats
    import runpy
    import sysconfig
    lib = station_lib(station)
    # Names as a reader looks them up: stationlib/parse.py, camconsole/text.py, json/encoder.py.
    homes = [lib, os.path.dirname(lib), sysconfig.get_paths()['stdlib']]
    inner, on_stack = collections.Counter(), collections.Counter()
    done = threading.Event()

    def where(path):
        for h in homes:
            if path.startswith(h + os.sep):
                return os.path.relpath(path, h)
        return os.path.basename(path)

    def name(f):
        return '%s:%s' % (where(f.f_code.co_filename), f.f_code.co_name)

    def sample():
        me = threading.get_ident()
        while not done.wait(0.01):
            for tid, f in sys._current_frames().items():
                if tid == me:
                    continue
                stack = []
                while f is not None:
                    stack.append(name(f))
                    f = f.f_back
                inner[stack[0]] += 1
                for n in set(stack):
                    on_stack[n] += 1
    t = threading.Thread(target=sample, daemon=True)
    t.start()
    profiles = []
    run = threading.Thread.run

    def profiled(self):
        p = cProfile.Profile(time.thread_time)
        profiles.append(p)
        p.runcall(run, self)
    threading.Thread.run = profiled
    main = cProfile.Profile(time.thread_time)
    profiles.append(main)
    main.enable()
    sys.argv = [station] + argv
    status = 0
    try:
        runpy.run_path(station, run_name='__main__')
    except SystemExit as e:
        status = e.code
    finally:
        main.disable()
        done.set()
        t.join()
        st = None
        for p in profiles:
            try:
                st = pstats.Stats(p) if st is None else st.add(p)
            except TypeError:
                pass        # a thread that never ran Python
        if st is None:
            return status
        rows = []
        for (path, line, func), v in st.stats.items():
            if path == '~':
                label = func            # a builtin: {method 'write' of ...}
            else:
                label = '%s:%s' % (where(path), func)
            rows.append((v[2], v[3], label, '~' if path == '~' else where(path)))
        total = st.total_tt or 1.0
        by_module = collections.Counter()
        for tt, _, _, mod in rows:
            by_module['builtins' if mod == '~' else mod] += tt
        own = sorted(((tt, label) for tt, _, label, _ in rows), reverse=True)
        callees = sorted(((ct, label) for _, ct, label, mod in rows
                          if mod != '~' and not label.startswith(('threading.py:', 'runpy.py:', 'station_bench.py:', '<'))),
                         reverse=True)
        summary = {'cpu_s': st.total_tt,
                   'by_module': [(round(s / total, 4), m) for m, s in by_module.most_common(8)],
                   'own': [(round(s / total, 4), n) for s, n in own[:8]],
                   'with_callees': [(round(s / total, 4), n) for s, n in callees[:10]]}
        with open(out, 'w') as f:
            json.dump({'summary': summary, 'samples': sum(inner.values()), 'innermost': inner.most_common(40),
                       'on_stack': on_stack.most_common(60), 'cpu_s': st.total_tt,
                       'cpu_own': [(round(tt, 4), n) for tt, n in own[:40]],
                       'cpu_with_callees': [(round(ct, 4), n) for ct, n in callees[:60]]}, f, indent=1)
    return status


def profile_lines(summary):
    """A few lines of where the station's CPU went."""
    pct = lambda xs: ', '.join('%s %.0f %%' % (n, s * 100) for s, n in xs)
    return ['profile: %.2f s of the station\'s CPU in Python (cProfile on each thread\'s clock)' % summary['cpu_s'],
            '  by module, own time: ' + pct(summary['by_module']),
            '  by function, own time: ' + pct(summary['own']),
            '  by function, with what it calls: ' + pct(summary['with_callees'])]


# --- one run -----------------------------------------------------------------

def descriptors(n):
    """Raises this process's descriptor limit to fit n consoles (the station
    raises its soft limit to the hard one it inherits): (soft, hard), or
    why it cannot."""
    need = n * STATION_FDS + SPARE_FDS
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, need))
        except (ValueError, OSError):
            return None, 'needs up to %d descriptors (%d a console), the hard limit is %d' % (need, STATION_FDS, hard)
        soft, hard = need, need
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
        soft = need
    return (soft, hard), None


def ptys_free():
    try:
        with open('/proc/sys/kernel/pty/max') as f:
            most = int(f.read())
        with open('/proc/sys/kernel/pty/nr') as f:
            return most - int(f.read())
    except (OSError, ValueError):
        return None


def busy_s(cpus):
    """Seconds the CPUs have been busy (anyone's work), from /proc/stat."""
    tick = os.sysconf('SC_CLK_TCK')
    total = 0
    try:
        with open('/proc/stat') as f:
            for line in f:
                name, *f_ = line.split()
                if name.startswith('cpu') and name[3:].isdigit() and int(name[3:]) in cpus:
                    v = [int(x) for x in f_]
                    total += sum(v[:8]) - v[3] - v[4]     # all but idle and iowait
    except (OSError, ValueError, IndexError):
        return None
    return total / tick


class Watch(threading.Thread):
    """The station's descriptors at their peak, counted every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.over = pid, 0, threading.Event()
        self.start()

    def run(self):
        while not self.over.wait(0.05):
            try:
                self.peak = max(self.peak, len(os.listdir('/proc/%d/fd' % self.pid)))
            except OSError:
                pass


def run(n, station, a, split, db):
    """One station on n consoles: its figures."""
    station_cpus, replay_cpus = split
    fds, why = descriptors(n)
    free = ptys_free()
    if why is None and free is not None and free < n:
        why = 'needs %d ptys, %d are free' % (n, free)
    base = {'consoles': n, 'browsers': a.browsers, 'slow_db': a.slow_db, 'station_cpus': len(station_cpus),
            'station': station}
    if why:
        return dict(base, not_run=why)
    base['nofile'] = fds
    per = -(-n // len(replay_cpus))
    counts = [min(per, n - i * per) for i in range(len(replay_cpus)) if n - i * per > 0]
    reps, paths, browsers = [], [], []
    try:
        for i, c in enumerate(counts):
            reps.append(subprocess.Popen(['taskset', '-c', str(replay_cpus[i]), sys.executable, __file__,
                                          '--replay', str(c)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         text=True))
        for r in reps:
            got = json.loads(r.stdout.readline() or '{"error": "the replayer ended"}')
            if isinstance(got, dict):
                return dict(base, not_run=got['error'])
            paths += got
        # The browsers wait for the page's address, so they come in as soon as it is up.
        for i in range(a.browsers):
            browsers.append(subprocess.Popen(['taskset', '-c', str(replay_cpus[-1 - i % len(replay_cpus)]),
                                              sys.executable, __file__, '--browser'], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, text=True))
        with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as out:
            return dict(base, **station_run(n, station, a, station_cpus, paths, reps, browsers, db, out))
    finally:
        for p in reps + browsers:
            if p.poll() is None:
                p.kill()
            p.wait()


def station_run(n, station, a, station_cpus, paths, reps, browsers, db, out):
    # Each key once: the station refuses a key given twice (its results
    # are filed by key).
    args = ['taskset', '-c', ','.join(map(str, station_cpus))]
    args += (interpreter(station) + [__file__, '--sample', a.sample, '--station', station, '--']
             if a.sample else [station])
    args += ['--out', out, '--keys', ','.join(KEYS), '--boot-limit', '60', '--limit', '*=60']
    if db:
        args += ['--db', db.url(station)]
    if a.serve:
        args += ['--serve', '127.0.0.1:0']
    args += ['b%d=%s@115200' % (i, p) for i, p in enumerate(paths)]
    t0 = time.monotonic()
    busy0 = busy_s(station_cpus)
    st = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=station_env())
    said = []
    page = []

    def listen():
        # Its lines as they come (a full pipe would hold the station);
        # the browsers get the page's address at once.
        for line in st.stdout:
            line = line.decode('utf-8', 'replace').rstrip('\n')
            said.append(line)
            m = PAGE.search(line) if not page else None
            if m:
                page.append(m.group(1))
                for b in browsers:
                    try:
                        b.stdin.write(m.group(1) + '\n')
                        b.stdin.flush()
                    except OSError:
                        pass    # a browser gone: it says nothing at the end
    listener = threading.Thread(target=listen, daemon=True)
    listener.start()
    watch = Watch(st.pid)
    try:
        _, status, ru = os.wait4(st.pid, 0)
    except KeyboardInterrupt:
        # The station has its own Ctrl-C (it writes what it has): its end,
        # before its folder goes.
        st.send_signal(signal.SIGINT)
        try:
            st.wait(60)
        except subprocess.TimeoutExpired:
            st.kill()
            st.wait()
        raise
    wall = time.monotonic() - t0
    busy1 = busy_s(station_cpus)
    watch.over.set()
    listener.join()
    st.stdout.close()
    st.returncode = os.waitstatus_to_exitcode(status)
    passed = 0
    for f in os.listdir(out):
        if f.startswith('b') and f.endswith('.json'):
            try:
                with open(os.path.join(out, f)) as fp:
                    passed += bool(json.load(fp).get('passed'))
            except (OSError, ValueError, AttributeError):
                pass
    delays, replay_cpu = [], []
    for r in reps:
        r.stdin.close()
        got = json.loads(r.stdout.readline() or '{}')
        delays += [d for ds in got.get('delays', []) for d in ds]
        replay_cpu.append(got.get('cpu_s', 0.0))
        r.wait()
    pages = []
    for b in browsers:
        try:
            if not page:
                b.stdin.write('\n')     # no page: nothing to read
        except OSError:
            pass
        try:
            got, _ = b.communicate(timeout=60)
            pages.append(json.loads(got or 'null'))
        except subprocess.TimeoutExpired:
            pages.append(None)
    cpu = ru.ru_utime + ru.ru_stime
    res = {'status': st.returncode, 'passed': passed, 'wall_s': wall,
           'cpu_s': cpu, 'user_s': ru.ru_utime, 'sys_s': ru.ru_stime,
           'switches': ru.ru_nvcsw + ru.ru_nivcsw, 'cpu_per_board_ms': cpu / n * 1e3,
           'max_rss_mib': ru.ru_maxrss / 1024, 'peak_fds': watch.peak, 'keys': len(delays),
           'delay_p50_ms': percentile(delays, 50) * 1e3 if delays else None,
           'delay_p99_ms': percentile(delays, 99) * 1e3 if delays else None,
           'delay_max_ms': max(delays) * 1e3 if delays else None,
           # A replayer's busy share of the run: above ~0.7 its own lag is in the delays.
           'replay_busy': max(replay_cpu) / wall if replay_cpu and wall else None,
           # Other work of this machine on the station's CPUs meanwhile (a loaded machine's
           # share of the delays), and how often it took the CPU from the station.
           'others_on_station_cpus': (max(0.0, busy1 - busy0 - cpu) / (wall * len(station_cpus))
                                      if None not in (busy0, busy1) and wall else None),
           'preempted': ru.ru_nivcsw,
           'said': [] if passed == n else
           [visible(db.hide(l) if db else l) for l in said if l.startswith('station:') or 'Error' in l][-10:]}
    if a.serve:
        res['page'] = page[0] if page else None
        res['browsers_got'] = [browser_figures(p) for p in pages]
    if db:
        res['db'] = db.commits(station)
    if a.sample:
        try:
            with open(a.sample) as f:
                res['profile'] = json.load(f)['summary']
        except (OSError, ValueError, KeyError):
            res['profile'] = None
    return res


def visible(line):
    return ''.join(c if c.isprintable() else '\\x%02x' % ord(c) for c in line)[:300]


def browser_figures(got):
    if not got:
        return None
    lags = got.pop('lags')
    got['lag_p50_ms'] = percentile(lags, 50) * 1e3 if lags else None
    got['lag_p99_ms'] = percentile(lags, 99) * 1e3 if lags else None
    got['lag_max_ms'] = max(lags) * 1e3 if lags else None
    return got


def counts(text):
    out = []
    for x in text.split(','):
        x = x.strip()
        if not x.isdigit() or int(x) < 1:
            raise Refused('--consoles: %r is not a count of consoles (e.g. 64,128,256)' % x)
        out.append(int(x))
    return out


def number(opt, text, low, high, integer=False):
    try:
        v = int(text) if integer else float(text)
    except ValueError:
        v = None
    if v is None or not math.isfinite(v) or not low <= v <= high:
        raise Refused('%s: %r is not a number from %s to %s' % (opt, text, low, high))
    return v


def options(argv):
    ap = Parser(prog='station_bench.py', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--replay', type=int, help=argparse.SUPPRESS)
    ap.add_argument('--browser', action='store_true', help=argparse.SUPPRESS)
    ap.add_argument('--consoles', default='64,128,256', help='console counts, one station run each')
    ap.add_argument('--rounds', default='1', metavar='N', help='runs of each count (of each station, in turn)')
    ap.add_argument('--browsers', metavar='N', help="browsers reading the live page's stream (the page on)")
    ap.add_argument('--serve', action='store_true', help='with the live page on; one browser unless --browsers')
    ap.add_argument('--station', metavar='PATH', action='append',
                    help="the station/station to run (another tree's; given twice, both in turn at each count)")
    ap.add_argument('--station-cpus', default='1', metavar='N', help='CPUs the station may run on')
    ap.add_argument('--slow-db', metavar='S', help='a PostgreSQL database, S seconds more per commit')
    ap.add_argument('--sample', metavar='FILE', help="the station profiled: its threads' stacks every 10 ms and their CPU by function, "
                    "written to FILE, and a summary printed")
    ap.add_argument('argv', nargs='*', help=argparse.SUPPRESS)
    a = ap.parse_args(argv)
    if a.replay is not None or a.browser:
        return a
    if a.argv and not a.sample:
        raise Refused('unknown argument %r' % a.argv[0])
    a.consoles = counts(a.consoles)
    a.rounds = number('--rounds', a.rounds, 1, 20, integer=True)
    a.station_cpus = number('--station-cpus', a.station_cpus, 1, 1024, integer=True)
    # A few supervisors' browsers, not a crowd; a commit slower than a minute measures nothing more.
    a.browsers = number('--browsers', a.browsers, 0, 64, integer=True) if a.browsers is not None else int(a.serve)
    a.serve = a.serve or a.browsers > 0
    a.slow_db = number('--slow-db', a.slow_db, 0, 60) if a.slow_db is not None else None
    a.station = [os.path.abspath(p) for p in a.station or [STATION]]
    for p in a.station:
        if not os.path.isfile(p) or not os.access(p, os.X_OK):
            raise Refused('--station %s: no station program there' % p)
    if a.argv and len(a.station) != 1:
        raise Refused('--sample runs one --station')
    if a.sample:
        d = os.path.dirname(os.path.abspath(a.sample))
        if not os.path.isdir(d) or not os.access(d, os.W_OK):
            raise Refused('--sample %s: no folder the bench can write' % a.sample)
    return a


def main(argv):
    try:
        a = options(argv)
    except Refused as e:
        say(e)
        return 2
    if a.replay is not None or a.browser:
        # The bench ends them: a Ctrl-C at the terminal is the bench's.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return replay(a.replay) if a.browser is False else browse()
    if a.argv:
        return sampled(a.sample, a.station[0], a.argv)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < a.station_cpus + 2:
        say('needs %d CPUs (the station\'s %d, two for the replayers), this process may use %d'
            % (a.station_cpus + 2, a.station_cpus, len(cpus)))
        return 2
    # The station on its CPUs; the replayers, the browsers, PostgreSQL and
    # this process on the rest.
    k = a.station_cpus
    split = (cpus[:k], cpus[k:][:REPLAYERS])
    os.sched_setaffinity(0, cpus[k:])
    db = None
    try:
        if a.slow_db is not None:
            db = SlowDb(a.slow_db)
        for station in a.station:
            # Its modules compiled once, before any row counts its start.
            subprocess.run([station, '--help'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=station_env())
        # Two stations in turn at each count: the same minutes of this machine for both.
        for n in a.consoles:
            for round_ in range(a.rounds):
                for station in a.station:
                    r = dict(run(n, station, a, split, db), round=round_ + 1)
                    print(json.dumps(r), flush=True)
                    if r.get('not_run'):
                        say('%d consoles: not run on this machine: %s' % (n, r['not_run']))
                    if r.get('profile'):
                        for line in profile_lines(r['profile']):
                            print(line, file=sys.stderr, flush=True)
    except Refused as e:
        say(e)
        return 2
    except KeyboardInterrupt:
        say('stopped')
        return 130
    finally:
        if db:
            db.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
