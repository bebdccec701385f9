#!/usr/bin/python3
"""The Debian packages as an integrator gets them: the version in one place,
the manual pages, and, with CAMTOOLS_DEBS (scripts/deb's build/deb), each
package's files against the table below, its fields, no build path in any
file, and lintian on every .changes (its .debs) and the .dsc."""
import glob
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEBS = os.environ.get('CAMTOOLS_DEBS')
ARCHES = ('amd64', 'armhf', 'armel')


def project_version():
    with open(os.path.join(ROOT, 'CMakeLists.txt')) as f:
        return re.search(r'^project\(camtools VERSION (\S+) ', f.read(), re.M).group(1)


def devcmd_names():
    with open(os.path.join(ROOT, 'devcmd', 'commands.def')) as f:
        return re.findall(r'^DEVCMD_ROW(?:_PREFIX)?\("([^"]+)"', f.read(), re.M)


def run(*cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def man_warnings(path):
    """What man says of a page beyond its text: nothing for a clean page."""
    p = run('man', '--warnings', '--nh', '--nj', '-E', 'UTF-8', '-l', path,
            env=dict(os.environ, LC_ALL='C.UTF-8', MANWIDTH='80'))
    return p.returncode, p.stderr, p.stdout


def camtools_table():
    """path -> what it is: 'file' (mode), or '-> TARGET' for a link."""
    t = {'./usr/bin/periphtest': 'file 755', './usr/bin/devcmd': 'file 755',
         './usr/share/man/man1/periphtest.1.gz': 'file 644',
         './usr/share/man/man1/devcmd.1.gz': 'file 644',
         './usr/share/doc/camtools/changelog.gz': 'file 644',
         './usr/share/doc/camtools/copyright': 'file 644',
         './usr/share/lintian/overrides/camtools': 'file 644'}
    for n in devcmd_names():
        t['./usr/bin/' + n] = '-> devcmd'
        t['./usr/share/man/man1/%s.1.gz' % n] = '-> devcmd.1.gz'
    return t


def station_table():
    t = {'./usr/bin/station': 'file 755', './etc/camtools/station.conf': 'file 644',
         './usr/share/camtools/periph_texts.py': 'file 644',
         './usr/share/man/man1/station.1.gz': 'file 644',
         './usr/share/doc/camtools-station/changelog.gz': 'file 644',
         './usr/share/doc/camtools-station/copyright': 'file 644',
         './usr/share/lintian/overrides/camtools-station': 'file 644'}
    # The station's library and the console library as the source tree has
    # them (their tests stay behind).
    for room, patterns in (('station/stationlib', ('*.py', 'migrations/*.sql', 'web/*')),
                           ('camconsole', ('*.py',))):
        for pat in patterns:
            for f in glob.glob(os.path.join(ROOT, room, pat)):
                if not f.endswith('_test.py'):
                    rel = os.path.relpath(f, os.path.join(ROOT, os.path.dirname(room)))
                    t['./usr/share/camtools/' + rel] = 'file 644'
    return t


def contents(deb):
    """path -> what it is, of dpkg -c (directories left out)."""
    out = {}
    for line in run('dpkg-deb', '-c', deb, check=True).stdout.splitlines():
        mode, _, _, _, _, path = line.split(None, 5)
        if mode.startswith('d'):
            continue
        if mode.startswith('l'):
            path, target = path.split(' -> ')
            out[path] = '-> ' + target
        else:
            bits = sum(1 << (8 - i) for i, c in enumerate(mode[1:]) if c != '-')
            out[path] = 'file %o' % bits
    return out


def field(deb, name):
    return run('dpkg-deb', '-f', deb, name, check=True).stdout.strip()


class Version(unittest.TestCase):
    def test_changelog_agrees_with_the_project(self):
        with open(os.path.join(ROOT, 'debian', 'changelog')) as f:
            head = f.readline()
        m = re.match(r'camtools \((\S+)\) \S+; urgency=\w+$', head)
        self.assertTrue(m, head)
        self.assertEqual(m.group(1), project_version())


class ManPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run(['/usr/bin/python3', os.path.join(ROOT, 'doc', 'mkman.py'), ROOT,
                        project_version(), cls.tmp.name], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def page(self, name):
        rc, err, text = man_warnings(os.path.join(self.tmp.name, name + '.1'))
        self.assertEqual((rc, err), (0, ''), name)
        return text

    def test_every_page_formats_without_a_warning(self):
        for name in ('devcmd', 'periphtest', 'station'):
            with self.subTest(name):
                self.assertIn('camtools %s' % project_version(), self.page(name))

    def test_devcmd_names_every_command_with_its_rule(self):
        text = re.sub(r'\s+', ' ', self.page('devcmd').replace('\u2010 ', '').replace('\u2010', ''))
        names = devcmd_names()
        self.assertEqual(len(names), 96)
        head = text[:text.index('SYNOPSIS')]
        for n in names:
            with self.subTest(n):
                self.assertIn(' %s,' % n if n != names[-1] else ' %s - ' % n, head)
                self.assertRegex(text, r'COMMANDS (.* )?%s (Sends|Prints|Lists|Reads) ' % re.escape(n))
        # A rule's refusal and its range, and the exit status of each kind.
        for want in ('setPort Sends request code 15 with its arguments as words. Arguments: '
                     'ARG [ARG [ARG]] (at most three words; a fourth refuses with the usage '
                     'text). The first must be a number, its number from 2000 to 65535. '
                     'Otherwise it prints "port number should between [2000,65535]" and ends '
                     'with status 255.',
                     'setPacketType Sends request code 34 with its arguments as words. '
                     'Arguments: ARG (at most three words; a fourth refuses with the usage '
                     'text). The first must be "ps" or "rtp".',
                     'InquireFanSwitch Sends request code 83; no arguments. Any name that '
                     'begins with its first 8 characters runs it.',
                     'EXIT STATUS 0 when the request was sent'):
            self.assertIn(want, text)

    def test_devcmd_page_holds_the_usage_text_the_program_prints(self):
        built = os.environ.get('CAMTOOLS_BUILD')
        if not built:
            self.skipTest('CAMTOOLS_BUILD names no build with devcmd')
        usage = subprocess.run(['help'], executable=os.path.join(built, 'devcmd', 'devcmd'),
                               stdout=subprocess.PIPE, check=True).stdout.decode()
        with open(os.path.join(self.tmp.name, 'devcmd.1')) as f:
            src = f.read()
        body = src[src.index('.SH USAGE TEXT\n.nf\n') + 19:src.index('\n.fi', src.index('.SH USAGE TEXT'))]
        self.assertEqual(body.replace('\\-', '-').replace('\\e', '\\').replace('\\&', ''), usage.rstrip('\n'))

    def test_periphtest_lists_every_menu_key(self):
        text = self.page('periphtest')
        with open(os.path.join(ROOT, 'periphtest', 'texts.def'), encoding='utf-8') as f:
            keys = re.findall(r"^PERIPHTEST_MENU_ROW\('(.)', \"([^\"]*)\"", f.read(), re.M)
        self.assertGreater(len(keys), 10)
        for k, name in keys:
            self.assertRegex(text, r'\n {7}%s {6}%s' % (re.escape(k), re.escape(name)))

    def test_station_page_has_every_option_of_its_help(self):
        text = re.sub(r'\s+', ' ', self.page('station').replace('\u2010 ', ''))
        helptext = subprocess.run(['/usr/bin/python3', os.path.join(ROOT, 'station', 'station'), '--help'],
                                  stdout=subprocess.PIPE, text=True, check=True,
                                  env=dict(os.environ, COLUMNS='200')).stdout
        opts = set(re.findall(r'^ {2}(--[a-z-]+)', helptext, re.M))
        self.assertGreater(len(opts), 10)
        for o in sorted(opts) + ['station.conf', 'postgresql://USER@HOST/DBNAME', 'junit.xml',
                                 'summary.RUNSTAMP.txt', 'station history', 'station report']:
            self.assertIn(o, text)
        self.assertNotIn(ROOT, text)
        self.assertIn('(default /etc/camtools/station.conf)', text)


class FreshCheckout(unittest.TestCase):
    """station/station in a copy of the tracked files, no build anywhere."""

    def test_station_runs_without_a_build(self):
        with tempfile.TemporaryDirectory() as d:
            files = run('git', '-C', ROOT, 'ls-files', '-z', '--cached', '--others',
                        '--exclude-standard', check=True).stdout.split('\0')
            tar = subprocess.run(['tar', '--null', '-T', '-', '--ignore-failed-read', '-cf', '-'],
                                 cwd=ROOT, input='\0'.join(f for f in files if f).encode(),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
            subprocess.run(['tar', '-xf', '-'], cwd=d, input=tar.stdout, check=True)
            self.assertFalse(os.path.exists(os.path.join(d, 'build')))
            station = os.path.join(d, 'station', 'station')
            env = {k: v for k, v in os.environ.items() if not k.startswith(('PYTHON', 'CAMTOOLS'))}
            p = run('/usr/bin/python3', station, '--help', cwd=d, env=env)
            self.assertEqual((p.returncode, p.stderr), (0, ''))
            self.assertIn('usage: station ', p.stdout)
            sys.path.insert(0, os.path.join(ROOT, 'station', 'tests'))
            from fakeboard import FakeBoard
            with open(os.path.join(ROOT, 'station', 'tests', 'fixtures', 'good.bin'), 'rb') as f:
                board = FakeBoard(f.read(), identity={'mac': '52:54:00:00:00:01', 'serial': 'SN1'})
            try:
                addr = board.listen(os.path.join(d, 'good.sock'))
                p = run('/usr/bin/python3', station, '--out', os.path.join(d, 'out'), 'cam1=' + addr,
                        cwd=d, env=env, timeout=120)
            finally:
                board.close()
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertRegex(p.stdout, r'\ncam1 +SN1 +\S+ +pass +pass +pass +pass +pass +pass +6/6 +yes')
            self.assertFalse([f for f in os.listdir(os.path.join(d, 'periphtest')) if f != 'texts_gen.py'
                              and f.endswith('.py')])


@unittest.skipUnless(DEBS, 'CAMTOOLS_DEBS names no folder of built packages (scripts/deb)')
class Packages(unittest.TestCase):
    def debs(self, pattern):
        found = sorted(glob.glob(os.path.join(DEBS, '*', pattern)))
        self.assertTrue(found, pattern)
        return found

    def test_files_are_the_table(self):
        v = project_version()
        cases = [('camtools_%s_%s.deb' % (v, a), camtools_table()) for a in ARCHES]
        cases.append(('camtools-station_%s_all.deb' % v, station_table()))
        for pattern, table in cases:
            with self.subTest(pattern):
                [deb] = self.debs(pattern)
                got = contents(deb)
                self.assertEqual(sorted(set(got) - set(table)), [], 'not in the table')
                self.assertEqual(sorted(set(table) - set(got)), [], 'missing')
                self.assertEqual(got, table)
                self.assertFalse([p for p in got if p.startswith('./usr/local')])

    def test_fields(self):
        v = project_version()
        for a in ARCHES:
            with self.subTest(a):
                [deb] = self.debs('camtools_%s_%s.deb' % (v, a))
                self.assertEqual(field(deb, 'Version'), v)
                self.assertEqual(field(deb, 'Architecture'), a)
                # The C library only, from dpkg-shlibdeps; SQLite from the
                # program's .note.dlopen.
                self.assertRegex(field(deb, 'Depends'), r'^libc6 \(>= 2\.\d+\)$')
                self.assertEqual(field(deb, 'Recommends'), 'libsqlite3-0')
        [deb] = self.debs('camtools-station_%s_all.deb' % v)
        self.assertEqual(field(deb, 'Architecture'), 'all')
        self.assertEqual(field(deb, 'Depends'), 'python3, python3-serial')
        self.assertEqual(field(deb, 'Recommends'), 'python3-matplotlib')
        self.assertEqual(field(deb, 'Suggests'), 'python3-psycopg2')
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(['dpkg-deb', '-e', deb, d], check=True)
            with open(os.path.join(d, 'conffiles')) as f:
                self.assertEqual(f.read(), '/etc/camtools/station.conf\n')

    def test_no_build_path_in_any_file(self):
        marks = [ROOT.encode(), os.path.abspath(DEBS).encode(), b'/build/deb/',
                 b'camtools-%s/' % project_version().encode(), b'obj-x86_64', b'obj-arm']
        for deb in self.debs('camtools*.deb'):
            if '-dbgsym_' in deb:
                continue
            with self.subTest(os.path.basename(deb)), tempfile.TemporaryDirectory() as d:
                subprocess.run(['dpkg-deb', '-x', deb, d], check=True)
                for top, _, files in os.walk(d):
                    for f in files:
                        path = os.path.join(top, f)
                        if os.path.islink(path):
                            continue
                        with open(path, 'rb') as fh:
                            data = fh.read()
                        if path.endswith('.gz'):
                            data = gzip.decompress(data)
                        for m in marks:
                            self.assertFalse(m in data, '%s holds %s' % (os.path.relpath(path, d), m))

    def test_manual_pages_of_the_packages(self):
        for deb in self.debs('camtools*_a[lm]*.deb'):
            if '-dbgsym_' in deb:
                continue
            with self.subTest(os.path.basename(deb)), tempfile.TemporaryDirectory() as d:
                subprocess.run(['dpkg-deb', '-x', deb, d], check=True)
                pages = glob.glob(os.path.join(d, 'usr/share/man/man1/*.1.gz'))
                for page in pages:
                    rc, err, text = man_warnings(page)
                    self.assertEqual((rc, err), (0, ''), page)
                    self.assertTrue(text)

    def test_lintian_is_clean(self):
        # Every tag fails but those overridden (each with its reason, in
        # debian/*.lintian-overrides).
        targets = self.debs('*.changes') + self.debs('*.dsc')
        self.assertEqual(len(targets), len(ARCHES) + 1, targets)
        p = run('lintian', '--fail-on', 'error,warning,info,pedantic', '--display-info',
                '--pedantic', *targets)
        tags = [l for l in p.stdout.splitlines() if re.match(r'[EWIPX]: ', l)]
        self.assertEqual((p.returncode, tags), (0, []), p.stdout + p.stderr)


if __name__ == '__main__':
    unittest.main(verbosity=2)
