"""station.conf and the command line's settings over it, as one typed,
immutable value, checked whole before any board is touched. The file's
grammar is in its own head (station/station.conf)."""
import dataclasses
import math
import re
import shlex
import shutil
import types as _types
from typing import Mapping, Optional, Tuple

from . import texts

MENU_KEYS = [k for k in texts.KEY_NAMES]
# Longer than any key, boot or power gap a line needs; beyond it a wait is a
# typo (and poll() takes no more than 2**31 ms, about 24.8 days).
MAX_SECONDS = 86400
MAX_RETRIES = 10
DEFAULT_LIMIT = 120
DEFAULT_BOOT_LIMIT = 300
IDENTITY_NAME = re.compile(r'[a-z][a-z0-9_]*$')
BOM = b'\xef\xbb\xbf'


class Refused(Exception):
    """The station does not start: what is wrong, in one line."""


def frozen(d):
    return _types.MappingProxyType(dict(d))


@dataclasses.dataclass(frozen=True)
class Config:
    path: str
    types: Mapping[str, Tuple[str, ...]]            # type -> its keys after 0
    default: Optional[str]
    limits: Mapping[str, float]                     # key or '*' -> seconds
    shell: str                                      # the end of the shell's prompt
    identify: Mapping[str, Mapping[str, str]]       # type or '*' -> {name: command}
    unit_of: Mapping[str, str]                      # type or '*' -> identity name
    figures: Mapping[str, Tuple[Tuple[str, str, str, float], ...]]  # type or '*' -> (part, figure, min|max, n)
    power: Mapping[str, Tuple[str, ...]]            # slot or '*' -> argv
    power_gap: float
    retries: int
    type: Optional[str]                             # the line's board type
    boot_limit: float
    start_limit: float                              # shell, identity and periphtest's start

    def limit(self, key):
        return self.limits.get(key, self.limits.get('*', DEFAULT_LIMIT))

    def of_type(self, table, typ):
        """A per-type table's entry: the type's own over '*'."""
        return table.get(typ, table.get('*'))

    def identities(self, typ=None):
        typ = self.type if typ is None else typ
        return dict(self.identify.get('*', {}), **self.identify.get(typ, {}))

    def unit_identity(self, typ=None):
        return self.of_type(self.unit_of, self.type if typ is None else typ) or 'serial'

    def figure_limits(self, typ=None):
        return list(self.figures.get('*', ())) + list(self.figures.get(self.type if typ is None else typ, ()))


def number(s, what, low=None, above=None, high=MAX_SECONDS):
    """A finite number within its range, or ValueError saying the range."""
    try:
        v = float(s)
    except ValueError:
        v = math.nan
    if (not math.isfinite(v) or (low is not None and v < low) or (above is not None and not v > above)
            or (high is not None and v > high)):
        if above is not None:
            want = 'a number of seconds above %g and at most %d (a day)' % (above, high)
        elif low is not None:
            want = 'a number of seconds from %g to %d (a day)' % (low, high)
        else:
            want = 'a finite number'
        raise ValueError('%s %s: %s' % (what, s, want))
    return v


def seconds(s, what='time limit'):
    """A time limit: above 0, at most a day."""
    return number(s, what, above=0)


def check_keys(keys, where, zero=True):
    seen = set()
    for k in keys:
        if k not in MENU_KEYS:
            raise Refused('%s: key %s is not one of periphtest\'s menu keys (%s)'
                          % (where, k, ' '.join(MENU_KEYS)))
        if k in seen:
            raise Refused('%s: key %s is given twice' % (where, k))
        seen.add(k)
    if not zero and '0' in keys:
        raise Refused('%s: key 0 is typed first anyway' % where)


def check_figure(part, fig, where):
    known = texts.FIGURES
    if part not in known:
        raise Refused('%s: no part %s (the parts: %s)' % (where, part, ' '.join(sorted(known))))
    if fig not in known[part]:
        raise Refused('%s: %s has no figure %s (its figures: %s)'
                      % (where, part, fig, ' '.join(sorted(known[part]))))


