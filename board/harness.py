#!/usr/bin/python3
"""Boots the emulated board (qemu-system-arm, machine virt) once per scenario.

A scenario is a folder under board/scenarios/ with
  run.sh    the guest side, run by the board's init (busybox sh), then power-off;
  check.py  the host side: CARD_MIB (card size in MiB, a power of two; 0 for
            no card), optional TIMEOUT (seconds, default 300), optional
            make_card(path), optional prepare(dir) to add generated files to
            the guest's /scenario, optional drive(console) to talk to the
            guest's console (a pexpect child) while it runs, and check(result)
            which raises AssertionError on a fault;
and any other files, which the guest finds beside run.sh in /scenario.
"""
import argparse
import concurrent.futures
import importlib.util
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types

import pexpect

import gbkconsole
import rs485line

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(HERE, 'cache')
SCENARIOS = os.path.join(HERE, 'scenarios')
RTC_BASE = '2026-01-02T03:04:05'
BOOT_TIMEOUT = 300
POWEROFF_TIMEOUT = 30
os.environ['PATH'] += os.pathsep + '/usr/sbin' + os.pathsep + '/sbin'   # mkfs.vfat


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def qemu_cmd(initrd, card, ttys1):
    cmd = ['qemu-system-arm', '-M', 'virt,highmem=off', '-smp', '1', '-m', '256',
           '-nic', 'none', '-nographic', '-no-reboot',
           '-kernel', os.path.join(CACHE, 'vmlinuz'), '-initrd', initrd,
           '-append', 'console=ttyAMA0 quiet cryptomgr.notests panic=-1',
           '-rtc', 'base=' + RTC_BASE,
           # Port 0 of the card is ttyS0 and unused; port 1 is the RS-485 ttyS1.
           '-chardev', 'null,id=s0', '-chardev', ttys1,
           '-device', 'pci-serial-2x,chardev1=s0,chardev2=s1']
    if card:
        cmd += ['-device', 'sdhci-pci',
                '-drive', 'if=none,id=sd,format=raw,file=' + card,
                '-device', 'sd-card,drive=sd']
    return cmd


def make_vfat_card(path, mib):
    with open(path, 'wb') as f:
        f.truncate(mib << 20)
    run('mkfs.vfat', '-n', 'BOARDSD', path, stdout=subprocess.DEVNULL)


