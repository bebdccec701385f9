"""What the fuzzers feed the station: hypothesis strategies for each input
surface, and what the checks and the known faults ask of an input."""
import math
import os
import re

from hypothesis import strategies as st

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
MENU_KEYS = '0123456789abcdnh'
# A size class of long lines: the short run keeps to small ones.
LONG = {'small': 64 * 1024, 'large': 16 * 1024 * 1024}


def utf8(b):
    try:
        b.decode('utf-8')
        return True
    except UnicodeDecodeError:
        return False


# The longest time limit and power gap: a day.
DAY = 86400


def number(s):
    try:
        return float(s)
    except ValueError:
        return None


def finite(s):
    v = number(s)
    return v is not None and math.isfinite(v)


def fixture(name):
    with open(os.path.join(TESTS, 'fixtures', name + '.bin'), 'rb') as f:
        return f.read()


# station.conf ------------------------------------------------------------

def _conf_lines():
    with open(os.path.join(os.path.dirname(TESTS), 'station.conf'), encoding='utf-8') as f:
        shipped = f.read().splitlines()
    return shipped + ['identify * serial cat /serial', 'power_gap 0', 'power_gap 2.5', 'retries 3',
                      'power * /bin/true --port 1', 'limit 5 30', 'unit * mac', 'figure dome sd.errors max 0']


CONF_LINES = _conf_lines()
WORDS = ['type', 'default', 'limit', 'shell', 'identify', 'unit', 'figure', 'power', 'power_gap', 'retries',
         'limt', 'Type', '#', '']
TOKENS = (['bullet', 'dome', 'basic', 'emulated', 'nosuch', '*', 'serial', 'serail', 'mac', 'min', 'max',
           'sd.errors', 'sd.write_mib_s', 'rtc.advance_s', 'sd.speed', 'disk.errors', 'alarm1.cycles_passed',
           '0', '5', '-1', '-0.5', '1e999', 'inf', '-inf', 'nan', 'Infinity', '600s', '1_0', '\u0663',
           '99999999999999999999', '1e-320', '0x10', '/bin/true', 'no-such-relay', '"open', '[#$] $', '(',
           '#', 'a#b', '\x00', '\t', '\u3000']
          + list(MENU_KEYS) + ['z', '00'])

NUMBERS = ['0', '5', '-1', '-0.5', '1e999', 'inf', '-inf', 'nan', 'Infinity', '600s', '1_0', '\u0663', '-0',
           '99999999999999999999', '1e-320', '0x10', '1e300', '2.5', '', '1 2']


@st.composite
def conf_text(draw):
    """A station.conf: the shipped file's lines and the grammar's, some of
    them mistyped, as bytes (not always UTF-8)."""
    n = draw(st.sampled_from([0, 1, 1, 2, 2, 3, 5, 14]))
    lines = ['type bullet 2 5 b c n', 'default bullet'] if draw(st.booleans()) else []
    for _ in range(n):
        kind = draw(st.sampled_from(['shipped', 'grammar', 'mutated', 'text', 'number']))
        if kind == 'shipped':
            lines.append(draw(st.sampled_from(CONF_LINES)))
        elif kind == 'grammar':
            w = draw(st.sampled_from(WORDS))
            toks = draw(st.lists(st.sampled_from(TOKENS), max_size=5))
            lines.append(' '.join([w] + toks))
        elif kind == 'mutated':
            words = draw(st.sampled_from(CONF_LINES)).split(' ')
            i = draw(st.integers(0, len(words) - 1))
            words[i] = draw(st.sampled_from(TOKENS) | st.text(max_size=6))
            lines.append(' '.join(words))
        elif kind == 'number':
            lines.append(draw(st.sampled_from(['limit 0 %s', 'limit * %s', 'power_gap %s', 'retries %s',
                                               'figure * sd.errors max %s', 'figure * rtc.advance_s min %s']))
                         % draw(st.sampled_from(NUMBERS)))
        else:
            lines.append(draw(st.text(max_size=30)))
    if draw(st.booleans()):
        lines.insert(draw(st.integers(0, len(lines))), 'default ' + draw(st.sampled_from(['bullet', 'x'])))
    data = '\n'.join(lines).encode('utf-8', 'surrogatepass')
    if draw(st.integers(0, 9)) == 0:
        at = draw(st.integers(0, len(data)))
        data = data[:at] + draw(st.binary(min_size=1, max_size=4)) + data[at:]
    if draw(st.booleans()):
        data += b'\n'
    return data