class _Reader:
    """The file, line by line; where each unique thing was given."""

    def __init__(self, path):
        self.path = path
        self.types, self.limits, self.default, self.shell = {}, {}, None, r'[#$] $'
        self.identify, self.unit_of, self.figures, self.power = {}, {}, {}, {}
        self.power_gap, self.retries = 1.0, 1
        self.at = {}            # (what, name...) -> line number

    def once(self, n, what, *names):
        """One line per thing: a second one is refused, naming the first."""
        key = (what,) + names
        if key in self.at:
            raise ValueError('%s given twice (first at line %d)' % (' '.join((what,) + names), self.at[key]))
        self.at[key] = n

    def line(self, n, line):
        if not line or line.startswith('#'):
            return
        word, *rest = line.split(None, 1)
        rest = rest[0].strip() if rest else ''
        # The shell, identify and power lines keep '#': it may be part of them.
        if word not in ('shell', 'identify', 'power'):
            rest = rest.split('#', 1)[0].strip()
        take = self.WORDS.get(word)
        if take is None or not take(self, n, rest, rest.split()):
            raise ValueError('bad line')

    # One method a word of the file: whether the line has its form.

    def _type(self, n, rest, args):
        if args:
            self.once(n, 'type', args[0])
            self.types[args[0]] = tuple(args[1:])
            return True

    def _default(self, n, rest, args):
        if len(args) == 1:
            self.once(n, 'default')
            self.default = args[0]
            return True

    def _limit(self, n, rest, args):
        if len(args) == 2:
            v = seconds(args[1])
            self.once(n, 'limit', args[0])
            self.limits[args[0]] = v
            return True

    def _shell(self, n, rest, args):
        if rest:
            self.once(n, 'shell')
            self.shell = rest
            return True

    def _identify(self, n, rest, args):
        if len(args) >= 3:
            typ, name = args[0], args[1]
            if not IDENTITY_NAME.match(name):
                raise ValueError('identity name %r: lower-case letters, digits and _' % name)
            self.once(n, 'identify', typ, name)
            self.identify.setdefault(typ, {})[name] = rest.split(None, 2)[2]
            return True

    def _unit(self, n, rest, args):
        if len(args) == 2:
            self.once(n, 'unit', args[0])
            self.unit_of[args[0]] = args[1]
            return True

    def _figure(self, n, rest, args):
        if len(args) == 4 and '.' in args[1] and args[2] in ('min', 'max'):
            part, _, fig = args[1].partition('.')
            v = number(args[3], 'figure %s %s' % (args[1], args[2]), high=None)
            self.once(n, 'figure', args[0], args[1], args[2])
            self.figures.setdefault(args[0], []).append((part, fig, args[2], v))
            return True

    def _power(self, n, rest, args):
        if len(args) >= 2:
            argv = shlex.split(rest, comments=True)[1:]
            if not argv:
                raise ValueError('power %s: no command' % args[0])
            if not shutil.which(argv[0]):
                raise ValueError('power %s: %s not found' % (args[0], argv[0]))
            self.once(n, 'power', args[0])
            self.power[args[0]] = tuple(argv)
            return True

    def _power_gap(self, n, rest, args):
        if len(args) == 1:
            v = number(args[0], 'power_gap', low=0)
            self.once(n, 'power_gap')
            self.power_gap = v
            return True

    def _retries(self, n, rest, args):
        if len(args) == 1 and args[0].isdigit():
            if int(args[0]) > MAX_RETRIES:
                raise ValueError('retries %s: 0 to %d' % (args[0], MAX_RETRIES))
            self.once(n, 'retries')
            self.retries = int(args[0])
            return True

    WORDS = {'type': _type, 'default': _default, 'limit': _limit, 'shell': _shell, 'identify': _identify,
             'unit': _unit, 'figure': _figure, 'power': _power, 'power_gap': _power_gap, 'retries': _retries}

    def where(self, *key):
        return '%s:%d' % (self.path, self.at[key])

    def check(self):
        path = self.path
        for t, keys in self.types.items():
            check_keys(keys, 'type %s in %s' % (t, path), zero=False)
        for k in self.limits:
            if k != '*' and k not in MENU_KEYS:
                raise Refused('%s: limit of key %s: not one of periphtest\'s menu keys' % (path, k))
        if self.default is not None and self.default not in self.types:
            raise Refused('%s: default type %s is not a type of the file' % (self.where('default'), self.default))
        for what, table in (('identify', self.identify), ('unit', self.unit_of), ('figure', self.figures)):
            for t in table:
                if t != '*' and t not in self.types:
                    raise Refused('%s: %s %s: no board type %s in the file' % (path, what, t, t))
        for t, rows in self.figures.items():
            for part, fig, _, _ in rows:
                check_figure(part, fig, '%s: figure %s' % (path, t))
        try:
            re.compile(self.shell)
        except re.error as e:
            raise Refused('%s: shell %s: %s' % (self.where('shell'), self.shell, e))
        # The unit's identity exists for every type it is the unit's id of:
        # else the cross-check of the operator's unit id would quietly go.
        for t in self.types:
            u = self.unit_of.get(t, self.unit_of.get('*'))
            if u is None:
                continue
            known = dict(self.identify.get('*', {}), **self.identify.get(t, {}))
            if u not in known:
                line = self.where('unit', t if t in self.unit_of else '*')
                raise Refused('%s: unit %s %s: board type %s has no identify line %s (its identities: %s)'
                              % (line, t if t in self.unit_of else '*', u, t, u,
                                 ' '.join(sorted(known)) or 'none'))
        # A figure's least above its most: a key that always fails.
        for t in self.types:
            bound = {}
            for who in ('*', t):
                for part, fig, kind, v in self.figures.get(who, ()):
                    bound.setdefault((part, fig), {})[kind] = (v, who)
            for (part, fig), b in sorted(bound.items()):
                if 'min' in b and 'max' in b and b['min'][0] > b['max'][0]:
                    lo, hi = b['min'], b['max']
                    later = max(self.at[('figure', lo[1], part + '.' + fig, 'min')],
                                self.at[('figure', hi[1], part + '.' + fig, 'max')])
                    raise Refused('%s:%d: figure %s.%s of type %s: min %g above max %g'
                                  % (path, later, part, fig, t, lo[0], hi[0]))


