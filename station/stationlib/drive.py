"""A board's console (its Link: the transcripts, the framer, waiting for
what the session awaits), its power command, and a key's public form."""
import os
import re
import select
import subprocess
import time

from camconsole import Gone, Silent, open_console

from . import framer, parse, record, texts


FIGURES = texts.FIGURES
# How long a power command may take.
POWER_LIMIT = 60
# The line a board's shell prints for an identify command: the command's
# echo shows '%s' where the name is, so it is never taken for the answer.
IDENTIFY = "printf '@@id %%s=%%s\\n' %s \"$(%s)\"\r"
# The record's, by their names here (key_parts and station/station use them).
Slot, Run = record.Slot, record.Run
part_verdict, ran, strict = record.part_verdict, record.ran, record.strict


def key_parts(r, limits=None):
    """A key's parts as the events carry them, strict JSON (a figure beyond
    a float's range as its text); a key that never ran has none."""
    out = []
    if not ran(r):
        return out
    limits = limits or {}
    for n in r.names():
        p = r.part(n)
        figs = {f: strict(v) for f, v in p.figures.items()}
        out.append({'name': n, 'verdict': part_verdict(r, n), 'details': p.details(),
                    'figures': figs, 'limits': limits.get(n, {})})
    return out


class Stop:
    """The operator's stop, for every board at once: a pipe that select()
    sees."""

    def __init__(self):
        self._r, self._w = os.pipe()
        self._set = False

    def set(self):
        if not self._set:
            self._set = True
            os.write(self._w, b'x')

    def is_set(self):
        return self._set

    def fileno(self):
        return self._r


class Stopped(Exception):
    pass


class Trouble(Exception):
    """The board could not be brought where the station needs it."""


class Link:
    """A board's console and its two transcripts: what comes in is written
    down, published and framed into keys (framer.Framer)."""

    def __init__(self, label, address, outdir, say, bus, stop, shell, identity):
        self.label, self.address, self.outdir = label, address, outdir
        self.identity = identity    # periphtest's build goes in as it comes
        self.say, self.bus, self.stop = say, bus, stop
        self.framer = framer.Framer()
        self.con = self.raw = self.text = None
        self.watch = None       # called with each line, while the identity is asked
        self.shell_rx = re.compile(shell)
        self.files = {}         # the transcripts' names in outdir

    def connect(self):
        self.con = open_console(self.address)

    def transcripts(self, stem):
        """The transcripts, named by stem."""
        name = stem + '.console.bin'
        self.raw = open(os.path.join(self.outdir, name), 'wb')
        self.files['console_bin'] = name
        name = stem + '.console.txt'
        self.text = open(os.path.join(self.outdir, name), 'w', encoding='utf-8')
        self.files['console_txt'] = name

    def reconnect(self):
        if self.con is None:
            try:
                self.con = open_console(self.address)
            except (OSError, ValueError) as e:
                raise Trouble('no console after power: %s' % e)

    def lost(self):
        self.con.close()
        self.con = None

    def close_console(self):
        if self.con:
            self.con.close()

    def close_transcripts(self, stem):
        """The transcripts closed and named by stem (the unit became known
        on the way)."""
        if self.raw:
            self.raw.close()
        if self.text:
            self.text.write(self.framer.tail())
            self.text.close()
        for k, ext in (('console_bin', '.console.bin'), ('console_txt', '.console.txt')):
            name = stem + ext
            if k in self.files and name != self.files[k]:
                os.replace(os.path.join(self.outdir, self.files[k]), os.path.join(self.outdir, name))
                self.files[k] = name

    def send(self, data):
        self.con.send(data)

    @property
    def count(self):
        return self.framer.count

    def take(self, data):
        self.raw.write(data)
        self.raw.flush()
        fr = self.framer
        lines = fr.feed(data)
        if lines:
            self.bus.publish('console', slot=self.label, text='\n'.join(lines))
        for line in lines:
            self.text.write(line + '\n')
            if self.watch is not None:
                self.watch(line[len(texts.PROMPT):] if line.startswith(texts.PROMPT) else line)
        self.text.flush()
        if fr.build is not None:
            self.identity['build'], fr.build = fr.build, None
        notes, fr.notes = fr.notes, []
        for n in notes:
            self.say('%s: %s' % (self.label, n))

    def drain(self):
        """What the console already holds when the line stops: the key under
        way keeps it (bounded, so a board that prints without end still stops)."""
        if not self.con:
            return
        p = select.poll()
        p.register(self.con.fileno(), select.POLLIN)
        for _ in range(64):
            if not p.poll(0):
                return
            data = self.con.recv()
            if not data:
                return
            self.take(data)

    def wait(self, done, limit):
        deadline = time.monotonic() + limit
        while not done():
            if self.stop.is_set():
                self.drain()
                raise Stopped()
            left = deadline - time.monotonic()
            if left <= 0:
                raise Silent('nothing awaited came in %g s' % limit)
            # poll, not select: a station of hundreds of consoles has
            # descriptors past select's 1024.
            p = select.poll()
            p.register(self.con.fileno(), select.POLLIN)
            p.register(self.stop.fileno(), select.POLLIN)
            ready = [fd for fd, _ in p.poll(left * 1000)]
            if self.con.fileno() in ready:
                data = self.con.recv()
                if not data:
                    raise Gone('the console closed')
                self.take(data)

    def pause(self, seconds):
        p = select.poll()
        p.register(self.stop.fileno(), select.POLLIN)
        if p.poll(seconds * 1000):
            raise Stopped()

    def at_shell(self):
        return bool(self.shell_rx.search(self.framer.tail()))

    def at_menu(self):
        return self.framer.tail().startswith(texts.PROMPT)


def power(command, label, address, action):
    """A slot's power command (argv) for action ('off', 'on')."""
    argv = list(command) + [action, label]
    env = dict(os.environ, STATION_SLOT=label, STATION_CONSOLE=address, STATION_POWER=action)
    try:
        p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=POWER_LIMIT)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise Trouble('power %s: %s' % (action, e))
    if p.returncode:
        last = p.stdout.decode('utf-8', 'replace').strip().split('\n')[-1]
        raise Trouble('power %s: exit status %d%s' % (action, p.returncode, ': ' + last if last else ''))
