#!/usr/bin/python3
"""Every board's session on one event loop: a board stuck where the station
would wait for it (a console whose open hangs, one that never answers, a
power command that hangs) holds up no other board's keys; the operator's
Ctrl-C cuts the power gap short. Read from the order of the events."""
import asyncio
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import types
import unittest

from where import STATION, fixture  # noqa: E402  (and stationlib on the path)

from fakeboard import FakeBoard  # noqa: E402
from station_test import CONF, FAKEBOARD  # noqa: E402
from stationlib import drive, events, record, report, session  # noqa: E402

# Past what any stuck board here waits in a correct station: the station
# at fault blocks the loop this long, then the order is wrong.
LONG = 30


def config(**kw):
    c = dict(shell=r'[#$] $', limit=lambda k: 10, boot_limit=LONG, start_limit=10, retries=1, power_gap=0,
             type='bullet', identities=lambda: {'serial': 'cat /s'}, unit_identity=lambda: 'serial',
             figure_limits=lambda: [])
    c.update(kw)
    return types.SimpleNamespace(**c)


class Line:
    """Sessions on one loop in this process, with the bus's events in the
    order they came as (slot, type, state or key)."""

    def __init__(self, test):
        self.tmp = tempfile.TemporaryDirectory()
        test.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.bus = events.Bus()
        self.seen = []
        self.bus.subscribe(lambda e: self.seen.append((e.get('slot'), e['type'], e.get('state') or e.get('key'))))
        self.stop = drive.Stop()
        self.run_ = record.Run(self.dir, 'op', id='r1', stamp='20260101T000000Z')
        self.sessions = []

    def board(self, label, address, cfg, power=None):
        slot = record.Slot(label, address, None, power)
        s = session.Session(label, address, ['5', 'n'], cfg, self.dir, lambda m: None, self.bus, slot=slot,
                            run=self.run_, stop=self.stop, reports=report.WRITERS)
        self.sessions.append(s)
        return s

    def when(self, slot, type_, what, then):
        """then() on the loop as that event comes."""
        self.bus.subscribe(lambda e: e.get('slot') == slot and e['type'] == type_
                           and (e.get('state') or e.get('key')) == what and then())

    def run(self):
        async def every():
            await asyncio.gather(*(s.run() for s in self.sessions))
        asyncio.run(every())
        return self.seen

    def index(self, *event):
        return self.seen.index(event)


def full_backlog(path):
    """A unix socket whose listener takes no more connections and accepts
    none: a blocking connect to it waits until the listener closes."""
    lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lst.bind(path)
    lst.listen(0)
    queued = []
    while True:
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(path)
        except BlockingIOError:
            c.close()
            break
        queued.append(c)
    return lst, queued


class OneLoop(unittest.TestCase):
    def good(self, line, gate=None):
        fb = FakeBoard(fixture('good'), identity={'serial': 'G1'}, gate=gate)
        self.addCleanup(fb.close)
        return line.board('good', fb.listen(os.path.join(line.dir, 'good.sock')), config())

    def test_a_stuck_board_holds_up_no_other(self):
        # Each case: the stuck board, what releases it once the good board
        # has ended (unstick: a watchdog's, after LONG s, for a station at
        # fault that would wait for ever), and how the stuck board ends.
        for what in ('a console whose open hangs', 'a console that never answers', 'a power command that hangs'):
            with self.subTest(what):
                line = Line(self)
                path = os.path.join(line.dir, 'stuck.sock')
                if what == 'a console whose open hangs':
                    lst, queued = full_backlog(path)
                    self.addCleanup(lambda q=queued: [c.close() for c in q])
                    release = unstick = lst.close
                    line.board('stuck', 'unix:' + path, config())
                    self.good(line)
                    ends = 'no console: [Errno 111] Connection refused'
                elif what == 'a console that never answers':
                    lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.addCleanup(lst.close)
                    lst.bind(path)
                    lst.listen(1)
                    release = line.stop.set      # the operator's stop, on the loop
                    unstick = lambda: None  # noqa: E731 - its boot limit ends it
                    line.board('stuck', 'unix:' + path, config())
                    self.good(line)
                    ends = 'stopped by the operator'
                else:
                    # Dead at the start: powered off and on; its power
                    # command holds until released. The good board starts
                    # only once it is under way.
                    held, gate = threading.Event(), threading.Event()
                    fb = FakeBoard(fixture('good'), start='dead', identity={'serial': 'S1'})
                    self.addCleanup(fb.close)
                    answer = fb.power
                    fb.power = lambda action: (held.wait(), answer(action))
                    fb.listen_power(os.path.join(line.dir, 'stuck.power'))
                    line.board('stuck', fb.listen(path), config(boot_limit=0.5),
                               ['/usr/bin/python3', FAKEBOARD, line.dir])
                    line.when('stuck', 'board', 'power', gate.set)
                    self.good(line, gate)
                    release = held.set
                    unstick = lambda: (held.set(), gate.set())  # noqa: E731
                    ends = 'complete'
                line.when('good', 'board_end', None, release)
                watchdog = threading.Timer(LONG, unstick)
                watchdog.start()
                self.addCleanup(watchdog.cancel)
                seen = line.run()
                stuck, good = line.sessions
                self.assertEqual(([r.verdict for r in good.rec.results], good.rec.status),
                                 (['pass', 'pass'], 'complete'))
                self.assertLess(line.index('good', 'board_end', None), line.index('stuck', 'board_end', None))
                self.assertEqual(stuck.rec.status, ends)
                if what.startswith('a power'):
                    # Its power cycle was under way all through the good
                    # board's run, then it came back and passed.
                    at = line.index('stuck', 'board', 'power')
                    back = seen.index(('stuck', 'board', 'shell'), at)
                    self.assertLess(at, line.index('good', 'key_start', '5'))
                    self.assertLess(line.index('good', 'board_end', None), back)
                    self.assertEqual([r.verdict for r in stuck.rec.results], ['pass', 'pass'])