class Result:
    def __init__(self, name, console, ttys1, card, seconds):
        self.name = name
        self.console = console          # bytes, as the guest's console sent them
        self.text = console.decode('utf-8', 'replace').replace('\r', '')
        self.ttys1 = ttys1              # bytes received from the guest's ttyS1
        self.card = card                # path of the card image after power-off
        self.seconds = seconds
        self.files = dict(re.findall(r'==== begin (\S+) ====\n(.*?)==== end \1 ====\n',
                                     self.text, re.S))

    def mtype(self, name):
        return subprocess.run(['mtype', '-i', self.card, '::' + name], check=True,
                              stdout=subprocess.PIPE).stdout

    def mdir(self):
        return subprocess.run(['mdir', '-b', '-i', self.card, '::/'], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split()


def load_check(name):
    spec = importlib.util.spec_from_file_location('check_' + name,
                                                  os.path.join(SCENARIOS, name, 'check.py'))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def scenario_initrd(base, name, work, chk=None):
    """The base initramfs with the scenario folder appended as /scenario."""
    stage = os.path.join(work, 'stage')
    shutil.copytree(os.path.join(SCENARIOS, name), os.path.join(stage, 'scenario'),
                    ignore=shutil.ignore_patterns('check.py', '__pycache__'))
    if chk and hasattr(chk, 'prepare'):
        chk.prepare(os.path.join(stage, 'scenario'))
    files = subprocess.run(['find', '.', '-mindepth', '1'], cwd=stage, check=True,
                           stdout=subprocess.PIPE).stdout
    cpio = subprocess.run(['cpio', '--quiet', '-o', '-H', 'newc', '-R', '0:0'], cwd=stage,
                          input=files, check=True, stdout=subprocess.PIPE).stdout
    out = os.path.join(work, 'initrd.cpio.gz')
    with open(base, 'rb') as b, open(out, 'wb') as o:
        shutil.copyfileobj(b, o)
        o.flush()
        subprocess.run(['gzip', '-n', '-1'], input=cpio, stdout=o, check=True)
    return out


def read_socket(path, sink, deadline):
    # qemu binds the socket before it listens: a busy host can show the path
    # to a connect that is then refused.
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if time.monotonic() > deadline:
                return
            time.sleep(0.02)
    with s:
        while True:
            b = s.recv(65536)
            if not b:
                return
            sink.extend(b)


def boot(base, name, outdir):
    chk = load_check(name)
    work = tempfile.mkdtemp(prefix='board-%s.' % name)
    try:
        initrd = scenario_initrd(base, name, work, chk)
        card = None
        mib = getattr(chk, 'CARD_MIB', 64)
        if mib:
            assert mib & (mib - 1) == 0, 'card size must be a power of two'
            card = os.path.join(work, 'card.img')
            getattr(chk, 'make_card', lambda p: make_vfat_card(p, mib))(card)
        sock = os.path.join(work, 'ttyS1.sock')
        cmd = qemu_cmd(initrd, card,
                       'socket,id=s1,path=%s,server=on,wait=on' % sock)
        ttys1 = bytearray()
        start = time.monotonic()
        reader = threading.Thread(target=read_socket,
                                  args=(sock, ttys1, start + BOOT_TIMEOUT), daemon=True)
        reader.start()
        log = open(os.path.join(outdir, 'console.log'), 'wb')
        child = pexpect.spawn(cmd[0], cmd[1:], timeout=getattr(chk, 'TIMEOUT', BOOT_TIMEOUT))
        child.logfile_read = log   # only what the board sent
        try:
            if hasattr(chk, 'drive'):
                chk.drive(child)
            if child.expect([rb'board: scenario exit \d+', pexpect.EOF]) == 0:
                try:
                    child.expect(pexpect.EOF, timeout=POWEROFF_TIMEOUT)
                except pexpect.TIMEOUT:
                    # Seen once in many boots: the guest stuck between the
                    # end of the scenario and power-off. What the scenario
                    # did is complete by then; say so and go on.
                    print('board: %s did not power off in %d s after its scenario; stopped it'
                          % (name, POWEROFF_TIMEOUT), flush=True)
        finally:
            child.close(force=True)
            log.close()
        seconds = time.monotonic() - start
        reader.join(10)
        with open(os.path.join(outdir, 'console.log'), 'rb') as f:
            console = f.read()
        with open(os.path.join(outdir, 'ttyS1.bin'), 'wb') as f:
            f.write(ttys1)
        r = Result(name, console, bytes(ttys1), card, seconds)
        for fname, body in r.files.items():
            with open(os.path.join(outdir, os.path.basename(fname)), 'w') as f:
                f.write(body)
        chk.check(r)
        return seconds
    except Exception:
        if card and os.path.exists(card):
            shutil.copy(card, os.path.join(outdir, 'card.img'))
        raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def boot_once_more_on_a_fault(base, name, outdir):
    """A scenario that fails gets one more boot, and fails only if that fails too.

    The emulated board sometimes lags its host by seconds or falls silent
    (seen about once in forty boots under load: the console silent right
    after periphtest's BUILD line, or a key typed at the prompt arriving
    before the program turned the echo off). A real fault fails both boots;
    the first boot's failure is printed and its results are kept beside.
    """
    try:
        return boot(base, name, outdir)
    except Exception as e:
        first = outdir + '.first'
        shutil.rmtree(first, ignore_errors=True)
        os.rename(outdir, first)
        os.makedirs(outdir)
        print('board: %s: first boot failed (%s: %s; see %s); booting it once more'
              % (name, type(e).__name__, str(e)[:300], first), flush=True)
        return boot(base, name, outdir)


def build_initrd(build):
    out = os.path.join(build, 'board', 'initrd.cpio.gz')
    os.makedirs(os.path.dirname(out), exist_ok=True)
    run(os.path.join(HERE, 'mkinitrd.sh'), build, out)
    return out


def boards():
    """The scenarios whose folder has a board of its own (board.sh), with the
    line its first comment says about that board."""
    out = {}
    for d in sorted(os.listdir(SCENARIOS)):
        sh = os.path.join(SCENARIOS, d, 'board.sh')
        if os.path.isfile(sh):
            with open(sh) as f:
                out[d] = f.readline().lstrip('#').strip()
    return out


def board_check(name):
    """The host side of a board's folder: its check.py, or None (a folder
    for hand boots only)."""
    return load_check(name) if os.path.isfile(os.path.join(SCENARIOS, name, 'check.py')) else None


def hand_initrd(base, name, work, menu):
    """The base initramfs with a scenario's board as /scenario, run by
    hand.sh in place of the scenario's steps: periphtest's menu (menu) or
    the shell at once."""
    chk = board_check(name)

    def prepare(d):
        if chk and hasattr(chk, 'prepare'):
            chk.prepare(d)
        shutil.copy(os.path.join(HERE, 'hand.sh'), os.path.join(d, 'run.sh'))
        if menu:
            open(os.path.join(d, 'hand.menu'), 'w').close()
    return scenario_initrd(base, name, work, types.SimpleNamespace(prepare=prepare))


def hand_card(name, work):
    """The scenario's card (its check.py's CARD_MIB and make_card; 64 MiB of
    vfat without one), or None for a board without a card."""
    chk = board_check(name)
    mib = getattr(chk, 'CARD_MIB', 64)
    if not mib:
        return None
    card = os.path.join(work, 'card.img')
    getattr(chk, 'make_card', lambda p: make_vfat_card(p, mib))(card)
    return card


def interactive(build, name, raw=False):
    """Boots with the console on this terminal (leave with Ctrl-A then X),
    translated from GBK unless raw; what the board sends on ttyS1 goes
    decoded to a log that outlives the boot."""
    base = build_initrd(build)
    work = tempfile.mkdtemp(prefix='board-run.')
    logdir = os.path.join(build, 'board', 'run')
    os.makedirs(logdir, exist_ok=True)
    try:
        initrd = hand_initrd(base, name, work, menu=True)
        card = hand_card(name, work)
        sock = os.path.join(work, 'ttyS1.sock')
        line = rs485line.LineLog(os.path.join(logdir, 'ttyS1.log'), os.path.join(logdir, 'ttyS1.bin'))
        reader = threading.Thread(target=read_socket,
                                  args=(sock, line, time.monotonic() + BOOT_TIMEOUT), daemon=True)
        reader.start()
        print('board: what the board sends on RS-485 (ttyS1), decoded: %s\n'
              'board:   (follow it in another window: tail -f %s)' % (line.path, line.path))
        print('board: leave the emulated board with Ctrl-A then X', flush=True)
        try:
            return gbkconsole.run(qemu_cmd(initrd, card, 'socket,id=s1,path=%s,server=on,wait=on'
                                           % sock), raw=raw)
        finally:
            # qemu has gone: the rest of the line is in the socket (or, when
            # qemu never started, the reader waits in vain).
            reader.join(5)
            print('board: ' + line.close(), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', help='armhf build dir (cmake --preset armhf)')
    ap.add_argument('--jobs', type=int, default=os.cpu_count())
    ap.add_argument('--interactive', action='store_true',
                    help='boot once with the console on this terminal')
    ap.add_argument('--raw', action='store_true',
                    help='with --interactive: the console bytes as the board sends them '
                    '(GBK), for a terminal set to GBK')
    ap.add_argument('--prepare', action='store_true',
                    help='only build the initramfs (then run scenarios with --prepared)')
    ap.add_argument('--prepared', action='store_true',
                    help='use the initramfs of an earlier --prepare')
    ap.add_argument('--list', action='store_true',
                    help='the boards that --interactive boots, each with what is wrong with it')
    ap.add_argument('scenarios', nargs='*', help='default: all of board/scenarios')
    a = ap.parse_args()
    if a.list:
        b = boards()
        w = max(map(len, b))
        print(''.join('%-*s  %s\n' % (w, n, d) for n, d in b.items()), end='')
        return 0
    if not a.build:
        ap.error('--build is needed')
    build = os.path.abspath(a.build)
    if a.interactive:
        name = a.scenarios[0] if a.scenarios else 'console'
        if name not in boards():
            ap.error('no board %r (the boards: --list)' % name)
        return interactive(build, name, a.raw)
    if a.prepare:
        build_initrd(build)
        return 0
    names = a.scenarios or sorted(d for d in os.listdir(SCENARIOS)
                                  if os.path.isfile(os.path.join(SCENARIOS, d, 'check.py')))
    if a.prepared:
        base = os.path.join(build, 'board', 'initrd.cpio.gz')
    else:
        base = build_initrd(build)
    results = os.path.join(build, 'board', 'results')
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        futs = {}
        for n in names:
            outdir = os.path.join(results, n)
            shutil.rmtree(outdir, ignore_errors=True)
            shutil.rmtree(outdir + '.first', ignore_errors=True)
            os.makedirs(outdir)
            futs[pool.submit(boot_once_more_on_a_fault, base, n, outdir)] = n
        for f in concurrent.futures.as_completed(futs):
            n = futs[f]
            try:
                print('board: %-24s ok   %5.1f s' % (n, f.result()), flush=True)
            except Exception as e:
                failed.append(n)
                print('board: %-24s FAIL %s: %s (see %s)' % (n, type(e).__name__, e,
                      os.path.join(results, n)), flush=True)
    print('board: %d of %d scenarios passed' % (len(names) - len(failed), len(names)))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
