#!/usr/bin/python3
"""The installed camtools-station (apt-get install ./camtools-station_*_all.deb)
as a line engineer runs it: from another folder, no PYTHONPATH, and the
source tree out of reach (a private mount namespace with the checkout under
an empty tmpfs, as root). A run on played-back boards gives the same reports
as the source tree's station; its database answers history and the shift
report; its manual page formats without a warning.

    installed_test.py      (root; scripts/test's package phase)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'station', 'tests'))
from fakeboard import FakeBoard  # noqa: E402

SOURCE_STATION = os.path.join(ROOT, 'station', 'station')
INSTALLED = '/usr/bin/station'
BOARDS = (('good', 'SN1'), ('faulty_pins', 'SN2'), ('full_card', 'SN3'))
# What differs from one run to the next: the run's own id and clock.
RUN_FIELDS = re.compile(r'("run": |name="run" value=)"[0-9a-f]{32}"|'
                        r'("started": "|timestamp=")[0-9T:+-]+"|'
                        r'("seconds": )[0-9.]+|( time=")[0-9.]+"')


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith(('PYTHON', 'CAMTOOLS'))}
    e['LC_ALL'] = 'C.UTF-8'
    return e


def hidden(cmd):
    """cmd with the source tree under an empty tmpfs, where that can be done."""
    if os.geteuid() != 0 or not shutil.which('unshare'):
        return cmd
    return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c',
            'mount -t tmpfs none "$0" && exec "$@"', ROOT] + cmd


def run(cmd, cwd, **kw):
    return subprocess.run(hidden(cmd), cwd=cwd, env=env(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300, **kw)


def fixture(name):
    with open(os.path.join(ROOT, 'station', 'tests', 'fixtures', name + '.bin'), 'rb') as f:
        return f.read()


def normal(text):
    return RUN_FIELDS.sub(lambda m: next(g for g in m.groups() if g is not None) + '@', text)


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        st = subprocess.run(['dpkg-query', '-W', '-f=${Status} ${Version}', 'camtools-station'],
                            stdout=subprocess.PIPE, text=True)
        if not st.stdout.startswith('install ok installed'):
            raise unittest.SkipTest('camtools-station is not installed')
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cwd = os.path.join(cls.tmp.name, 'elsewhere')
        os.makedirs(cls.cwd)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_its_dependencies_came_with_it(self):
        # scripts/test removes python3-serial first: apt brought it back as
        # a dependency of the package.
        auto = subprocess.run(['apt-mark', 'showauto', 'python3-serial'], stdout=subprocess.PIPE,
                              text=True, check=True).stdout.split()
        self.assertEqual(auto, ['python3-serial'])

    def test_source_tree_out_of_reach(self):
        if hidden(['x']) == ['x']:
            self.skipTest('the source tree is hidden only as root, with unshare')
        p = run(['sh', '-c', 'ls -A "$0"', ROOT], self.cwd)
        self.assertEqual((p.returncode, p.stdout), (0, ''))

    def test_help_and_check(self):
        p = run([INSTALLED, '--help'], self.cwd)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, '')
        self.assertIn('usage: station ', p.stdout)
        self.assertIn('(default /etc/camtools/station.conf)', ' '.join(p.stdout.split()))
        p = run([INSTALLED, '--check', 'cam1=unix:/tmp/none.sock', 'tcp:127.0.0.1:4001'], self.cwd)
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, 'cam1\tunix:/tmp/none.sock\n127.0.0.1_4001\ttcp:127.0.0.1:4001\n', ''))
        # A refusal is one line and status 2, never a traceback.
        p = run([INSTALLED, '--keys', '0,z', 'cam1=unix:/tmp/none.sock'], self.cwd)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        self.assertTrue(p.stderr.startswith('station: '), p.stderr)

    def line(self, cmd, out, hide=True):
        """A run of the station cmd on the played-back boards, at the same
        socket paths each time; its CompletedProcess."""
        socks = os.path.join(self.tmp.name, 'socks')
        os.makedirs(socks, exist_ok=True)
        args = cmd + ['--out', out, '--operator', 'lin']
        boards = []
        for i, (name, unit) in enumerate(BOARDS):
            b = FakeBoard(fixture(name), identity={'mac': '52:54:00:00:00:%02x' % i, 'serial': unit})
            boards.append(b)
            path = os.path.join(socks, name + '.sock')
            if os.path.exists(path):
                os.unlink(path)
            args.append('%s=%s' % (name, b.listen(path)))
        try:
            if hide:
                return run(args, self.cwd)
            return subprocess.run(args, cwd=self.cwd, env=env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=300)
        finally:
            for b in boards:
                b.close()

    def test_a_run_gives_the_source_trees_reports(self):
        out_pkg, out_src = (os.path.join(self.tmp.name, n) for n in ('pkg', 'src'))
        p = self.line([INSTALLED], out_pkg)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)   # two boards fail
        self.assertEqual(p.stderr, '')
        q = self.line(['/usr/bin/python3', SOURCE_STATION], out_src, hide=False)
        self.assertEqual(q.returncode, 1, q.stdout + q.stderr)
        stamp = re.compile(r'\d{8}T\d{6}Z')
        files = {stamp.sub('RUN', f): f for f in os.listdir(out_pkg)}
        other = {stamp.sub('RUN', f): f for f in os.listdir(out_src)}
        self.assertEqual(sorted(files), sorted(other))
        want = {'station.db', 'summary.RUN.txt'} | {'%s.%s.RUN.%s' % (n, u, e) for n, u in BOARDS
                                                    for e in ('json', 'junit.xml', 'console.bin',
                                                              'console.txt')}
        self.assertEqual(set(files), want)
        for name in sorted(want - {'station.db'}):
            with self.subTest(name):
                with open(os.path.join(out_pkg, files[name]), 'rb') as f:
                    a = f.read()
                with open(os.path.join(out_src, other[name]), 'rb') as f:
                    b = f.read()
                if name.endswith(('.json', '.junit.xml')):
                    a, b = normal(a.decode()).encode(), normal(b.decode()).encode()
                self.assertEqual(a, b)
        with open(os.path.join(out_pkg, files['good.SN1.RUN.json']), encoding='utf-8') as f:
            self.assertEqual(json.load(f)['passed'], True)

        # Over its database: a unit's history and the shift report.
        db = os.path.join(out_pkg, 'station.db')
        p = run([INSTALLED, 'history', '--db', db, 'SN2'], self.cwd)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn('SN2', p.stdout)
        html = os.path.join(self.tmp.name, 'shift.html')
        p = run([INSTALLED, 'report', '--db', db, '--from', '2000-01-01', '--to', '2100-01-01',
                 '--out', html], self.cwd)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(html, encoding='utf-8') as f:
            page = f.read()
        self.assertIn('<svg', page)
        for unit in ('SN2', 'SN3'):
            self.assertIn(unit, page)

    def test_manual_page(self):
        p = run(['man', '--warnings', '--nh', '--nj', 'station'], self.cwd)
        self.assertEqual((p.returncode, p.stderr), (0, ''))
        self.assertIn('STATION(1)', p.stdout)
        self.assertIn('/etc/camtools/station.conf', p.stdout)


if __name__ == '__main__':
    unittest.main(verbosity=2)
