"""One board's console: wait for its shell, start periphtest, type the keys."""
import datetime
import os
import re
import select
import time

from camconsole import Gone, Silent, open_console

from . import events, parse, texts


def key_parts(r):
    """A key's parts as the events carry them: numbers only among the figures."""
    out = []
    for n in r.names():
        p = r.part(n)
        figs = {f: v for f, v in p.figures.items()
                if isinstance(v, (int, float)) and not isinstance(v, bool)}
        out.append({'name': n, 'verdict': p.verdict(r.key), 'details': p.details(),
                    'figures': figs, 'limits': {}})
    return out


class Board:
    """One board of the line; run() never raises for what the board does."""

    def __init__(self, label, address, keys, cfg, outdir, say, bus=None):
        self.label, self.address, self.keys, self.cfg = label, address, keys, cfg
        self.outdir, self.say = outdir, say
        self.bus = bus or events.Bus()
        self.unit = None
        self.identity = {}
        self.results = []
        self.status = 'not started'
        self.started = datetime.datetime.now(datetime.timezone.utc)
        self.seconds = 0.0
        self.done = False
        self.console = parse.Console()
        self.cur = None
        self.lines = 0          # console lines seen
        self.prompts = 0        # menu prompts seen
        self.at_prompt = False  # the console's last line is a prompt
        self.shell_rx = re.compile(cfg.shell)
        self.last_line = ''

    def path(self, ext):
        return os.path.join(self.outdir, self.label + ext)

    def take(self, data):
        self.raw.write(data)
        self.raw.flush()
        lines = self.console.feed(data)
        self.lines += len(lines)
        if lines:
            self.at_prompt = False
        if lines:
            self.bus.publish('console', slot=self.label, text='\n'.join(lines))
        for line in lines:
            self.text.write(line + '\n')
            if line.strip():
                self.last_line = line
            if line.startswith(texts.PROMPT):
                line = line[len(texts.PROMPT):]
            if self.cur:
                n = len(self.cur.unknown)
                self.cur.line(line)
                for u in self.cur.unknown[n:]:
                    self.say('%s: key %s: line not known: %s' % (self.label, self.cur.key, u))
        self.text.flush()
        # A key's echo goes on the prompt's line: a prompt counts once.
        if not self.at_prompt and self.console.tail().startswith(texts.PROMPT):
            self.at_prompt = True
            self.prompts += 1

    def wait(self, done, limit):
        deadline = time.monotonic() + limit
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                raise Silent('nothing awaited came in %g s' % limit)
            if select.select([self.con], [], [], left)[0]:
                data = self.con.recv()
                if not data:
                    raise Gone('the console closed')
                self.take(data)

    def at_shell(self):
        return bool(self.shell_rx.search(self.console.tail()))

    def state(self, state):
        self.bus.publish('board', slot=self.label, state=state, unit=self.unit,
                         identity=dict(self.identity), status=self.status)

    def run(self):
        try:
            self._run()
        finally:
            self.state('ended')
            self.bus.publish('board_end', slot=self.label, status=self.status, passed=self.passed,
                             first_pass=self.passed)

    def _run(self):
        t0 = time.monotonic()
        self.state('connecting')
        try:
            self.con = open_console(self.address)
        except (OSError, ValueError, ImportError) as e:   # ImportError: no python3-serial
            self.status = 'no console: %s' % e
            self.results = [parse.not_run(k, self.status) for k in self.keys]
            self.say('%s: %s' % (self.label, self.status))
            self.done = True
            return
        self.raw = open(self.path('.console.bin'), 'wb')
        self.text = open(self.path('.console.txt'), 'w', encoding='utf-8')
        try:
            self.session()
        finally:
            self.con.close()
            self.raw.close()
            self.text.write(self.console.tail())
            self.text.close()
            self.seconds = time.monotonic() - t0
            self.done = True

    def session(self):
        c = self.cfg
        try:
            # A board already up shows its prompt again; one still booting
            # reads an empty line.
            self.con.send(b'\r')
            self.wait(lambda: self.at_shell() or self.prompts, c.boot_limit)
            if not self.prompts:
                self.con.send(b'periphtest\r')
                n = self.lines
                # The shell back after the command's own line: it did not run.
                self.wait(lambda: self.prompts or (self.lines > n + 1 and self.at_shell()), c.start_limit)
                if not self.prompts:
                    raise Silent('the shell came back: %s' % self.last_line)
        except (Silent, Gone) as e:
            what = 'no shell' if not self.at_shell() else 'periphtest did not start'
            self.status = '%s (%s)' % (what, e)
            self.results = [parse.not_run(k, self.status) for k in self.keys]
            self.say('%s: %s' % (self.label, self.status))
            return
        self.status = 'complete'
        self.state('testing')
        for i, k in enumerate(self.keys):
            r = self.cur = parse.KeyResult(k)
            self.results.append(r)
            t = time.monotonic()
            started = time.time()
            self.bus.publish('key_start', slot=self.label, key=k, attempt=1)
            n = self.prompts
            limit = c.limit(k)
            try:
                self.con.send(k.encode() + b'\r')
                self.wait(lambda: self.prompts > n or r.stopped, limit)
            except Silent:
                r.stop(parse.NO_ANSWER, 'no prompt %g s after key %s (%s)' % (limit, k, r.where()))
            except Gone as e:
                r.stop(parse.DISCONNECTED, 'console lost during key %s: %s (%s)' % (k, e, r.where()))
            r.seconds = time.monotonic() - t
            self.bus.publish('key_end', slot=self.label, key=k, attempt=1, verdict=r.verdict,
                             started=started, ended=time.time(), seconds=r.seconds,
                             parts=key_parts(r))
            self.say('%s: key %s %s (%.0f s)%s' % (self.label, k, r.verdict, r.seconds,
                     ''.join('\n    ' + d for d in r.details()) if r.verdict != parse.PASS else ''))
            if r.stopped:
                self.status = r.stopped[0]
                why = 'key %s: %s' % (k, r.verdict)
                self.results += [parse.not_run(rest, why) for rest in self.keys[i + 1:]]
                self.cur = None
                return
        self.cur = None
        try:
            self.con.send(b'q\r')
            self.wait(self.at_shell, c.start_limit)
        except (Silent, Gone) as e:
            self.status = 'complete; no shell after q (%s)' % e

    def abort(self, why):
        """The run ends here: the key under way and the rest are not run."""
        self.status = why
        done = [r for r in self.results if r is not self.cur]
        self.results = done + [parse.not_run(k, why) for k in self.keys[len(done):]]

    @property
    def passed(self):
        return bool(self.results) and all(r.verdict == parse.PASS for r in self.results)
