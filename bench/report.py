#!/usr/bin/env python3
"""Runs every benchmark of the release build and prints one table of ratios,
each beside its target; writes the same table as markdown.

Every ratio compares two things measured in the same run, interleaved
(A B A B ...), as medians. Run it through scripts/bench, which builds first
and gives it a private network namespace (port 7001 is then ours).
"""
import argparse
import collections
import json
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


Timing = collections.namedtuple("Timing", "median p25 p75 cpu failures faults runs cpu_runs")


def sh(args, **kw):
    return subprocess.run(args, capture_output=True, **kw)


class Bench:
    def __init__(self, build, static_build, quick):
        self.build = build
        self.static_build = static_build
        self.quick = quick
        self.rows = []       # (group, what, value, reference, ratio, target, verdict)
        self.notes = []
        self.cpu_notes = []   # the same pairs by CPU time (user + system) of the process
        self.arm_split = []   # (build, run, devcmd Count, floor Count or None)
        self.profile = None   # (row, the station's profile summary)
        self.out = os.path.join(build, "bench-report.md")
        self.b = lambda name: os.path.join(build, "bench", name)
        self.devcmd = os.path.join(build, "devcmd", "devcmd")
        self.devcmd_static = os.path.join(static_build, "devcmd", "devcmd")
        self.periphtest = os.path.join(build, "periphtest", "periphtest")

    def runs(self, n):
        return max(3, n // 5) if self.quick else n

    def row(self, group, what, value, ref, ratio, target, ok):
        verdict = "-" if ok is None else ("holds" if ok else "MISSED")
        self.rows.append((group, what, value, ref, ratio, target, verdict))

    def na(self, group, what, why, target="-"):
        self.rows.append((group, what, "n/a", "", "", target, why))

    # The timed processes stay on one CPU and the stand-in server on another:
    # no migrations in the figures, the same conditions for A and B.
    def pin(self, which):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2 or not shutil.which("taskset"):
            return []
        return ["taskset", "-c", str(cpus[which])]

    # One run with argv[0] set: (status, standard output).
    def capture(self, path, argv0, *args):
        r = subprocess.run([argv0, *args], executable=path, capture_output=True, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout

    # Interleaved timing of whole processes: {label: Timing}, times in us.
    def interleave(self, cmds, runs, warmup=5):
        args = self.pin(-1) + [self.b("bench_interleave"), "-r", "-n", str(runs), "-w", str(warmup)]
        for label, path, argv0, *rest in cmds:
            args += ["--", label, path, argv0, *rest]
        r = sh(args, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        out, raw, rawcpu = {}, {}, {}
        for line in r.stdout.splitlines():
            f = line.split()
            if f[0] in ("raw", "rawcpu"):
                (raw if f[0] == "raw" else rawcpu)[f[1]] = [float(x) for x in f[2:]]
                continue
            label, med, p25, p75, cpu, fails, faults = f
            out[label] = Timing(float(med), float(p25), float(p75), float(cpu), int(fails), float(faults),
                                raw.get(label, []), rawcpu.get(label, []))
        return out

    # --- devcmd: exchange and help against their floors ---------------------
    # Each devcmd beside a C floor linked the same way (the default build's
    # shared devcmd beside a floor on the shared C library, DEVCMD_STATIC's
    # beside a static one), and the shared one beside the static floor too;
    # all four interleaved in one run.
    def devcmd_exchange(self):
        g = "devcmd"
        linkages = [("shared", self.devcmd), ("static", self.devcmd_static)]
        missing = [name for name, path in linkages if not os.path.exists(path)]
        if missing:
            self.notes.append("No " + " or ".join(missing) + " devcmd build: its rows are missing.")
        linkages = [lk for lk in linkages if lk[0] not in missing]
        cases = [("getIp", ["getIp"], "bench_floor_client", ["floor_client", "12", "0"]),
                 ("setPort 8000", ["setPort", "8000"], "bench_floor_client", ["floor_client", "15", "2", "8000"]),
                 ("help", ["help"], "bench_floor_help", ["floor_help"])]
        server = subprocess.Popen(self.pin(0) + [self.b("bench_standin_server")], stdout=subprocess.PIPE, text=True)
        try:
            if server.stdout.readline().strip() != "ready":
                self.na(g, "getIp, setPort 8000", "stand-in server did not start (port 7001 in use?)", "<= 1.10x")
                return
            for what, dev, floor_name, floor_args in cases:
                floors = {"shared": self.b(floor_name + "_dyn"), "static": self.b(floor_name)}
                _, want = self.capture(floors["static"], *floor_args)
                differs = [name for name, path in linkages if self.capture(path, *dev)[1] != want]
                if not want or differs:
                    self.na(g, what, "devcmd's output differs from the floor's: " + ", ".join(differs), "<= 1.10x")
                    continue
                cmds = [(f"floor-{name}", path, *floor_args) for name, path in floors.items()]
                cmds += [(f"devcmd-{name}", path, *dev) for name, path in linkages]
                t = self.interleave(cmds, self.runs(1000), 20)
                for name, path in linkages:
                    pair = f"{what}: {name} devcmd vs {name} floor"
                    self.timed_row(g, pair, t[f"devcmd-{name}"], t[f"floor-{name}"], 1.10)
                    self.faults_row(pair, t[f"devcmd-{name}"], t[f"floor-{name}"])
                    self.pages_row(pair, (path, *dev), (floors[name], *floor_args))
                if "devcmd-shared" in t:
                    self.timed_row(g, f"{what}: shared devcmd vs static floor (reference)", t["devcmd-shared"],
                                   t["floor-static"], None)
        finally:
            server.kill()
            server.wait()

    # Minor faults: each page a start maps in costs about a system call.
    def faults_row(self, what, a, b):
        ratio = f"{a.faults / b.faults:.2f}x" if b.faults else ""
        self.row("page faults", what, f"{a.faults:.0f}", f"{b.faults:.0f}", ratio, "-", None)

    # The distinct 4 KiB pages one run reads, writes or executes (valgrind
    # lackey; the dynamic loader, the C library, stack and heap included).
    def pages_touched(self, path, argv0, *args):
        with tempfile.TemporaryDirectory() as d:
            os.symlink(os.path.abspath(path), os.path.join(d, argv0))
            trace = os.path.join(d, "trace")
            env = dict(os.environ, PATH=d + ":" + os.environ.get("PATH", ""))
            r = subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={trace}",
                                argv0, *args], env=env, capture_output=True, stdin=subprocess.DEVNULL)
            if r.returncode != 0 and not os.path.exists(trace):
                return None
            pat = re.compile(r"^\s*[ILSM]\s+([0-9a-f]+),")
            pages = set()
            with open(trace) as f:
                for line in f:
                    m = pat.match(line)
                    if m:
                        pages.add(int(m.group(1), 16) >> 12)
            return len(pages)

    def pages_row(self, what, dev, floor):
        if not shutil.which("valgrind"):
            if not any(r[0] == "pages touched" for r in self.rows):
                self.na("pages touched", what, "valgrind is not installed")
            return
        a, b = self.pages_touched(*dev), self.pages_touched(*floor)
        if not a or not b:
            self.na("pages touched", what, "no valgrind trace")
            return
        if not any(r[0] == "pages touched" for r in self.rows):
            self.notes.append("Pages touched: one run each under valgrind lackey, whose small preloaded "
                              "library is among the pages of both sides of a shared pair.")
        self.row("pages touched", what, f"{a}", f"{b}", f"{a / b:.2f}x", "-", None)

    # The ratio is the median over rounds of A/B within a round: the two ran
    # next to each other, so a slow moment of the machine falls on both.
    def timed_row(self, g, what, a, b, target):
        pairs = [x / y for x, y in zip(a.runs, b.runs) if y > 0]
        ratio = statistics.median(pairs) if pairs else a.median / b.median
        tgt = "-" if target is None else f"<= {target:.2f}x"
        spread = ""
        if len(pairs) >= 4:
            q = statistics.quantiles(pairs, n=4)
            spread = f" [{q[0]:.2f}-{q[2]:.2f}]"
        cpu_pairs = [x / y for x, y in zip(a.cpu_runs, b.cpu_runs) if y > 0]
        if cpu_pairs:
            self.cpu_notes.append(f"{what}: {statistics.median(cpu_pairs):.2f}x")
        fails = a.failures + b.failures
        self.row(g, what, f"{a.median:.0f} us", f"{b.median:.0f} us", f"{ratio:.2f}x{spread}", tgt,
                 None if target is None else ratio <= target)
        if fails:
            self.notes.append(f"{what}: {fails} runs ended abnormally.")

    # --- taskShow against ps -----------------------------------------------
    def taskshow(self):
        g = "taskShow"
        path = self.devcmd
        _, out = self.capture(path, "taskShow")
        if not out.startswith(b" tid   pid   stat   name\n"):
            self.na(g, "vs ps -eLo (procps), +10000 threads", "devcmd taskShow prints no listing", "<= 0.50x")
            return
        busybox = shutil.which("busybox")
        ps = shutil.which("ps")
        for threads, runs in ((1000, 31), (10000, 11)):
            # COUNT counts the holder's main thread too.
            holder = subprocess.Popen([os.path.join(self.build, "tools", "thread_holder"), "holder",
                                       str(threads + 1)], stdout=subprocess.PIPE, text=True)
            try:
                if holder.stdout.readline().strip() != str(holder.pid):
                    self.na(g, f"{threads} threads", "helper could not start its threads")
                    continue
                cmds = [("taskShow", path, "taskShow"), ("procps", ps, "ps", "-eLo", "tid,ppid,stat,comm")]
                if busybox:
                    cmds.append(("busybox", busybox, "busybox", "ps", "-T"))
                counts = []
                for label, p, argv0, *rest in cmds:
                    _, out = self.capture(p, argv0, *rest)
                    lines = out.count(b"\n")
                    # ps prints a header; taskShow a header and the totals line
                    counts.append(f"{label} {lines - (2 if label == 'taskShow' else 1)}")
                self.notes.append(f"Rows listed with +{threads} threads: " + ", ".join(counts) + ".")
                t = self.interleave(cmds, self.runs(runs), 2)
                target = 0.5 if threads == 10000 else None
                self.timed_row(g, f"vs ps -eLo (procps), +{threads} threads", t["taskShow"], t["procps"], target)
                if busybox:
                    self.timed_row(g, f"vs busybox ps -T, +{threads} threads", t["taskShow"], t["busybox"], None)
                if threads == 10000:
                    self.syscalls(path)
            finally:
                holder.kill()
                holder.wait()
        if not busybox:
            self.notes.append("busybox is not installed: no busybox ps -T figures.")

    def syscalls(self, path):
        g = "taskShow"
        if not shutil.which("strace"):
            self.na(g, "system calls per row", "strace is not installed")
            return
        with tempfile.TemporaryDirectory() as d:
            # strace passes argv[0] as given; PATH finds the program under it.
            link = os.path.join(d, "taskShow")
            os.symlink(os.path.abspath(path), link)
            summary = os.path.join(d, "summary")
            env = dict(os.environ, PATH=d + ":" + os.environ.get("PATH", ""))
            r = subprocess.run(["strace", "-c", "-o", summary, "taskShow"], env=env, capture_output=True)
            m = re.search(rb"dev_pthread total num = (\d+),", r.stdout)
            text = open(summary).read()
        calls = {}
        for line in text.splitlines():
            f = line.split()
            if len(f) >= 5 and f[-1] != "total" and f[0][0].isdigit():
                calls[f[-1]] = int(f[3])
        if not m or not calls:
            self.na(g, "system calls per row", "no listing or no strace summary")
            return
        rows = int(m.group(1))
        n = sum(calls.values())
        # Per row the walk needs lstat, open, read and close of the stat file.
        self.row(g, f"system calls per row (strace -c, {rows} rows)", f"{n / rows:.2f}", "4 (lstat open read close)",
                 f"{n / rows / 4:.2f}x", "-", None)
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
        self.notes.append("taskShow system calls at +10000 threads: " + ", ".join(f"{k} {v}" for k, v in top)
                          + f"; {n} in all for {rows} rows.")

    # --- the SD test's verify pass -----------------------------------------
    def sd_verify(self):
        g = "SD verify"
        exe = self.b("bench_sd_verify")
        if not os.path.exists(exe):
            self.na(g, "verify of 10 MiB vs memcmp", "the SD test's verify is not built yet", "<= 1.25x")
            return
        reps = 5 if self.quick else 25
        r = sh([exe, f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
                "--benchmark_report_aggregates_only=true", "--benchmark_format=json"], text=True)
        if r.returncode != 0:
            self.na(g, "verify of 10 MiB vs memcmp", "benchmark failed: " + r.stderr.strip()[:80], "<= 1.25x")
            return
        med = {}
        for b in json.loads(r.stdout)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                med[b["run_name"]] = b["real_time"]
        v, m = med.get("sd_verify"), med.get("memcmp")
        unit = "ms"
        ratio = v / m
        self.row(g, "verify of 10 MiB vs memcmp of the same bytes", f"{v:.2f} {unit}", f"{m:.2f} {unit}",
                 f"{ratio:.2f}x", "<= 1.25x", ratio <= 1.25)
        if "sd_verify_naive" in med:
            self.notes.append(f"A byte-at-a-time verify of the same 10 MiB takes {med['sd_verify_naive']:.2f} ms "
                              f"({med['sd_verify_naive'] / m:.2f}x memcmp).")

    # --- the console waiting at its prompt ---------------------------------
    def console_idle(self, seconds):
        g = "console"
        what = f"CPU at the prompt over {seconds:g} s"
        master, slave = pty.openpty()

        def ctty():
            os.setsid()
            import fcntl, termios
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        p = subprocess.Popen([self.periphtest], stdin=slave, stdout=slave, stderr=slave, preexec_fn=ctty)
        os.close(slave)
        try:
            # Wait for the banner, menu and prompt to stop coming.
            seen, quiet_since, start = b"", time.monotonic(), time.monotonic()
            while time.monotonic() - quiet_since < 1.0 and time.monotonic() - start < 10:
                rd, _, _ = select.select([master], [], [], 0.2)
                if rd:
                    try:
                        seen += os.read(master, 65536)
                    except OSError:
                        break
                    quiet_since = time.monotonic()
                if p.poll() is not None:
                    break
            if p.poll() is not None or not seen:
                self.na(g, what, "periphtest does not wait at a prompt yet", "< 0.1 %")
                return
            clock = ((~p.pid) << 3) | 2  # the process's CPU-time clock
            switches = lambda: int(re.search(r"voluntary_ctxt_switches:\s+(\d+)",
                                             open(f"/proc/{p.pid}/status").read()).group(1))
            c0, s0, t0 = time.clock_gettime(clock), switches(), time.monotonic()
            while time.monotonic() - t0 < seconds:
                rd, _, _ = select.select([master], [], [], 0.5)
                if rd:
                    try:
                        os.read(master, 65536)
                    except OSError:
                        break
            c1, s1, t1 = time.clock_gettime(clock), switches(), time.monotonic()
            share = (c1 - c0) / (t1 - t0) * 100
            self.row(g, what, f"{share:.4f} %", f"{(c1 - c0) * 1e3:.3f} ms CPU", "", "< 0.1 %", share < 0.1)
            self.notes.append(f"periphtest at its prompt woke {(s1 - s0) / (t1 - t0):.1f} times a second.")
        finally:
            os.close(master)
            p.kill()
            p.wait()

    # --- ARM instruction counts ---------------------------------------------
    # Exact counts under qemu-user (bench/armcount.py), devcmd beside the
    # minimal C programs of the same job built by the same cross build, in a
    # root like a board's. taskShow walks this machine's /proc, in a private
    # PID namespace so that only the helper's threads (and the counting
    # processes) are in it: the same listing every run.
    def arm_counts(self, label, build):
        sys.dont_write_bytecode = True  # no __pycache__ in the source tree
        import armcount
        g = f"ARM {label}"
        target_ = {"getIp": 1.03, "setPort 8000": 1.03, "help": 1.05, "taskShow per thread": 1.10}
        devcmd = os.path.join(build, "devcmd", "devcmd")
        fl = lambda n: os.path.join(build, "bench", n)
        if not os.path.exists(fl("bench_floor_empty_dyn")):
            self.na(g, "instruction counts", f"no {build} with its floors (scripts/bench builds it)")
            return
        tgt = armcount.Target(build)
        root = tempfile.mkdtemp(prefix="armroot")
        progs = [devcmd, os.path.join(build, "periphtest", "periphtest")] + [
            fl(n) for n in os.listdir(os.path.join(build, "bench")) if n.startswith("bench_floor_") and n.endswith("_dyn")]
        armcount.make_root(tgt, root, progs, ["libsqlite3.so.0"])
        self.arm_db(root)
        server = subprocess.Popen(self.pin(0) + [self.b("bench_standin_server")], stdout=subprocess.PIPE, text=True)
        try:
            if server.stdout.readline().strip() != "ready":
                self.na(g, "getIp, setPort 8000", "stand-in server did not start (port 7001 in use?)")
                return
            one = lambda path, argv0, *args, **kw: armcount.count(tgt, root, path, argv0, list(args), **kw)
            empty = one(fl("bench_floor_empty_dyn"), "empty")
            self.arm_split.append((label, "int main(){return 0;}", empty, None))
            cases = [("getIp", (devcmd, "getIp"), (fl("bench_floor_client_dyn"), "floor_client", "12", "0")),
                     ("setPort 8000", (devcmd, "setPort", "8000"),
                      (fl("bench_floor_client_dyn"), "floor_client", "15", "2", "8000")),
                     ("help", (devcmd, "help"), (fl("bench_floor_help_dyn"), "floor_help"))]
            for what, dev, floor in cases:
                self.arm_pair(g, label, what, one(*dev), one(*floor), target_.get(what))
            # check_rs232: the database says mode 1, so the run removes the marker
            marker = os.path.join(root, "home", "usage232")
            runs = []
            for side in ((devcmd, "check_rs232"), (fl("bench_floor_rs232_dyn"), "floor_rs232")):
                open(marker, "w").close()
                runs.append(one(*side))
                if os.path.exists(marker):
                    runs[-1] = runs[-1]._replace(out=b"marker left")
            self.arm_pair(g, label, "check_rs232 (database, mode 1)", *runs, None)
            # periphtest up to its first prompt, beside one write of those bytes
            want = open(fl("prompt.txt"), "rb").read()
            dev = one(os.path.join(build, "periphtest", "periphtest"), "periphtest", until_bytes=len(want))
            flo = one(fl("bench_floor_prompt_dyn"), "floor_prompt", until_bytes=len(want))
            dev = dev._replace(out=dev.out[:len(want)])
            self.arm_pair(g, label, "periphtest to its first prompt", dev, flo, None)
            # taskShow: 4 and 64 threads of one process; the floor under the same
            # name, which qemu shows as the name of the counting process
            ts = {}
            for threads in (4, 64):
                for side, args in (("devcmd", (devcmd, "taskShow")), ("floor", (fl("bench_floor_taskshow_dyn"), "taskShow"))):
                    ts[side, threads] = self.arm_in_pid_ns(build, root, threads, *args)
            for threads in (4, 64):
                self.arm_pair(g, label, f"taskShow, {threads} threads", ts["devcmd", threads], ts["floor", threads], None)
            per = lambda side: (ts[side, 64].total - ts[side, 4].total) / 60
            d, f = per("devcmd"), per("floor")
            self.row(g, "taskShow per thread (64 vs 4 threads)", f"{d:,.0f}", f"{f:,.0f}", f"{d / f:.3f}x",
                     "<= 1.10x", d / f <= 1.10)
        finally:
            server.kill()
            server.wait()
            shutil.rmtree(root)

    def arm_db(self, root):
        import sqlite3
        os.makedirs(os.path.join(root, "velmora"))
        os.makedirs(os.path.join(root, "home"))
        db = sqlite3.connect(os.path.join(root, "velmora", "ipc_db"))
        db.executescript("create table serial_config_table(id integer primary key, serial_type, rs232_mode);"
                         "insert into serial_config_table(serial_type, rs232_mode) values(1, 1);")
        db.commit()
        db.close()

    def arm_in_pid_ns(self, build, root, threads, path, argv0):
        import armcount
        holder = os.path.join(self.build, "tools", "thread_holder")
        r = sh(["unshare", "-p", "-f", "--mount-proc", sys.executable, armcount.__file__, "--build", build,
                "--root", root, "--threads", str(threads), "--holder", holder, "--", path, argv0], text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        d = json.loads(r.stdout)
        return armcount.Count(d["total"], d["objects"], d["out"].encode("latin-1"))

    def arm_pair(self, g, label, what, dev, floor, target):
        if dev.out != floor.out:
            self.na(g, what, "devcmd's output differs from the floor's", "-" if target is None else f"<= {target:.2f}x")
            return
        ratio = dev.total / floor.total
        self.row(g, what, f"{dev.total:,}", f"{floor.total:,}", f"{ratio:.3f}x",
                 "-" if target is None else f"<= {target:.2f}x", None if target is None else ratio <= target)
        self.arm_split.append((label, what, dev, floor))

    def arm_table(self):
        head = ("build", "run", "program", "loader", "libc", "other", "floor: program", "loader", "libc", "other")
        rows = [head]
        def split(c):
            if c is None:
                return ["", "", "", ""]
            o = dict(c.objects)
            main = [o.pop("program", 0), o.pop("loader", 0), o.pop("libc", 0)]
            return [f"{x:,}" for x in main] + [", ".join(f"{k} {v:,}" for k, v in o.items()) or "0"]
        for label, what, dev, floor in self.arm_split:
            rows.append((label, what, *split(dev), *split(floor)))
        md = ["| " + " | ".join(r) + " |" for r in rows]
        md.insert(1, "|" + "---|" * len(head))
        w = [max(len(r[i]) for r in rows) for i in range(len(head))]
        text = ["  ".join(c.ljust(w[j]) for j, c in enumerate(r)).rstrip() for r in rows]
        text.insert(1, "  ".join("-" * x for x in w))
        return "\n".join(text), "\n".join(md)

    # --- the station in front of many consoles -----------------------------
    # bench/station_bench.py: N ptys replaying a good board at 115200 baud,
    # one station/station on one CPU (one interpreter runs one thread at a
    # time), the replayers, browsers and database on the others. Each row
    # is one command of it, printed beside the table.
    STATION_ROWS = [
        ("64 consoles", ["--consoles", "64"]),
        ("128 consoles", ["--consoles", "128"]),
        ("256 consoles", ["--consoles", "256"]),
        ("512 consoles", ["--consoles", "512"]),
        ("1024 consoles", ["--consoles", "1024"]),
        ("256 consoles, 4 browsers", ["--consoles", "256", "--browsers", "4"]),
        ("256 consoles, PostgreSQL", ["--consoles", "256", "--slow-db", "0"]),
        ("256 consoles, 200 ms per commit", ["--consoles", "256", "--slow-db", "0.2"]),
        ("256 consoles, 4 browsers, 200 ms per commit", ["--consoles", "256", "--browsers", "4", "--slow-db", "0.2"]),
        ("64 consoles, 4 CPUs", ["--consoles", "64", "--station-cpus", "4"]),
    ]

    def station(self, station=None):
        g = "station"
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "station_bench.py")
        extra = ["--station", station] if station else []
        base = None
        limits = set()
        commands = []
        rows = list(self.STATION_ROWS)
        sample = os.path.join(os.path.dirname(os.path.abspath(self.out)), "station-profile.json")
        rows.append(("256 consoles, profiled", ["--consoles", "256", "--sample", sample]))
        # A run's p99 swings far more than its p50 or CPU: each row is run
        # three times (once with --quick), its figures the runs' medians.
        rounds = "1" if self.quick else "3"
        for label, args in rows:
            if not label.endswith("profiled"):
                args = args + ["--rounds", rounds]
            commands.append(f"{label}: bench/station_bench.py {' '.join(args + extra)}")
            # By its own first line: the station's Python, with Debian's packages.
            r = sh([script] + args + extra, text=True)
            runs = [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]
            if r.returncode != 0 or not runs:
                # Status 2: this machine (or this run's CPU set) cannot hold the row.
                self.na(g, label, ("not run: " if r.returncode == 2 else "bench failed: ")
                        + (r.stderr.strip().splitlines() or ["?"])[-1][:120])
                continue
            d = runs[-1]
            n = d["consoles"]
            plain = d["station_cpus"] == 1 and not d["browsers"] and d["slow_db"] is None
            if d.get("not_run"):
                self.na(g, label, "not run on this machine: " + d["not_run"])
                continue
            limits.add(tuple(d["nofile"]))
            if d.get("profile"):
                self.profile = (label, d["profile"])
            failed = [x for x in runs if x["passed"] != n]
            if failed:
                x = failed[0]
                self.na(g, label, f"{n - x['passed']} of {n} boards did not pass (status {x['status']}): "
                        + "; ".join(x["said"])[:160], "p99 < 50 ms" if n == 256 and plain else "-")
                continue
            if label.endswith("profiled"):
                continue    # its times are the profiler's
            # The run of the median p99 stands for the row's browsers and database.
            runs.sort(key=lambda x: x["delay_p99_ms"])
            d = dict(runs[len(runs) // 2])
            med = lambda k: statistics.median(x[k] for x in runs)
            for k in ("delay_p50_ms", "delay_max_ms", "cpu_per_board_ms", "replay_busy", "others_on_station_cpus"):
                if all(x.get(k) is not None for x in runs):
                    d[k] = med(k)
            d["max_rss_mib"] = max(x["max_rss_mib"] for x in runs)
            d["peak_fds"] = max(x["peak_fds"] for x in runs)
            spread = (f", p99 {runs[0]['delay_p99_ms']:.0f}-{runs[-1]['delay_p99_ms']:.0f} ms in {len(runs)} runs"
                      if len(runs) > 1 else "")
            target = n == 256 and plain
            busy, others = d.get("replay_busy"), d.get("others_on_station_cpus")
            self.row(g, f"{label}: prompt to key, p50 / p99 / max",
                     f"{d['delay_p50_ms']:.1f} / {d['delay_p99_ms']:.1f} / {d['delay_max_ms']:.1f} ms",
                     f"{d['keys']} keys{spread}" + (f", replayers {busy * 100:.0f} % busy" if busy is not None else "")
                     + (f", other work {others * 100:.0f} % of the station's CPU" if others is not None else ""),
                     "", "p99 < 50 ms" if target else "-", d["delay_p99_ms"] < 50 if target else None)
            per = d["cpu_per_board_ms"]
            if plain and base is None:
                base = per
            flat = plain and 64 < n and base
            self.row(g, f"{label}: CPU per board", f"{per:.1f} ms", f"{base:.1f} ms at 64" if base else "",
                     f"{per / base:.2f}x" if base else "", "<= 1.25x" if flat else "-",
                     per / base <= 1.25 if flat else None)
            self.row(g, f"{label}: station's max RSS, descriptors", f"{d['max_rss_mib']:.0f} MiB",
                     f"{d['peak_fds']} fds at peak", "", "< 64 MiB" if target else "-",
                     d["max_rss_mib"] < 64 if target else None)
            for i, b in enumerate(d.get("browsers_got") or []):
                if not b:
                    self.na(g, f"{label}: browser {i + 1}", "its stream did not end")
                    continue
                lag = (f"{b['lag_p50_ms']:.0f} / {b['lag_p99_ms']:.0f} / {b['lag_max_ms']:.0f} ms late"
                       if b["lag_p50_ms"] is not None else "no event")
                self.row(g, f"{label}: browser {i + 1}'s stream, p50 / p99 / max", lag,
                         f"{b['events']} events, {b['bytes'] / 1024:.0f} KiB, {b['reconnects']} reconnects"
                         + (f", {b['cpu_s']:.1f} s CPU" if b.get("cpu_s") is not None else "")
                         + ("" if b["run_end"] else ", not to the run's end"), "", "-", None)
            db = d.get("db")
            if db:
                if db["commits"]:
                    self.row(g, f"{label}: database commits",
                             f"{db['commits']}, each slept {db['slept_ms_min']:.0f}-{db['slept_ms_max']:.0f} ms",
                             (f"{db['apart_ms_avg']:.0f} ms apart" if db["apart_ms_avg"] else "")
                             + f", run {d['wall_s']:.1f} s", "", "-", None)
                else:
                    self.na(g, f"{label}: database commits", "none")
        if limits:
            self.notes.append("Station: descriptor limit of the bench's processes "
                              + ", ".join(f"soft {s}, hard {h}" for s, h in sorted(limits))
                              + " (the station raises its soft limit to the hard one).")
        self.notes.append("Station" + (f" {station}" if station else "")
                          + ": each pty replays good.bin (the six keys once) at 115200 baud "
                          "in 16 ms pieces, every console printing at once, the worst case of a line; the "
                          "delay runs from the write holding a prompt's last byte to the read bringing the key. "
                          "The station on one CPU of this run's set, the rest on the others. Rows: "
                          + "; ".join(commands) + ".")

    # --- sizes -------------------------------------------------------------
    # builds: (label, build dir or None, strip, programs); the board's flash
    # holds the shared devcmd (armhf or armel), at most 128 KiB.
    def sizes(self, builds):
        g = "sizes"
        for label, build, strip, progs in builds:
            for prog in progs:
                path = os.path.join(build, prog, prog) if build else ""
                if not build or not os.path.exists(path):
                    self.na(g, f"{prog} ({label}) stripped", "no " + label + " build")
                    continue
                if not shutil.which(strip):
                    self.na(g, f"{prog} ({label}) stripped", strip + " not installed")
                    continue
                with tempfile.TemporaryDirectory() as d:
                    out = os.path.join(d, prog)
                    sh([strip, "-o", out, path])
                    size = os.path.getsize(out)
                if prog == "devcmd":
                    comment = sh(["readelf", "-p", ".comment", path], text=True).stdout
                    ld = re.search(r"Linker: (.*)", comment)
                    self.notes.append(f"devcmd ({label}) linked by "
                                      + (ld.group(1).strip() + " with devcmd/startup.order" if ld else "GNU ld")
                                      + ".")
                dyn = sh(["readelf", "-d", path], text=True).stdout
                needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dyn)
                loads = re.findall(r'"soname":\[([^]]*)\]', sh(["readelf", "-p", ".note.dlopen", path],
                                                               text=True).stdout)
                needs = "needs: " + (", ".join(needed) if needed else "no shared library (static)")
                if loads:
                    needs += "; loads on use: " + ", ".join(x.strip('"') for x in ",".join(loads).split(","))
                board = prog == "devcmd" and label in ("armhf", "armel")
                self.row(g, f"{prog} ({label}) stripped", f"{size / 1024:.1f} KiB", needs, "",
                         "<= 128 KiB" if board else "-", size <= 128 * 1024 if board else None)

    # --- output ------------------------------------------------------------
    def table(self):
        head = ("group", "measure", "value", "reference", "ratio", "target", "verdict")
        rows = [head] + self.rows
        w = [max(len(r[i]) for r in rows) for i in range(len(head))]
        text = []
        for i, r in enumerate(rows):
            text.append("  ".join(c.ljust(w[j]) for j, c in enumerate(r)).rstrip())
            if i == 0:
                text.append("  ".join("-" * x for x in w))
        md = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        md += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(text), "\n".join(md)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        print(f"bench/report.py: {message}", file=sys.stderr)
        sys.exit(2)


def main():
    ap = Parser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--static-build", default="build/release-static", help="the same with DEVCMD_STATIC=ON")
    ap.add_argument("--armhf-build", default="build/armhf")
    ap.add_argument("--armhf-static-build", default="build/armhf-static")
    ap.add_argument("--armel-build", default="build/armel")
    ap.add_argument("--out", default=None, help="markdown report (default BUILD/bench-report.md)")
    ap.add_argument("--quick", action="store_true", help="fewer runs, 2 s of console idling")
    ap.add_argument("--armhf-bench-build", default="build/armhf-bench", help="armhf with the floors")
    ap.add_argument("--armel-bench-build", default="build/armel-bench", help="armel with the floors")
    ap.add_argument("--only", default="", help="comma list of: devcmd,taskshow,sd,console,station,sizes,arm")
    ap.add_argument("--station", metavar="PATH", help="the station/station to measure (another tree's)")
    a = ap.parse_args()
    if a.station and not (os.path.isfile(a.station) and os.access(a.station, os.X_OK)):
        ap.error(f"--station {a.station}: no station program there")
    b = Bench(a.build, a.static_build, a.quick)
    b.out = a.out or os.path.join(a.build, "bench-report.md")
    only = set(filter(None, a.only.split(",")))
    want = lambda k: not only or k in only
    if want("devcmd"):
        b.devcmd_exchange()
    if want("taskshow"):
        b.taskshow()
    if want("sd"):
        b.sd_verify()
    if want("console"):
        b.console_idle(2.0 if a.quick else 10.0)
    if want("arm"):
        for label, build in (("armhf", a.armhf_bench_build), ("armel", a.armel_bench_build)):
            b.arm_counts(label, build)
    if want("station"):
        b.station(os.path.abspath(a.station) if a.station else None)
    if want("sizes"):
        isdir = lambda d: d if os.path.isdir(d) else None
        b.sizes([("host", a.build, "strip", ("periphtest", "devcmd")),
                 ("host, static", isdir(a.static_build), "strip", ("devcmd",)),
                 ("armhf", isdir(a.armhf_build), "arm-linux-gnueabihf-strip", ("periphtest", "devcmd")),
                 ("armhf, static", isdir(a.armhf_static_build), "arm-linux-gnueabihf-strip", ("devcmd",)),
                 ("armel", isdir(a.armel_build), "arm-linux-gnueabi-strip", ("periphtest", "devcmd"))])

    if b.cpu_notes:
        b.notes.append("The same pairs by CPU time of the process (user + system), median ratio: "
                       + "; ".join(b.cpu_notes) + ".")
    text, md = b.table()
    print(text)
    arm_text, arm_md = b.arm_table() if b.arm_split else ("", "")
    if arm_text:
        print("\nARM instructions per object (devcmd or periphtest, then its floor):\n" + arm_text)
    profile = []
    if b.profile:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from station_bench import profile_lines
        profile = [f"Where the station's CPU goes, {b.profile[0]}:"] + profile_lines(b.profile[1])
        print("\n" + "\n".join(profile))
    for n in b.notes:
        print("  * " + n)
    out = b.out
    uname = os.uname()
    with open(out, "w") as f:
        f.write("# Benchmark report\n\n")
        f.write(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {uname.sysname} {uname.release} "
                f"{uname.machine}, {os.cpu_count()} CPUs{', quick run' if a.quick else ''}. "
                "Times are medians of interleaved runs; each ratio is the first column over the reference, "
                "both measured in the same run.\n\n")
        f.write(md + "\n\n")
        if arm_md:
            f.write("ARM instructions per object (devcmd or periphtest, then its floor):\n\n" + arm_md + "\n\n")
        if profile:
            f.write(profile[0] + "\n\n" + "\n".join("    " + l for l in profile[1:]) + "\n\n")
        for n in b.notes:
            f.write(f"- {n}\n")
    print(f"report: {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
