#!/usr/bin/python3
"""One station in front of many consoles: N pseudo-terminals, each replaying
a recording of a good board at 115200 baud, driven by one station/station.

The replayers write what the console carries every 16 ms (184 bytes, as a USB
serial adapter's latency timer hands it on) and timestamp the write that holds
a prompt's last byte and the read that brings the station's key: the delay
between them is the station's. Prints JSON per console count: CPU seconds of
the station per board, its maximum RSS, its descriptors at their peak, and the
delays' p50, p99 and max.

  station_bench.py [--consoles 64,128,256] [--serve] [--station-cpus 1]
"""
import argparse
import json
import os
import resource
import select
import socket
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STATION = os.path.join(ROOT, 'station', 'station')
RECORDING = os.path.join(ROOT, 'station', 'tests', 'fixtures', 'good.bin')
sys.path.insert(0, os.path.join(ROOT, 'station', 'tests'))

from fakeboard import PROMPT, SHELL, pieces  # noqa: E402

BYTES_PER_S = 11520        # 115200 baud, 8N1
TICK = 0.016               # a USB serial adapter's latency timer
CHUNK = int(BYTES_PER_S * TICK)
KEYS = ['0', '2', '5', 'b', 'c', 'n']
# A browser's stream, read all along once the page is up.
READER = '''
import sys, time, urllib.request
while True:
    try:
        r = urllib.request.urlopen(sys.argv[1])
        break
    except OSError:
        time.sleep(0.01)
while r.read(65536):
    pass
'''


class Console:
    """One replayed board on a pty: its shell, then periphtest's pieces."""

    def __init__(self, head, menu, keys):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.head, self.menu, self.keys = head, menu, keys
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
            return cmd + SHELL
        key = cmd.decode()
        if key == 'q':
            self.in_menu = False
            return b'q\r\n' + SHELL
        return self.keys.get(key, key.encode() + b'\r\n' + PROMPT)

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

    def writable(self, now):
        n = min(CHUNK, len(self.out))
        try:
            n = os.write(self.master, self.out[:n])
        except BlockingIOError:
            n = 0
        now = time.monotonic()
        del self.out[:n]
        self.next = now + TICK
        if not self.out and self.in_menu:
            self.prompt_at = now


def replay(count):
    """The replayer: opens COUNT consoles, prints their paths, plays them
    until stdin closes, then prints each console's delays."""
    with open(RECORDING, 'rb') as f:
        rec = f.read()
    menu, keys = pieces(rec)
    head = rec[:rec.index(b'periphtest')]
    cons = [Console(head, menu, keys) for _ in range(count)]
    print(json.dumps([c.path for c in cons]), flush=True)
    by_fd = {c.master: c for c in cons}
    poll = select.poll()
    for c in cons:
        poll.register(c.master, select.POLLIN)
    poll.register(0, select.POLLIN)
    while True:
        now = time.monotonic()
        due = [c for c in cons if c.out]
        wait = min((c.next for c in due), default=now + 1) - now
        for fd, ev in poll.poll(max(0, wait) * 1000):
            if fd == 0:
                print(json.dumps([c.delays for c in cons]), flush=True)
                return
            if ev & select.POLLIN:
                by_fd[fd].readable(time.monotonic())
            elif ev & (select.POLLHUP | select.POLLERR):
                poll.unregister(fd)   # the station closed it: EIO until it opens again
        now = time.monotonic()
        for c in due:
            if c.out and c.next <= now:
                c.writable(now)


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]


# Every transaction that writes a row waits once: a server far away, or busy.
SLOW_SQL = """
CREATE FUNCTION bench_slow() RETURNS trigger AS $$
BEGIN
  IF current_setting('bench.slept', true) IS DISTINCT FROM 'yes' THEN
    PERFORM pg_sleep(%s);
    PERFORM set_config('bench.slept', 'yes', true);
  END IF;
  RETURN NULL;
END $$ LANGUAGE plpgsql
"""


def slow_db(seconds):
    """A PostgreSQL database of the station's schema whose every transaction
    takes seconds more: (its URL, the server to stop)."""
    import pgcluster
    sys.path.insert(0, os.path.join(ROOT, 'station'))
    from stationlib import store
    pg = pgcluster.Cluster().start()
    url = pg.createdb('bench')
    db = store.Database(url)
    with db.tx() as cur:
        cur.execute(SLOW_SQL % float(seconds))
        for t in ('runs', 'boards', 'units', 'keys', 'parts', 'figures'):
            cur.execute('CREATE TRIGGER bench_slow AFTER INSERT OR UPDATE ON %s FOR EACH STATEMENT '
                        'EXECUTE FUNCTION bench_slow()' % t)
    db.close()
    return url, pg


def sampled(out, argv):
    """The station run in this process, every thread's stack sampled every
    2 ms; where they were written to out."""
    import collections
    import runpy
    import threading
    inner, on_stack = collections.Counter(), collections.Counter()
    done = threading.Event()

    def name(f):
        return '%s:%s' % (os.path.relpath(f.f_code.co_filename, ROOT) if f.f_code.co_filename.startswith(ROOT)
                          else os.path.basename(f.f_code.co_filename), f.f_code.co_name)

    def sample():
        me = threading.get_ident()
        while not done.wait(0.002):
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
    # And each thread's CPU by function (cProfile on each thread's clock).
    import cProfile
    import pstats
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
    sys.argv = [STATION] + argv
    status = 0
    try:
        runpy.run_path(STATION, run_name='__main__')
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
        cpu = sorted(((v[2], v[3], '%s:%d:%s' % (os.path.relpath(k[0], ROOT) if k[0].startswith(ROOT) else
                                                  os.path.basename(k[0]), k[1], k[2]))
                      for k, v in st.stats.items()), reverse=True)
        with open(out, 'w') as f:
            json.dump({'samples': sum(inner.values()), 'innermost': inner.most_common(40),
                       'on_stack': on_stack.most_common(60), 'cpu_s': st.total_tt,
                       'cpu_own': [(round(tt, 4), name) for tt, _, name in cpu[:40]],
                       'cpu_with_callees': [(round(ct, 4), name) for ct, name in
                                            sorted(((c, n) for _, c, n in cpu), reverse=True)[:60]]},
                      f, indent=1)
    return status


