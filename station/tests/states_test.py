#!/usr/bin/python3
"""A board's session as states on played-back boards: the way it goes from
connect to leave, where a power cycle and a retry come in, and where a
board that cannot be brought back ends. Read from the events alone."""
import asyncio
import os
import tempfile
import types
import unittest

from where import STATION  # noqa: E402,F401  (and stationlib on the path)

from fakeboard import FakeBoard  # noqa: E402
from station_test import FAKEBOARD, fixture  # noqa: E402
from stationlib import events, record, report, session  # noqa: E402

UP = [('board', 'shell'), ('board', 'shell'), ('board', 'menu')]
POWER = [('board', 'power')] + UP

# name, the board (start, faults), keys, retries, power command at hand,
# (True, False, or 'broken': one that fails), what comes out: (states and tries, powered, status, verdicts)
CASES = [
    ('a board at its shell', 'shell', {}, ['0', '5'], 1, True,
     ([('board', 'connecting')] + UP + [('board', 'testing'), ('0', 1, 'pass'), ('5', 1, 'pass')],
      [], 'complete', ['pass', 'pass'])),
    ('a dead board: one power cycle at the start', 'dead', {}, ['0'], 1, True,
     ([('board', 'connecting'), ('board', 'power')] + UP + [('board', 'testing'), ('0', 1, 'pass')],
      ['off', 'on'], 'complete', ['pass'])),
    ('a dead board and no power command', 'dead', {}, ['0', '5'], 1, False,
     ([('board', 'connecting')], [], 'no shell (nothing awaited came in 1 s)', ['not run', 'not run'])),
    ('a key silent once: power off and on, and its second try', 'shell', {'5': 'silent1'}, ['5', '0'], 1, True,
     ([('board', 'connecting')] + UP + [('board', 'testing'), ('5', 1, 'no answer')] + POWER
      + [('5', 2, 'pass'), ('0', 1, 'pass')], ['off', 'on'], 'complete', ['pass', 'pass'])),
    ('a key silent and no tries left: the board back, the next key', 'shell', {'5': 'silent'}, ['5', '0'], 0,
     True,
     ([('board', 'connecting')] + UP + [('board', 'testing'), ('5', 1, 'no answer')] + POWER
      + [('0', 1, 'pass')], ['off', 'on'], 'complete', ['no answer', 'pass'])),
    ('a key silent every try', 'shell', {'5': 'silent'}, ['5', '0'], 1, True,
     ([('board', 'connecting')] + UP + [('board', 'testing'), ('5', 1, 'no answer')] + POWER
      + [('5', 2, 'no answer')] + POWER + [('0', 1, 'pass')], ['off', 'on', 'off', 'on'], 'complete',
      ['no answer', 'pass'])),
    ('a key silent and no power command: the rest not run', 'shell', {'5': 'silent'}, ['5', '0'], 1, False,
     ([('board', 'connecting')] + UP + [('board', 'testing'), ('5', 1, 'no answer')], [], 'no answer',
      ['no answer', 'not run'])),
    ('periphtest not found: no power cycle for it', 'shell', {'periphtest': b'sh: not found'}, ['0'], 1, True,
     ([('board', 'connecting'), ('board', 'shell'), ('board', 'shell')], [],
      'periphtest did not start (the shell came back: sh: not found)', ['not run'])),
]


class States(unittest.TestCase):
    def play(self, start, faults, keys, retries, power):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        fb = FakeBoard(fixture('good'), faults, start=start, identity={'serial': 'E1'})
        if power is True:
            fb.listen_power(os.path.join(tmp.name, 'cam.power'))
        addr = fb.listen(os.path.join(tmp.name, 'cam.sock'))
        self.addCleanup(fb.close)
        cfg = types.SimpleNamespace(
            shell=r'[#$] $', limit=lambda k: 1 if k == '5' else 10, boot_limit=1, start_limit=10,
            retries=retries, power_gap=0, type='bullet', identities=lambda: {'serial': 'cat /s'},
            unit_identity=lambda: 'serial', figure_limits=lambda: [])
        bus = events.Bus()
        seen = []
        bus.subscribe(seen.append)
        slot = record.Slot('cam', addr, None, ['/usr/bin/python3', FAKEBOARD, tmp.name] if power else None)
        run = record.Run(tmp.name, 'op', id='r1', stamp='20260101T000000Z')
        s = session.Session('cam', addr, keys, cfg, tmp.name, lambda m: None, bus, slot=slot, run=run,
                            reports=report.WRITERS)
        asyncio.run(s.run())
        path = [('board', e['state']) if e['type'] == 'board' else (e['key'], e['attempt'], e['verdict'])
                for e in seen if e['type'] in ('board', 'key_end')]
        self.assertEqual(path[-1], ('board', 'ended'))
        end = seen[-1]
        self.assertEqual(end['type'], 'board_end')
        return path[:-1], fb.powered, end['status'], [r.verdict for r in s.rec.results]

    def test_the_ways_through(self):
        for name, start, faults, keys, retries, power, want in CASES:
            with self.subTest(name):
                self.assertEqual(self.play(start, faults, keys, retries, power), want)

    def test_power_that_fails(self):
        # The power command finds no board to power: the way ends there.
        fails = 'power off: exit status 1: FileNotFoundError: [Errno 2] No such file or directory'
        for name, start, faults, keys, want in [
                ('at the start: no key judged', 'dead', {}, ['0', '5'],
                 ([('board', 'connecting'), ('board', 'power')], fails, ['not run', 'not run'])),
                ('in the keys: the key keeps its verdict, the rest are not run', 'shell', {'5': 'silent'},
                 ['5', '0'], ([('board', 'connecting')] + UP + [('board', 'testing'), ('5', 1, 'no answer'),
                                                                ('board', 'power')],
                              'key 5: no answer; ' + fails, ['no answer', 'not run']))]:
            with self.subTest(name):
                path, powered, status, verdicts = self.play(start, faults, keys, 1, 'broken')
                self.assertEqual((path, status, verdicts), want)


if __name__ == '__main__':
    unittest.main()
