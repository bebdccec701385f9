"""What the station found on a board and judged: its identity, every try of
every key (parts, verdicts, figures, limits), its status and first pass.
The session fills a Board; every output (the reports, the summary, the
events) reads it, never the session."""
import datetime
import hashlib
import os
import re
import socket
import time
import uuid

from . import parse

# A report file's name is at most 255 bytes (NAME_MAX): SLOT.UNIT.RUNSTAMP.EXT
# with the unit's part at most UNIT_BYTES and the slot's at most SLOT_BYTES
# of UTF-8 (the stamp is 16 bytes, the longest EXT .junit.xml.part, 15, while
# it is written). A longer part is cut on a character's boundary and ends in
# ~ and 8 hex digits of the whole id's SHA-256 ('~' is in no name part
# otherwise): two ids never share a name. The JSON and JUnit keep the whole id.
UNIT_BYTES = 128
SLOT_BYTES = 88

number = parse.finite


class Slot:
    """A fixture slot of the line: its label, console, the unit id the
    operator gave and its power command (argv, or None)."""

    def __init__(self, label, address, unit=None, power=None):
        self.label, self.address, self.unit, self.power = label, address, unit, power


class Run:
    """One run of the station: its id, and its UTC start as the stamp in
    the report files' names (both made now unless given)."""

    def __init__(self, out, operator=None, station=None, id=None, stamp=None):
        self.id = id or uuid.uuid4().hex
        self.stamp = stamp or time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())
        self.out, self.operator = out, operator
        self.station = station or socket.gethostname()


def safe_name(s, budget=None):
    """s as a part of a file's name, at most budget bytes of UTF-8."""
    name = re.sub(r'[^\w.-]', '_', s).lstrip('.') or '_'
    if budget is None or len(name.encode()) <= budget:
        return name
    mark = '~' + hashlib.sha256(s.encode('utf-8', 'surrogateescape')).hexdigest()[:8]
    cut = name.encode()[:budget - len(mark)].decode('utf-8', 'ignore')
    return cut + mark


def strict(v):
    """An event's or a report's value as strict JSON takes it: a float that
    is not finite becomes its text."""
    if isinstance(v, float):
        return v if v == v and v not in (float('inf'), float('-inf')) else repr(v)
    if isinstance(v, dict):
        return {k: strict(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [strict(x) for x in v]
    return v


def part_verdict(r, n):
    """A part's verdict; in a key the board did not finish, a part with
    neither a verdict nor a failure yet is not run."""
    p = r.part(n)
    v = p.verdict(r.key)
    if r.stopped and not (p.failed or p.missing or v == parse.PASS):
        return parse.NOT_RUN
    return v


def ran(r):
    return getattr(r, 'ran', False)


def limits_of(rows):
    """station.conf's figure limits, (part, figure, 'min'|'max', value) rows,
    as {part: {figure: {'min'|'max': value}}}."""
    out = {}
    for part, fig, kind, v in rows:
        out.setdefault(part, {}).setdefault(fig, {})[kind] = v
    return out


def judge_figures(r, limits):
    """A part periphtest passed fails here on a figure out of its limit."""
    for part, figs in limits.items():
        if part not in r.names():
            continue
        p = r.part(part)
        if p.verdict(r.key) != parse.PASS:
            continue        # its own failure says why
        for fig, bound in figs.items():
            v = p.figures.get(fig)
            want = ', '.join('%s %g' % ('at least' if k == 'min' else 'at most', x)
                             for k, x in sorted(bound.items(), reverse=True))
            if v is None:
                p.note(p.failed, '%s not printed (limit: %s)' % (fig, want))
            elif not number(v):
                p.note(p.failed, '%s %s is beyond any number judged (limit: %s)' % (fig, v, want))
            elif v < bound.get('min', v) or v > bound.get('max', v):
                p.note(p.failed, '%s %g out of its limit (%s)' % (fig, v, want))


def key_parts(r, limits=None):
    """A key's public form: its parts as the events and the JSON carry them,
    strict JSON (a figure beyond a float's range as its text); a key that
    never ran has none. One function for every output."""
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


class Board:
    """One board of a run; parts_of(r, limits) makes a key's public form
    (key_parts)."""

    def __init__(self, slot, keys, type_, run, outdir, limits, parts_of=key_parts):
        self.label, self.address, self.unit_given = slot.label, slot.address, slot.unit
        self.keys, self.type, self.run, self.outdir = keys, type_, run, outdir
        self.limits, self.parts_of = limits, parts_of
        self.unit = slot.unit
        self.identity = {}
        self.results = []       # the last try of each key
        self.attempts = []      # every try of every key
        self.status = 'not started'
        self.error = None       # the board could not be tested: why
        self.started = datetime.datetime.now(datetime.timezone.utc)
        self.seconds = 0.0
        self.files = {}

    def stem(self):
        unit = '.' + safe_name(self.unit, UNIT_BYTES) if self.unit else ''
        return '%s%s.%s' % (safe_name(self.label, SLOT_BYTES), unit, self.run.stamp)

    def path(self, ext):
        return os.path.join(self.outdir, self.stem() + ext)

    def parts(self, r):
        return self.parts_of(r, self.limits)

    def try_started(self, k, attempt):
        r = parse.KeyResult(k)
        r.attempt, r.ran = attempt, True
        self.attempts.append(r)
        return r

    def settle(self, r):
        """A try's figures made whole (the RTC's advance) and judged
        against their limits, unless the board stopped in it."""
        r.make_figures()
        if not r.stopped:
            judge_figures(r, self.limits)

    def fail(self, why):
        """The board could not be tested: an error for it, no key judged."""
        self.status = self.error = why
        self.results = [parse.not_run(k, why) for k in self.keys]

    def close(self, under, why):
        """The keys end here: the one under way keeps what it had done,
        the keys after it are not run."""
        done = {r.key for r in self.results}
        if under and under.key not in done:
            self.results.append(under)
            done.add(under.key)
        self.results += [parse.not_run(k, why) for k in self.keys if k not in done]

    def earlier(self):
        """Each key's tries before its last, by key."""
        out = {}
        for a in self.attempts:
            if a not in self.results:
                out.setdefault(a.key, []).append(a)
        return out

    @property
    def passed(self):
        return (not self.error and bool(self.results)
                and all(r.verdict == parse.PASS for r in self.results))

    @property
    def first_pass(self):
        """Every key passed at its first try."""
        return self.passed and all(getattr(r, 'attempt', 1) == 1 for r in self.results)
