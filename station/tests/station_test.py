#!/usr/bin/python3
"""The factory station on the host: its parser on consoles recorded from the
emulated boards, and the whole program against played-back boards (Unix
sockets and a pseudo-terminal as a serial port)."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

from where import HERE, STATION, Line, conf, fixture  # noqa: E402  (and stationlib on the path)

try:
    import junitparser  # noqa: E402
    import serial  # noqa: E402,F401  the station's serial consoles
except ImportError as e:
    sys.exit('station_test.py: needs %s (scripts/setup host)'
             % {'junitparser': 'python3-junitparser', 'serial': 'python3-serial'}.get(e.name, e.name))

from fakeboard import FakeBoard  # noqa: E402
from stationlib import parse  # noqa: E402

KEYS = ['0', '2', '5', 'b', 'c', 'n']



def verdicts(results):
    return {r.key: r.verdict for r in results}


# What each recorded board gives, key by key, and the details of its failures.
RECORDED = {
    'good': ({k: 'pass' for k in KEYS}, {}),
    'faulty_pins': (
        dict({k: 'fail' for k in '025b'}, c='pass', n='pass'),
        {'0': ['alarm pair 1: input read 1 with the output triggered (x5); 0 of 5 cycles passed',
               'SD card: no card node /dev/mmc11'],
         '2': ['alarm pair 1: input read 1 with the output triggered (x5); 0 of 5 cycles passed'],
         '5': ['IR-cut: day step refused'],
         'b': ['reset pin: read 0 when driven high (x5); read 1 when driven low (x5); '
               '0 of 5 cycles passed']}),
    'full_card': (dict({k: 'pass' for k in KEYS}, **{'0': 'fail'}),
                  {'0': ['SD card: no room on the card: 0.01 G free, 10 MiB needed']}),
}


class Parser(unittest.TestCase):
    def test_recorded_boards(self):
        for name, (want, details) in RECORDED.items():
            with self.subTest(name):
                rs = parse.parse_transcript(fixture(name), KEYS)
                self.assertEqual(verdicts(rs), want)
                self.assertEqual({r.key: r.details() for r in rs if r.details()}, details)
                self.assertEqual([u for r in rs for u in r.unknown], [])
                # The station typed each key at once: all came during
                # periphtest's pause and show twice.
                self.assertEqual([r.echoes for r in rs], [2] * len(KEYS))

    def test_figures_of_a_good_run(self):
        [k0] = parse.parse_transcript(fixture('good'), ['0'])
        f = k0.figures()
        self.assertEqual(f['alarm1']['cycles_passed'], 5)
        self.assertEqual(f['rs485'], {'sends_ok': 5, 'errors': 0})
        self.assertEqual(len(f['rtc']['readings']), 6)
        self.assertEqual(f['sd']['errors'], 0)
        self.assertEqual(f['sd']['node'], '/dev/mmc11')
        self.assertIsInstance(f['sd']['write_mib_s'], float)

    def test_a_gbk_character_split_across_reads(self):
        # Every byte its own read: each two-byte character arrives in halves.
        whole = parse.parse_transcript(fixture('faulty_pins'), KEYS)
        split = parse.parse_transcript(fixture('faulty_pins'), KEYS, chunk=1)
        self.assertEqual([r.as_dict() for r in split], [r.as_dict() for r in whole])
        c = parse.Console()
        ok = '测试成功\n'.encode('gbk')
        self.assertEqual(c.feed(ok[:1]), [])
        self.assertEqual(c.feed(ok[1:3]), [])
        self.assertEqual(c.tail(), '测')
        self.assertEqual(c.feed(ok[3:]), ['测试成功'])

    def test_bytes_that_are_not_gbk_stay_visible(self):
        c = parse.Console()
        self.assertEqual(c.feed(b'RS485\xff\x80ok\r\n'), ['RS485\\xff\\x80ok'])

    def test_key_output_cases(self):
        G = lambda s: s.encode('gbk')  # noqa: E731
        P = G('\n请选择测试项(默认值=0): ')
        cases = [
            # (what, bytes after the prompt of key 6, verdict, details, unknown lines)
            ('echoed once', b'6\r\n' + G('ICR向左切换开始.\r\n'), 'pass', [], []),
            # The key typed during periphtest's 100 ms pause: the terminal's
            # echo and the program's.
            ('echoed twice', b'6\r\n6\r\n' + G('ICR向左切换开始.\r\n'), 'pass', [], []),
            ('a third 6 is not an echo', b'6\r\n6\r\n6\r\n' + G('ICR向左切换开始.\r\n'), 'pass', [], ['6']),
            ('a line not known is kept', b'6\r\n' + G('ICR向左切换开始.\r\n') + b'mmc0: timeout\r\n',
             'pass', [], ['mmc0: timeout']),
            ('refused', b'6\r\n' + G('ICR向左切换开始.\r\n<T1> DBG:day ICR failed!\r\n'
                                     '<T1> ERR:day_icr step number 10 failure!\r\n'),
             'fail', ['IR-cut: day step refused'], []),
            ('no control device', b'6\r\nOpen /dev/tovio: No such file or directory\r\n',
             'device missing', ['IR-cut: control device /dev/tovio: No such file or directory'], []),
            ('nothing printed', b'6\r\n', 'fail', ['IR-cut: no result line'], []),
            ('rebooted', b'6\r\nboard: up 2.31s\r\n', 'rebooted',
             ['the board started again: board: up 2.31s'], []),
        ]
        for what, out, verdict, details, unknown in cases:
            with self.subTest(what):
                [r] = parse.parse_transcript(P + out + P, ['6'])
                self.assertEqual((r.verdict, r.details(), r.unknown), (verdict, details, unknown))

    def test_failing_figures_are_named(self):
        G = lambda s: s.encode('gbk')  # noqa: E731
        P = G('\n请选择测试项(默认值=0): ')
        cases = [
            ('3', G('485设备打开成功.\n==============485测试开始==============\n'
                    'RS485发送成功....\nRS485发送失败...\nRS485发送失败...\nRS485发送成功....\n'
                    'RS485发送成功....\n==============485测试完毕==============\n测试总计:错误次数2\n'),
             ['RS-485: 2 of 5 sends failed']),
            ('4', G('\n############RTC测试开始##############\n' + ''.join(
                '2026-01-02 03:04:%02d\n' % s for s in (5, 5, 6, 6, 7, 7)) + 'RTC测试失败\n'),
             ['RTC: the clock read 2026-01-02 03:04:05 then 2026-01-02 03:04:07 5 s later']),
            ('4', G('\n############RTC测试开始##############\n2026-01-02 03:04:05\nRTC读取失败\n'),
             ['RTC: a reading failed after 1 readings']),
            ('d', G('SD[/dev/mmc11]测试开始.\n磁盘分区大小:0.06(G)\n磁盘剩余空间:0.06(G)\n##########\n'
                    '磁盘写入速度: 9.50(M/S)\n##########\n磁盘读取速度:31.25(M/S)\n\n'
                    'SD盘完成10(M)读写数据测试,错误数据4096(8bit)\n\nSD[/dev/mmc11]测试完毕.\n\n'),
             ['SD card: 4096 wrong bytes in 10 MiB (write 9.5 MiB/s, read 31.25 MiB/s)']),
            ('d', G('SD[/dev/mmc01]测试开始.\n挂载SD盘失败\nSD[/dev/mmc011]测试完毕.\n\n'),
             ['SD card: the card on /dev/mmc01 does not mount']),
            ('2', G('报警输入1,报警输出1测试成功.\n' * 5
                    + '\n================报警输入1,报警输出1测试结束================\n'
                    '!!!报警输入1,报警输出1测试全部成功!!!\n' + '报警输入2,报警输出2测试成功.\n' * 3
                    + '报警输入2,报警输出2测试失败,alarm_in.value :0.\n' * 2
                    + '\n================报警输入2,报警输出2测试结束================\n'
                    '!!!报警输入2,报警输出2测试成功-3-次，失败-2-次!!!\n'),
             ['alarm pair 2: input read 0 with the output released (x2); 3 of 5 cycles passed']),
            ('c', G('\n=================恢复设备缺省参数引脚测试开始=================\n\n'
                    + '恢复设备缺省参数引脚测试失败\n' * 5
                    + '\n=================恢复设备缺省参数引脚测试结束=================\n'
                    '总计:成功次数=0，失败次数=5\n'),
             ['restore pin: a read refused (x5); 0 of 5 reads passed']),
        ]
        for key, out, details in cases:
            with self.subTest(key=key, details=details):
                [r] = parse.parse_transcript(P + key.encode() + b'\n' + out + P, [key])
                self.assertEqual((r.verdict, r.details(), r.unknown), ('fail', details, []))

    def test_the_full_sequence_without_a_control_device(self):
        # A line of no test of its own goes to the test under way: the SD
        # test's open failure comes after the RTC test's verdict.
        G = lambda s: s.encode('gbk')  # noqa: E731
        P = G('\n请选择测试项(默认值=0): ')
        out = G('0\nOpen /dev/tovio: No such file or directory\n485设备打开成功.\n'
                '<T1> ERR:open /dev/tovio failure!, info :No such file or directory\n'
                '\n############RTC测试开始##############\n'
                + ''.join('2026-01-02 03:04:%02d\n' % s for s in range(5, 11)) + 'rtc测试成功\n'
                '<T1> ERR:打开设备/dev/tovio失败\n')
        [r] = parse.parse_transcript(P + out + P, ['0'])
        self.assertEqual(r.verdict, 'device missing')
        self.assertEqual(r.as_dict()['parts'], {'alarm1': 'device missing', 'rs485': 'device missing',
                                                'rtc': 'pass', 'sd': 'device missing'})
        self.assertEqual(r.details(), ['alarm pair 1: control device /dev/tovio: No such file or directory',
                                       'RS-485: control device /dev/tovio: No such file or directory',
                                       'SD card: control device /dev/tovio does not open'])


FAKEBOARD = os.path.join(HERE, 'fakeboard.py')
# The played-back boards' own station.conf (session_test.py takes it too).
CONF = conf(Line.LIMIT)
IDENT = b''.join(b"printf '@@id %%s=%%s\\n' %s \"$(%s)\"\r" % (n, c) for n, c in (
    (b'mac', b'cat /sys/class/net/eth0/address'), (b'serial', b'cat /serial')))


def typed(keys, ident=IDENT):
    """What the station types into a board at its shell: an empty line, the
    identify commands, periphtest, the keys, q."""
    return b'\r' + ident + b'periphtest\r' + b''.join(k.encode() + b'\r' for k in keys) + b'q\r'


def run_station(*args, timeout=120, stdin=None):
    p = subprocess.run([STATION] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=timeout, input=stdin)
    return p.returncode, p.stdout


def report(out, label, ext='.json'):
    """The one report of the slot: SLOT[.UNIT].RUNSTAMP.EXT."""
    rx = re.compile(r'%s(\.[\w.-]+)?\.\d{8}T\d{6}Z%s$' % (re.escape(label), re.escape(ext)))
    [name] = [n for n in os.listdir(out) if rx.match(n)]
    return os.path.join(out, name)


def load(out, label):
    with open(report(out, label), encoding='utf-8') as f:
        return json.load(f)


def junit_cases(path):
    """(name, kind of result) of each test case, as a JUnit reader sees them."""
    xml = junitparser.JUnitXml.fromfile(path)
    out = []
    for suite in xml:
        for case in suite:
            kinds = [type(r).__name__ for r in case.result]
            out.append((case.name, kinds[0] if kinds else 'passed'))
    return out


def junit_props(path):
    return {p.get('name'): p.get('value') for p in ET.parse(path).getroot().iter('property')}


def check_junit_shape(test, path):
    """The JUnit schema's shape: testsuites > testsuite > testcase, counts
    that match the cases, a time on each."""
    root = ET.parse(path).getroot()
    test.assertEqual(root.tag, 'testsuites')
    [suite] = root
    cases = suite.findall('testcase')
    test.assertEqual(int(suite.get('tests')), len(cases))
    for attr, tag in (('failures', 'failure'), ('errors', 'error'), ('skipped', 'skipped')):
        test.assertEqual(int(suite.get(attr)), sum(c.find(tag) is not None for c in cases), attr)
    for c in cases:
        test.assertTrue(c.get('classname') and c.get('name'))
        float(c.get('time'))


def table_rows(out, n):
    """board -> its cells in the summary table."""
    table = out[out.index('board '):]
    return {l.split()[0]: l.split()[1:] for l in table.splitlines()[2:2 + n]}


class Station(Line, unittest.TestCase):
    def board(self, name, faults=None, chunk=None, power=None, **kw):
        b = FakeBoard(fixture(name), faults, chunk, **kw)
        self.boards.append(b)
        if power:
            b.listen_power(os.path.join(self.tmp.name, power + '.power'))
        return b, b.listen(os.path.join(self.tmp.name, '%s.%d.sock' % (name, id(b))))

    def station(self, *args, **kw):
        return run_station('--conf', self.conf, '--out', self.out, *args, **kw)

    def power(self):
        return ['--power', '/usr/bin/python3 %s %s' % (FAKEBOARD, self.tmp.name)]

    def test_a_line_of_four_boards(self):
        # The station.conf of the line, on the recordings: its figure limits
        # pass the good boards. One good board sends a byte at a time; the
        # keys of one arrive after periphtest's pause, so they are echoed
        # once, not twice.
        ids = {l: {'mac': '52:54:00:00:00:%02x' % i, 'serial': 'SN%d' % i}
               for i, l in enumerate(('good', 'late', 'pins', 'full'))}
        good, good_addr = self.board('good', chunk=1, identity=ids['good'])
        late, late_addr = self.board('good', {k: 'late' for k in KEYS}, identity=ids['late'])
        pins, pins_addr = self.board('faulty_pins', identity=ids['pins'])
        full, full_addr = self.board('full_card', identity=ids['full'])
        rc, out = run_station('--out', self.out, '--operator', 'lin', 'good=' + good_addr,
                              'late=' + late_addr + ',unit=SN1', 'pins=' + pins_addr, 'full=' + full_addr)
        self.assertEqual(rc, 1, out)
        shipped = b''.join(b"printf '@@id %%s=%%s\\n' %s \"$(%s)\"\r" % (n, c) for n, c in (
            (b'mac', b'cat /sys/class/net/eth0/address 2>/dev/null'),
            (b'serial', b"tr -d '\\000' < /proc/device-tree/serial-number 2>/dev/null")))
        for b in (good, late, pins, full):
            # Each key once, after its prompt, and q at the end.
            self.assertEqual(bytes(b.received), typed(KEYS, shipped))
        runs = set()
        for label, name in (('good', 'good'), ('late', 'good'), ('pins', 'faulty_pins'),
                            ('full', 'full_card')):
            want, details = RECORDED[name]
            j = load(self.out, label)
            self.assertEqual({k['key']: k['verdict'] for k in j['keys']}, want, label)
            self.assertEqual({k['key']: k['details'] for k in j['keys'] if k['details']}, details)
            self.assertEqual((j['status'], j['error']), ('complete', None))
            self.assertEqual([k['unknown_lines'] for k in j['keys']], [[]] * len(KEYS))
            # Who the unit is: the board's serial, its MAC, periphtest's BUILD
            # line and key n's report; in the file names too.
            self.assertEqual((j['unit'], j['slot'], j['operator']), (ids[label]['serial'], label, 'lin'))
            self.assertEqual({k: j['identity'][k] for k in ('mac', 'serial', 'front_end_type')},
                             dict(ids[label], front_end_type=j['keys'][-1]['figures']['info']['front_end_type']))
            self.assertTrue(j['identity']['build'])
            runs.add(j['run'])
            path = report(self.out, label, '.junit.xml')
            self.assertTrue(os.path.basename(path).startswith('%s.%s.' % (label, j['unit'])), path)
            check_junit_shape(self, path)
            self.assertEqual([c[1] for c in junit_cases(path)],
                             ['Failure' if want[k] == 'fail' else 'passed' for k in KEYS])
            props = junit_props(path)
            self.assertEqual((props['unit'], props['identity.mac'], props['run']),
                             (j['unit'], ids[label]['mac'], j['run']))
            # The limited figures, with their limits.
            sd = j['keys'][0]
            self.assertEqual(sd['limits']['sd'], {'write_mib_s': {'min': 1.0}, 'read_mib_s': {'min': 1.0},
                                                  'errors': {'max': 0.0}})
            # The transcript as received, and as UTF-8.
            with open(report(self.out, label, '.console.bin'), 'rb') as f:
                raw = f.read()
            with open(report(self.out, label, '.console.txt'), encoding='utf-8') as f:
                self.assertEqual(f.read(), raw.decode('gbk').replace('\r', ''))
        self.assertEqual(len(runs), 1)
        rows = table_rows(out, 4)
        self.assertEqual({b: r[:1] + r[2:] for b, r in rows.items()},
                         {'good': ['SN0'] + ['pass'] * 6 + ['6/6', 'yes'],
                          'late': ['SN1'] + ['pass'] * 6 + ['6/6', 'yes'],
                          'pins': ['SN2'] + ['FAIL'] * 4 + ['pass', 'pass', '2/6', 'no'],
                          'full': ['SN3', 'FAIL'] + ['pass'] * 5 + ['5/6', 'no']})
        self.assertIn('2 of 4 boards passed, 2 at the first try', out)
        # A second run never overwrites the first.
        rc, out = run_station('--out', self.out, '--keys', 'n', 'good=' + self.board('good')[1])
        self.assertEqual(len([n for n in os.listdir(self.out) if n.startswith('good.')]), 8)
        # The database closed at the end: SQLite's -wal and -shm are gone with it.
        self.assertEqual([n for n in os.listdir(self.out) if n.startswith('station.db')], ['station.db'])

    def test_boards_that_stop_answering(self):
        good, good_addr = self.board('good', {'n': 'noise'})
        silent, silent_addr = self.board('good', {'2': 'silent'})
        gone, gone_addr = self.board('good', {'5': 'close'})
        boot, boot_addr = self.board('good', {'b': 'reboot'})
        rc, out = self.station('--limit', '2=2', 'good=' + good_addr, 'silent=' + silent_addr,
                               'gone=' + gone_addr, 'boot=' + boot_addr)
        self.assertEqual(rc, 1, out)
        got = {l: [(k['key'], k['verdict']) for k in load(self.out, l)['keys']]
               for l in ('good', 'silent', 'gone', 'boot')}
        self.assertEqual(got['good'], [(k, 'pass') for k in KEYS])
        # The line the station does not know is kept, and shown in the
        # JUnit file, which stays readable.
        good_j = load(self.out, 'good')
        self.assertEqual([k['unknown_lines'] for k in good_j['keys']], [[]] * 5 + [['\x07bell\x08']])
        # On the terminal its control characters are shown, not acted on.
        self.assertIn('good: key n: line not known: \\x07bell\\x08\n', out)
        path = report(self.out, 'good', '.junit.xml')
        check_junit_shape(self, path)
        [n_out] = [c.find('system-out').text for c in ET.parse(path).getroot()[0].findall('testcase')
                   if c.get('name').startswith('key n')]
        self.assertTrue(n_out.endswith('lines the station does not know:\n\\x07bell\\x08'), n_out)
        self.assertEqual(got['silent'], [('0', 'pass'), ('2', 'no answer')]
                         + [(k, 'not run') for k in '5bcn'])
        self.assertEqual(got['gone'], [('0', 'pass'), ('2', 'pass'), ('5', 'disconnected')]
                         + [(k, 'not run') for k in 'bcn'])
        self.assertEqual(got['boot'], [('0', 'pass'), ('2', 'pass'), ('5', 'pass'), ('b', 'rebooted')]
                         + [(k, 'not run') for k in 'cn'])
        # Nor after the key the board rebooted in: the next key is typed
        # as a prompt comes, and only then.
        self.assertEqual(bytes(boot.received), typed(['0', '2', '5', 'b'])[:-2])
        silent_j = load(self.out, 'silent')
        self.assertEqual(silent_j['status'], 'no answer')
        self.assertEqual(silent_j['keys'][1]['details'],
                         ["no prompt 2 s after key 2 (in alarm pair 1, last line '2')"])
        # The station typed nothing after the key that got no answer, not even q.
        self.assertEqual(bytes(silent.received), typed(['0', '2'])[:-2])
        path = report(self.out, 'silent', '.junit.xml')
        check_junit_shape(self, path)
        self.assertEqual([c[1] for c in junit_cases(path)],
                         ['passed', 'Error', 'Skipped', 'Skipped', 'Skipped', 'Skipped'])
        self.assertIn('1 of 4 boards passed', out)

    def test_stopped_by_the_operator(self):
        # Two boards in a test each (one halfway through key 2's output):
        # Ctrl-C stops both, and the reports, written once both have
        # stopped, keep what the key under way had done and agree with the
        # summary.
        a, a_addr = self.board('good', {'2': 'hang'})
        b, b_addr = self.board('good', {'5': 'silent'})
        p = subprocess.Popen([STATION, '--conf', self.conf, '--limit', '*=60', '--out', self.out,
                              'a=' + a_addr, 'b=' + b_addr], stdout=subprocess.PIPE, text=True)
        self.assertTrue(a.silenced.wait(30) and b.silenced.wait(30))
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 1, out)
        ja, jb = load(self.out, 'a'), load(self.out, 'b')
        self.assertEqual((ja['status'], jb['status']), ('stopped by the operator',) * 2)
        self.assertEqual([(k['key'], k['verdict'], k['parts']) for k in ja['keys']],
                         [('0', 'pass', {'alarm1': 'pass', 'rs485': 'pass', 'rtc': 'pass', 'sd': 'pass'}),
                          ('2', 'not run', {'alarm1': 'pass', 'alarm2': 'not run'})]
                         + [(k, 'not run', {}) for k in KEYS[2:]])
        self.assertTrue(ja['keys'][1]['details'][0].startswith('stopped by the operator during key 2 '
                                                               '(in alarm pair 2'), ja['keys'][1])
        self.assertEqual(ja['keys'][1]['figures']['alarm1']['cycles_passed'], 5)
        rows = table_rows(out, 2)
        for j in (ja, jb):
            self.assertEqual(rows[j['slot']][2:2 + len(KEYS)],
                             [report_short(k['verdict']) for k in j['keys']])
            check_junit_shape(self, report(self.out, j['slot'], '.junit.xml'))

    def test_restarted_while_a_board_is_in_a_test(self):
        # The station before was stopped in key 2: the board ends that test
        # after the new station has come and typed its Enter. The station
        # waits for the test's end, leaves that periphtest and starts afresh;
        # no verdict shifts.
        b, address = self.board('good', start=('testing', '2', 0.5))
        rc, out = self.station('cam=' + address)
        self.assertEqual(rc, 0, out)
        self.assertEqual(bytes(b.received), b'\rq\r' + typed(KEYS)[1:])
        self.assertEqual([(k['key'], k['verdict']) for k in load(self.out, 'cam')['keys']],
                         [(k, 'pass') for k in KEYS])

    def test_a_board_at_an_earlier_menu(self):
        b, address = self.board('good', start='menu')
        rc, out = self.station('--keys', '5,n', 'cam=' + address)
        self.assertEqual(rc, 0, out)
        self.assertEqual(bytes(b.received), b'\rq\r' + typed(['5', 'n'])[1:])

    def test_a_stale_prompt_is_not_a_key_s_end(self):
        # What the old station left: periphtest's closing prompt and then
        # a second one for its Enter, both before the key's echo.
        G = lambda s: s.encode('gbk')  # noqa: E731
        from stationlib import framer
        fr = framer.Framer()
        r = parse.KeyResult('6')
        fr.start(r)
        P = G('\n请选择测试项(默认值=0): ')
        for chunk in (P, b'\r\n' + P, b'6\r\n' + G('ICR向左切换开始.\r\n') + P):
            self.assertFalse(fr.over)
            fr.feed(chunk)
        self.assertTrue(fr.over)
        self.assertEqual((r.verdict, r.unknown), ('pass', []))

    def test_refused_at_start(self):
        b, address = self.board('good')
        bad_conf = os.path.join(self.tmp.name, 'bad.conf')
        cases = [
            (['cam=' + address, 'cam=' + address + 'x', 'cam-2=' + address],
             'two consoles labelled cam: unix:%s and unix:%sx (give each its own LABEL=)'
             % (address[5:], address[5:])),
            (['--keys', '0,3,z', address], "--keys: key z is not one of periphtest's menu keys "
             '(0 1 2 3 4 5 6 7 8 9 a b c d n h)'),
            (['--keys', '0,3,0', address], '--keys: key 0 is given twice'),
            (['--type', 'nosuch', address], "no board type 'nosuch' in %s (the types: bullet)" % self.conf),
            (['--limit', 'z=3', address], "--limit z=3: key z is not one of periphtest's menu keys"),
            (['--limit', '3=0', address], '--limit KEY=SECONDS: 3=0'),
            (['c/1=' + address], "console c/1=%s: label 'c/1': letters, digits, \".\", \"_\" and \"-\" only"
             % address),
            (['a=' + address + ',unit=U1', 'b=' + address + 'x,unit=U1'], 'unit U1 given for both a and b'),
            (['a=' + address + ',speed=9'], "console a=%s,speed=9: unknown option 'speed=9' (unit=ID)" % address),
            (['--power', 'no-such-relay', address], 'power command of %s: no-such-relay not found'
             % os.path.basename(address)[:-5]),
            (['tcp:host', address], 'console tcp:host: tcp:HOST:PORT'),
            (['--conf', bad_conf, address], None),
        ]
        confs = [('type x 2 z\n', "type x in {0}: key z is not one of periphtest's menu keys "
                  '(0 1 2 3 4 5 6 7 8 9 a b c d n h)'),
                 ('type x 2\nfigure x sd.speed min 3\n',
                  '{0}: figure x: sd has no figure speed (its figures: errors free_g mib need_mib '
                  'read_mib_s size_g write_mib_s)'),
                 ('type x 2\nfigure x disk.errors max 0\n', '{0}: figure x: no part disk (the parts: '
                  'alarm1 alarm2 info ircut reset restore rs485 rtc sd)'),
                 ('type x 2\nlimit z 3\n', "{0}: limit of key z: not one of periphtest's menu keys"),
                 ('type x 2\nidentify y serial cat /s\n', '{0}: identify y: no board type y in the file'),
                 ('type x 2\nretries many\n', '{0}:2: bad line'),
                 ('type x 2\ndefault x\npower * no-such-relay --port 1\n', '{0}:3: power *: no-such-relay not found')]
        for args, want in cases[:-1] + [(cases[-1][0], w.format(bad_conf)) for _, w in confs]:
            if '--conf' in args:
                with open(bad_conf, 'w') as f:
                    f.write(confs[[w.format(bad_conf) for _, w in confs].index(want)][0])
            with self.subTest(args=args):
                rc, out = self.station(*args)
                self.assertEqual((rc, out), (2, 'station: %s\n' % want))
        # No board was touched, no folder made.
        self.assertEqual(bytes(b.received), b'')
        self.assertFalse(os.path.exists(self.out))

    def test_a_console_that_cannot_be_opened(self):
        rc, out = self.station('nobody=unix:' + os.path.join(self.tmp.name, 'none'))
        self.assertEqual(rc, 1)
        j = load(self.out, 'nobody')
        self.assertTrue(j['status'].startswith('no console: '), j['status'])
        self.assertEqual(j['error'], j['status'])
        self.assertEqual([(k['verdict'], k['parts']) for k in j['keys']], [('not run', {})] * len(KEYS))
        path = report(self.out, 'nobody', '.junit.xml')
        check_junit_shape(self, path)
        # An error for every key: a CI server counts the board as broken.
        self.assertEqual([c[1] for c in junit_cases(path)], ['Error'] * len(KEYS))
        self.assertEqual(junit_props(path)['error'], j['status'])

    def test_a_hung_board_is_powered_off_and_on(self):
        # The pulse wait without end: key 2 gets no answer at both tries,
        # the board is powered off and on after each, the keys after it are
        # judged. A board that hangs once passes at its second try.
        hung, hung_addr = self.board('good', {'2': 'silent'}, power='hung', identity={'serial': 'S1'})
        once, once_addr = self.board('good', {'5': 'silent1'}, power='once', identity={'serial': 'S2'})
        rc, out = self.station('--limit', '2=1', '--limit', '5=1', *self.power(),
                               'hung=' + hung_addr, 'once=' + once_addr)
        self.assertEqual(rc, 1, out)
        self.assertEqual(hung.powered, ['off', 'on', 'off', 'on'])
        self.assertEqual(once.powered, ['off', 'on'])
        j = load(self.out, 'hung')
        self.assertEqual([(k['key'], k['verdict'], k['first_verdict'], k['attempt']) for k in j['keys']],
                         [('0', 'pass', 'pass', 1), ('2', 'no answer', 'no answer', 2)]
                         + [(k, 'pass', 'pass', 1) for k in KEYS[2:]])
        self.assertEqual([a['verdict'] for a in j['keys'][1]['attempts']], ['no answer'])
        self.assertEqual((j['passed'], j['first_pass'], j['status'], j['unit']), (False, False, 'complete', 'S1'))
        # Each power cycle: the shell, who it is, periphtest again.
        self.assertEqual(bytes(hung.received), typed(['0', '2'])[:-2] + typed(['2'])[:-2]
                         + typed(KEYS[2:]))
        j = load(self.out, 'once')
        self.assertEqual([(k['key'], k['verdict'], k['first_verdict']) for k in j['keys']][2],
                         ('5', 'pass', 'no answer'))
        self.assertEqual((j['passed'], j['first_pass']), (True, False))
        rows = table_rows(out, 2)
        self.assertEqual(rows['hung'][2:], ['pass', 'NOANS*', 'pass', 'pass', 'pass', 'pass', '5/6', 'no'])
        self.assertEqual(rows['once'][2:], ['pass', 'pass', 'pass*', 'pass', 'pass', 'pass', '6/6', 'no'])
        self.assertIn('1 of 2 boards passed, 0 at the first try', out)
        # --retries 0: no second try, the keys after it still run.
        b, addr = self.board('good', {'2': 'silent'}, power='r0')
        rc, out = self.station('--limit', '2=1', '--retries', '0', '--keys', '2,n', *self.power(), 'r0=' + addr)
        self.assertEqual(b.powered, ['off', 'on'])
        self.assertEqual([(k['key'], k['verdict']) for k in load(self.out, 'r0')['keys']],
                         [('2', 'no answer'), ('n', 'pass')])

    def test_a_board_in_a_state_it_cannot_leave(self):
        # Nothing answers the Enter within the longest limit: powered off
        # and on, then tested as any other.
        b, addr = self.board('good', power='dead', start='dead', identity={'serial': 'D1'})
        rc, out = self.station('--limit', '*=1', '--boot-limit', '1', '--keys', '5,n', *self.power(),
                               'dead=' + addr)
        self.assertEqual(rc, 0, out)
        self.assertEqual(b.powered, ['off', 'on'])
        self.assertEqual(bytes(b.received), b'\r' + typed(['5', 'n']))
        self.assertIn('dead: no shell (nothing awaited came in 1 s): power off and on', out)

    def test_a_power_command_that_fails(self):
        b, addr = self.board('good', {'2': 'silent'})   # no power socket: the command fails
        rc, out = self.station('--limit', '2=1', '--keys', '2,n', *self.power(), 'cam=' + addr)
        self.assertEqual(rc, 1, out)
        j = load(self.out, 'cam')
        self.assertEqual([k['verdict'] for k in j['keys']], ['no answer', 'not run'])
        self.assertTrue(j['status'].startswith('key 2: no answer; power off: exit status 1'), j['status'])

    def test_the_unit_s_id(self):
        cases = [
            # (given, the board's serial, status, unit, the keys' verdicts)
            ('SN7', 'SN7', 'complete', 'SN7', ['pass']),
            ('SN7', '', 'complete', 'SN7', ['pass']),
            # The files bear the id the board says.
            ('SN7', 'SN8', 'unit mismatch: SN7 was given for cam, the board says serial SN8', 'SN8',
             ['not run']),
        ]
        for given, said, status, unit, verdicts in cases:
            with self.subTest(given=given, said=said):
                shutil.rmtree(self.out, ignore_errors=True)
                b, addr = self.board('good', identity={'serial': said, 'mac': 'm'})
                rc, out = self.station('--keys', 'n', 'cam=%s,unit=%s' % (addr, given))
                j = load(self.out, 'cam')
                self.assertEqual((j['status'], j['unit'], [k['verdict'] for k in j['keys']]),
                                 (status, unit, verdicts))
                self.assertTrue(os.path.basename(report(self.out, 'cam')).startswith('cam.%s.' % unit))
        # A barcode scanner types the id at the station's question.
        shutil.rmtree(self.out)
        b, addr = self.board('good', identity={'serial': 'SN9'})
        rc, out = self.station('--scan', '--keys', 'n', 'cam=' + addr, stdin='SN9\n')
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith('cam: unit id (scan or type it, Enter for none): '), out)
        self.assertEqual(load(self.out, 'cam')['unit'], 'SN9')

    def test_limits_on_figures(self):
        with open(self.conf, 'a') as f:
            f.write('figure * sd.write_mib_s min 100000\nfigure bullet rtc.advance_s max 1\n'
                    'figure * alarm1.cycles_passed min 5\n')
        b, addr = self.board('good')
        rc, out = self.station('--keys', '0', 'cam=' + addr)
        self.assertEqual(rc, 1, out)
        [k] = load(self.out, 'cam')['keys']
        self.assertEqual((k['verdict'], k['parts']), ('fail', {'alarm1': 'pass', 'rs485': 'pass',
                                                               'rtc': 'fail', 'sd': 'fail'}))
        speed = k['figures']['sd']['write_mib_s']
        self.assertEqual(k['details'], ['RTC: advance_s 5 out of its limit (at most 1)',
                                        'SD card: write_mib_s %g out of its limit (at least 100000)' % speed])
        self.assertEqual(k['limits'], {'alarm1': {'cycles_passed': {'min': 5.0}},
                                       'rtc': {'advance_s': {'max': 1.0}}, 'sd': {'write_mib_s': {'min': 100000.0}}})

    def test_a_board_without_periphtest(self):
        b, address = self.board('good', {'periphtest': True})
        rc, out = self.station('cam=' + address)
        self.assertEqual(rc, 1, out)
        j = load(self.out, 'cam')
        self.assertEqual(j['status'], 'periphtest did not start (the shell came back: '
                                      'sh: periphtest: not found)')
        self.assertEqual({k['verdict'] for k in j['keys']}, {'not run'})
        self.assertEqual([c[1] for c in junit_cases(report(self.out, 'cam', '.junit.xml'))],
                         ['Error'] * len(KEYS))

    def test_serial_and_tcp_consoles(self):
        # A pseudo-terminal stands in for the USB serial adapter.
        master, slave = os.openpty()
        path = os.ttyname(slave)
        b = FakeBoard(fixture('good'))
        threading.Thread(target=b.serve, args=(master,), daemon=True).start()
        tcp = FakeBoard(fixture('faulty_pins'))
        self.boards.append(tcp)
        tcp_addr = tcp.listen()
        rc, out = self.station('--keys', '5,n', path + '@115200', tcp_addr)
        os.close(slave)
        os.close(master)
        self.assertEqual(rc, 1, out)
        self.assertEqual([(k['key'], k['verdict']) for k in load(self.out, os.path.basename(path))['keys']],
                         [('5', 'pass'), ('n', 'pass')])
        tcp_label = tcp_addr[4:].replace(':', '_').replace('.', '.')
        self.assertEqual([(k['key'], k['verdict']) for k in load(self.out, tcp_label)['keys']],
                         [('5', 'fail'), ('n', 'pass')])

    def test_keys_and_types_from_the_file(self):
        with open(self.conf, 'w') as f:
            f.write('type tiny n\ndefault tiny\nlimit * 30\nshell [#$] $\n')
        b, address = self.board('good')
        rc, out = self.station(address)
        self.assertEqual(rc, 0, out)
        self.assertEqual(bytes(b.received), typed(['0', 'n'], b''))
        # --check: each slot's label, the one rule line.py uses; no board touched.
        rc, out = self.station('--check', address, 'x=tcp:h:1', '/dev/ttyUSB0@9600')
        self.assertEqual((rc, out), (0, '%s\t%s\nx\ttcp:h:1\nttyUSB0\t/dev/ttyUSB0@9600\n'
                                     % (os.path.basename(address)[:-5], address)))


def report_short(verdict):
    return {'pass': 'pass', 'not run': '-', 'no answer': 'NOANS'}[verdict]


class Events(unittest.TestCase):
    """What a board publishes on the bus, in order, with the fields the
    store and the live page read."""

    def test_a_board_s_events(self):
        from stationlib import drive, events, report, session
        import asyncio
        import types
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        fb = FakeBoard(fixture('good'), {'5': 'silent1'}, identity={'serial': 'E1', 'mac': 'aa'})
        fb.listen_power(os.path.join(tmp.name, 'cam.power'))
        addr = fb.listen(os.path.join(tmp.name, 'cam.sock'))
        self.addCleanup(fb.close)
        cfg = types.SimpleNamespace(
            shell=r'[#$] $', limit=lambda k: 1 if k == '5' else 10, boot_limit=10, start_limit=10,
            retries=1, power_gap=0, type='bullet', identities=lambda: {'serial': 'cat /s', 'mac': 'cat /m'},
            unit_identity=lambda: 'serial', figure_limits=lambda: [('sd', 'errors', 'max', 0)])
        bus = events.Bus()
        seen = []
        bus.subscribe(seen.append)
        slot = drive.Slot('cam', addr, None, ['/usr/bin/python3', FAKEBOARD, tmp.name])
        run = drive.Run(tmp.name, 'op', id='r1', stamp='20260101T000000Z')
        b = session.Session('cam', addr, ['0', '5'], cfg, tmp.name, lambda m: None, bus, slot=slot, run=run,
                            reports=report.WRITERS)
        asyncio.run(b.run())
        kinds = [(e['type'], e.get('state') or e.get('key')) for e in seen if e['type'] != 'console']
        self.assertEqual(kinds, [('board', 'connecting'), ('board', 'shell'), ('board', 'shell'),
                                 ('board', 'menu'), ('board', 'testing'), ('key_start', '0'), ('key_end', '0'),
                                 ('key_start', '5'), ('key_end', '5'), ('board', 'power'), ('board', 'shell'),
                                 ('board', 'shell'), ('board', 'menu'), ('key_start', '5'), ('key_end', '5'),
                                 ('board', 'ended'), ('board_end', None)])
        ends = [e for e in seen if e['type'] == 'key_end']
        self.assertEqual([(e['key'], e['attempt'], e['verdict']) for e in ends],
                         [('0', 1, 'pass'), ('5', 1, 'no answer'), ('5', 2, 'pass')])
        [sd] = [p for p in ends[0]['parts'] if p['name'] == 'sd']
        self.assertEqual((sd['verdict'], sd['figures']['errors'], sd['limits']),
                         ('pass', 0, {'errors': {'max': 0}}))
        menu = [e for e in seen if e.get('state') == 'menu'][0]
        self.assertEqual((menu['unit'], menu['identity']['mac']), ('E1', 'aa'))
        self.assertTrue(menu['identity']['build'])
        end = seen[-1]
        self.assertEqual((end['passed'], end['first_pass'], end['unit'], end['error']), (True, False, 'E1', None))
        self.assertEqual(end['files']['json'], 'cam.E1.20260101T000000Z.json')
        self.assertTrue(os.path.exists(os.path.join(tmp.name, end['files']['console_bin'])))


if __name__ == '__main__':
    unittest.main()