FIGURES = None


def _figures():
    global FIGURES
    if FIGURES is None:
        import where  # noqa: F401  stationlib on the path
        from stationlib import drive
        FIGURES = drive.FIGURES
    return FIGURES


def conf_faults(data):
    """What station.conf's grammar (its head) refuses in a file, by kind: []
    for a file it takes. Written from the grammar, not from the station."""
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError:
        return ['not-utf8']
    out = []
    types, default, identify, units, figures, bounds = {}, None, {}, [], [], []
    given = set()

    def once(*thing):
        # A second line of one thing (two 'type bullet', two 'limit 2').
        if thing in given:
            out.append('twice')
        given.add(thing)
    for raw in text.split('\n'):
        line = raw.strip()
        if not line or line.startswith('#'):
            continue
        word, _, rest = line.partition(' ')
        rest = rest.strip()
        if word not in ('shell', 'identify', 'power'):
            rest = rest.split('#', 1)[0].strip()
        a = rest.split()
        if word == 'type' and a:
            once(word, a[0])
            keys = a[1:]
            if any(k not in MENU_KEYS for k in keys) or len(set(keys)) != len(keys) or '0' in keys:
                out.append('bad-key')
            types[a[0]] = keys
        elif word == 'default' and len(a) == 1:
            once(word)
            default = a[0]
        elif word == 'limit' and len(a) == 2:
            once(word, a[0])
            if a[0] != '*' and a[0] not in MENU_KEYS:
                out.append('bad-key')
            v = number(a[1])
            if v is None or not v > 0:
                out.append('bad-number')
            elif not math.isfinite(v):
                out.append('nonfinite')
            elif v > DAY:
                out.append('bad-number')
        elif word == 'shell' and rest:
            once(word)
            try:
                re.compile(rest)
            except re.error:
                out.append('bad-regex')
        elif word == 'identify' and len(a) >= 3:
            if not re.fullmatch(r'[a-z][a-z0-9_]*', a[1]):
                out.append('bad-name')
            once(word, a[0], a[1])
            identify.setdefault(a[0], set()).add(a[1])
        elif word == 'unit' and len(a) == 2:
            once(word, a[0])
            units.append((a[0], a[1]))
        elif word == 'figure' and len(a) == 4 and '.' in a[1] and a[2] in ('min', 'max'):
            v = number(a[3])
            if v is None:
                out.append('bad-number')
            elif not math.isfinite(v):
                out.append('nonfinite')
            else:
                bounds.append((a[0], a[1], a[2], v))
            once(word, a[0], a[1], a[2])
            figures.append((a[0], a[1]))
        elif word == 'power' and len(a) >= 2:
            import shlex
            import shutil
            try:
                argv = shlex.split(rest, comments=True)[1:]
            except ValueError:
                out.append('bad-quote')
                continue
            if not argv:
                out.append('no-command')
            elif not shutil.which(argv[0]):
                out.append('power-not-found')
            once(word, a[0])
        elif word == 'power_gap' and len(a) == 1:
            once(word)
            v = number(a[0])
            if v is None:
                out.append('bad-number')
            elif not math.isfinite(v):
                out.append('nonfinite')
            elif v < 0:
                out.append('negative-gap')
            elif v > DAY:
                out.append('bad-number')
        elif word == 'retries' and len(a) == 1 and a[0].isdigit():
            once(word)
            try:
                if int(a[0]) > 10:
                    out.append('bad-number')
            except ValueError:
                out.append('bad-number')
        else:
            out.append('bad-line')
    if default is None or default not in types:
        out.append('no-type')
    for t, _ in figures + units:
        if t != '*' and t not in types:
            out.append('no-type')
    for t in identify:
        if t != '*' and t not in types:
            out.append('no-type')
    for t, fig in figures:
        part, _, name = fig.partition('.')
        if name not in _figures().get(part, ()):
            out.append('bad-figure')
    # A figure's min above its max, the type's own bound over '*''s.
    for t in types:
        bound = {}
        for who in ('*', t):
            for w, fig, kind, v in bounds:
                if w == who:
                    bound.setdefault(fig, {})[kind] = v
        if any('min' in b and 'max' in b and b['min'] > b['max'] for b in bound.values()):
            out.append('min-above-max')
    for t, name in units:
        given = identify.get('*', set()) | (set().union(*identify.values()) if t == '*' else identify.get(t, set()))
        if name not in given:
            out.append('unit-unknown-identity')
    return out


