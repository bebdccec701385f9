#!/usr/bin/env python3
"""Exact instruction counts of one ARM run under qemu-user, per object.

qemu-arm-static -singlestep -d exec,nochain logs one line before every
instruction it executes (a block of one instruction, never chained), so the
count is the same every run. Each address is charged to the object mapped
there: the program and the loader from qemu's own load (-d page: end_code,
entry), the libraries from the loader's openat/mmap2 calls (-d strace).

The run is in a root like a board's: the target's libraries only, under a
private prefix (qemu -L), an empty loader cache, an empty environment.

  armcount.py --build BUILD [--threads N --holder PATH] [--stdin FILE]
              [--until-bytes N] -- PROGRAM ARGV0 [ARGS...]     (prints JSON)
"""
import argparse
import collections
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

QEMU = "/usr/bin/qemu-arm-static"
# The ARM kernel's helper page (__kuser_get_tls, __kuser_cmpxchg: armel).
KUSER = (0xFFFF0000, 0xFFFF1000)


def cache_vars(build):
    out = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                out[m.group(1)] = m.group(2)
    return out


class Target:
    """The cross build's target: where its libraries are, the qemu CPU."""

    def __init__(self, build):
        v = cache_vars(build)
        prefix = v.get("CAMTOOLS_CROSS_PREFIX", "")
        self.triplet = subprocess.run([prefix + "gcc", "-print-multiarch"], capture_output=True,
                                      text=True).stdout.strip()
        self.cpu = v.get("CAMTOOLS_QEMU_CPU", "")
        self.dirs = []
        for root in filter(None, v.get("CAMTOOLS_TARGET_LIBS", "").split(";")):
            self.dirs += [f"{root}/usr/lib/{self.triplet}", f"{root}/lib/{self.triplet}"]
        self.dirs += [f"/usr/{self.triplet}/lib", f"/usr/lib/{self.triplet}"]

    def find(self, soname):
        for d in self.dirs:
            p = os.path.join(d, soname)
            if os.path.exists(p):
                return os.path.realpath(p)
        raise FileNotFoundError(f"{soname} for {self.triplet} (scripts/setup armhf armel)")


