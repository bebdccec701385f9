"""Where the station is, for its tests (run from any folder): the program,
and its library and camconsole on the import path, as the program puts
them; the recorded consoles, and the folder and station.conf of a test
that runs the program on played-back boards."""
import ast
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STATION = os.path.join(ROOT, 'station', 'station')
for d in (ROOT, os.path.join(ROOT, 'station')):
    if d not in sys.path:
        sys.path.insert(0, d)


def fixture(name):
    """A recorded console of fixtures/, as the board sent it."""
    with open(os.path.join(HERE, 'fixtures', name + '.bin'), 'rb') as f:
        return f.read()


def imports(name):
    """The station's modules that stationlib/NAME.py imports."""
    with open(os.path.join(ROOT, 'station', 'stationlib', name + '.py'), encoding='utf-8') as f:
        tree = ast.parse(f.read())
    got = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            got |= {node.module} if node.module else {a.name for a in node.names}
        elif isinstance(node, ast.ImportFrom) and (node.module or '').startswith('stationlib'):
            got |= {a.name for a in node.names} if node.module == 'stationlib' else {node.module.split('.')[1]}
    return got


def conf(limit, *more_types):
    """The played-back boards' own station.conf: their board type (and any
    more types, 'dome 2 8'), every key's limit, identity from two commands
    (the fake shell answers them from its identity table), no power gap."""
    return ('type bullet 2 5 b c n\n' + ''.join('type %s\n' % t for t in more_types)
            + 'default bullet\nlimit * %d\nshell [#$] $\n'
              'identify * mac cat /sys/class/net/eth0/address\n'
              'identify * serial cat /serial\npower_gap 0\n' % limit)


class Line:
    """A test's own folder with a station.conf (CONF, by default the
    boards' own with LIMIT seconds a key) and its out/ below it; the boards
    a test adds to self.boards are closed at its end."""

    LIMIT = 5
    CONF = None

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.out = os.path.join(self.tmp.name, 'out')
        self.conf = os.path.join(self.tmp.name, 'station.conf')
        with open(self.conf, 'w') as f:
            f.write(self.CONF or conf(self.LIMIT))
        self.boards = []
        self.addCleanup(lambda: [b.close() for b in self.boards])


class OnPage:
    """A test's own folder and the live page on a bus of its own, both gone
    at its end."""

    def setUp(self):
        from stationlib import events, live
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bus = events.Bus()
        self.srv = live.serve('127.0.0.1:0', self.tmp.name, self.bus)
        self.addCleanup(self.srv.close)
