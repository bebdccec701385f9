#!/usr/bin/python3
"""The RS-485 line decoder on fixed bytes, and the live log on a unix
socket as scripts/run reads qemu's ttyS1."""
import io
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rs485line  # noqa: E402
import harness  # noqa: E402

# What key 3 sends once: pan left at speed 0x1B, then stop.
PAIR = bytes.fromhex('a0 00 00 04 1b 00 af 10 a0 00 00 00 0f 00 af 00')
LEFT = ('frame a0 00 00 04 1b 00 af 10  address 0: pan left, pan speed 0x1b, '
        'tilt speed 0x00; checksum 0x10 good')
STOP = ('frame a0 00 00 00 0f 00 af 00  address 0: stop, pan speed 0x0f, '
        'tilt speed 0x00; checksum 0x00 good')


def decode(*pieces):
    """The lines for bytes fed in these pieces; other bytes of neighbouring
    pieces joined."""
    d = rs485line.Decoder()
    items = []
    for n, p in enumerate(pieces, 1):
        for kind, data in d.feed(p) + (d.finish() if n == len(pieces) else []):
            if kind == 'bytes' and items and items[-1][0] == 'bytes':
                items[-1] = ('bytes', items[-1][1] + data)
            else:
                items.append((kind, data))
    return [rs485line.describe(i) for i in items]


class DecoderTest(unittest.TestCase):
    def test_the_pair_split_anywhere(self):
        for cut in range(len(PAIR) + 1):
            for second in range(cut, len(PAIR) + 1):
                with self.subTest(cut=cut, second=second):
                    self.assertEqual(decode(PAIR[:cut], PAIR[cut:second], PAIR[second:]),
                                     [LEFT, STOP])

    def test_lines(self):
        cases = [
            # a checksum that does not hold is named, with what the bytes give
            (bytes.fromhex('a0 00 00 04 1b 00 af 11'),
             ['frame a0 00 00 04 1b 00 af 11  address 0: pan left, pan speed 0x1b, '
              'tilt speed 0x00; checksum 0x11 BAD (the bytes give 0x10)']),
            # every named bit, address 5, speeds
            (bytes.fromhex('a0 05 0f 7e 3f 20 af 64'),
             ['frame a0 05 0f 7e 3f 20 af 64  address 5: focus far, focus near, iris open, '
              'iris close, pan right, pan left, tilt up, tilt down, zoom tele, zoom wide, '
              'pan speed 0x3f, tilt speed 0x20; checksum 0x64 good']),
            # bits without a name are still shown
            (bytes.fromhex('a0 00 80 81 00 00 af 0e'),
             ['frame a0 00 80 81 00 00 af 0e  address 0: data1 bit 7, data2 bit 0, data2 bit 7, '
              'pan speed 0x00, tilt speed 0x00; checksum 0x0e good']),
            # noise before, an STX whose seventh byte is no ETX, noise after
            (b'\x01\x02' + b'\xa0\x00\x00\x00\x00\x00\x00\x00' + PAIR + b'\xff',
             ['bytes 01 02 a0 00 00 00 00 00 00 00  (no frame)', LEFT, STOP, 'bytes ff  (no frame)']),
            # a frame inside a false start is found
            (b'\xa0\x01' + PAIR[:8], ['bytes a0 01  (no frame)', LEFT]),
            # cut short by the end: its bytes, not lost
            (PAIR[:13], [LEFT, 'bytes a0 00 00 00 0f  (no frame)']),
            (b'', []),
        ]
        for data, want in cases:
            with self.subTest(data=data.hex()):
                self.assertEqual(decode(data), want)
                self.assertEqual(decode(*[data[i:i + 1] for i in range(len(data))]), want)

    def test_saved_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'ttyS1.bin')
            with open(path, 'wb') as f:
                f.write(PAIR * 5 + b'\x07')
            out = io.StringIO()
            rs485line.decode_file(path, out)
            self.assertEqual(out.getvalue(), '\n'.join([LEFT, STOP] * 5) + '\nbytes 07  (no frame)\n'
                             + path + ': 10 Pelco-P frames (every checksum good), 1 other bytes\n')

    def test_live_log(self):
        with tempfile.TemporaryDirectory() as d:
            log = rs485line.LineLog(os.path.join(d, 'ttyS1.log'), os.path.join(d, 'ttyS1.bin'))
            for piece in (PAIR[:3], PAIR[3:12], PAIR[12:], bytes.fromhex('a0 00 00 04 1b 00 af 11 a0')):
                log.extend(piece)
            self.assertEqual(log.close(), 'RS-485 (ttyS1): 3 Pelco-P frames (1 with a bad checksum), '
                             '1 other bytes; decoded in ' + os.path.join(d, 'ttyS1.log'))
            log.extend(b'late')   # after close: ignored, not a crash
            with open(os.path.join(d, 'ttyS1.bin'), 'rb') as f:
                self.assertEqual(f.read(), PAIR + bytes.fromhex('a0 00 00 04 1b 00 af 11 a0'))
            with open(os.path.join(d, 'ttyS1.log')) as f:
                lines = f.read().splitlines()
            self.assertTrue(lines[0].startswith('# '))
            body = [re.sub(r'^ *\d+\.\d{3}  ', '', l) for l in lines[1:-1]]
            self.assertEqual(body[:2], [LEFT, STOP])
            self.assertIn('checksum 0x11 BAD', body[2])
            self.assertEqual(body[3], 'bytes a0  (no frame)')
            self.assertEqual(lines[-1], '# 3 Pelco-P frames (1 with a bad checksum), 1 other bytes')


class BoardSocketTest(unittest.TestCase):
    def test_read_from_the_board_socket(self):
        """scripts/run's reader: harness.read_socket with a LineLog as its
        sink, on a socket that plays qemu's ttyS1 (it listens, writes the
        line in pieces, then ends)."""
        pieces = (PAIR[:5], PAIR[5:11], PAIR[11:], b'\x07', PAIR[:4])
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'ttyS1.sock')
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.bind(path)
            server.listen(1)

            def board():
                with server, server.accept()[0] as conn:
                    for p in pieces:
                        conn.sendall(p)
            writer = threading.Thread(target=board)
            writer.start()
            log = rs485line.LineLog(os.path.join(d, 'ttyS1.log'), os.path.join(d, 'ttyS1.bin'))
            try:
                harness.read_socket(path, log, time.monotonic() + 60)
            finally:
                summary = log.close()
                writer.join()
            self.assertEqual(summary, 'RS-485 (ttyS1): 2 Pelco-P frames (every checksum good), '
                             '5 other bytes; decoded in ' + os.path.join(d, 'ttyS1.log'))
            with open(os.path.join(d, 'ttyS1.bin'), 'rb') as f:
                self.assertEqual(f.read(), b''.join(pieces))
            with open(os.path.join(d, 'ttyS1.log')) as f:
                lines = f.read().splitlines()
            self.assertEqual([re.sub(r'^ *\d+\.\d{3}  ', '', l) for l in lines[1:]],
                             [LEFT, STOP, 'bytes 07  (no frame)', 'bytes a0 00 00 04  (no frame)',
                              '# 2 Pelco-P frames (every checksum good), 5 other bytes'])


if __name__ == '__main__':
    unittest.main()