# --- ELF: the few fields needed (32-bit little-endian) -----------------------
def elf_segments(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1:
        raise ValueError(f"{path}: not a 32-bit ELF file")
    entry, phoff = struct.unpack_from("<II", data, 24)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    loads, interp = [], None
    for i in range(phnum):
        ptype, off, vaddr, _, filesz, memsz, flags, _ = struct.unpack_from("<8I", data, phoff + i * phentsize)
        if ptype == 1:
            loads.append((vaddr, filesz, memsz, flags))
        elif ptype == 3:
            interp = data[off:off + filesz].rstrip(b"\0").decode()
    return entry, loads, interp


def elf_needed(path):
    out = subprocess.run(["readelf", "-dW", path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\).*\[(.*)\]", out)


def make_root(target, dest, programs, also=()):
    """A board-like root in dest for programs: their loader and libraries
    (and those of the sonames in also, loaded on use), nothing else."""
    os.makedirs(os.path.join(dest, "etc"), exist_ok=True)
    open(os.path.join(dest, "etc", "ld.so.cache"), "w").close()  # empty: no cache
    libdir = os.path.join(dest, "lib", target.triplet)
    os.makedirs(libdir, exist_ok=True)
    todo, seen = list(also), set()
    for p in programs:
        _, _, interp = elf_segments(p)
        if interp:
            link = dest + interp
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.lexists(link):
                os.symlink(target.find(os.path.basename(interp)), link)
        todo += elf_needed(p)
    while todo:
        so = todo.pop()
        if so in seen:
            continue
        seen.add(so)
        path = target.find(so)
        if not os.path.lexists(os.path.join(libdir, so)):
            os.symlink(path, os.path.join(libdir, so))
        todo += elf_needed(path)


def object_name(path):
    base = os.path.basename(path)
    if base.startswith("libc.so"):
        return "libc"
    if base.startswith("ld-linux"):
        return "loader"
    return base.split(".so")[0].removeprefix("lib")


Count = collections.namedtuple("Count", "total objects out")


def count(target, root, program, argv0, args, stdin=None, until_bytes=None, timeout=600):
    """One run of program in root: Count(total, {object: instructions}, stdout bytes).
    until_bytes: stop at the write that brings standard output to that many bytes."""
    program = os.path.abspath(program)
    _, loads, interp = elf_segments(program)
    with tempfile.TemporaryDirectory() as d:
        log = os.path.join(d, "log")
        cmd = [QEMU, "-L", root]
        if target.cpu:
            cmd += ["-cpu", target.cpu]
        cmd += ["-singlestep", "-d", "exec,nochain,strace,page", "-D", log, "-0", argv0, program, *args]
        with open(stdin or os.devnull, "rb") as inp:
            r = subprocess.run(cmd, stdin=inp, capture_output=True, env={}, cwd=root, timeout=timeout)
        if not os.path.exists(log):
            raise RuntimeError(f"{program}: qemu ran nothing: {r.stderr.decode(errors='replace')[:200]}")
        return parse(log, root, program, loads, interp, until_bytes, r.stdout)


def parse(log, root, program, loads, interp, until_bytes, out):
    ranges = []  # (start, end, name)
    header = {}
    fds = {}
    mapped = set()
    counts = collections.Counter()
    pages = {}
    written = 0
    pending = None

    def add(start, end, name):
        ranges.append((start, end, name))
        pages.clear()

    def lookup(pc):
        page = pc >> 12
        name = pages.get(page)
        if name is None:
            name = "other"
            for s, e, n in reversed(ranges):
                if s <= pc < e:
                    name = n
                    break
            else:
                if KUSER[0] <= pc < KUSER[1]:
                    name = "kernel helpers"
            pages[page] = name
        return name

    open_re = re.compile(r'^\d+ (?:openat\(AT_FDCWD,|open\()"([^"]*)".*\) = (\d+)')
    mmap_re = re.compile(r"^\d+ mmap2\((\w+),(\d+),[^,]*,[^,]*,(\d+),(\w+)\) = (0x[0-9a-f]+)")
    close_re = re.compile(r"^\d+ close\((\d+)\) = 0")
    write_re = re.compile(r"^\d+ (?:write|writev)\(1,.*\) = (\d+)")
    layout_re = re.compile(r"^(?:[0-9a-f]{8}-[0-9a-f]{8} |start    end)")
    stop = False
    with open(log, errors="replace") as f:
        for line in f:
            if line.startswith("Trace "):
                i = line.index("[")
                counts[lookup(int(line[i + 10:i + 18], 16))] += 1
                continue
            if "page layout changed following mmap" in line:
                # a system call's line, cut by the layout table qemu prints
                pending = line.split("page layout changed")[0] or None
                continue
            if pending is not None and line.startswith(" = "):
                line, pending = pending + line, None
            elif layout_re.match(line):
                continue
            m = re.match(r"^(end_code|entry)\s+0x([0-9a-f]+)", line)
            if m:
                header[m.group(1)] = int(m.group(2), 16)
                if len(header) == 2:
                    # the program: end_code is the end of its executable segment's file part
                    text_end = max(v + fs for v, fs, _, fl in loads if fl & 1)
                    base = header["end_code"] - text_end
                    add(base + min(v for v, *_ in loads), base + max(v + ms for v, _, ms, _ in loads), "program")
                    if interp:
                        ientry, iloads, _ = elf_segments(os.path.realpath(root + interp))
                        ibase = header["entry"] - (ientry & ~1)
                        add(ibase + min(v for v, *_ in iloads), ibase + max(v + ms for v, _, ms, _ in iloads),
                            "loader")
                continue
            m = open_re.match(line)
            if m:
                fds[int(m.group(2))] = m.group(1)
                continue
            m = mmap_re.match(line)
            if m:
                fd, off, res = int(m.group(3)), int(m.group(4), 0), int(m.group(5), 16)
                path = fds.get(fd)
                if path and off == 0 and path not in mapped:
                    mapped.add(path)
                    add(res, res + int(m.group(2)), object_name(path))
                continue
            m = close_re.match(line)
            if m:
                fds.pop(int(m.group(1)), None)
                continue
            m = write_re.match(line)
            if m and until_bytes is not None:
                written += int(m.group(1))
                if written >= until_bytes:
                    stop = True
                    break
    if until_bytes is not None and not stop:
        raise RuntimeError(f"{program}: output ended before {until_bytes} bytes")
    return Count(sum(counts.values()), dict(counts.most_common()), out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the cross build (its CMakeCache.txt names the target)")
    ap.add_argument("--root", help="an existing root (default: a new one for the program)")
    ap.add_argument("--also", action="append", default=[], help="a soname loaded on use (libsqlite3.so.0)")
    ap.add_argument("--threads", type=int, default=0, help="a helper process holds this many threads")
    ap.add_argument("--holder", help="tools/thread_holder of the host build")
    ap.add_argument("--stdin")
    ap.add_argument("--until-bytes", type=int)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    program, argv0, args = os.path.abspath(cmd[0]), cmd[1], cmd[2:]
    holder = None
    tmp = None
    try:
        if a.threads:
            # the holder's main thread counts too
            holder = subprocess.Popen([a.holder, "holder", str(a.threads)], stdout=subprocess.PIPE, text=True)
            if holder.stdout.readline().strip() != str(holder.pid):
                raise RuntimeError("thread_holder did not start its threads")
        root = a.root
        if not root:
            tmp = tempfile.mkdtemp()
            root = tmp
            make_root(Target(a.build), root, [program], a.also)
        c = count(Target(a.build), root, program, argv0, args, stdin=a.stdin, until_bytes=a.until_bytes)
        json.dump({"total": c.total, "objects": c.objects, "out": c.out.decode("latin-1")}, sys.stdout)
    finally:
        if holder:
            holder.kill()
            holder.wait()
        if tmp:
            shutil.rmtree(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
