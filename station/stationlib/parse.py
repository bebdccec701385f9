"""periphtest's console, read line by line into a verdict per key."""
import math
import re

from camconsole import Lines

from . import texts
from .texts import PASS, FAIL, MISSING, NO_ANSWER, DISCONNECTED, REBOOTED, NOT_RUN  # noqa: F401

# Verdicts where the board stopped answering: the keys after it are not run.
STOPPED = tuple(v.name for v in texts.VERDICTS if v.stopped)

NUMBER = r' *-?\d+(?:\.\d+)?'


def _compile(text):
    if text.startswith('re:'):
        return re.compile(text[3:])
    out, pos = [], 0
    for m in re.finditer(r'\{(\w+)(:text)?\}', text):
        out.append(re.escape(text[pos:m.start()]))
        name, kind = m.group(1), m.group(2)
        body = '.*?' if kind else NUMBER
        out.append('(?:%s)' % body if name == '_' else '(?P<%s>%s)' % (name, body))
        pos = m.end()
    out.append(re.escape(text[pos:]))
    return re.compile(''.join(out))


TABLE = [(row[0], row[1], _compile(row[2]), row[3] if len(row) > 3 else None) for row in texts.ROWS]


def _number(s):
    """A figure as a number; one beyond a float's range (or too long for
    an int) stays the text it was, which no limit passes."""
    for t in (int, float):
        try:
            v = t(s)
            if math.isfinite(v):
                return v
        except (ValueError, OverflowError):
            pass
    return s


def finite(v):
    """A figure that is a number JSON and every limit can take."""
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    try:
        return math.isfinite(v)
    except OverflowError:
        return False


# What a part keeps, whatever the board prints: its first NOTES_KEPT
# different failures (the rest counted in one), its first READINGS_KEPT RTC
# readings and the last.
NOTES_KEPT = 50
MORE_NOTES = 'other failures'
READINGS_KEPT = 100

# The figure that a part's 'ok' lines count.
OK_FIGURE = texts.OK_FIGURE


FIELD = re.compile(r'\{(\w+)(:text)?\}')


def _prefix(text):
    """The fixed text a row's lines start with: all before its first
    field ('' for a regular expression)."""
    if text.startswith('re:'):
        return ''
    m = FIELD.search(text)
    return text[:m.start()] if m else text


def _dispatch(rows):
    """{first character: (prefix lengths, {prefix: [row index]})}, and
    the rows of no prefix, tried for every line."""
    by_char, anywhere = {}, []
    for i, row in enumerate(rows):
        p = _prefix(row[2])
        if not p:
            anywhere.append(i)
            continue
        lengths, by_prefix = by_char.setdefault(p[0], ([], {}))
        if len(p) not in lengths:
            lengths.append(len(p))
        by_prefix.setdefault(p, []).append(i)
    return {c: (sorted(ls), d) for c, (ls, d) in by_char.items()}, anywhere


# A line is tried only against the rows whose fixed text it starts with,
# in the table's order (the first row that matches wins).
BY_CHAR, ANYWHERE = _dispatch(texts.ROWS)


def _rows(line):
    got = BY_CHAR.get(line[:1])
    if got is None:
        return ANYWHERE
    found = list(ANYWHERE)
    lengths, by_prefix = got
    for n in lengths:
        if n > len(line):
            break
        found += by_prefix.get(line[:n], ())
    if len(found) > len(ANYWHERE):
        found.sort()
    return found


def classify(line):
    """(part, outcome, figures, note, ends the part) of a known line, or None."""
    for i in _rows(line):
        part, outcome, rx, note = TABLE[i]
        m = rx.fullmatch(line)
        if m:
            figs = {k: _number(v.strip()) for k, v in m.groupdict().items() if v is not None}
            if part == 'alarm':
                part += str(figs['pair'])
            outcome, _, end = outcome.partition(' ')
            return part, outcome, figs, note, end == 'end'
    return None