def conf_numbers(data, words):
    """The numbers of the lines of the given words (float, nan and inf
    included) of a station.conf."""
    out = []
    for line in data.decode('utf-8', 'replace').split('\n'):
        w, _, rest = line.strip().partition(' ')
        a = rest.split('#', 1)[0].split()
        if w in words and a:
            v = number(a[-1])
            if v is not None:
                out.append(v)
    return out


# --db ---------------------------------------------------------------------

SCHEMES = ['postgresql://', 'postgres://', 'sqlite:', 'sqlite://', 'sqlite:///', '', 'postgresq://',
           'postgresql:/', 'postgresql//', 'postgresql:', 'pgsql://', 'postgresql+psycopg2://', 'file:',
           'mysql://', 'POSTGRESQL://', 'sqlite3:', 'http://']


def looks_like_url(url):
    """What the station takes for a URL, not a file's path (README): a
    scheme it knows, or a word and ':', then '/' or USER:PASSWORD@ (whose
    password has its '/' percent-encoded). sqlite3::pw/x@h and
    localhost:0?x are paths."""
    m = re.match(r'([A-Za-z][A-Za-z0-9+.-]*):', url)
    if not m:
        return False
    rest = url[m.end():]
    return m.group(1).lower() in ('sqlite', 'postgresql', 'postgres') or rest.startswith('/') or bool(
        re.match(r'[^/?#@]*:[^/@]*@', rest))


def scheme_typo(url):
    """A URL whose scheme the station does not know (a mistyped one): it
    must be refused, never taken as a file."""
    if not looks_like_url(url):
        return False
    return not (url.lower().startswith(('postgresql://', 'postgres://')) or url[:7].lower() == 'sqlite:')


def unsplittable(url):
    import urllib.parse
    try:
        urllib.parse.urlsplit(url)
        return False
    except ValueError:
        return url.startswith(('postgresql://', 'postgres://'))


def encoded_query_password(url):
    import urllib.parse
    return any(urllib.parse.unquote_plus(v) != v for v in re.findall(r'[?&]password=([^&#]*)', url))


def holds_password(url):
    """A URL with a password in it (USER:PASSWORD@ after its scheme, or a
    password parameter), of any scheme but SQLite's (whose URL is a path).
    Only what looks_like_url() is one."""
    if not looks_like_url(url) or url[:7].lower() == 'sqlite:':
        return False
    rest = url.split(':', 1)[1]
    return bool(re.match(r'/*[^/?#@]*:[^@]*@', rest) or re.search(r'[?&]password=', url))


@st.composite
def db_url(draw, pg=None):
    """(url, password, kind): a database URL of every shape, the password a
    mark the checks look for."""
    pw = 'Zq9' + draw(st.text('abcXYZ019%@:/?#&=+ ', max_size=8))
    if pg and draw(st.integers(0, 3)) == 0:
        # The private server: right or wrong password, a database or none.
        right = draw(st.booleans())
        password = pg.password if right else pw
        db = draw(st.sampled_from(['postgres', 'fuzz', 'nosuch']))
        url = 'postgresql://station:%s@%s/%s' % (password, pg.socket.replace('/', '%2F'), db)
        if draw(st.booleans()):
            url = url.replace(':%s@' % password, '@') + '?password=' + password
        return url, password, 'server'
    scheme = draw(st.sampled_from(SCHEMES))
    user = draw(st.sampled_from(['station', '', 'u%40x', 'a b']))
    auth = draw(st.sampled_from(['%s:%s@' % (user, pw), ':%s@' % pw, '%s@' % user, '']))
    host = draw(st.sampled_from(['%2Fnonexistent', '127.0.0.1:1', '[::1]:1', '', 'localhost:0', 'h:99999',
                                 'h:x', '[::1', 'out', '.']))
    path = draw(st.sampled_from(['/results', '/', '', '/x.db', '/nosuch/x.db', 'x.db']))
    query = draw(st.sampled_from(['', '?sslmode=require', '?password=' + pw, '?connect_timeout=1', '?=',
                                  '?service=nosuch', '?%zz']))
    # (No NUL, no lone surrogate: an argument is a C string of UTF-8.)
    noise = ''
    if draw(st.integers(0, 4)) == 0:
        noise = draw(st.text(st.characters(blacklist_categories=('Cs',), blacklist_characters='\x00'), max_size=4))
    url = scheme + auth + host + path + query + noise
    if 'postgres' in scheme and 'connect_timeout' not in query:
        url += ('&' if '?' in url else '?') + 'connect_timeout=2'
    return url, pw, 'shaped'


