#!/usr/bin/python3
"""The operator's input of the station, black-box through station/station:
station.conf and the command line checked whole before any board is touched
(one line naming what is wrong, status 2), the slots' consoles, --scan's
questions, the help and the README's list of the options; and the line's
other programs (board/line.py, scripts/run, scripts/bench) on their
operator's mistakes."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from where import ROOT, STATION, Line, conf, fixture  # noqa: E402  (and stationlib on the path)
from fakeboard import FakeBoard  # noqa: E402

# A file every case below starts from: the played-back boards' own type.
BASE = conf(5, 'dome 2 8')
NLINES = BASE.count('\n')
DAY = 'a number of seconds above 0 and at most 86400 (a day)'
GAP = 'a number of seconds from 0 to 86400 (a day)'



def run(argv, stdin=None, cwd=None, timeout=120, **kw):
    """(status, output); a program that runs on past its time (a build or a
    boot it should have refused) is ended with all it started."""
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         cwd=cwd, start_new_session=True, **kw)
    try:
        out, _ = p.communicate(stdin or b'', timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        raise
    return p.returncode, out.decode('utf-8', 'replace')


class Case(Line, unittest.TestCase):
    CONF = BASE

    def write(self, text, path=None):
        with open(path or self.conf, 'wb') as f:
            f.write(text if isinstance(text, bytes) else text.encode())

    def board(self, name='good', **kw):
        b = FakeBoard(fixture(name), **kw)
        self.addCleanup(b.close)
        return b, b.listen(os.path.join(self.tmp.name, '%d.sock' % id(b)))

    def station(self, *args, **kw):
        return run([STATION, '--conf', self.conf, '--out', self.out] + list(args), **kw)

    def refused(self, args, want, board=None, **kw):
        """Status 2 and exactly the one line; no board touched, no folder made."""
        rc, out = self.station(*args, **kw)
        self.assertEqual((rc, out), (2, 'station: %s\n' % want))
        self.assertNotIn('Traceback', out)
        if board is not None:
            self.assertEqual(bytes(board.received), b'')
        self.assertFalse(os.path.exists(self.out))


class StationConf(Case):
    def test_refused_lines(self):
        # (lines after BASE, the refusal; {0} is the file, {n} the first added line)
        cases = [
            ('unit * serail\n', '{0}:{n}: unit * serail: board type bullet has no identify line serail '
             '(its identities: mac serial)'),
            ('identify bullet sn cat /sn\nunit * sn\n', '{0}:{n1}: unit * sn: board type dome has no '
             'identify line sn (its identities: mac serial)'),
            ('unit dome sn\n', '{0}:{n}: unit dome sn: board type dome has no identify line sn '
             '(its identities: mac serial)'),
            ('power_gap -3\n', '{0}:{n}: power_gap -3: ' + GAP),
            ('power_gap nan\n', '{0}:{n}: power_gap nan: ' + GAP),
            ('limit 2 inf\n', '{0}:{n}: time limit inf: ' + DAY),
            ('limit 2 2200000\n', '{0}:{n}: time limit 2200000: ' + DAY),
            ('limit 2 -1\n', '{0}:{n}: time limit -1: ' + DAY),
            ('limit 2 nan\n', '{0}:{n}: time limit nan: ' + DAY),
            ('limit 2 soon\n', '{0}:{n}: time limit soon: ' + DAY),
            ('retries 99\n', '{0}:{n}: retries 99: 0 to 10'),
            ('retries many\n', '{0}:{n}: bad line'),
            ('figure * sd.errors max nan\n', '{0}:{n}: figure sd.errors max nan: a finite number'),
            ('figure * sd.errors max inf\n', '{0}:{n}: figure sd.errors max inf: a finite number'),
            # One line per thing: a second one would quietly win.
            ('type bullet n\n', '{0}:{n}: type bullet given twice (first at line 1)'),
            ('default dome\n', '{0}:{n}: default given twice (first at line 3)'),
            ('limit * 9\n', '{0}:{n}: limit * given twice (first at line 4)'),
            ('shell > $\n', '{0}:{n}: shell given twice (first at line 5)'),
            ('identify * serial cat /s2\n', '{0}:{n}: identify * serial given twice (first at line 7)'),
            ('power_gap 1\n', '{0}:{n}: power_gap given twice (first at line 8)'),
            ('retries 1\nretries 2\n', '{0}:{n1}: retries given twice (first at line {n})'),
            ('unit * mac\nunit * serial\n', '{0}:{n1}: unit * given twice (first at line {n})'),
            ('figure * sd.errors max 0\nfigure * sd.errors max 1\n',
             '{0}:{n1}: figure * sd.errors max given twice (first at line {n})'),
            ('power * true\npower * false\n', '{0}:{n1}: power * given twice (first at line {n})'),
            ('power * \'a b\n', '{0}:{n}: No closing quotation'),
            # A least above the most, in one type or over '*'.
            ('figure * rtc.advance_s min 6\nfigure * rtc.advance_s max 4\n',
             '{0}:{n1}: figure rtc.advance_s of type bullet: min 6 above max 4'),
            ('figure * rtc.advance_s min 6\nfigure dome rtc.advance_s max 4\n',
             '{0}:{n1}: figure rtc.advance_s of type dome: min 6 above max 4'),
            # GBK is no UTF-8: one line, the file's and the line's.
            ('# 报警测试\n'.encode('gbk'), '{0}:{n}: not UTF-8 text (byte 0xb1 at column 3): '
             'save the file as UTF-8'),
            (b'limit 2 5 # \xff\n', '{0}:{n}: not UTF-8 text (byte 0xff at column 13): save the file as UTF-8'),
        ]
        b, addr = self.board()
        for extra, want in cases:
            with self.subTest(extra=extra):
                self.write(BASE.encode() + (extra if isinstance(extra, bytes) else extra.encode()))
                want = want.format(self.conf, n=NLINES + 1, n1=NLINES + 2)
                # The run and --check say the same, touching nothing.
                self.refused(['cam=' + addr], want, b)
                self.refused(['--check', 'cam=' + addr], want, b)

    def test_whole_files(self):
        cases = [
            ('type a n\ndefault b\n', '{0}:2: default type b is not a type of the file'),
            ('type a n\n\nshell [\n', '{0}:3: shell [: unterminated character set at position 0'),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.write(text)
                self.refused(['--check', 'x=/dev/ttyUSB0'], want.format(self.conf))

    def test_a_bom_tabs_and_crlf_are_read(self):
        # An editor's BOM, tab-separated columns, Windows line ends: the same file.
        text = ('\ufefftype\ttiny\tn\r\ndefault tiny\t# the line\r\nlimit\t*\t30\r\n'
                'shell\t[#$] $\r\n\tidentify * serial\tcat /serial\r\nunit\t*\tserial\r\n')
        self.write(text)
        b, addr = self.board(identity={'serial': 'SN1'})
        rc, out = self.station('cam=' + addr + ',unit=SN1')
        self.assertEqual(rc, 0, out)
        ident = b"printf '@@id %s=%s\\n' serial \"$(cat /serial)\"\r"
        self.assertEqual(bytes(b.received), b'\r' + ident + b'periphtest\r0\rn\rq\r')

    def test_the_unit_check_holds_for_the_file_s_unit_line(self):
        # unit * mac: the operator's id is checked against the MAC the board says.
        self.write(BASE + 'unit * mac\n')
        b, addr = self.board(identity={'serial': 'S1', 'mac': 'aa:bb'})
        rc, out = self.station('--keys', 'n', 'cam=%s,unit=WRONG' % addr)
        self.assertEqual(rc, 1, out)
        self.assertIn('unit mismatch: WRONG was given for cam, the board says mac aa:bb', out)

    def test_conf_that_is_not_a_file(self):
        for path, why in ((os.path.join(self.tmp.name, 'none.conf'), 'No such file or directory'),):
            with self.subTest(path=path):
                self.refused(['--conf', path, 'x=/dev/ttyUSB0'], '%s: %s' % (path, why))
        self.refused(['--conf', self.tmp.name, 'x=/dev/ttyUSB0'],
                     '--conf %s: a folder, not a station.conf' % self.tmp.name)


class CommandLine(Case):
    def test_wrong_values(self):
        b, addr = self.board()
        afile = os.path.join(self.tmp.name, 'afile')
        self.write('x', afile)
        cases = [
            (['--boot-limit', 'inf'], '--boot-limit inf: ' + DAY),
            (['--boot-limit', '-1'], '--boot-limit -1: ' + DAY),
            (['--boot-limit', 'abc'], '--boot-limit abc: ' + DAY),
            (['--boot-limit', '1e9'], '--boot-limit 1e9: ' + DAY),
            (['--retries', '-1'], '--retries -1: 0 or more'),
            (['--retries', 'x'], '--retries x: a whole number 0 to 10'),
            (['--retries', '11'], '--retries 11: at most 10'),
            (['--limit', '3'], '--limit KEY=SECONDS: 3'),
            (['--limit', '=3'], '--limit KEY=SECONDS: =3'),
            (['--limit', '3='], '--limit KEY=SECONDS: 3='),
            (['--limit', '3=inf'], '--limit KEY=SECONDS: 3=inf'),
            (['--limit', '*=nan'], '--limit KEY=SECONDS: *=nan'),
            (['--limit', '3=2200000'], '--limit KEY=SECONDS: 3=2200000'),
            (['--serve', '99999'], '--serve [HOST:]PORT: 99999'),
            (['--serve', 'abc'], '--serve [HOST:]PORT: abc'),
            (['--serve', 'localhost:'], '--serve [HOST:]PORT: localhost:'),
            (['--serve-host', 'cam'], '--serve-host cam: without --serve there is no page'),
            (['--serve', '0', '--serve-host', 'cam:80'], '--serve-host cam:80: a host name or address, without a port'),
            (['--serve', '0', '--serve-host', ''], '--serve-host : a host name or address, without a port'),
            (['--serve-linger', '-1'], '--serve-linger -1: ' + GAP),
            (['--serve-linger', 'nan'], '--serve-linger nan: ' + GAP),
            (['--out', afile], '--out %s: not a folder' % afile),
            (['--out', os.path.join(afile, 'sub')], '--out %s/sub: Not a directory' % afile),
            (['--type', 'nosuch'], "no board type 'nosuch' in %s (the types: bullet dome)" % self.conf),
            (['--keys', ','], "--keys ',': no key"),
            (['--keys', '0,q'], "--keys: key q is not one of periphtest's menu keys "
             '(0 1 2 3 4 5 6 7 8 9 a b c d n h)'),
            (['--power', ''], '--power: no command'),
            (['--power', "'relay"], "--power 'relay: No closing quotation"),
            (['--nosuch'], 'unrecognized arguments: --nosuch (station --help)'),
            (['--retries'], 'argument --retries: expected one argument (station --help)'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                if '--out' in args:
                    rc, out = run([STATION, '--conf', self.conf] + args + ['cam=' + addr])
                    self.assertEqual((rc, out), (2, 'station: %s\n' % want))
                    self.assertEqual(bytes(b.received), b'')
                else:
                    self.refused(['cam=' + addr] + args, want, b)
        # No console at all: argparse's own refusal, in the station's one line.
        self.refused([], 'the following arguments are required: CONSOLE (station --help)')

    def test_a_type_needed_and_none_given(self):
        self.write(BASE.replace('default bullet\n', ''))
        self.refused(['x=/dev/ttyUSB0'], 'no --type and no default type in %s (the types: bullet dome)'
                     % self.conf)

    def test_an_out_folder_it_cannot_write(self):
        # The database elsewhere: the reports' folder is checked on its own,
        # before any board, and nothing is left half made.
        b, addr = self.board()
        ro = os.path.join(self.tmp.name, 'ro')
        os.mkdir(ro, 0o555)
        dbdir = os.path.join(self.tmp.name, 'db')
        os.mkdir(dbdir, 0o777)
        os.chmod(self.tmp.name, 0o755)
        os.chmod(self.conf, 0o644)
        kw = {}
        if os.geteuid() == 0:
            # root writes anywhere: the station runs as an ordinary user.
            kw = {'user': 'nobody', 'group': 'nogroup', 'extra_groups': []}
            os.chmod(self.tmp.name, 0o755)
        for out in (ro, os.path.join(ro, 'sub')):
            with self.subTest(out=out):
                rc, text = run([STATION, '--conf', self.conf, '--out', out, '--db',
                                os.path.join(dbdir, 'st.db'), 'cam=' + addr],
                               env=dict(os.environ, HOME=self.tmp.name), **kw)
                self.assertEqual((rc, text), (2, 'station: --out %s: Permission denied\n' % out))
                self.assertEqual(bytes(b.received), b'')
                self.assertEqual(os.listdir(ro), [])
                self.assertEqual(os.listdir(dbdir), [])

    def test_limits_over_the_file(self):
        # A sane limit from the command line is taken (the key's wait says it).
        b, addr = self.board(faults={'2': 'silent'})
        rc, out = self.station('--limit', '2=1', '--keys', '2', 'cam=' + addr)
        self.assertEqual(rc, 1, out)
        [name] = [n for n in os.listdir(self.out) if n.endswith('.json')]
        with open(os.path.join(self.out, name), encoding='utf-8') as f:
            self.assertIn('no prompt 1 s after key 2', f.read())


    def test_the_names_the_live_page_answers_to(self):
        b, addr = self.board()
        p = subprocess.Popen([STATION, '--conf', self.conf, '--out', self.out, '--serve', '127.0.0.1:0',
                              '--serve-host', 'Line3.Factory.lan', '--serve-linger', '600', 'cam=' + addr],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        url = p.stdout.readline().split()[-1]
        host, port = url[len('http://'):].rstrip('/').rsplit(':', 1)
        got = []
        for name in ('line3.factory.lan', '127.0.0.1', 'other.lan'):
            s = socket.create_connection((host, int(port)), timeout=30)
            s.sendall(('GET /state HTTP/1.1\r\nHost: %s:%s\r\nConnection: close\r\n\r\n' % (name, port)).encode())
            got.append(s.makefile('rb').readline().split()[1])
            s.close()
        for line in p.stdout:   # the run's end; then Ctrl-C ends the page's linger
            if ' boards passed' in line:
                break
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=60)
        self.assertEqual(got, [b'200', b'200', b'421'])


class Consoles(Case):
    def check(self, *consoles, cwd=None):
        return run([STATION, '--conf', self.conf, '--check'] + list(consoles), cwd=cwd)

    def test_one_console_under_two_labels(self):
        d = self.tmp.name
        os.symlink('/dev/ttyUSB0', os.path.join(d, 'cam-link'))
        link = os.path.join(d, 'cam-link')
        cases = [
            (['a=/dev/ttyUSB0@115200', 'b=/dev/ttyUSB0@115200'],
             'a /dev/ttyUSB0@115200 and b /dev/ttyUSB0@115200'),
            (['a=/dev/ttyUSB0@115200', 'b=/dev/../dev/ttyUSB0@9600'],
             'a /dev/ttyUSB0@115200 and b /dev/../dev/ttyUSB0@9600'),
            (['/dev/ttyUSB0', 'b=%s@115200' % link], 'ttyUSB0 /dev/ttyUSB0 and b %s@115200' % link),
            (['a=tcp:10.0.0.5:4001', 'b=tcp:10.0.0.5:4001'], 'a tcp:10.0.0.5:4001 and b tcp:10.0.0.5:4001'),
            (['a=tcp:Term.local:4001', 'b=tcp:term.local:4001'],
             'a tcp:Term.local:4001 and b tcp:term.local:4001'),
            (['a=tcp:[::1]:4001', 'b=tcp:[0:0::1]:4001'], 'a tcp:[::1]:4001 and b tcp:[0:0::1]:4001'),
            (['a=unix:x.sock', 'b=unix:./x.sock'], 'a unix:x.sock and b unix:./x.sock'),
            (['a=unix:x.sock', 'b=unix:%s/x.sock' % d], 'a unix:x.sock and b unix:%s/x.sock' % d),
        ]
        for consoles, want in cases:
            with self.subTest(consoles=consoles):
                self.assertEqual(self.check(*consoles, cwd=d),
                                 (2, 'station: one console for two slots: %s\n' % want))
        # Other ports, speeds of other devices, other sockets: a line.
        rc, out = self.check('a=tcp:10.0.0.5:4001', 'b=tcp:10.0.0.5:4002', 'c=/dev/ttyUSB0', 'd=/dev/ttyUSB1',
                             'e=unix:x.sock', 'f=unix:y.sock', cwd=d)
        self.assertEqual(rc, 0, out)

    def test_tcp_addresses(self):
        rc, out = self.check('tcp:[::1]:4001', 'tcp:[fe80::1]:23', 'tcp:10.0.0.5:4001', 'tcp:term-3:4001')
        self.assertEqual((rc, out), (0, '__1_4001\ttcp:::1:4001\nfe80__1_23\ttcp:fe80::1:23\n'
                                        '10.0.0.5_4001\ttcp:10.0.0.5:4001\nterm-3_4001\ttcp:term-3:4001\n'))
        for bad in ('tcp:[::1]', 'tcp:[nohost]:1', 'tcp:[::1:4001', 'tcp:a:b:1', 'tcp:h:0', 'tcp:h:65536'):
            with self.subTest(bad=bad):
                self.assertEqual(self.check(bad), (2, 'station: console %s: tcp:HOST:PORT\n' % bad))

    def test_a_board_on_a_bracketed_ipv6_address(self):
        fb = FakeBoard(fixture('good'))
        self.addCleanup(fb.close)
        srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(srv.close)
        srv.bind(('::1', 0))
        srv.listen(1)

        def serve():
            conn, _ = srv.accept()
            with conn:
                fb.serve(conn)
        threading.Thread(target=serve, daemon=True).start()
        port = srv.getsockname()[1]
        rc, out = self.station('--keys', 'n', 'tcp:[::1]:%d' % port)
        self.assertEqual(rc, 0, out)
        self.assertTrue([n for n in os.listdir(self.out) if n.startswith('__1_%d.' % port)], os.listdir(self.out))


class Scan(Case):
    def test_a_bad_or_repeated_scan_is_asked_again(self):
        a, a_addr = self.board(identity={'serial': 'SN1'})
        b, b_addr = self.board(identity={'serial': 'SN2'})
        c, c_addr = self.board(identity={'serial': 'SN3'})
        rc, out = self.station('--scan', '--keys', 'n', 'a=' + a_addr, 'b=' + b_addr, 'c=%s,unit=SN3' % c_addr,
                               stdin=b'SN 1\nSN1\nSN1\nSN3\n\rSN2\r\n')
        self.assertEqual(rc, 0, out)
        q = '%s: unit id (scan or type it, Enter for none): '
        head = out[:out.index('station: 3 board(s)')]
        self.assertEqual(head, (q % 'a') + 'station: unit id \'SN 1\' of a: letters, digits, ".", "_" and "-" '
                         'only; scan it again\n' + (q % 'a') + (q % 'b')
                         + 'station: unit SN1 given for both a and b; scan it again\n' + (q % 'b')
                         + 'station: unit SN3 given for both c and b; scan it again\n' + (q % 'b'))
        from stationlib import report as _  # noqa: F401  (the path is set)
        units = sorted(n.split('.')[1] for n in os.listdir(self.out) if n.endswith('.json'))
        self.assertEqual(units, ['SN1', 'SN2', 'SN3'])

    def test_the_input_ends(self):
        a, a_addr = self.board()
        b, b_addr = self.board()
        for stdin in (b'', b'SN1\n', b'SN1\nSN1\n'):
            with self.subTest(stdin=stdin):
                rc, out = self.station('--scan', 'a=' + a_addr, 'b=' + b_addr, stdin=stdin)
                self.assertEqual(rc, 2, out)
                self.assertTrue(out.endswith('station: --scan: the input ended before the unit id of %s\n'
                                             % ('a' if not stdin else 'b')), out)
                self.assertNotIn('Traceback', out)
                self.assertEqual(bytes(a.received) + bytes(b.received), b'')

    def test_ctrl_c_at_the_question(self):
        a, a_addr = self.board()
        p = subprocess.Popen([STATION, '--conf', self.conf, '--out', self.out, '--scan', 'a=' + a_addr],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        q = b'a: unit id (scan or type it, Enter for none): '
        self.assertEqual(p.stdout.read(len(q)), q)    # the question is there: the operator's Ctrl-C
        p.send_signal(signal.SIGINT)
        out = p.stdout.read().decode()
        p.stdin.close()
        p.stdout.close()
        self.assertEqual((p.wait(), out), (2, '\nstation: stopped by the operator before any board was touched\n'))
        self.assertEqual(bytes(a.received), b'')

    def test_enter_is_no_unit_id(self):
        a, a_addr = self.board(identity={'serial': 'SN5'})
        rc, out = self.station('--scan', '--keys', 'n', 'a=' + a_addr, stdin=b'\n')
        self.assertEqual(rc, 0, out)
        self.assertTrue([n for n in os.listdir(self.out) if n.startswith('a.SN5.')])


class NoTexts(unittest.TestCase):
    """A station whose tree holds no periphtest texts, or a catalogue with a
    bad line: one line, status 2."""

    def test_texts_missing_or_broken(self):
        with tempfile.TemporaryDirectory() as tree:
            for d in ('station', 'camconsole'):
                shutil.copytree(os.path.join(ROOT, d), os.path.join(tree, d),
                                ignore=shutil.ignore_patterns('tests', '__pycache__'))
            station = os.path.join(tree, 'station', 'station')
            rc, out = run([station, '--check', '/dev/ttyUSB0'])
            self.assertEqual((rc, out), (2, "station: periphtest's texts are missing: neither %s nor %s\n" % (
                os.path.join(tree, 'station', 'periph_texts.py'), os.path.join(tree, 'periphtest', 'texts.def'))))
            shutil.copytree(os.path.join(ROOT, 'periphtest'), os.path.join(tree, 'periphtest'),
                            ignore=lambda d, names: [n for n in names if n not in ('texts.def', 'texts_gen.py')])
            with open(os.path.join(tree, 'periphtest', 'texts.def'), 'a', encoding='utf-8') as f:
                f.write('not a line of the catalogue\n')
            rc, out = run([station, '--check', '/dev/ttyUSB0'])
            self.assertEqual(rc, 2, out)
            self.assertRegex(out, r'^station: [^\n]*texts.def[^\n]*\n$')


class Help(unittest.TestCase):
    def test_every_command_is_in_the_help_and_has_its_own(self):
        from stationlib import dbcli
        rc, out = run([STATION, '--help'])
        self.assertEqual(rc, 0, out)
        listed = re.findall(r'^  station (\w+)', out, re.M)
        self.assertEqual(sorted(set(listed) - {'COMMAND'}), sorted(set(dbcli.COMMANDS) | {'import'}))
        for name in dbcli.COMMANDS:
            with self.subTest(name=name):
                rc, text = run([STATION, name, '--help'])
                self.assertEqual(rc, 0, text)
                self.assertIn('station %s' % name, text)

    def test_the_readme_lists_every_option(self):
        rc, out = run([STATION, '--help'])
        opts = sorted(set(re.findall(r'(?<![\w-])(--[a-z][a-z-]*)', out)) - {'--help'})
        self.assertGreater(len(opts), 10)
        with open(os.path.join(ROOT, 'README.md'), encoding='utf-8') as f:
            readme = f.read()
        section = readme[readme.index('## Factory station'):]
        section = section[:section.index('\n## ', 3)]
        table = section[section.index('Options of `station/station`'):section.index('What a line engineer')]
        missing = [o for o in opts if not re.search(r'^\| `%s\b' % re.escape(o), table, re.M)]
        self.assertEqual(missing, [])
        for name in ('history', 'yield', 'export', 'report', 'import'):
            self.assertIn('station/station %s' % name, section)


class LinePrograms(unittest.TestCase):
    """board/line.py, scripts/run and scripts/bench on an operator's
    mistake: one line, status 2, before any build or boot."""

    def test_one_line_each(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        none = os.path.join(tmp.name, 'none')
        afile = os.path.join(tmp.name, 'afile')
        open(afile, 'w').close()
        line = [sys.executable, os.path.join(ROOT, 'board', 'line.py')]
        bench = os.path.join(ROOT, 'scripts', 'bench')
        usage = ('usage: scripts/bench [--quick] [--only NAME,...] [--station PATH] (names: devcmd taskshow sd console station '
                 'sizes arm)')
        cases = [
            (line + ['--build', none, 'console'], 'line.py: --build %s: no such folder' % none),
            (line + ['--build', afile, 'console'], 'line.py: --build %s: not a folder' % afile),
            (line + ['--build', tmp.name, 'console'],
             'line.py: --build %s: not an ARM build (no board/target.sh; cmake --preset armhf)' % tmp.name),
            (line + ['--build', tmp.name, '--prepared', 'console'], 'line.py: --build %s --prepared: no '
             'board/initrd.cpio.gz there (harness.py --prepare first)' % tmp.name),
            (line + ['--build', tmp.name, 'nosuch'], "line.py: no board 'nosuch' (harness.py --list)"),
            (line + ['--bogus'], 'line.py: the following arguments are required: --build, boards '
             '(line.py --help)'),
            (line + ['--power-of', tmp.name, 'of', 'x'], 'usage: line.py --power-of DIR off|on SLOT'),
            ([os.path.join(ROOT, 'scripts', 'run'), 'nosuch'], None),
            ([os.path.join(ROOT, 'scripts', 'run'), '--bogus'],
             'scripts/run: unknown option --bogus (usage: scripts/run [--raw] [SCENARIO] | --list)'),
            ([os.path.join(ROOT, 'scripts', 'run'), 'console', 'faulty_pins'],
             'scripts/run: one board, not console and faulty_pins (usage: scripts/run [--raw] [SCENARIO] | --list)'),
            ([bench, '--only', 'nosuch'], "scripts/bench: --only: no benchmark 'nosuch' (%s)" % usage),
            ([bench, '--only=sd,zz'], "scripts/bench: --only: no benchmark 'zz' (%s)" % usage),
            ([bench, '--only'], 'scripts/bench: --only needs a list (%s)' % usage),
            ([bench, '--bogus'], "scripts/bench: unknown option '--bogus' (%s)" % usage),
        ]
        for argv, want in cases:
            with self.subTest(argv=argv[1:]):
                rc, out = run(argv, stdin=b'', cwd=tmp.name, timeout=60)
                self.assertNotIn('Traceback', out)
                if want is None:    # the boards' names, which change: the line's shape
                    self.assertEqual(rc, 2, out)
                    self.assertRegex(out, r"^scripts/run: no board 'nosuch' \(the boards: console [\w ]+; "
                                     r'scripts/run --list says what each is\)\n$')
                else:
                    self.assertEqual((rc, out), (2, want + '\n'))


if __name__ == '__main__':
    unittest.main()