def run(n, rounds, cpus, serve, db=None, sample=None):
    """One station on n consoles: its figures."""
    station_cpus, replay_cpus = cpus
    per = -(-n // len(replay_cpus))
    counts = [min(per, n - i * per) for i in range(len(replay_cpus)) if n - i * per > 0]
    reps = []
    for i, c in enumerate(counts):
        reps.append(subprocess.Popen(['taskset', '-c', str(replay_cpus[i]), sys.executable, __file__,
                                      '--replay', str(c)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True))
    paths = [p for r in reps for p in json.loads(r.stdout.readline())]
    with tempfile.TemporaryDirectory() as out:
        # Each key once: the station refuses a key given twice (its results
        # are filed by key).
        keys = ','.join(KEYS)
        args = ['taskset', '-c', ','.join(map(str, station_cpus))]
        args += [sys.executable, __file__, '--sample', sample, '--'] if sample else [STATION]
        args += ['--out', out, '--keys', keys, '--boot-limit', '60', '--limit', '*=60']
        if db:
            args += ['--db', db]
        if serve:
            with socket.socket() as s:
                s.bind(('127.0.0.1', 0))
                port = s.getsockname()[1]
            args += ['--serve', '127.0.0.1:%d' % port]
        args += ['b%d=%s@115200' % (i, p) for i, p in enumerate(paths)]
        log = open(os.path.join(out, 'station.log'), 'w+')
        t0 = time.monotonic()
        st = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
        reader = None
        if serve:
            # One browser's stream, read all along: what the page costs.
            reader = subprocess.Popen(['taskset', '-c', str(replay_cpus[-1]), sys.executable, '-c', READER,
                                       'http://127.0.0.1:%d/events' % port])
        peak_fds = 0
        while True:
            pid, status, ru = os.wait4(st.pid, os.WNOHANG)
            if pid:
                break
            try:
                peak_fds = max(peak_fds, len(os.listdir('/proc/%d/fd' % st.pid)))
            except OSError:
                pass
            time.sleep(0.05)
        wall = time.monotonic() - t0
        st.returncode = os.waitstatus_to_exitcode(status)
        log.seek(0)
        said = log.read()
        log.close()
        if reader:
            reader.kill()
            reader.wait()
        passed = sum(1 for f in os.listdir(out) if f.endswith('.json') and f.startswith('b')
                     and json.load(open(os.path.join(out, f)))['passed'])
    delays = []
    for r in reps:
        r.stdin.close()
        delays += [d for ds in json.loads(r.stdout.readline()) for d in ds]
        r.wait()
    return {'consoles': n, 'rounds': rounds, 'status': st.returncode, 'passed': passed, 'wall_s': wall,
            'cpu_s': ru.ru_utime + ru.ru_stime, 'user_s': ru.ru_utime, 'sys_s': ru.ru_stime,
            'switches': ru.ru_nvcsw + ru.ru_nivcsw, 'cpu_per_board_ms': (ru.ru_utime + ru.ru_stime) / n * 1e3,
            'max_rss_mib': ru.ru_maxrss / 1024,
            'said': sorted({l for l in said.splitlines() if 'Error' in l and not l.startswith(' ')})[:10] if passed != n else [], 'keys': len(delays),
            'delay_p50_ms': percentile(delays, 50) * 1e3 if delays else None,
            'delay_p99_ms': percentile(delays, 99) * 1e3 if delays else None,
            'delay_max_ms': max(delays) * 1e3 if delays else None,
            'peak_fds': peak_fds, 'serve': serve, 'station_cpus': len(station_cpus), 'slow_db': bool(db)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--replay', type=int, help=argparse.SUPPRESS)
    ap.add_argument('--consoles', default='64,128,256')
    ap.add_argument('--rounds', type=int, default=1, choices=[1], help=argparse.SUPPRESS)
    ap.add_argument('--serve', action='store_true', help='with the live page on and one stream read')
    ap.add_argument('--station-cpus', type=int, default=1, help='CPUs the station may run on')
    ap.add_argument('--slow-db', type=float, metavar='S', help='a PostgreSQL database, S seconds per transaction')
    ap.add_argument('--sample', metavar='FILE', help="where the station's threads were, sampled every 2 ms")
    ap.add_argument('station', nargs='*', help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.replay:
        return replay(a.replay)
    if a.station:
        return sampled(a.sample, a.station)
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < a.station_cpus + 2:
        raise SystemExit('station_bench: needs %d CPUs or more' % (a.station_cpus + 2))
    # The station on its CPUs, each replayer on one of the rest.
    k = a.station_cpus
    split = (cpus[:k], cpus[k:][:6])
    need = max(int(x) for x in a.consoles.split(',')) * 4 + 64
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, hard), hard))
    url, pg = slow_db(a.slow_db) if a.slow_db else (None, None)
    try:
        for n in (int(x) for x in a.consoles.split(',')):
            print(json.dumps(run(n, a.rounds, split, a.serve, url, a.sample)), flush=True)
    finally:
        if pg:
            pg.stop()
    return 0


if __name__ == '__main__':
    sys.exit(main())