class Part:
    def __init__(self, name):
        self.name = name
        self.passed = False
        self.failed = []       # notes, in order, each once with its count
        self.missing = []
        self.ok = 0
        self.figures = {}
        self.readings = 0       # RTC readings seen (the figure keeps READINGS_KEPT)

    def note(self, where, text):
        for i, (t, n) in enumerate(where):
            if t == text:
                where[i] = (t, n + 1)
                return
        if len(where) < NOTES_KEPT:
            where.append((text, 1))
        elif where[-1][0] == MORE_NOTES:
            where[-1] = (MORE_NOTES, where[-1][1] + 1)
        else:
            where.append((MORE_NOTES, 1))

    def take(self, outcome, figs, note, text):
        """A line classified as this part's: its figures and what its
        outcome says of the part."""
        reading = figs.pop('reading', None)
        if reading:
            rs = self.figures.setdefault('readings', [])
            self.readings += 1
            if len(rs) < READINGS_KEPT:
                rs.append(reading)
            else:
                rs[-1] = reading
        self.figures.update(figs)
        if outcome == 'pass':
            self.passed = True
        elif outcome == 'ok':
            self.ok += 1
            self.figures[OK_FIGURE.get(self.name, 'ok')] = self.ok
        elif outcome == 'zero':
            if figs['errors'] == 0:
                self.passed = True
            else:
                self.note(self.failed, _fmt(note, self.figures))
        elif outcome in ('fail', 'missing'):
            if self.name in texts.PART and texts.PART[self.name].readings:
                r = self.figures.get('readings', [])
                self.figures.update(readings_n=self.readings, first_reading=r[0] if r else '?',
                                    last_reading=r[-1] if r else '?')
            self.note(self.failed if outcome == 'fail' else self.missing,
                      _fmt(note, self.figures) if note else text)

    def verdict(self, key):
        need = texts.PASS_BY_OK.get(self.name)
        if isinstance(need, dict):
            need = need.get(key)
        if self.failed:
            return FAIL
        if self.missing:
            return MISSING
        if self.passed or (need is not None and self.ok >= need):
            return PASS
        return FAIL

    def details(self):
        out = []
        for t, n in self.missing + self.failed:
            out.append(t if n == 1 else '%s (x%d)' % (t, n))
        return out


def _fmt(note, figs):
    try:
        return note.format(**figs)
    except (KeyError, IndexError):
        return note


# What a key keeps of its lines, whatever the board prints in it: the rest
# is counted (the transcripts keep every line).
LINES_KEPT = 2000
UNKNOWN_KEPT = 200


