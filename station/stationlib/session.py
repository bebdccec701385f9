"""One board's session as explicit states: connect, shell, identify,
periphtest, the keys one try at a time, leave. A power cycle and a retry are
transitions between them. Each state is a method that does its step and
returns the next state (None: the session is over); the console is the
Link's, what was found and judged goes into the record. run() is a
coroutine: every board's session runs on one event loop."""
import asyncio
import concurrent.futures
import time

from camconsole import Gone, Silent

from . import drive, events, parse, record
from .drive import IDENTIFY, Stopped, Trouble

# The reports at a board's end are CPU work (indented JSON): one thread
# writes them, so that no other board's key waits on the loop meanwhile.
_reports = None


def report_writer():
    global _reports
    if _reports is None:
        _reports = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix='reports')
    return _reports


class Endings:
    """How a board's session ends: its reports, and the ways it ends short
    (the station's own failure, the operator's stop, a board that could not
    be brought back)."""

    def write_reports(self):
        """In the writer's thread: the record's alone, nothing said (the
        loop says why a report failed, once it is back)."""
        failed = []
        for k, _, write in self.reports:
            try:
                write(self.rec)
            except Exception as e:  # noqa: BLE001
                del self.rec.files[k]
                failed.append(self.judged_crash(e))
        return failed

    def crashed(self, e):
        """The station itself failed on this board: an error for it; what
        was judged stays, the key under way and the rest are not run."""
        self.link.out.release()     # the key's own event first, as it was judged
        self.tell(self.judged_crash(e))

    def tell(self, why):
        try:
            self.say('%s: %s' % (self.label, why))
        except Exception:  # noqa: BLE001 - a board never stops for its messages
            pass

    def judged_crash(self, e):
        why = 'station error: %s: %s' % (type(e).__name__, e)
        if self.rec.error is None:
            self.rec.status = self.rec.error = why
        if self.under and self.under.key not in {r.key for r in self.rec.results}:
            self.under.stop(parse.NOT_RUN, why)
        self.rec.close(self.under, why)
        self.under = None
        return why

    def stopped(self):
        """The operator stopped the line: the key under way keeps what it
        had done, the keys after it are not run."""
        why = 'stopped by the operator'
        self.rec.status = why
        self.rec.close(self.under, why)

    def gave_up(self, e):
        """The board could not be brought back: before the keys, no key is
        judged; in them, the key that stopped keeps its verdict."""
        if not self.link.framer.keys_started:
            self.rec.fail(str(e))
            self.link.out.post(self.say, '%s: %s' % (self.label, e))
            return None
        why = '%s; %s' % (self.why, e)
        self.rec.status = why
        return self.rest_not_run(why)

    def rest_not_run(self, why):
        self.rec.results.append(self.under)
        self.under = None
        self.rec.results += [parse.not_run(rest, why) for rest in self.keys[self.i + 1:]]
        return None