# --scan --------------------------------------------------------------------

@st.composite
def scanned(draw):
    """What a barcode scanner (or a hand) types for each slot: bytes, each
    line with its newline."""
    def one():
        if draw(st.integers(0, 2)):
            return draw(st.sampled_from([b'SN1', b'', b'  SN2  ', b'sn-3.x_y', b'SN1', b'A' * 60, b'A' * 120,
                                         b'A' * 240, b'B' * 300, b'SN-' + b'9' * 100]))
        return draw(st.one_of(
            st.sampled_from([b'SN 4', b'../x', b'\x00', b'.hidden', b'\xff\xfe', b'\xe2\x80\x8bSN', b'SN\r']),
            st.binary(max_size=12), st.text(max_size=12).map(lambda t: t.encode('utf-8', 'surrogatepass'))))
    n = draw(st.integers(1, 3))
    typed = [one() for _ in range(n)]
    end = draw(st.sampled_from([b'\n', b'']))       # no newline: the input ends
    return typed, end


# The command line -------------------------------------------------------------

# (A NUL cannot be in an argument: execve takes C strings.)
VALUES = ['0', '1', '-1', '2', '0.5', 'inf', 'nan', '1e999', '1e300', '-0', 'x', '', ' ', '3=2', '*=1',
          'n', '0,n', '0,0', 'z', '5,n', '1e-300', '\x01', '"open', '/bin/true', 'no-such', 'a b']


@st.composite
def command_line(draw, board):
    """The options of a run: each option of the station with values of every
    kind, and the consoles (the played-back board among them)."""
    argv = []
    opts = {'--type': ['bullet', 'nosuch', ''], '--keys': ['n', '5,n', '0,z', 'n,n', '', ',', 'h'],
            '--limit': ['*=2', 'n=inf', 'n=1e999', '5=nan', 'n=0', 'z=1', '=', 'n', '*=1e300', 'n=-1'],
            '--boot-limit': ['2', '0', 'inf', 'nan', '-1', '1e300', 'x'],
            '--power': ['/bin/true', 'no-such-relay', '"open', '', "'/bin/true' x"],
            '--retries': ['0', '1', '-1', 'x', '99999999999999999999'],
            '--operator': ['lin', '', 'a\nb', '\x1b[2J', 'x' * 300],
            '--serve': ['127.0.0.1:0', 'x', ':', '99999', '[::1]:0', 'h:p'],
            '--serve-linger': ['0', '-1', 'nan', 'inf', '1e300', 'x'],
            '--out': ['out', '', 'out/a/../b', '/proc/version/x', '\x7f'],
            '--scan': None, '--check': None, '--conf': ['CONF', '/nonexistent', '']}
    for _ in range(draw(st.integers(0, 5))):
        o = draw(st.sampled_from(sorted(opts) + ['--nosuch', '-h', '--', '-x']))
        argv.append(o)
        if opts.get(o):
            argv.append(draw(st.sampled_from(opts[o]) | st.sampled_from(VALUES)))
    label = draw(st.sampled_from(['', 'cam=', 'c/1=', '.x=', 'a' * 250 + '=', '=', 'cam=cam=']))
    unit = draw(st.sampled_from(['', ',unit=U1', ',unit=', ',unit=u/1', ',speed=9', ',unit=' + 'U' * 250, ',']))
    consoles = [label + board + unit]
    for _ in range(draw(st.integers(0, 2))):
        consoles.append(draw(st.sampled_from(['tcp:127.0.0.1:1', 'tcp:host', '/dev/nonexistent@9600', 'x',
                                              'unix:', '/dev/null@fast', 'tcp::1', board, 'b=' + board])))
    argv += consoles
    if draw(st.booleans()):
        argv = draw(st.permutations(argv))
    return list(argv)


def _values_of(argv, opt):
    out = []
    for i, a in enumerate(argv[:-1]):
        if a == opt:
            out.append(argv[i + 1])
    out += [a.partition('=')[2] for a in argv if a.startswith(opt + '=')]
    return out


def cmdline_nonfinite(argv, huge=True):
    """A time of no sense: inf or nan; with huge, one past what poll() takes."""
    vals = _values_of(argv, '--boot-limit') + _values_of(argv, '--serve-linger')
    vals += [v.partition('=')[2] for v in _values_of(argv, '--limit')]
    vals = [number(v) for v in vals if number(v) is not None]
    return any(not math.isfinite(v) or huge and abs(v) > 2 ** 31 / 1000 for v in vals)


