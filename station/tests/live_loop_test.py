#!/usr/bin/python3
"""The live page's server on its event loop: browsers that read nothing cost
the station a bounded number of bytes each and delay no other browser, a
big report goes out a piece at a time, events of the loop's own thread are
handled there and then while those of other threads are handed to the loop,
and a request that fails inside is a 500 and one line."""
import asyncio
import contextlib
import io
import json
import os
import signal
import socket
import tempfile
import threading
import time
import unittest

from live_test import Stream, request  # (and stationlib on the path)
from where import OnPage  # noqa: E402
from stationlib import events, live  # noqa: E402

PIECE = 'x' * (64 << 10)


def on_loop(srv, fn):
    """fn() run in the page's loop (where its state lives), its result."""
    async def call():
        return fn()
    return asyncio.run_coroutine_threadsafe(call(), srv.loop).result(30)


def streams(srv):
    """The page's streams, by the browser's own address (in the loop)."""
    return {s.transport.get_extra_info('peername'): s for s in srv.live.clients}


def unsent(s):
    """What a stream holds and has not yet handed to the kernel (in the loop)."""
    return sum(map(len, s.queue)) + s.transport.get_write_buffer_size()


class Browsers(OnPage, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.bus.publish('run', run='r1', station='st', operator=None, out=self.tmp.name,
                         boards=[{'slot': 'cam', 'address': 'unix:x', 'type': 'bullet', 'keys': ['0']}])

    def stuck(self):
        """A browser that asks for the stream and never reads a byte of it."""
        s = Stream(self.srv.url, rcvbuf=4096)
        self.addCleanup(s.close)
        return s

    def console(self, i):
        self.bus.publish('console', slot='cam', text='%d %s' % (i, PIECE))

    def test_a_browser_that_reads_nothing_delays_no_other(self):
        stuck = self.stuck()
        reader = Stream(self.srv.url)
        self.addCleanup(reader.close)
        reader.next()
        me = stuck.sock.getsockname()
        # Until the stuck browser's socket takes no more: the rest waits in
        # the station for it.
        i = 0
        while True:
            self.console(i)
            self.assertEqual(reader.next()[2]['text'].split()[0], str(i))
            i += 1
            held = on_loop(self.srv, lambda: [unsent(s) for a, s in streams(self.srv).items() if a == me])
            self.assertEqual(len(held), 1, 'the stuck browser dropped before it held anything back')
            if held[0]:
                break
        # Each event reaches the reader while the stuck one holds it back,
        # still a browser of the page.
        for j in range(i, i + 4):
            self.console(j)
            self.assertEqual(reader.next()[2]['text'].split()[0], str(j))
        self.assertIn(me, on_loop(self.srv, lambda: streams(self.srv)))

    def test_many_browsers_that_read_nothing_cost_a_bounded_memory(self):
        stuck = [self.stuck() for _ in range(50)]
        reader = Stream(self.srv.url)
        self.addCleanup(reader.close)
        reader.next()
        mine = {s.sock.getsockname() for s in stuck}
        # Published until each stuck browser is dropped, none ever more
        # than MAX_BEHIND behind (an event is less); 64 MiB would be no bound.
        for i in range(1024):
            self.console(i)
            self.assertEqual(reader.next()[2]['text'].split()[0], str(i))
            behind = on_loop(self.srv, lambda: {a: unsent(s) for a, s in streams(self.srv).items()})
            self.assertLessEqual(max(behind.values()), live.MAX_BEHIND)
            if not mine & set(behind):
                break
        else:
            self.fail('browsers that read nothing were never dropped')
        # Dropped is let go: no connection, no buffer of one kept for a
        # browser that never reads (the kernel sends what it holds, then
        # the end).
        self.assertEqual(on_loop(self.srv, lambda: len(self.srv.page.conns)), 1)

    def test_a_browser_that_takes_a_long_line_s_snapshot_slowly_stays(self):
        # A snapshot of many boards' long console lines, more than the
        # kernel's buffers of a connection and MAX_BEHIND together.
        slots = ['b%02d' % i for i in range(48)]
        self.bus.publish('run', run='r2', station='st', operator=None, out=self.tmp.name,
                         boards=[{'slot': s, 'address': 'unix:x', 'type': 'bullet', 'keys': ['0']} for s in slots])
        for s in slots:
            self.bus.publish('console', slot=s, text='%s\n%s' % (PIECE, PIECE))
        slow = self.stuck()
        # Its stream is the line's from here: what comes now is what it is behind.
        self.bus.publish('key_start', slot='b00', key='0', attempt=1)
        kind, _, snap = slow.next()
        self.assertEqual((kind, len(snap['boards'])), ('snapshot', len(slots) + 1))
        self.assertGreater(len(json.dumps(snap)), 4 * live.MAX_BEHIND)
        kind, _, ev = slow.next()
        self.assertEqual((kind, ev['type']), ('ev', 'key_start'))

    def test_browsers_that_come_at_one_state(self):
        # They get the same state, each with the time it was sent.
        first = Stream(self.srv.url)
        self.addCleanup(first.close)
        kind, seq, a = first.next()
        t = time.time()
        second = Stream(self.srv.url)
        self.addCleanup(second.close)
        kind, again, b = second.next()
        self.assertEqual((kind, again), ('snapshot', seq))
        self.assertGreaterEqual(b['now'], t)
        self.assertEqual(dict(a, now=None), dict(b, now=None))
        self.assertEqual(list(b), ['now'] + [k for k in a if k != 'now'])

    def test_a_request_sees_every_event_published_before_it(self):
        # Events of other threads come to the loop at most once a BATCH;
        # a request in between is answered after them.
        self.addCleanup(setattr, live, 'BATCH', live.BATCH)
        live.BATCH = 600
        for key in ('0', '2'):
            self.bus.publish('key_start', slot='cam', key=key, attempt=1)
            state = json.loads(request(self.srv.url, path='/state')[2])
            self.assertEqual(state['boards'][0]['current']['key'], key)

    def test_quiet_browsers(self):
        # A stream with no event for HEARTBEAT gets a comment; a browser
        # that sends no whole request in REQUEST_LIMIT is let go, unanswered.
        for name in ('HEARTBEAT', 'REQUEST_LIMIT'):
            self.addCleanup(setattr, live, name, getattr(live, name))
            setattr(live, name, 0.2)
        s = Stream(self.srv.url)
        self.addCleanup(s.close)
        self.assertEqual(s.next()[0], 'snapshot')
        self.assertEqual([s.f.readline(), s.f.readline()], [b': \n', b'\n'])
        host, port = self.srv.url[len('http://'):].rstrip('/').rsplit(':', 1)
        for sent in (b'', b'GET /state HTTP/1.1\r\nHost: %s:%s\r\n' % (host.encode(), port.encode())):
            with self.subTest(sent=sent), socket.create_connection((host, int(port)), timeout=30) as c:
                c.sendall(sent)
                self.assertEqual(c.recv(1024), b'')

    def test_a_big_report_goes_a_piece_at_a_time(self):
        name = 'cam.console.bin'
        # More than the kernel's buffers of a connection take.
        data = os.urandom(live.FILE_PIECE * 128 + 123)
        with open(os.path.join(self.tmp.name, name), 'wb') as f:
            f.write(data)
        self.bus.publish('board_end', slot='cam', status='complete', passed=True, first_pass=True,
                         files={'console_bin': name})
        paused = threading.Event()
        pause = live.Conn.pause_writing

        def pause_writing(conn):
            pause(conn)
            paused.set()
        live.Conn.pause_writing = pause_writing
        self.addCleanup(setattr, live.Conn, 'pause_writing', pause)
        host, port = self.srv.url[len('http://'):].rstrip('/').rsplit(':', 1)
        c = socket.socket()
        self.addCleanup(c.close)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.settimeout(30)
        c.connect((host, int(port)))
        c.sendall(b'GET /reports/%s HTTP/1.1\r\nHost: %s:%s\r\n\r\n' % (name.encode(), host.encode(),
                                                                          port.encode()))
        # A browser that takes nothing; meanwhile the line goes on for
        # another browser.
        self.assertTrue(paused.wait(30))
        reader = Stream(self.srv.url)
        self.addCleanup(reader.close)
        self.assertEqual(reader.next()[0], 'snapshot')
        self.console(0)
        self.assertEqual(reader.next()[2]['text'].split()[0], '0')
        # The station holds a piece or two of the report for it, not the file.
        me = c.getsockname()
        held = on_loop(self.srv, lambda: [n.transport.get_write_buffer_size() for n in self.srv.page.conns
                                          if n.transport.get_extra_info('peername') == me])
        self.assertEqual(len(held), 1)
        self.assertLessEqual(held[0], 2 * live.FILE_PIECE + (64 << 10))
        got = b''
        while (d := c.recv(1 << 20)):
            got += d
        head, _, body = got.partition(b'\r\n\r\n')
        self.assertIn(b'\r\nContent-Length: %d\r\n' % len(data), head)
        self.assertEqual(body, data)

    def test_a_request_that_fails_inside_is_a_500_and_one_line(self):
        snapshot = self.srv.live.snapshot

        def broken():
            raise RuntimeError('a fault of the page')
        self.srv.live.snapshot = broken
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            status, headers, body = request(self.srv.url, path='/state')
        self.assertEqual((status, headers['Content-Type'], body),
                         (500, 'text/plain; charset=utf-8', b'internal server error\n'))
        self.assertEqual(said.getvalue(), 'station: live page: GET /state: RuntimeError: a fault of the page\n')
        self.srv.live.snapshot = snapshot
        self.assertEqual(request(self.srv.url, path='/state')[0], 200)


class Loop(unittest.TestCase):
    def test_events_of_the_loop_s_thread_and_of_others(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        asyncio.run(self.run_page(tmp.name))

    async def stream(self, page):
        """/events on the page: the reader, past the snapshot, and the writer."""
        host, port = page.url[len('http://'):].rstrip('/').rsplit(':', 1)
        r, w = await asyncio.open_connection(host, int(port))
        w.write(b'GET /events HTTP/1.1\r\nHost: %s:%s\r\n\r\n' % (host.encode(), port.encode()))
        await r.readuntil(b'\r\n\r\n')
        self.assertTrue((await r.readuntil(b'\n\n')).startswith(
            b'retry: 1000\nid: %d\nevent: snapshot\n' % page.live.seq))
        return r, w

    async def run_page(self, out):
        bus = events.Bus()
        page = await live.start('127.0.0.1:0', out, bus)
        r, w = await self.stream(page)
        # In the loop's thread: handled there and then, no hop.
        bus.publish('key_start', slot='cam', key='0', attempt=1)
        self.assertEqual(page.live.seq, 1)
        # In another thread: handed to the loop, never applied outside it
        # (the loop is held here till the thread is done).
        t = threading.Thread(target=bus.publish, args=('console',), kwargs={'slot': 'cam', 'text': 'q'})
        t.start()
        t.join()
        self.assertEqual(page.live.seq, 1)
        got = [await r.readuntil(b'\n\n') for _ in range(2)]
        self.assertEqual([g.split(b'\n')[:2] for g in got],
                         [[b'id: 1', b'event: ev'], [b'id: 2', b'event: ev']])
        self.assertIn(b'"type":"console"', got[1])
        # SIGUSR1 to a page on the main thread's loop: its streams end.
        os.kill(os.getpid(), signal.SIGUSR1)
        self.assertEqual(await r.read(), b'')
        w.close()
        r, w = await self.stream(page)
        # The page closes: the stream ends after what it held.
        bus.publish('run_end', run='r1', status=0)
        await page.close()
        rest = await r.read()
        self.assertIn(b'"type":"run_end"', rest)
        self.assertTrue(rest.endswith(b'\n\n'))
        w.close()
        # A page closed hears no more: the bus goes on without it.
        seq = page.live.seq
        bus.publish('console', slot='cam', text='late')
        self.assertEqual(page.live.seq, seq)


if __name__ == '__main__':
    unittest.main()
