#!/usr/bin/python3
"""The far side of the board's RS-485 line (ttyS1): what the board sent,
each Pelco-P frame as its fields and checksum verdict, any other bytes as hex.

    rs485line.py FILE...    decode saved bytes, e.g. a scenario's ttyS1.bin

scripts/run writes the same lines, as they arrive, to a log (LineLog).
"""
import sys
import threading
import time

STX, ETX, FRAME_LEN = 0xA0, 0xAF, 8

# Pelco-P data bytes 1 and 2, bit by bit.
DATA1_BITS = {0: 'focus far', 1: 'focus near', 2: 'iris open', 3: 'iris close',
              4: 'camera on/off', 5: 'auto scan', 6: 'camera on'}
DATA2_BITS = {1: 'pan right', 2: 'pan left', 3: 'tilt up', 4: 'tilt down',
              5: 'zoom tele', 6: 'zoom wide'}


def hexs(b):
    return ' '.join('%02x' % c for c in b)


def checksum(frame):
    x = 0
    for c in frame[:7]:
        x ^= c
    return x


def describe_frame(f):
    moves = [name for bit, name in DATA1_BITS.items() if f[2] >> bit & 1]
    moves += [name for bit, name in DATA2_BITS.items() if f[3] >> bit & 1]
    # Bits with no name here are shown rather than lost.
    moves += ['data1 bit 7'] * (f[2] >> 7) + ['data2 bit %d' % b for b in (0, 7) if f[3] >> b & 1]
    want = checksum(f)
    verdict = 'good' if f[7] == want else 'BAD (the bytes give 0x%02x)' % want
    return ('frame %s  address %d: %s, pan speed 0x%02x, tilt speed 0x%02x; checksum 0x%02x %s'
            % (hexs(f), f[1], ', '.join(moves) or 'stop', f[4], f[5], f[7], verdict))


def describe(item):
    kind, data = item
    if kind == 'frame':
        return describe_frame(data)
    return 'bytes %s  (no frame)' % hexs(data)


class Decoder:
    """Bytes in, in pieces as they arrive; out come ('frame', 8 bytes) and
    ('bytes', other bytes). A frame is STX, five bytes, ETX and a checksum;
    its checksum is judged, not required. The start of a possible frame is
    held until its eighth byte arrives or finish() is called."""

    def __init__(self):
        self.held = bytearray()

    def feed(self, data):
        self.held += data
        items, other, i = [], bytearray(), 0
        b = self.held
        while i < len(b):
            if b[i] == STX:
                if len(b) - i < FRAME_LEN:
                    break
                if b[i + 6] == ETX:
                    if other:
                        items.append(('bytes', bytes(other)))
                        other = bytearray()
                    items.append(('frame', bytes(b[i:i + FRAME_LEN])))
                    i += FRAME_LEN
                    continue
            other.append(b[i])
            i += 1
        if other:
            items.append(('bytes', bytes(other)))
        del b[:i]
        return items

    def finish(self):
        """What is held, as bytes: a frame cut short by the end."""
        rest, self.held = bytes(self.held), bytearray()
        return [('bytes', rest)] if rest else []


class Tally:
    def __init__(self):
        self.frames = self.bad = self.other = 0

    def add(self, items):
        for kind, data in items:
            if kind == 'frame':
                self.frames += 1
                self.bad += data[7] != checksum(data)
            else:
                self.other += len(data)

    def __str__(self):
        checks = ('%d with a bad checksum' % self.bad if self.bad
                  else 'every checksum good' if self.frames else 'no checksum')
        return '%d Pelco-P frames (%s), %d other bytes' % (self.frames, checks, self.other)


class LineLog:
    """The live side: decoded lines with the seconds since the start, to a
    log a person can follow (tail -f), and the bytes as received beside it.
    It takes each chunk as it arrives, called or by extend() as a bytearray
    would: harness.read_socket calls any sink that is not a bytearray."""

    def __init__(self, path, raw_path):
        self.path = path
        self.log = open(path, 'w', buffering=1)
        self.raw = open(raw_path, 'wb', buffering=0)
        self.decoder, self.tally = Decoder(), Tally()
        self.start = time.monotonic()
        self.lock = threading.Lock()
        self.log.write('# what the board sent on ttyS1 (RS-485), seconds since the boot began\n')

    def _write(self, items):
        self.tally.add(items)
        t = time.monotonic() - self.start
        for item in items:
            self.log.write('%9.3f  %s\n' % (t, describe(item)))

    def extend(self, data):
        with self.lock:
            if self.log.closed:
                return
            self.raw.write(data)
            self._write(self.decoder.feed(data))

    __call__ = extend

    def close(self):
        """Ends the log; returns its one-line summary."""
        with self.lock:
            if not self.log.closed:
                self._write(self.decoder.finish())
                self.log.write('# %s\n' % self.tally)
                self.log.close()
                self.raw.close()
        return 'RS-485 (ttyS1): %s; decoded in %s' % (self.tally, self.path)


def decode_file(path, out):
    with open(path, 'rb') as f:
        data = f.read()
    d, tally = Decoder(), Tally()
    items = d.feed(data) + d.finish()
    tally.add(items)
    for item in items:
        out.write(describe(item) + '\n')
    out.write('%s: %s\n' % (path, tally))


def main(argv):
    if not argv or argv[0].startswith('-'):
        sys.stderr.write(__doc__)
        return 2
    for path in argv:
        try:
            decode_file(path, sys.stdout)
        except OSError as e:
            sys.stderr.write('rs485line: %s: %s\n' % (path, e.strerror))
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
