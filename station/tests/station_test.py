#!/usr/bin/python3
"""The factory station on the host: its parser on consoles recorded from the
emulated boards, and the whole program against played-back boards (Unix
sockets and a pseudo-terminal as a serial port)."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STATION = os.path.join(ROOT, 'station', 'station')
sys.path.insert(0, os.path.join(ROOT, 'station'))
sys.path.insert(0, HERE)

try:
    import junitparser  # noqa: E402
    import serial  # noqa: E402,F401  the station's serial consoles
except ImportError as e:
    sys.exit('station_test.py: needs %s (scripts/setup host)'
             % {'junitparser': 'python3-junitparser', 'serial': 'python3-serial'}.get(e.name, e.name))

from fakeboard import FakeBoard  # noqa: E402
from stationlib import parse  # noqa: E402

KEYS = ['0', '2', '5', 'b', 'c', 'n']


def fixture(name):
    with open(os.path.join(HERE, 'fixtures', name + '.bin'), 'rb') as f:
        return f.read()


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


def run_station(*args, timeout=120):
    p = subprocess.run([STATION] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=timeout)
    return p.returncode, p.stdout


def load(out, label):
    with open(os.path.join(out, label + '.json'), encoding='utf-8') as f:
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


class Station(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.tmp.name, 'out')

        self.boards = []

    def tearDown(self):
        for b in self.boards:
            b.close()
        self.tmp.cleanup()

    def board(self, name, faults=None, chunk=None):
        b = FakeBoard(fixture(name), faults, chunk)
        self.boards.append(b)
        return b, b.listen(os.path.join(self.tmp.name, '%s.%d.sock' % (name, id(b))))

    def test_a_line_of_four_boards(self):
        # One good board sends a byte at a time; the keys of one arrive
        # after periphtest's pause, so they are echoed once, not twice.
        good, good_addr = self.board('good', chunk=1)
        late, late_addr = self.board('good', {k: 'late' for k in KEYS})
        pins, pins_addr = self.board('faulty_pins')
        full, full_addr = self.board('full_card')
        rc, out = run_station('--out', self.out, 'good=' + good_addr, 'late=' + late_addr,
                              'pins=' + pins_addr, 'full=' + full_addr)
        self.assertEqual(rc, 1, out)
        for b in (good, late, pins, full):
            # Each key once, after its prompt, and q at the end.
            self.assertEqual(bytes(b.received), b'\rperiphtest\r' + b''.join(
                k.encode() + b'\r' for k in KEYS + ['q']))
        for label, name in (('good', 'good'), ('late', 'good'), ('pins', 'faulty_pins'),
                            ('full', 'full_card')):
            want, details = RECORDED[name]
            j = load(self.out, label)
            self.assertEqual({k['key']: k['verdict'] for k in j['keys']}, want, label)
            self.assertEqual({k['key']: k['details'] for k in j['keys'] if k['details']}, details)
            self.assertEqual(j['status'], 'complete')
            self.assertEqual([k['unknown_lines'] for k in j['keys']], [[]] * len(KEYS))
            path = os.path.join(self.out, label + '.junit.xml')
            check_junit_shape(self, path)
            self.assertEqual([c[1] for c in junit_cases(path)],
                             ['Failure' if want[k] == 'fail' else 'passed' for k in KEYS])
            # The transcript as received, and as UTF-8.
            with open(os.path.join(self.out, label + '.console.bin'), 'rb') as f:
                raw = f.read()
            with open(os.path.join(self.out, label + '.console.txt'), encoding='utf-8') as f:
                self.assertEqual(f.read(), raw.decode('gbk').replace('\r', ''))
        table = out[out.index('board '):]
        rows = {l.split()[0]: l.split()[2:] for l in table.splitlines()[2:6]}
        self.assertEqual(rows, {'good': ['pass'] * 6 + ['6/6'], 'late': ['pass'] * 6 + ['6/6'],
                                'pins': ['FAIL'] * 4 + ['pass', 'pass', '2/6'],
                                'full': ['FAIL'] + ['pass'] * 5 + ['5/6']})
        self.assertIn('2 of 4 boards passed', table)

    def test_boards_that_stop_answering(self):
        good, good_addr = self.board('good', {'n': 'noise'})
        silent, silent_addr = self.board('good', {'2': 'silent'})
        gone, gone_addr = self.board('good', {'5': 'close'})
        boot, boot_addr = self.board('good', {'b': 'reboot'})
        rc, out = run_station('--out', self.out, '--limit', '2=2', 'good=' + good_addr,
                              'silent=' + silent_addr, 'gone=' + gone_addr, 'boot=' + boot_addr)
        self.assertEqual(rc, 1, out)
        got = {l: [(k['key'], k['verdict']) for k in load(self.out, l)['keys']]
               for l in ('good', 'silent', 'gone', 'boot')}
        self.assertEqual(got['good'], [(k, 'pass') for k in KEYS])
        # The line the station does not know is kept, and shown in the
        # JUnit file, which stays readable.
        good_j = load(self.out, 'good')
        self.assertEqual([k['unknown_lines'] for k in good_j['keys']], [[]] * 5 + [['\x07bell\x08']])
        self.assertIn('good: key n: line not known: \x07bell\x08', out)
        path = os.path.join(self.out, 'good.junit.xml')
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
        silent_j = load(self.out, 'silent')
        self.assertEqual(silent_j['status'], 'no answer')
        self.assertEqual(silent_j['keys'][1]['details'],
                         ["no prompt 2 s after key 2 (in alarm pair 1, last line '2')"])
        # The station typed nothing after the key that got no answer, not even q.
        self.assertEqual(bytes(silent.received), b'\rperiphtest\r0\r2\r')
        path = os.path.join(self.out, 'silent.junit.xml')
        check_junit_shape(self, path)
        self.assertEqual([c[1] for c in junit_cases(path)],
                         ['passed', 'Error', 'Skipped', 'Skipped', 'Skipped', 'Skipped'])
        self.assertIn('1 of 4 boards passed', out)

    def test_stopped_by_the_operator(self):
        b, address = self.board('good', {'2': 'silent'})
        p = subprocess.Popen([STATION, '--out', self.out, 'cam=' + address], stdout=subprocess.PIPE, text=True)
        self.assertTrue(b.silenced.wait(60))
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, out)
        j = load(self.out, 'cam')
        self.assertEqual(j['status'], 'stopped by the operator')
        self.assertEqual([(k['key'], k['verdict']) for k in j['keys']],
                         [('0', 'pass')] + [(k, 'not run') for k in KEYS[1:]])
        check_junit_shape(self, os.path.join(self.out, 'cam.junit.xml'))

    def test_a_board_without_periphtest(self):
        b, address = self.board('good', {'periphtest': True})
        rc, out = run_station('--out', self.out, '--limit', '*=30', 'cam=' + address)
        self.assertEqual(rc, 1, out)
        j = load(self.out, 'cam')
        self.assertEqual(j['status'], 'periphtest did not start (the shell came back: '
                                      'sh: periphtest: not found)')
        self.assertEqual({k['verdict'] for k in j['keys']}, {'not run'})

    def test_a_console_that_is_not_there(self):
        rc, out = run_station('--out', self.out, 'nobody=unix:' + os.path.join(self.tmp.name, 'none'))
        self.assertEqual(rc, 1)
        j = load(self.out, 'nobody')
        self.assertTrue(j['status'].startswith('no console'), j['status'])
        self.assertEqual({k['verdict'] for k in j['keys']}, {'not run'})

    def test_serial_and_tcp_consoles(self):
        # A pseudo-terminal stands in for the USB serial adapter.
        master, slave = os.openpty()
        path = os.ttyname(slave)
        b = FakeBoard(fixture('good'))
        threading.Thread(target=b.serve, args=(master,), daemon=True).start()
        tcp = FakeBoard(fixture('faulty_pins'))
        self.boards.append(tcp)
        tcp_addr = tcp.listen()
        rc, out = run_station('--out', self.out, '--keys', '5,n', path + '@115200', tcp_addr)
        os.close(slave)
        os.close(master)
        self.assertEqual(rc, 1, out)
        self.assertEqual([(k['key'], k['verdict']) for k in load(self.out, os.path.basename(path))['keys']],
                         [('5', 'pass'), ('n', 'pass')])
        tcp_label = tcp_addr[4:].replace(':', '_')
        self.assertEqual([(k['key'], k['verdict']) for k in load(self.out, tcp_label)['keys']],
                         [('5', 'fail'), ('n', 'pass')])

    def test_keys_and_types_from_the_file(self):
        conf = os.path.join(self.tmp.name, 'station.conf')
        with open(conf, 'w') as f:
            f.write('type tiny n\ndefault tiny\nlimit * 30\nshell [#$] $\n')
        b, address = self.board('good')
        rc, out = run_station('--out', self.out, '--conf', conf, address)
        self.assertEqual(rc, 0, out)
        self.assertEqual(bytes(b.received), b'\rperiphtest\r0\rn\rq\r')
        rc, out = run_station('--out', self.out, '--type', 'nosuch', address)
        self.assertEqual(rc, 2)
        self.assertIn("no board type 'nosuch'", out)


if __name__ == '__main__':
    unittest.main()