def cmdline_negative_linger(argv):
    return any(number(v) is not None and number(v) < 0 for v in _values_of(argv, '--serve-linger'))


def cmdline_bad_quote(argv):
    return any(v.count('"') % 2 or v.count("'") % 2 for v in _values_of(argv, '--power'))


def cmdline_long_name(argv):
    return any(len(a) > 200 for a in argv)


# Console streams -------------------------------------------------------------

FIXTURES = ['good', 'faulty_pins', 'full_card', 'idle_pulse']
KEYS = ['0', '2', '5', 'b', 'c', 'n']
CONTROL = bytes(range(0, 32)).replace(b'\r', b'').replace(b'\n', b'') + b'\x7f'


def has_control(data):
    """Bytes a terminal acts on (other than CR, LF and TAB)."""
    return any(c in data for c in CONTROL.replace(b'\t', b''))


def longest_line(data):
    return max((len(l) for l in data.split(b'\n')), default=0)


def _bytes():
    gbk = st.text(alphabet='测试成功失败报警输入输出磁盘请选择', max_size=4).map(
        lambda t: t.encode('gbk'))
    return st.one_of(st.binary(max_size=16), gbk,
                     st.sampled_from([b'\x00', b'\x1b[2J', b'\x07', b'\r', b'\n', b'\xff', b'\x81',
                                      b'\x1b]0;title\x07', b'\x9b', b'<b>&amp;</b>', b'\x00' * 3]))


@st.composite
def mutation(draw, size):
    op = draw(st.sampled_from(['insert', 'insert', 'delete', 'number', 'number', 'line', 'long', 'nul_line']))
    at = draw(st.floats(0, 1))
    if op == 'insert':
        return (op, at, draw(_bytes()))
    if op == 'delete':
        return (op, at, draw(st.integers(1, 40)))
    if op == 'number':
        digits = draw(st.sampled_from([1, 20, 308, 309, 400, 1000]))
        return (op, at, draw(st.sampled_from(['9', '1'])) * digits + draw(st.sampled_from(['', '.5', '.0'])))
    if op == 'line':
        # A line periphtest prints, from another recording, in another place.
        return (op, at, draw(st.sampled_from(FIXTURES)), draw(st.floats(0, 1)))
    if op == 'nul_line':
        return (op, at, draw(st.sampled_from([b'Open /dev/tovio: No\x00such', b'\x00', b'a\x00b'])))
    return (op, at, draw(st.integers(1, LONG[size])), draw(st.sampled_from([b'x', b'\xb2\xe2', b'\x1b[0m'])))


def _line_from(name, where):
    lines = [l for l in fixture(name).split(b'\n') if l.strip()]
    return lines[min(int(where * len(lines)), len(lines) - 1)] + b'\n'