class Order(unittest.TestCase):
    def test_a_held_key_end_keeps_the_board_s_order(self):
        # A key's end is put off until the next key is typed: what the
        # board publishes and says meanwhile (its next key's start, the
        # console's lines, a line not known) goes out after it, in order.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        bus, seen = events.Bus(), []
        bus.subscribe(lambda e: seen.append(e['type']))
        said = []
        link = drive.Link('cam', 'unix:/nowhere', tmp.name, lambda m: (said.append(m), seen.append('say')),
                          bus, drive.Stop(), r'# $', {})
        link.log.open('cam')

        async def step():
            link.out.hold(lambda: (bus.publish('key_end', slot='cam'), link.say('cam: key 2 pass')))
            link.out.post(bus.publish, 'key_start', slot='cam')
            link.framer.notes.append('key 5: line not known: x')
            link.take(b'5\r\n')
            self.assertEqual(seen, [])
            await asyncio.sleep(0)      # the step is over
        asyncio.run(step())
        link.log.close('cam', link.framer.tail())
        self.assertEqual(seen, ['key_end', 'say', 'key_start', 'console', 'say'])
        self.assertEqual(said, ['cam: key 2 pass', 'cam: key 5: line not known: x'])


class CtrlC(unittest.TestCase):
    def test_the_stop_ends_a_pause_under_way(self):
        # Stopped at once, in the pause as at its start; a stuck pause
        # would take an hour (LONG s here, then the test fails).
        for when in ('under way', 'before it'):
            with self.subTest(when):
                stop = drive.Stop()
                link = drive.Link('cam', 'unix:/nowhere', '.', print, events.Bus(), stop, r'# $', {})

                async def cut():
                    if when == 'before it':
                        stop.set()
                    pause = asyncio.ensure_future(link.pause(3600))
                    await asyncio.sleep(0)      # the pause's first step: under way
                    stop.set()
                    await asyncio.wait_for(pause, LONG)
                with self.assertRaises(drive.Stopped):
                    asyncio.run(cut())

    def test_ctrl_c_in_the_power_gap(self):
        # An hour's power gap after a key that got no answer: Ctrl-C there
        # ends it at once; the reports are written, the cut key keeps its
        # verdict and the rest are not run.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        conf = os.path.join(tmp.name, 'station.conf')
        with open(conf, 'w') as f:
            f.write(CONF.replace('power_gap 0', 'power_gap 3600'))
        fb = FakeBoard(fixture('good'), {'5': 'silent'}, identity={'serial': 'C1'})
        self.addCleanup(fb.close)
        off = threading.Event()
        answer = fb.power
        fb.power = lambda action: (answer(action), action == 'off' and off.set())
        fb.listen_power(os.path.join(tmp.name, 'cam.power'))
        addr = fb.listen(os.path.join(tmp.name, 'cam.sock'))
        out = os.path.join(tmp.name, 'out')
        p = subprocess.Popen([STATION, '--conf', conf, '--out', out, '--keys', '5,n', '--limit', '5=1',
                              '--power', '/usr/bin/python3 %s %s' % (FAKEBOARD, tmp.name), 'cam=' + addr],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.assertTrue(off.wait(60))
        p.send_signal(signal.SIGINT)
        said, err = p.communicate(timeout=60)
        self.assertEqual((p.returncode, err), (1, ''), said)
        self.assertIn('\ncam: key 5: no answer: power off and on\n', said)
        self.assertIn('\nstation: stopped by the operator\n', said)
        self.assertEqual(fb.powered, ['off'])
        [name] = [n for n in os.listdir(out) if n.endswith('.json')]
        with open(os.path.join(out, name), encoding='utf-8') as f:
            j = json.load(f)
        self.assertEqual((j['status'], [(k['key'], k['verdict']) for k in j['keys']]),
                         ('stopped by the operator', [('5', 'no answer'), ('n', 'not run')]))


if __name__ == '__main__':
    unittest.main()
