"""One board's console: wait for its shell, start periphtest, type the keys."""
import os
import re
import select
import subprocess
import threading
import time

from camconsole import Gone, Silent, open_console, visible

from . import events, framer, parse, record, texts


def _figures():
    """The numbers periphtest prints, by part: what a limit may be set on."""
    out = {}
    for row in texts.ROWS:
        part, text = row[0], row[2]
        if part in (None, 'menu', 'board') or text.startswith('re:'):
            continue
        names = {m.group(1) for m in re.finditer(r'\{(\w+)(:text)?\}', text)
                 if not m.group(2) and m.group(1) not in ('_', 'pair')}
        for p in (['alarm1', 'alarm2'] if part == 'alarm' else [part]):
            out.setdefault(p, set()).update(names)
    for part, fig in parse.OK_FIGURE.items():
        for p in (['alarm1', 'alarm2'] if part == 'alarm' else [part]):
            out.setdefault(p, set()).add(fig)
    out['rtc'].add('advance_s')     # seconds from the first reading to the last
    return out


FIGURES = _figures()
Slot, Run = record.Slot, record.Run
part_verdict, ran, strict = record.part_verdict, record.ran, record.strict
# How long a power command may take.
POWER_LIMIT = 60
# The line a board's shell prints for an identify command: the command's
# echo shows '%s' where the name is, so it is never taken for the answer.
IDENTIFY = "printf '@@id %%s=%%s\\n' %s \"$(%s)\"\r"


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


