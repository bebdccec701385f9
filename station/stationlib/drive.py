"""A board's console (its Link: the transcripts, the framer, waiting for
what the session awaits) and its power command. All
of it runs on the station's event loop: nothing here blocks it."""
import asyncio
import os
import re
import select
import subprocess

from camconsole import Gone, Silent, open_console

from . import framer, record, texts


FIGURES = texts.FIGURES
# How long a power command may take.
POWER_LIMIT = 60
# How long a console may refuse what is typed before it counts as gone.
SEND_LIMIT = 30
# The line a board's shell prints for an identify command: the command's
# echo shows '%s' where the name is, so it is never taken for the answer.
IDENTIFY = "printf '@@id %%s=%%s\\n' %s \"$(%s)\"\r"
# The record's, by their names here (station/station uses them).
Slot, Run = record.Slot, record.Run


class Stop:
    """The operator's stop, for every board at once: set on the loop, it
    ends every wait and pause under way with Stopped."""

    def __init__(self):
        self._set = False
        self.waiting = set()    # the futures of the waits under way

    def set(self):
        if self._set:
            return
        self._set = True
        for fut in list(self.waiting):
            if not fut.done():
                fut.set_exception(Stopped())

    def is_set(self):
        return self._set


class Stopped(Exception):
    pass


class Trouble(Exception):
    """The board could not be brought where the station needs it."""


def _expire(fut, exc):
    if not fut.done():
        fut.set_exception(exc)


class Transcripts:
    """A board's two transcripts in outdir: every byte (.console.bin) and
    its lines (.console.txt)."""

    def __init__(self, outdir):
        self.outdir = outdir
        self.raw = self.text = None
        self.files = {}         # their names in outdir

    def open(self, stem):
        name = stem + '.console.bin'
        self.raw = open(os.path.join(self.outdir, name), 'wb')
        self.files['console_bin'] = name
        name = stem + '.console.txt'
        self.text = open(os.path.join(self.outdir, name), 'w', encoding='utf-8')
        self.files['console_txt'] = name

    def flush(self):
        for f in (self.raw, self.text):
            if f and not f.closed:
                f.flush()

    def close(self, stem, tail):
        """Closed (the line under way, tail, last) and named by stem: the
        unit may have become known on the way."""
        if self.raw:
            self.raw.close()
        if self.text:
            self.text.write(tail)
            self.text.close()
        for k, ext in (('console_bin', '.console.bin'), ('console_txt', '.console.txt')):
            name = stem + ext
            if k in self.files and name != self.files[k]:
                os.replace(os.path.join(self.outdir, self.files[k]), os.path.join(self.outdir, name))
                self.files[k] = name


class Outbox:
    """What a board publishes and says goes out in order, through post();
    hold() puts work off until this step of the loop is over, so that a
    board at its prompt has its next key typed before the last key's event
    and message are made (with hundreds of boards at their prompts at once,
    each key waits for the others' steps, not their events)."""

    def __init__(self):
        self.held = None

    def post(self, fn, *args, **kw):
        if self.held is None:
            fn(*args, **kw)
        else:
            self.held.append((fn, args, kw))

    def hold(self, fn):
        if self.held is None:
            self.held = []
            asyncio.get_running_loop().call_soon(self.release)
        self.held.append((fn, (), {}))

    def release(self):
        while self.held:
            fn, args, kw = self.held.pop(0)
            try:
                fn(*args, **kw)
            except Exception:  # noqa: BLE001 - a board never stops for its messages
                pass
        self.held = None