class Session(Endings):
    """One board of the line; run() never raises for what the board does."""

    def __init__(self, label, address, keys, cfg, outdir, say, bus=None, slot=None, run=None, stop=None,
                 reports=()):
        self.label, self.address, self.keys, self.cfg = label, address, keys, cfg
        self.say = say
        self.bus = bus or events.Bus()
        self.slot = slot or record.Slot(label, address)
        self.reports = reports      # (kind, extension, write(record)) of each report file
        self.rec = record.Board(self.slot, keys, cfg.type, run or record.Run(outdir), outdir,
                                record.limits_of(cfg.figure_limits()))
        self.link = drive.Link(label, address, outdir, say, self.bus, stop or drive.Stop(), cfg.shell,
                               self.rec.identity)
        self.under = None       # the key under way (its last try)
        self.i, self.attempt = 0, 1     # the key under way, its try
        self.why = None         # why the board is powered off and on

    def state(self, state):
        self.link.out.post(self.bus.publish, 'board', slot=self.label, state=state, unit=self.rec.unit,
                         identity=record.strict(self.rec.identity), status=self.rec.status)

    async def run(self):
        """Whatever goes wrong in the board's session is that board's error
        in every report; its end is always published."""
        t0 = time.monotonic()
        try:
            try:
                step = self.connect
                while step:
                    step = await step()
            except Stopped:
                self.stopped()
        except Exception as e:  # noqa: BLE001 - see the docstring
            self.crashed(e)
        finally:
            self.rec.seconds = time.monotonic() - t0
            await self.finish()

    async def finish(self):
        """The transcripts closed and named, the reports written, the end
        published: each step is tried whatever the one before did."""
        rec = self.rec
        self.link.out.release()
        for step in (self.link.close_console, lambda: self.link.log.close(rec.stem(), self.link.framer.tail())):
            try:
                step()
            except Exception as e:  # noqa: BLE001 - a transcript keeps the name it has
                self.crashed(e)
        rec.files.update(self.link.log.files)
        for k, ext, _ in self.reports:
            rec.files[k] = rec.stem() + ext
        # The record is this board's alone by now: the writer may read it.
        failed = await asyncio.get_running_loop().run_in_executor(report_writer(), self.write_reports)
        for why in failed:
            self.tell(why)
        try:
            self.state('ended')
        finally:
            self.bus.publish('board_end', slot=self.label, status=rec.status, passed=rec.passed,
                             first_pass=rec.first_pass, unit=rec.unit, error=rec.error, files=dict(rec.files))

    # The states.

    async def connect(self):
        self.state('connecting')
        try:
            await self.link.connect()
        except (OSError, ValueError, ImportError) as e:   # ImportError: no python3-serial
            return self.gave_up('no console: %s' % e)
        self.link.log.open(self.rec.stem())
        self.link.listen()
        return self.shell

    async def shell(self):
        try:
            await known_state(self)
        except Trouble as e:
            if self.why is None and self.slot.power and not self.link.framer.keys_started:
                self.why = str(e)       # at the start: one power cycle
                return self.power
            return self.gave_up(e)
        return self.identify

    async def identify(self):
        try:
            await who(self, again=self.why is not None and bool(self.link.framer.keys_started or self.rec.unit))
        except Trouble as e:
            return self.gave_up(e)
        return self.periphtest

    async def periphtest(self):
        try:
            await start_periphtest(self)
        except Trouble as e:
            return self.gave_up(e)
        if self.link.framer.keys_started:
            return self.retry
        self.rec.status = 'complete'
        self.state('testing')
        return self.key

    async def key(self):
        if self.i == len(self.keys):
            return self.leave
        k = self.keys[self.i]
        r = await try_key(self, k, self.attempt)
        if r.verdict not in parse.STOPPED:
            return self.key_done
        self.why = 'key %s: %s' % (k, r.verdict)
        if not self.slot.power:
            self.rec.status = r.stopped[0]
            return self.rest_not_run(self.why)
        return self.power

    async def power(self):
        """Power off and on; then the shell, the same unit, periphtest again."""
        self.link.out.post(self.say, '%s: %s: power off and on' % (self.label, self.why))
        self.state('power')
        try:
            await drive.power(self.slot.power, self.label, self.address, 'off')
            await self.link.pause(self.cfg.power_gap)
            await drive.power(self.slot.power, self.label, self.address, 'on')
            await self.link.reconnect()
        except Trouble as e:
            return self.gave_up(e)
        return self.shell

    async def retry(self):
        """The board back after a key that stopped: the key again, while
        tries are left."""
        if self.attempt > self.cfg.retries:
            return self.key_done
        self.attempt += 1
        return self.key

    async def key_done(self):
        r = self.under
        self.rec.results.append(r)
        self.under = None
        who = r.identity() if r.verdict == parse.PASS else {}
        if who:
            self.rec.identity.update(who)
            self.state('testing')
        self.i, self.attempt = self.i + 1, 1
        return self.key

    async def leave(self):
        link = self.link
        try:
            n = link.count
            await link.send(b'q\r')
            await link.wait(lambda: link.count > n and link.at_shell(), self.cfg.start_limit)
        except (Silent, Gone) as e:
            self.rec.status = 'complete; no shell after q (%s)' % e
        return None


# A key's try.

async def try_key(s, k, attempt):
    """One try of key k: typed, framed to its end (or the board's
    silence), judged and published."""
    link, r = s.link, s.rec.try_started(k, attempt)
    s.under = r
    link.framer.start(r)
    t = time.monotonic()
    started = time.time()
    s.link.out.post(s.bus.publish, 'key_start', slot=s.label, key=k, attempt=attempt)
    limit = s.cfg.limit(k)
    # A key that ends at its prompt goes on to the next key, or q after the last.
    nxt = s.keys[s.i + 1].encode() + b'\r' if s.i + 1 < len(s.keys) else b'q\r'
    try:
        await link.send(k.encode() + b'\r')
        link.ahead = (nxt, lambda: link.framer.over and not r.stopped)
        await link.wait(lambda: link.framer.over or r.stopped, limit)
    except Silent:
        r.stop(parse.NO_ANSWER, 'no prompt %g s after key %s (%s)' % (limit, k, r.where()))
    except Gone as e:
        r.stop(parse.DISCONNECTED, 'console lost during key %s: %s (%s)' % (k, e, r.where()))
        link.lost()
    except Stopped:
        r.stop(parse.NOT_RUN, 'stopped by the operator during key %s (%s)' % (k, r.where()))
        end_key(s, r, t, started)
        raise
    end_key(s, r, t, started)
    return r