class KeyResult:
    """What one key printed between its prompt and the next one."""

    def __init__(self, key):
        self.key = key
        self.name = texts.KEY_NAMES.get(key, '')
        self.expected = texts.KEY_PARTS.get(key, [])
        self.parts = {}
        self.current = self.expected[0] if self.expected else None
        self.unknown = []
        self.lines = []
        self.lines_more = self.unknown_more = 0     # past LINES_KEPT, UNKNOWN_KEPT
        self.last = None        # the last line that was not blank
        self.echoes = 0
        self.started = False
        self.stopped = None     # (verdict, why) when the board stopped answering
        self.seconds = 0.0

    def part(self, name):
        if name not in self.parts:
            self.parts[name] = Part(name)
        return self.parts[name]

    def line(self, text):
        """One line of the key's output (CR and LF taken off)."""
        self.keep(text)
        if not text.strip():
            return
        self.last = text
        # The key's echo: once by periphtest, and once more by the terminal
        # when the key arrived before periphtest turned the echo off.
        if not self.started and text == self.key and self.echoes < 2:
            self.echoes += 1
            return
        self.started = True
        c = classify(text)
        if c is None:
            self.not_known(text)
            return
        part, outcome, figs, note, end = c
        if outcome == 'reboot':
            self.stop(REBOOTED, 'the board started again: ' + text)
            return
        if part in texts.PART and texts.PART[part].keys_only and part not in self.expected:
            return
        if part is None:
            part = self.current
        if part is None:
            self.not_known(text)
            return
        self.current = part
        self.part(part).take(outcome, figs, note, text)
        if end and part in self.expected[:-1]:
            self.current = self.expected[self.expected.index(part) + 1]

    def keep(self, text):
        if len(self.lines) < LINES_KEPT:
            self.lines.append(text)
        else:
            self.lines_more += 1

    def not_known(self, text):
        """A line the station does not know: kept (up to UNKNOWN_KEPT)."""
        if len(self.unknown) < UNKNOWN_KEPT:
            self.unknown.append(text)
        else:
            self.unknown_more += 1

    def kept_lines(self):
        return self.lines + (['[... %d lines more]' % self.lines_more] if self.lines_more else [])

    def unknown_lines(self):
        return self.unknown + (['[... %d lines more]' % self.unknown_more] if self.unknown_more else [])

    def names(self):
        """The key's parts, then any other part its lines named."""
        return self.expected + [n for n in self.parts if n not in self.expected]

    def stop(self, verdict, why):
        if not self.stopped:
            self.stopped = (verdict, why)

    @property
    def verdict(self):
        if self.stopped:
            return self.stopped[0]
        vs = [self.part(n).verdict(self.key) for n in self.names()]
        if not vs:
            return PASS
        if FAIL in vs:
            return FAIL
        if MISSING in vs:
            return MISSING
        return PASS

    def details(self):
        """One line per part that did not pass, saying why; for a key the
        board did not finish, where it stopped and what had failed by then."""
        out = []
        if self.stopped:
            out.append(self.stopped[1])
        for n in self.names():
            p = self.part(n)
            if self.stopped and not (p.failed or p.missing):
                continue
            if p.verdict(self.key) == PASS:
                continue
            d = p.details() or ['no result line']
            out.append('%s: %s' % (texts.PART_NAMES.get(n, n), '; '.join(d)))
        return out

    def where(self):
        """The part running and the last line seen, for a key that stopped."""
        last = self.last
        return 'in %s, %s' % (texts.PART_NAMES.get(self.current, self.current),
                              'last line %r' % last if last else 'nothing printed')

    def figures(self):
        return {n: p.figures for n, p in self.parts.items() if p.figures}

    def identity(self):
        """What the key's parts tell of the board (its front end, its
        options), but their counts."""
        out = {}
        for n, p in self.parts.items():
            row = texts.PART.get(n)
            if row and row.identity:
                out.update({f: v for f, v in p.figures.items() if f != row.ok})
        return out

    def make_figures(self):
        """The figures the station works out of a part's own, at the key's end."""
        for n, p in self.parts.items():
            row = texts.PART.get(n)
            for fig, make in (row.made if row else {}).items():
                v = make(p.figures)
                if v is not None:
                    p.figures[fig] = v

    def as_dict(self):
        return {'key': self.key, 'name': self.name, 'verdict': self.verdict,
                'details': self.details() if self.verdict != PASS else [],
                'parts': {n: self.part(n).verdict(self.key) for n in self.names()},
                'figures': self.figures(), 'unknown_lines': self.unknown_lines(),
                'seconds': round(self.seconds, 1)}


def not_run(key, why):
    r = KeyResult(key)
    r.stopped = (NOT_RUN, why)
    return r


# drive.BoardDriver's name for the console's lines.
Console = Lines


def parse_transcript(data, keys, chunk=None):
    """Verdicts of a recorded session: each key's output from its prompt to
    the next (for tests and for re-reading a saved transcript). chunk: feed
    the bytes that many at a time."""
    con = Lines()
    results, cur = [], None
    pending = list(keys)
    step = chunk or len(data) or 1
    for i in range(0, len(data), step):
        for l in con.feed(data[i:i + step]):
            if l.startswith(texts.PROMPT):
                if cur:
                    results.append(cur)
                cur = KeyResult(pending.pop(0)) if pending else None
                l = l[len(texts.PROMPT):]
            if cur:
                cur.line(l)
    if cur and con.tail().startswith(texts.PROMPT):
        results.append(cur)
    return results
