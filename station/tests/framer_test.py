#!/usr/bin/python3
"""The key framer: a key's output runs from its own echo to the next prompt.
Each console below is fed whole, split at every byte, and a byte at a time:
every way gives the same result."""
import unittest

from where import STATION  # noqa: E402,F401  (and stationlib on the path)

from stationlib import framer, parse  # noqa: E402


def G(s):
    return s.encode('gbk')


P = G('请选择测试项(默认值=0): ')
ICR = G('ICR向左切换开始.\r\n')

# name, console, key typed (None: before any key), what comes out:
# (at the key's end, verdict, lines not known, notes, lines, build, test lines)
CASES = [
    ('an earlier prompt and an Enter\'s before the echo',
     b'\r\n' + P + b'\r\n' + P + b'6\r\n' + ICR + P, '6',
     (True, 'pass', [], [], 4, None, None)),
    ('no prompt after the output yet',
     P + b'6\r\n' + ICR, '6',
     (False, 'pass', [], [], 2, None, None)),
    ('the prompt on a line of its own',
     P + b'6\r\n' + ICR + P + b'\r\n', '6',
     (True, 'pass', [], [], 3, None, None)),
    ('what an earlier test left, before the echo',
     b'left over\r\n' + P + b'6\r\n' + ICR + P, '6',
     (True, 'pass', ['left over'], ['key 6: line not known: left over'], 3, None, None)),
    ('a line not known in the output',
     P + b'6\r\n' + ICR + b'odd\r\n' + P, '6',
     (True, 'pass', ['odd'], ['key 6: line not known: odd'], 3, None, None)),
    ('the terminal\'s echo as well as periphtest\'s',
     P + b'6\r\n6\r\n' + ICR + P, '6',
     (True, 'pass', [], [], 3, None, None)),
    ('what comes after the prompt is not the key\'s',
     P + b'6\r\n' + ICR + P + b'\r\nlater\r\n' + G('\t[1] 测试报警(一进一出)\r\n'), '6',
     (True, 'pass', [], [], 5, None, None)),
    ('a restart before the echo',
     b'board: up 2.15s\r\n', '6',
     (False, 'rebooted', [], [], 1, None, None)),
    ('a restart in the output',
     P + b'6\r\n' + b'board: up 0.01s\r\n' + P, '6',
     (True, 'rebooted', [], [], 2, None, None)),
    ('the key never echoed: a prompt alone is no end',
     P + b'\r\n' + P, '6',
     (False, 'fail', [], [], 1, None, None)),
    ('the build and periphtest\'s lines before the keys',
     b'BUILD: Dec 21 2026-03:50:37\r\n' + ICR + b'\r\n' + G('\t[n] 获取一些设备信息\r\n') + P, None,
     (False, None, None, [], 4, 'Dec 21 2026-03:50:37', 1)),
]


def frame(data, key, cuts):
    fr = framer.Framer()
    r = None
    if key is None:
        fr.periph_lines = 0
    else:
        r = parse.KeyResult(key)
        fr.start(r)
    at = 0
    for c in list(cuts) + [len(data)]:
        fr.feed(data[at:c])
        at = c
    return (fr.over, r and r.verdict, r and r.unknown, fr.notes, fr.count, fr.build, fr.periph_lines)


class Framer(unittest.TestCase):
    def test_every_split(self):
        for name, data, key, want in CASES:
            with self.subTest(name):
                self.assertEqual(frame(data, key, []), want)
                for i in range(len(data) + 1):
                    self.assertEqual(frame(data, key, [i]), want, 'split at %d' % i)
                self.assertEqual(frame(data, key, range(len(data))), want, 'a byte at a time')

    def test_more_not_known_than_kept(self):
        data = P + b'6\r\n' + b''.join(b'odd %d\r\n' % i for i in range(parse.UNKNOWN_KEPT + 3)) + P
        fr = framer.Framer()
        r = parse.KeyResult('6')
        fr.start(r)
        for i in range(0, len(data), 7):
            fr.feed(data[i:i + 7])
        self.assertTrue(fr.over)
        self.assertEqual(fr.notes[-1], 'key 6: more lines not known than %d: the rest are in its transcript'
                         % parse.UNKNOWN_KEPT)
        self.assertEqual(len(fr.notes), parse.UNKNOWN_KEPT + 1)
        self.assertEqual((len(r.unknown), r.unknown_more), (parse.UNKNOWN_KEPT, 3))

    def test_a_finished_key_is_let_go(self):
        fr = framer.Framer()
        r = parse.KeyResult('6')
        fr.start(r)
        fr.feed(P + b'6\r\n' + ICR + P)
        self.assertIs(fr.finish(), r)
        self.assertFalse(fr.over)
        fr.feed(b'later\r\n')
        self.assertEqual((r.unknown, fr.notes, fr.keys_started), ([], [], True))


if __name__ == '__main__':
    unittest.main()