def end_key(s, r, t, started):
    r.seconds = time.monotonic() - t
    s.link.framer.finish()
    s.rec.settle(r)
    ended = time.time()
    s.link.out.hold(lambda: key_ended(s, r, started, ended))


def key_ended(s, r, started, ended):
    s.bus.publish('key_end', slot=s.label, key=r.key, attempt=r.attempt, verdict=r.verdict,
                  started=started, ended=ended, seconds=r.seconds,
                  details=r.details() if r.verdict != parse.PASS else [],
                  parts=record.strict(s.rec.parts(r)))
    s.say('%s: key %s%s %s (%.0f s)%s' % (
        s.label, r.key, ' (try %d)' % r.attempt if r.attempt > 1 else '', r.verdict, r.seconds,
        ''.join('\n    ' + d for d in r.details()) if r.verdict != parse.PASS else ''))


# The steps that bring a board where the keys can be typed.

async def known_state(s):
    """The board at its shell, nothing of periphtest running: a board
    booting gets there within the boot limit, one at an earlier
    periphtest's menu leaves it. A board that prints periphtest's lines
    meanwhile is in a test: its end may take the longest key limit."""
    link, cfg = s.link, s.cfg
    longest = max(cfg.limit(k) for k in s.keys + ['*'])
    try:
        n = link.count
        t0 = time.monotonic()
        done = lambda: link.count > n and (link.at_shell() or link.at_menu())  # noqa: E731
        # An empty line: the shell and periphtest's menu both prompt again.
        await link.send(b'\r')
        link.framer.periph_lines = 0
        try:
            await link.wait(done, cfg.boot_limit)
        except Silent:
            left = longest - (time.monotonic() - t0)
            if not link.framer.periph_lines or left <= 0:
                raise
            await link.wait(done, left)
        if link.at_menu():
            s.link.out.post(s.say, '%s: at an earlier periphtest\'s menu: q' % s.label)
            n = link.count
            await link.send(b'q\r')
            await link.wait(lambda: link.count > n and link.at_shell(), cfg.boot_limit)
    except (Silent, Gone) as e:
        raise Trouble('no shell (%s)' % e)
    s.state('shell')


async def ask(link, name, cmd, limit):
    """One identify line's answer, or ''."""
    marker = '@@id %s=' % name
    typed = IDENTIFY % (name, cmd)
    echo = typed[:typed.index(name) + len(name)]
    # Each line looked at once as it comes (a board may print without end
    # meanwhile).
    seen = {'line': None, 'echo': False}

    def watch(line):
        if seen['line'] is None and line.startswith(marker):
            seen['line'] = line
        if echo in line:
            seen['echo'] = True
    link.watch = watch
    try:
        # The shell back after the command's echo without the line: a
        # console that is no shell of the kind (a replayed one) tells
        # nothing. A prompt before the echo (an Enter's) is not the
        # command's end.
        await link.send(typed.encode())
        await link.wait(lambda: seen['line'] is not None or (seen['echo'] and link.at_shell()), limit)
        if seen['line'] is not None:
            await link.wait(link.at_shell, limit)
    finally:
        link.watch = None
    line = seen['line'] or marker
    return ''.join(ch for ch in line[len(marker):].strip() if ch.isprintable())[:128]


async def who(s, again=False):
    """The board's identity (station.conf's identify lines for its type)
    and the unit's id, checked against the one the operator gave."""
    cfg, rec = s.cfg, s.rec
    found = {}
    try:
        for name, cmd in cfg.identities().items():
            v = await ask(s.link, name, cmd, cfg.start_limit)
            if v:
                found[name] = v
    except (Silent, Gone) as e:
        raise Trouble('the board did not tell who it is (%s)' % e)
    said = found.get(cfg.unit_identity())
    given = s.slot.unit
    if given and said and said != given:
        # The files bear the id the board says; the JSON keeps the given one.
        rec.identity.update(found)
        rec.unit = said
        raise Trouble('unit mismatch: %s was given for %s, the board says %s %s'
                      % (given, s.label, cfg.unit_identity(), said))
    unit = given or said
    if again and unit != rec.unit:
        raise Trouble('another unit after power: %s, not %s' % (unit, rec.unit))
    rec.identity.update(found)
    rec.unit = unit
    s.state('shell')


async def start_periphtest(s):
    link = s.link
    try:
        n = link.count
        await link.send(b'periphtest\r')
        # The shell back after the command's own line: it did not run.
        await link.wait(lambda: link.at_menu() or (link.count > n + 1 and link.at_shell()), s.cfg.start_limit)
    except (Silent, Gone) as e:
        raise Trouble('periphtest did not start (%s)' % e)
    if not link.at_menu():
        raise Trouble('periphtest did not start (the shell came back: %s)' % link.framer.last_line)
    s.state('menu')