def apply(piece, mutations):
    """A piece of a recorded console (its closing prompt kept) changed."""
    from fakeboard import PROMPT
    body, end = (piece[:-len(PROMPT)], PROMPT) if piece.endswith(PROMPT) else (piece, b'')
    for m in mutations:
        op, at = m[0], m[1]
        i = int(at * len(body))
        if op == 'insert':
            body = body[:i] + m[2] + body[i:]
        elif op == 'delete':
            body = body[:i] + body[i + m[2]:]
        elif op == 'number':
            runs = list(re.finditer(rb'\d+', body))
            if runs:
                r = runs[min(int(at * len(runs)), len(runs) - 1)]
                body = body[:r.start()] + m[2].encode() + body[r.end():]
        elif op == 'line':
            j = body.rfind(b'\n', 0, i) + 1
            body = body[:j] + _line_from(m[2], m[3]) + body[j:]
        elif op == 'nul_line':
            j = body.rfind(b'\n', 0, i) + 1
            body = body[:j] + m[2] + b'\r\n' + body[j:]
        elif op == 'long':
            body = body[:i] + (m[3] * (m[2] // len(m[3]) + 1))[:m[2]] + body[i:]
    return body + end


@st.composite
def console_run(draw, size='small'):
    """A played-back board: a recording, the keys typed, what goes wrong on
    its console (changes to the pieces, FakeBoard's faults), its identity,
    how its bytes come, and where the results go."""
    name = draw(st.sampled_from(FIXTURES))
    keys = KEYS if name != 'idle_pulse' else ['0']
    if draw(st.booleans()):
        keys = sorted(draw(st.sets(st.sampled_from(keys), min_size=1)), key=keys.index)
    muts = {}
    for k in draw(st.lists(st.sampled_from(['menu'] + keys), max_size=3)):
        muts.setdefault(k, []).extend(draw(st.lists(mutation(size), min_size=1, max_size=3)))
    faults = {}
    if draw(st.integers(0, 3)) == 0:
        faults[draw(st.sampled_from(keys))] = draw(st.sampled_from(['silent', 'hang', 'close', 'reboot', 'late',
                                                                    'noise']))
    ident = {}
    for n in ('serial', 'mac'):
        if draw(st.booleans()):
            ident[n] = draw(st.sampled_from(['SN1', 'a b', '', 'x' * 200, '\x1b[31mred', 'Zé中', '../..',
                                             'SN\x00NUL']) | st.text(max_size=10))
    return {'fixture': name, 'keys': keys, 'mutations': muts, 'faults': faults, 'identity': ident,
            'chunk': draw(st.sampled_from([None, None, 1, 7, 4096])),
            'console': draw(st.sampled_from(['unix', 'unix', 'pty'])),
            'db': draw(st.sampled_from(['sqlite', 'postgresql'])),
            # A good board beside it on the same station.
            'neighbour': draw(st.booleans()),
            # Power off and on for a board that stops answering.
            'power': draw(st.booleans())}


# The commands over the results database ------------------------------------------------

TIMES = ['2000-01-01', '2100-01-01', '2026-01-01', 'yesterday', '', '0001-01-01T00:00:00+14:00',
         '9999-12-31T23:59:59-14:00', '2026-13-01', '2026-01-01T25:00', '2026-01-01Z', '20260101', '2026-W01-1',
         '2026-01-01T00:00:00.123456789', '2026-01-01T00:00+99:00']
OUT_FILES = ['r.out', '/proc/x.out', '', 'nodir/r.out', '.']


@st.composite
def command(draw):
    """station history|yield|export|report with options of every kind; DB
    stands for the database's URL (one of several), OUT for a file name."""
    cmd = draw(st.sampled_from(['history', 'yield', 'export', 'report']))
    argv = [cmd, '--db', draw(st.sampled_from(['DB', 'PG', 'TYPO', 'MISSING', 'TEXT']))]
    if cmd == 'history':
        argv.append(draw(st.sampled_from(['SN1', 'cam', '', 'x' * 300, "a'b", '%', '-', '\u4e2d'])))
    else:
        argv += ['--from', draw(st.sampled_from(TIMES)), '--to', draw(st.sampled_from(TIMES))]
    if cmd == 'yield' and draw(st.booleans()):
        argv += ['--by', draw(st.sampled_from(['key', 'type', 'slot', 'x']))]
    if cmd == 'export':
        if draw(st.booleans()):
            argv += ['--table', draw(st.sampled_from(['keys', 'figures', 'boards', 'x']))]
        if draw(st.booleans()):
            argv.append(draw(st.sampled_from(OUT_FILES)).replace('.out', '.csv'))
    if cmd == 'report':
        argv += ['--out', draw(st.sampled_from(OUT_FILES)).replace('.out', '.html')]
        for o in ('--png', '--pdf'):
            if draw(st.integers(0, 3)) == 0:
                argv += [o, draw(st.sampled_from(OUT_FILES)).replace('.out', o[2:] and '.' + o[2:])]
    return argv


def unwritable(argv):
    """A file to write that cannot be: /proc, a missing folder, a folder."""
    outs = [argv[i + 1] for i, a in enumerate(argv[:-1]) if a in ('--out', '--png', '--pdf')]
    if argv[0] == 'export' and argv[-1].endswith('.csv') or argv[-1] in ('.', ''):
        outs.append(argv[-1])
    return any(o.startswith(('/proc', 'nodir/')) or o in ('', '.') for o in outs)


def raw_text(values):
    """Operator text with a newline or another control character in it: a
    refusal that shows it as it is is not one line."""
    return any(re.search(r'[\x00-\x1f\x7f]', v) for v in values)


def conf_not_utf8(argv):
    """A --conf file that is not UTF-8 (a program's, say)."""
    for v in _values_of(argv, '--conf'):
        try:
            with open(v, 'rb') as f:
                if not utf8(f.read()):
                    return True
        except OSError:
            pass
    return False