class Link:
    """A board's console and its two transcripts: what comes in is written
    down, published and framed into keys (framer.Framer). The console is
    read by the loop as it comes, whether a state waits or not (one reader
    while it is open); a wait ends when what it awaits has come."""

    def __init__(self, label, address, outdir, say, bus, stop, shell, identity):
        self.label, self.address, self.outdir = label, address, outdir
        self.identity = identity    # periphtest's build goes in as it comes
        self.say, self.bus, self.stop = say, bus, stop
        self.framer = framer.Framer()
        self.con = None
        self.log = Transcripts(outdir)
        self.out = Outbox()
        self.watch = None       # called with each line, while the identity is asked
        self.shell_rx = re.compile(shell)
        self.fd = None          # the console's descriptor while the loop reads it
        self.fault = None       # what ended the reading (Gone, or the station's own error)
        self.waiter = None      # (done, future) of the wait under way
        self.ahead = None       # (data, when()): typed as the wait ends, if when() holds
        self.typed = None       # (data, what of it is still to go) typed ahead

    async def connect(self):
        # A tcp connect to a host that is not there takes its time: off the loop.
        self.con = await asyncio.get_running_loop().run_in_executor(None, open_console, self.address)

    def listen(self):
        """The loop reads the console from now on (the transcripts are open)."""
        self.fault = None
        self.fd = self.con.fileno()
        asyncio.get_running_loop().add_reader(self.fd, self._readable)

    def _unlisten(self):
        if self.fd is not None:
            asyncio.get_running_loop().remove_reader(self.fd)
            self.fd = None

    async def reconnect(self):
        if self.con is None:
            try:
                await self.connect()
            except (OSError, ValueError) as e:
                raise Trouble('no console after power: %s' % e)
            self.listen()

    def lost(self):
        self._unlisten()
        self.con.close()
        self.con = None

    def close_console(self):
        self._unlisten()
        if self.con:
            self.con.close()

    def type_ahead(self):
        """What the session types next, typed here as the prompt comes:
        with hundreds of boards at their prompts at once, a key waits for
        no other board's step."""
        if self.ahead is None:
            return
        data, when = self.ahead
        self.ahead = None
        if when():
            self.typed = (data, memoryview(data)[self.con.send_some(data):])

    async def send(self, data):
        """data typed (the rest of it, when it went ahead); a console that
        takes nothing for SEND_LIMIT seconds is Gone. The loop goes on
        meanwhile."""
        view = memoryview(data)
        if self.typed is not None:
            ahead, view = self.typed
            self.typed = None
            assert ahead == data, 'typed ahead %r, then %r' % (ahead, data)
        while view:
            view = view[self.con.send_some(view):]
            if not view:
                return
            loop = asyncio.get_running_loop()
            fut = loop.create_future()
            fd = self.con.fileno()
            loop.add_writer(fd, lambda: fut.done() or fut.set_result(None))
            timer = loop.call_later(SEND_LIMIT, _expire, fut,
                                    Gone('the console took nothing in %d s' % SEND_LIMIT))
            try:
                await fut
            finally:
                timer.cancel()
                loop.remove_writer(fd)

    @property
    def count(self):
        return self.framer.count

    def _readable(self):
        """The loop's reader: what came, taken; the wait under way woken
        when it is done, or by what ended the console."""
        try:
            data = self.con.recv()
            if not data:
                raise Gone('the console closed')
            self.take(data)
            if self.waiter and not self.waiter[1].done() and self.waiter[0]():
                self.type_ahead()
                self.waiter[1].set_result(None)
        except Exception as e:  # noqa: BLE001 - the session's, at its wait
            self._unlisten()
            self.fault = e
            if self.waiter and not self.waiter[1].done():
                self.waiter[1].set_exception(e)

    def take(self, data):
        # The transcripts are flushed as each wait ends, not at each chunk:
        # two writes fewer per chunk on the loop.
        self.log.raw.write(data)
        fr = self.framer
        lines = fr.feed(data)
        if lines:
            self.out.post(self.bus.publish, 'console', slot=self.label, text='\n'.join(lines))
        for line in lines:
            self.log.text.write(line + '\n')
            if self.watch is not None:
                self.watch(line[len(texts.PROMPT):] if line.startswith(texts.PROMPT) else line)
        if fr.build is not None:
            self.identity['build'], fr.build = fr.build, None
        notes, fr.notes = fr.notes, []
        for n in notes:
            self.out.post(self.say, '%s: %s' % (self.label, n))

    def drain(self):
        """What the console already holds when the line stops: the key under
        way keeps it (bounded, so a board that prints without end still stops)."""
        if self.fd is None:
            return
        p = select.poll()
        p.register(self.fd, select.POLLIN)
        for _ in range(64):
            if not p.poll(0):
                return
            data = self.con.recv()
            if not data:
                return
            self.take(data)

    async def wait(self, done, limit):
        """Until done() holds: Silent after limit seconds, Gone when the
        console goes first, Stopped when the operator stops the line."""
        if done():
            self.ahead = None
            return
        if self.stop.is_set():
            self.drain()
            raise Stopped()
        if self.fault is not None:
            raise self.fault
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        self.waiter = (done, fut)
        self.stop.waiting.add(fut)
        timer = loop.call_later(limit, _expire, fut, Silent('nothing awaited came in %g s' % limit))
        try:
            await fut
        except Stopped:
            self.drain()
            raise
        finally:
            timer.cancel()
            self.stop.waiting.discard(fut)
            self.waiter = self.ahead = None
            self.log.flush()

    async def pause(self, seconds):
        """seconds, or less when the operator stops the line (Stopped)."""
        if self.stop.is_set():
            raise Stopped()
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        self.stop.waiting.add(fut)
        timer = loop.call_later(seconds, lambda: fut.done() or fut.set_result(None))
        try:
            await fut
        finally:
            timer.cancel()
            self.stop.waiting.discard(fut)

    def at_shell(self):
        return bool(self.shell_rx.search(self.framer.tail()))

    def at_menu(self):
        return self.framer.tail().startswith(texts.PROMPT)


async def power(command, label, address, action):
    """A slot's power command (argv) for action ('off', 'on'), at most
    POWER_LIMIT seconds (then killed); its output read to its end."""
    argv = list(command) + [action, label]
    env = dict(os.environ, STATION_SLOT=label, STATION_CONSOLE=address, STATION_POWER=action)
    loop = asyncio.get_running_loop()
    r, w = os.pipe()
    try:
        try:
            p = await asyncio.create_subprocess_exec(*argv, env=env, stdin=subprocess.DEVNULL, stdout=w,
                                                     stderr=subprocess.STDOUT)
        except OSError as e:
            raise Trouble('power %s: %s' % (action, e))
        finally:
            os.close(w)
        said = _read_to_end(loop, r)
        try:
            out, _ = await asyncio.wait_for(asyncio.gather(said, p.wait()), POWER_LIMIT)
        except asyncio.TimeoutError:
            try:
                p.kill()
            except ProcessLookupError:
                pass
            await p.wait()
            raise Trouble('power %s: %s' % (action, subprocess.TimeoutExpired(argv, POWER_LIMIT)))
    finally:
        loop.remove_reader(r)
        os.close(r)
    if p.returncode:
        last = out.decode('utf-8', 'replace').strip().split('\n')[-1]
        raise Trouble('power %s: exit status %d%s' % (action, p.returncode, ': ' + last if last else ''))


def _read_to_end(loop, fd):
    """A future of all that fd gives until its end."""
    fut, got = loop.create_future(), bytearray()

    def readable():
        data = os.read(fd, 65536)
        if data:
            got.extend(data)
            return
        loop.remove_reader(fd)
        if not fut.done():
            fut.set_result(bytes(got))
    loop.add_reader(fd, readable)
    return fut