def read(path):
    """station.conf as a Config (its default type, the default boot limit)."""
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError as e:
        raise Refused('%s: %s' % (path, e.strerror))
    if data.startswith(BOM):
        data = data[len(BOM):]
    r = _Reader(path)
    for n, raw in enumerate(data.split(b'\n'), 1):
        try:
            line = raw.decode('utf-8')
        except UnicodeDecodeError as e:
            raise Refused('%s:%d: not UTF-8 text (byte 0x%02x at column %d): save the file as UTF-8'
                          % (path, n, raw[e.start], len(raw[:e.start].decode('utf-8', 'replace')) + 1))
        try:
            r.line(n, line.strip())
        except (ValueError, IndexError) as e:
            raise Refused('%s:%d: %s' % (path, n, e or 'bad line'))
    r.check()
    limits = frozen(r.limits)
    return Config(
        path=path, types=frozen(r.types), default=r.default, limits=limits, shell=r.shell,
        identify=frozen({t: frozen(d) for t, d in r.identify.items()}), unit_of=frozen(r.unit_of),
        figures=frozen({t: tuple(rows) for t, rows in r.figures.items()}),
        power=frozen(r.power), power_gap=r.power_gap, retries=r.retries, type=r.default,
        boot_limit=DEFAULT_BOOT_LIMIT, start_limit=limits.get('*', DEFAULT_LIMIT))


def settle(cfg, typ=None, limits=(), retries=None, boot_limit=None):
    """The command line over the file: a board type, (key, seconds) limits,
    retries, the boot limit; each already checked."""
    typ = typ or cfg.default
    if typ is None:
        raise Refused('no --type and no default type in %s (the types: %s)' % (cfg.path, ' '.join(cfg.types)))
    if typ not in cfg.types:
        raise Refused('no board type %r in %s (the types: %s)' % (typ, cfg.path, ' '.join(cfg.types)))
    merged = frozen(dict(cfg.limits, **dict(limits)))
    return dataclasses.replace(
        cfg, type=typ, limits=merged, start_limit=merged.get('*', DEFAULT_LIMIT),
        retries=cfg.retries if retries is None else retries,
        boot_limit=cfg.boot_limit if boot_limit is None else boot_limit)