class BoardDriver:
    """One board of the line; run() never raises for what the board does."""

    def __init__(self, label, address, keys, cfg, outdir, say, bus=None, slot=None, run=None, stop=None,
                 reports=()):
        self.label, self.address, self.keys, self.cfg = label, address, keys, cfg
        self.outdir, self.say = outdir, say
        self.bus = bus or events.Bus()
        self.slot = slot or Slot(label, address)
        self.run_ = run or Run(outdir)
        self.stop = stop or Stop()
        self.reports = reports      # (kind, extension, write(record)) of each report file
        self.rec = record.Board(self.slot, keys, getattr(cfg, 'type', None), self.run_, outdir,
                                record.limits_of(getattr(cfg, 'figure_limits', lambda: [])()), key_parts)
        self.framer = framer.Framer()
        self.con = self.raw = self.text = None
        self.watch = None       # called with each line, while the identity is asked
        self.under = None       # the key under way (its last try)
        self.shell_rx = re.compile(cfg.shell)
        self.finished = threading.Event()   # its reports are written

    def stem(self):
        return self.rec.stem()

    # The console.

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
            self.rec.identity['build'], fr.build = fr.build, None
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

    def state(self, state):
        self.bus.publish('board', slot=self.label, state=state, unit=self.rec.unit,
                         identity=strict(self.rec.identity), status=self.rec.status)

    # The run of one board.

    def run(self):
        """Whatever goes wrong in the board's session is that board's error
        in every report; its end is always published."""
        t0 = time.monotonic()
        try:
            self._run()
        except Exception as e:  # noqa: BLE001 - see the docstring
            self.crashed(e)
        finally:
            self.rec.seconds = time.monotonic() - t0
            try:
                self.finish()
            finally:
                self.finished.set()

    def _run(self):
        self.state('connecting')
        try:
            self.con = open_console(self.address)
        except (OSError, ValueError, ImportError) as e:   # ImportError: no python3-serial
            self.fail_board('no console: %s' % e)
            return
        name = self.stem() + '.console.bin'
        self.raw = open(os.path.join(self.outdir, name), 'wb')
        self.rec.files['console_bin'] = name
        name = self.stem() + '.console.txt'
        self.text = open(os.path.join(self.outdir, name), 'w', encoding='utf-8')
        self.rec.files['console_txt'] = name
        try:
            self.session()
        except Stopped:
            self.stopped()

    def finish(self):
        """The transcripts closed and named, the reports written, the end
        published: each step is tried whatever the one before did."""
        try:
            if self.con:
                self.con.close()
        except Exception as e:  # noqa: BLE001
            self.crashed(e)
        try:
            if self.raw:
                self.raw.close()
            if self.text:
                self.text.write(self.framer.tail())
                self.text.close()
            # The unit became known on the way: the transcripts take its name.
            for k, ext in (('console_bin', '.console.bin'), ('console_txt', '.console.txt')):
                name = self.stem() + ext
                if k in self.rec.files and name != self.rec.files[k]:
                    os.replace(os.path.join(self.outdir, self.rec.files[k]), os.path.join(self.outdir, name))
                    self.rec.files[k] = name
        except Exception as e:  # noqa: BLE001 - a transcript keeps the name it has
            self.crashed(e)
        for k, ext, _ in self.reports:
            self.rec.files[k] = self.stem() + ext
        for k, _, write in self.reports:
            try:
                write(self.rec)
            except Exception as e:  # noqa: BLE001
                del self.rec.files[k]
                self.crashed(e)
        try:
            self.state('ended')
        finally:
            self.bus.publish('board_end', slot=self.label, status=self.rec.status, passed=self.rec.passed,
                             first_pass=self.rec.first_pass, unit=self.rec.unit, error=self.rec.error,
                             files=dict(self.rec.files))

    def crashed(self, e):
        """The station itself failed on this board: an error for it; what
        was judged stays, the key under way and the rest are not run."""
        why = 'station error: %s: %s' % (type(e).__name__, e)
        if self.rec.error is None:
            self.rec.status = self.rec.error = why
        try:
            self.say('%s: %s' % (self.label, why))
        except Exception:  # noqa: BLE001 - a board never stops for its messages
            pass
        if self.under and self.under.key not in {r.key for r in self.rec.results}:
            self.under.stop(parse.NOT_RUN, why)
        self.rec.close(self.under, why)
        self.under = None

    def fail_board(self, why):
        """The board could not be tested: an error for it, no key judged."""
        self.rec.fail(why)
        self.say('%s: %s' % (self.label, why))

    def stopped(self):
        """The operator stopped the line: the key under way keeps what it
        had done, the keys after it are not run."""
        why = 'stopped by the operator'
        self.rec.status = why
        self.rec.close(self.under, why)

    def session(self):
        self.under = None
        try:
            try:
                self.known_state()
            except Trouble as e:
                if not self.slot.power:
                    raise
                self.recover(str(e))
            else:
                self.who()
                self.start_periphtest()
        except Trouble as e:
            self.fail_board(str(e))
            return
        self.rec.status = 'complete'
        self.state('testing')
        for i, k in enumerate(self.keys):
            attempt = 1
            while True:
                r = self.try_key(k, attempt)
                if r.verdict not in parse.STOPPED:
                    break
                why = 'key %s: %s' % (k, r.verdict)
                if not self.slot.power:
                    self.rec.status = r.stopped[0]
                    return self.rest_not_run(r, i, why)
                try:
                    self.recover(why)
                except Trouble as e:
                    self.rec.status = '%s; %s' % (why, e)
                    return self.rest_not_run(r, i, '%s; %s' % (why, e))
                if attempt > self.cfg.retries:
                    break
                attempt += 1
            self.rec.results.append(r)
            self.under = None
            if k == 'n' and r.verdict == parse.PASS:
                p = r.part('info')
                self.rec.identity.update({f: v for f, v in p.figures.items() if f != 'report_lines'})
                self.state('testing')
        try:
            n = self.framer.count
            self.con.send(b'q\r')
            self.wait(lambda: self.framer.count > n and self.at_shell(), self.cfg.start_limit)
        except (Silent, Gone) as e:
            self.rec.status = 'complete; no shell after q (%s)' % e

    def rest_not_run(self, r, i, why):
        self.rec.results.append(r)
        self.under = None
        self.rec.results += [parse.not_run(rest, why) for rest in self.keys[i + 1:]]

    def known_state(self):
        """The board at its shell, nothing of periphtest running: a board
        booting gets there within the boot limit, one at an earlier
        periphtest's menu leaves it. A board that prints periphtest's lines
        meanwhile is in a test: its end may take the longest key limit."""
        longest = max(self.cfg.limit(k) for k in self.keys + ['*'])
        try:
            n = self.framer.count
            t0 = time.monotonic()
            done = lambda: self.framer.count > n and (self.at_shell() or self.at_menu())  # noqa: E731
            # An empty line: the shell and periphtest's menu both prompt again.
            self.con.send(b'\r')
            self.framer.periph_lines = 0
            try:
                self.wait(done, self.cfg.boot_limit)
            except Silent:
                left = longest - (time.monotonic() - t0)
                if not self.framer.periph_lines or left <= 0:
                    raise
                self.wait(done, left)
            if self.at_menu():
                self.say('%s: at an earlier periphtest\'s menu: q' % self.label)
                n = self.framer.count
                self.con.send(b'q\r')
                self.wait(lambda: self.framer.count > n and self.at_shell(), self.cfg.boot_limit)
        except (Silent, Gone) as e:
            raise Trouble('no shell (%s)' % e)
        self.state('shell')

    def who(self, again=False):
        """The board's identity (station.conf's identify lines for its type)
        and the unit's id, checked against the one the operator gave."""
        found = {}
        try:
            for name, cmd in self.cfg.identities().items() if hasattr(self.cfg, 'identities') else ():
                marker = '@@id %s=' % name
                typed = IDENTIFY % (name, cmd)
                echo = typed[:typed.index(name) + len(name)]
                # Each line looked at once as it comes (a board may print
                # without end meanwhile).
                seen = {'line': None, 'echo': False}

                def watch(line, marker=marker, echo=echo, seen=seen):
                    if seen['line'] is None and line.startswith(marker):
                        seen['line'] = line
                    if echo in line:
                        seen['echo'] = True
                self.watch = watch
                # The shell back after the command's echo without the line:
                # a console that is no shell of the kind (a replayed one)
                # tells nothing. A prompt before the echo (an Enter's) is
                # not the command's end.
                self.con.send(typed.encode())
                self.wait(lambda: seen['line'] is not None or (seen['echo'] and self.at_shell()),
                          self.cfg.start_limit)
                if seen['line'] is not None:
                    self.wait(self.at_shell, self.cfg.start_limit)
                line = seen['line'] or marker
                v = ''.join(ch for ch in line[len(marker):].strip() if ch.isprintable())[:128]
                if v:
                    found[name] = v
        except (Silent, Gone) as e:
            raise Trouble('the board did not tell who it is (%s)' % e)
        finally:
            self.watch = None
        said = found.get(self.cfg.unit_identity()) if hasattr(self.cfg, 'unit_identity') else None
        given = self.slot.unit
        if given and said and said != given:
            # The files bear the id the board says; the JSON keeps the given one.
            self.rec.identity.update(found)
            self.rec.unit = said
            raise Trouble('unit mismatch: %s was given for %s, the board says %s %s'
                          % (given, self.label, self.cfg.unit_identity(), said))
        unit = given or said
        if again and unit != self.rec.unit:
            raise Trouble('another unit after power: %s, not %s' % (unit, self.rec.unit))
        self.rec.identity.update(found)
        self.rec.unit = unit
        self.state('shell')

    def start_periphtest(self):
        try:
            n = self.framer.count
            self.con.send(b'periphtest\r')
            # The shell back after the command's own line: it did not run.
            self.wait(lambda: self.at_menu() or (self.framer.count > n + 1 and self.at_shell()),
                      self.cfg.start_limit)
        except (Silent, Gone) as e:
            raise Trouble('periphtest did not start (%s)' % e)
        if not self.at_menu():
            raise Trouble('periphtest did not start (the shell came back: %s)' % self.framer.last_line)
        self.state('menu')

    def power(self, action):
        argv = list(self.slot.power) + [action, self.label]
        env = dict(os.environ, STATION_SLOT=self.label, STATION_CONSOLE=self.address,
                   STATION_POWER=action)
        try:
            p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=POWER_LIMIT)
        except (OSError, subprocess.TimeoutExpired) as e:
            raise Trouble('power %s: %s' % (action, e))
        if p.returncode:
            last = p.stdout.decode('utf-8', 'replace').strip().split('\n')[-1]
            raise Trouble('power %s: exit status %d%s' % (action, p.returncode, ': ' + last if last else ''))

    def recover(self, why):
        """Power off and on, the shell, the same unit, periphtest again."""
        self.say('%s: %s: power off and on' % (self.label, why))
        self.state('power')
        self.power('off')
        self.pause(getattr(self.cfg, 'power_gap', 0))
        self.power('on')
        if self.con is None:
            try:
                self.con = open_console(self.address)
            except (OSError, ValueError) as e:
                raise Trouble('no console after power: %s' % e)
        self.known_state()
        self.who(again=bool(self.framer.keys_started or self.rec.unit))
        self.start_periphtest()

    def try_key(self, k, attempt):
        r = self.under = self.rec.try_started(k, attempt)
        self.framer.start(r)
        t = time.monotonic()
        started = time.time()
        self.bus.publish('key_start', slot=self.label, key=k, attempt=attempt)
        limit = self.cfg.limit(k)
        try:
            self.con.send(k.encode() + b'\r')
            self.wait(lambda: self.framer.over or r.stopped, limit)
        except Silent:
            r.stop(parse.NO_ANSWER, 'no prompt %g s after key %s (%s)' % (limit, k, r.where()))
        except Gone as e:
            r.stop(parse.DISCONNECTED, 'console lost during key %s: %s (%s)' % (k, e, r.where()))
            self.con.close()
            self.con = None
        except Stopped:
            r.stop(parse.NOT_RUN, 'stopped by the operator during key %s (%s)' % (k, r.where()))
            self.end_key(r, t, started)
            raise
        self.end_key(r, t, started)
        return r

    def end_key(self, r, t, started):
        r.seconds = time.monotonic() - t
        self.framer.finish()
        self.rec.settle(r)
        self.bus.publish('key_end', slot=self.label, key=r.key, attempt=r.attempt, verdict=r.verdict,
                         started=started, ended=time.time(), seconds=r.seconds,
                         details=r.details() if r.verdict != parse.PASS else [],
                         parts=strict(self.rec.parts(r)))
        self.say('%s: key %s%s %s (%.0f s)%s' % (
            self.label, r.key, ' (try %d)' % r.attempt if r.attempt > 1 else '', r.verdict, r.seconds,
            ''.join('\n    ' + d for d in r.details()) if r.verdict != parse.PASS else ''))
