#!/usr/bin/python3
"""What a console byte costs the station: one station/station in front of one
played-back good board (a Unix socket) that writes CHUNK bytes at a time at a
steady rate, so the station reads small pieces as from a serial port. Runs:

  plain      the recorded board, keys 0 5 n
  text       the same with BYTES more of periphtest's own key 0 lines in key 0
  noise      the plain run with BYTES of 0xFF (no newline) in key 5
  endless    the plain run with one line of BYTES without a newline in key 5

and prints JSON per run: the station's CPU seconds, the bytes the board sent,
and CPU per extra byte against the plain run (µs). Figures, not a test.

  console_bench.py [--bytes 1048576] [--rate 262144] [--chunk 64] [--rounds 3]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STATION = os.path.join(ROOT, 'station', 'station')
RECORDING = os.path.join(ROOT, 'station', 'tests', 'fixtures', 'good.bin')
sys.path.insert(0, os.path.join(ROOT, 'station', 'tests'))

from fakeboard import PROMPT, FakeBoard  # noqa: E402

KEYS = '0,5,n'
CONF = 'type bench 5 n\ndefault bench\nlimit * 600\nshell [#$] $\n'


class Paced(FakeBoard):
    """The board at a steady rate, chunk bytes at a time."""

    def __init__(self, transcript, chunk, rate):
        super().__init__(transcript)
        self.step, self.tick = chunk, chunk / rate
        self.sent = 0

    def send(self, conn, data):
        due = time.monotonic()
        for i in range(0, len(data), self.step):
            conn.sendall(data[i:i + self.step])
            self.sent += len(data[i:i + self.step])
            due += self.tick
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)


def board(kind, size, chunk, rate):
    with open(RECORDING, 'rb') as f:
        b = Paced(f.read(), chunk, rate)
    if kind == 'text':
        piece = b.keys['0']
        body = piece[piece.index(b'\n') + 1:-len(PROMPT)]
        more = (body * (size // len(body) + 1))[:size]
        more = more[:more.rindex(b'\n') + 1]
        b.keys['0'] = piece[:-len(PROMPT)] + more + PROMPT
    elif kind in ('noise', 'endless'):
        junk = b'\xff' * size if kind == 'noise' else (b'0123456789abcdef' * (size // 16 + 1))[:size]
        b.keys['5'] = b.keys['5'][:-len(PROMPT)] + junk + PROMPT
    return b


def run(kind, size, chunk, rate):
    with tempfile.TemporaryDirectory() as tmp:
        conf = os.path.join(tmp, 'station.conf')
        with open(conf, 'w') as f:
            f.write(CONF)
        b = board(kind, size, chunk, rate)
        addr = b.listen(os.path.join(tmp, 'b.sock'))
        st = subprocess.Popen([STATION, '--conf', conf, '--out', os.path.join(tmp, 'out'), '--keys', KEYS,
                               'cam=' + addr], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(st.pid, 0)
        b.close()
        return {'run': kind, 'status': os.waitstatus_to_exitcode(status), 'bytes': b.sent,
                'cpu_s': ru.ru_utime + ru.ru_stime}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--bytes', type=int, default=1 << 20, help='extra bytes of the text, noise and endless runs')
    ap.add_argument('--rate', type=float, default=256 * 1024, help='bytes per second the board writes')
    ap.add_argument('--chunk', type=int, default=64, help='bytes per write')
    ap.add_argument('--rounds', type=int, default=3, help='runs of each kind, interleaved; medians')
    a = ap.parse_args()
    got = {}
    for _ in range(a.rounds):
        for kind in ('plain', 'text', 'noise', 'endless'):
            got.setdefault(kind, []).append(run(kind, a.bytes, a.chunk, a.rate))
    med = lambda xs: sorted(xs)[len(xs) // 2]  # noqa: E731
    plain = med([r['cpu_s'] for r in got['plain']])
    plain_bytes = got['plain'][0]['bytes']
    for kind, rs in got.items():
        cpu = med([r['cpu_s'] for r in rs])
        extra = rs[0]['bytes'] - plain_bytes
        out = {'run': kind, 'status': [r['status'] for r in rs], 'bytes': rs[0]['bytes'], 'cpu_s': round(cpu, 3),
               'chunk': a.chunk, 'rate_bytes_s': a.rate}
        if extra > 0:
            out['cpu_per_extra_byte_us'] = round((cpu - plain) / extra * 1e6, 3)
        print(json.dumps(out), flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
