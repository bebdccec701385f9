#!/usr/bin/python3
"""A board's session through station/station on played-back boards, where
the board or the station's surroundings go wrong: ids too long for a file
name, a failure inside one board's session, figures beyond a float's range,
console lines without end, a dead board, a closed stdout, control
characters, an id the board contradicts."""
import json
import os
import re
import signal
import sqlite3
import subprocess
import threading
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

from where import STATION, Line  # noqa: E402  (and stationlib on the path)
from station_test import CONF, FAKEBOARD, check_junit_shape, fixture, junit_cases, junit_props  # noqa: E402

from fakeboard import PROMPT, FakeBoard  # noqa: E402

G = lambda s: s.encode('gbk')  # noqa: E731
EXTS = ('.json', '.junit.xml', '.console.bin', '.console.txt')


def strict_json(text):
    """JSON as the standard has it: no NaN, no Infinity."""
    def refuse(name):
        raise ValueError('not JSON: %s' % name)
    return json.loads(text, parse_constant=refuse)


class Session(Line, unittest.TestCase):
    CONF = CONF

    def board(self, name='good', faults=None, power=None, **kw):
        b = FakeBoard(fixture(name), faults, **kw)
        self.addCleanup(b.close)
        if power:
            b.listen_power(os.path.join(self.tmp.name, power + '.power'))
        return b, b.listen(os.path.join(self.tmp.name, '%d.sock' % id(b)))

    def station(self, *args, timeout=120):
        p = subprocess.run([STATION, '--conf', self.conf, '--out', self.out] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
        self.assertEqual(p.stderr, '')
        return p.returncode, p.stdout

    def files(self, slot):
        """ext -> the one report of the slot with it."""
        out = {}
        for n in os.listdir(self.out):
            if n.startswith(slot + '.') and os.path.isfile(os.path.join(self.out, n)):
                [ext] = [e for e in EXTS if n.endswith(e)]
                self.assertNotIn(ext, out, n)
                out[ext] = n
        return out

    def json_of(self, slot):
        with open(os.path.join(self.out, self.files(slot)['.json']), encoding='utf-8') as f:
            return strict_json(f.read())

    def db_board(self, slot):
        with sqlite3.connect(os.path.join(self.out, 'station.db')) as db:
            return db.execute('SELECT unit, ended IS NOT NULL, status, passed FROM boards WHERE slot = ?',
                              (slot,)).fetchone()

    def test_ids_too_long_for_a_file_name(self):
        # 128 characters (what the station keeps of an id) of CJK are 384
        # bytes of UTF-8; two that differ only at the end; 128 ASCII ones
        # fit whole.
        ids = {'a': '测' * 127 + '甲', 'b': '测' * 127 + '乙', 'c': 'S' * 128}
        addrs = [self.board(identity={'serial': G(v)})[1] for v in ids.values()]
        rc, out = self.station('--keys', 'n', *['%s=%s' % (s, a) for s, a in zip(ids, addrs)])
        self.assertEqual(rc, 0, out)
        self.assertIn('3 of 3 boards passed', out)
        units = set()
        for slot, unit in ids.items():
            with self.subTest(slot):
                files = self.files(slot)
                self.assertEqual(sorted(files), sorted(EXTS))
                stems = {n[:-len(e)] for e, n in files.items()}
                [stem] = stems
                for n in files.values():
                    self.assertLessEqual(len(n.encode()), 255, n)
                m = re.fullmatch(r'%s\.(.+)\.\d{8}T\d{6}Z' % slot, stem)
                units.add(m.group(1))
                if slot == 'c':
                    self.assertEqual(m.group(1), unit)
                else:
                    # Cut on a character, then the hash of the whole id.
                    self.assertRegex(m.group(1), '^测+~[0-9a-f]{8}$')
                    self.assertLessEqual(len(m.group(1).encode()), 128)
                j = self.json_of(slot)
                self.assertEqual((j['unit'], j['passed'], j['error']), (unit, True, None))
                self.assertEqual(junit_props(os.path.join(self.out, files['.junit.xml']))['unit'], unit)
                self.assertEqual(self.db_board(slot), (unit, 1, 'complete', 1))
        self.assertEqual(len(units), 3)

    def test_a_failure_inside_one_board_s_session(self):
        # A folder where the station writes a transcript, for any stamp of
        # the next minutes: the board is an error in every report and in the
        # database, what it had judged stays, the station says so; the
        # other board is not touched by it.
        cases = [
            # (what, the name taken, the keys' verdicts, JUnit's cases, the
            # reports there, the unit)
            ('the transcripts cannot take the unit\'s name: they keep theirs', 'cam.SN1.%s.console.bin',
             ['pass', 'pass'], ['passed', 'passed', 'Error'], EXTS, 'SN1'),
            ('the text transcript cannot be made, before the board is touched', 'cam.%s.console.txt',
             ['not run', 'not run'], ['Error', 'Error'], ('.json', '.junit.xml', '.console.bin'), None),
        ]
        for what, taken, verdicts, kinds, exts, unit in cases:
            with self.subTest(what):
                self.tearDown_out()
                b, addr = self.board(identity={'serial': 'SN1'})
                other, other_addr = self.board(identity={'serial': 'SN2'})
                os.makedirs(self.out)
                now = time.time()
                for t in range(-5, 600):
                    os.mkdir(os.path.join(self.out, taken % time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(now + t))))
                rc, out = self.station('--keys', '5,n', 'cam=' + addr, 'other=' + other_addr)
                self.assertEqual(rc, 1, out)
                files = self.files('cam')
                self.assertEqual(sorted(files), sorted(exts))
                self.assertTrue(files['.json'].startswith('cam.SN1.' if unit else 'cam.2'), files)
                # Named before the unit was known, and kept so.
                for ext in exts[2:]:
                    self.assertRegex(files[ext], r'^cam\.\d{8}T\d{6}Z\%s$' % ext)
                j = self.json_of('cam')
                self.assertTrue(j['error'].startswith('station error: IsADirectoryError: '), j['error'])
                self.assertEqual((j['status'], j['passed'], j['first_pass'], j['unit']),
                                 (j['error'], False, False, unit))
                self.assertEqual([(k['key'], k['verdict']) for k in j['keys']], list(zip('5n', verdicts)))
                junit = os.path.join(self.out, files['.junit.xml'])
                check_junit_shape(self, junit)
                self.assertEqual([k for _, k in junit_cases(junit)], kinds)
                self.assertEqual(junit_props(junit)['error'], j['error'])
                self.assertEqual(self.db_board('cam'), (unit, 1, j['error'], 0))
                self.assertIn('cam: %s\n' % j['error'], out)
                [row] = [l for l in out.splitlines() if l.startswith('cam ')]
                self.assertTrue(row.endswith('%d/2    no     %s' % (verdicts.count('pass'), j['error'])), row)
                self.assertIn('\n1 of 2 boards passed, 1 at the first try\n', out)
                self.assertEqual((self.json_of('other')['passed'], self.db_board('other')),
                                 (True, ('SN2', 1, 'complete', 1)))

    def test_a_report_that_cannot_be_written(self):
        # The JSON's name taken by a folder, for any stamp of the next
        # minutes: the board is an error in its JUnit, the database and on
        # the terminal (said once, by the station, not by the writer).
        b, addr = self.board(identity={'serial': 'SN1'})
        os.makedirs(self.out)
        now = time.time()
        for t in range(-5, 600):
            os.mkdir(os.path.join(self.out, 'cam.SN1.%s.json' % time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(now + t))))
        rc, out = self.station('--keys', '5,n', 'cam=' + addr)
        self.assertEqual(rc, 1, out)
        self.assertEqual(sorted(self.files('cam')), sorted(EXTS[1:]))
        junit = os.path.join(self.out, self.files('cam')['.junit.xml'])
        error = junit_props(junit)['error']
        self.assertTrue(error.startswith('station error: IsADirectoryError: '), error)
        self.assertEqual([k for _, k in junit_cases(junit)], ['passed', 'passed', 'Error'])
        self.assertEqual(self.db_board('cam'), ('SN1', 1, error, 0))
        self.assertEqual(out.count('cam: %s\n' % error), 1, out)

    def test_figures_beyond_a_float_s_range(self):
        # SD write speed and key n's front-end type with 400 digits: strict
        # JSON in the reports and the live page's state; the figure is kept
        # as printed and passes no limit.
        huge = '1' + '0' * 400
        b = FakeBoard(fixture('good'), identity={'serial': 'F1'})
        self.addCleanup(b.close)
        b.keys['0'] = re.sub(r'(写入速度: *)[\d.]+'.encode('gbk'), lambda m: m.group(1) + huge.encode() + b'.5',
                             b.keys['0'])
        b.keys['n'] = b.keys['n'].replace(G('前端类型=14'), G('前端类型=' + huge))
        addr = b.listen(os.path.join(self.tmp.name, 'f.sock'))
        with open(self.conf, 'a') as f:
            f.write('figure * sd.write_mib_s min 1\n')
        p = subprocess.Popen([STATION, '--conf', self.conf, '--out', self.out, '--keys', '0,n',
                              '--serve', '127.0.0.1:0', '--serve-linger', '600', 'cam=' + addr],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        first = p.stdout.readline()
        url = first.split()[-1]
        said = [first]
        for line in p.stdout:
            said.append(line)
            if ' boards passed' in line:
                break
        with urllib.request.urlopen(url + 'state', timeout=30) as r:
            state = strict_json(r.read().decode())
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, err), (1, ''), ''.join(said))
        [board] = state['boards']
        sd = [q for q in board['results']['0']['parts'] if q['name'] == 'sd'][0]
        self.assertEqual((sd['verdict'], sd['limits']), ('fail', {'write_mib_s': {'min': 1.0}}))
        self.assertEqual(sd['figures']['write_mib_s'], huge + '.5')
        self.assertEqual(board['identity']['front_end_type'], huge)
        j = self.json_of('cam')
        k0, kn = j['keys']
        self.assertEqual(k0['figures']['sd']['write_mib_s'], huge + '.5')
        self.assertEqual((k0['verdict'], k0['details']),
                         ('fail', ['SD card: write_mib_s %s.5 is beyond any number judged (limit: at least 1)' % huge]))
        self.assertEqual((kn['verdict'], j['identity']['front_end_type']), ('pass', huge))

    def test_console_lines_without_end(self):
        # A 1 MB line without a newline at the end of key 5's output (its
        # next prompt's newline ends it), 700 KB of 0xFF noise in key b, and
        # a 1 MB line before the shell's prompt after q: the verdicts do not
        # change; the reports and messages keep a line's first 4096 bytes
        # and count the rest; the raw transcript keeps every byte.
        endless = b'0123456789abcdef' * 65536
        noise = b'\xff' * 700000
        b = FakeBoard(fixture('good'), leave=b'q\r\n' + endless + b'/ # ')
        self.addCleanup(b.close)
        # Each line ends in CR LF: the CR is a byte of the line, not of its text.
        self.assertTrue(b.keys['5'][:-len(PROMPT)].endswith(b'\r'))
        b.keys['5'] = b.keys['5'][:-len(PROMPT)] + endless + PROMPT
        i = len(b'b\r\nb\r\n')     # after the key's two echoes
        self.assertTrue(b.keys['b'].startswith(b'b\r\nb\r\n'))
        b.keys['b'] = b.keys['b'][:i] + noise + b'\r\n' + b.keys['b'][i:]
        addr = b.listen(os.path.join(self.tmp.name, 'l.sock'))
        rc, out = self.station('--keys', '5,b,n', 'cam=' + addr)
        self.assertEqual(rc, 0, out)
        j = self.json_of('cam')
        self.assertEqual([(k['key'], k['verdict']) for k in j['keys']], [('5', 'pass'), ('b', 'pass'), ('n', 'pass')])
        self.assertEqual(j['status'], 'complete')     # the shell seen after q, at the long line's end
        line5 = endless[:4095].decode() + ' [... %d bytes more]' % (len(endless) + 1 - 4096)
        lineb = '\\xff' * 4096 + ' [... %d bytes more]' % (len(noise) + 1 - 4096)
        self.assertEqual([k['unknown_lines'] for k in j['keys']], [[line5], [lineb], []])
        self.assertIn('\ncam: key 5: line not known: %s\n' % line5, out)
        self.assertIn('\ncam: key b: line not known: %s\n' % lineb, out)
        with open(os.path.join(self.out, self.files('cam')['.console.bin']), 'rb') as f:
            raw = f.read()
        self.assertEqual(raw.count(endless), 2)
        self.assertIn(noise + b'\r\n', raw)
        with open(os.path.join(self.out, self.files('cam')['.console.txt']), encoding='utf-8') as f:
            txt = f.read()
        self.assertIn('\n' + line5 + '\n', txt)
        # The line under way at the end: its head, its count and its end.
        last = endless[:4096].decode() + ' [... %d bytes more]' % (len(endless) + 4 - 4096)
        self.assertTrue(txt.endswith('q\n' + last + (endless + b'/ # ')[-128:].decode()), txt[-300:])
        self.assertLess(max(len(l) for l in txt.split('\n')), 4 * 4096 + 200)

    def test_a_key_that_prints_without_end(self):
        # 2,500 lines in key n, 300 of them not known: the reports keep the
        # first 2,000 and 200, the terminal shows 200 and says the rest are
        # in the transcript; the verdict stands.
        b = FakeBoard(fixture('good'))
        self.addCleanup(b.close)
        piece = b.keys['n']
        lines = b''.join(b'mmc0: timeout %d\r\n' % i for i in range(300)) + b'\r\n' * 2200
        b.keys['n'] = piece[:-len(PROMPT)] + lines + PROMPT
        addr = b.listen(os.path.join(self.tmp.name, 'k.sock'))
        rc, out = self.station('--keys', 'n', 'cam=' + addr)
        self.assertEqual(rc, 0, out)
        [k] = self.json_of('cam')['keys']
        self.assertEqual((k['verdict'], k['unknown_lines']),
                         ('pass', ['mmc0: timeout %d' % i for i in range(200)] + ['[... 100 lines more]']))
        shown = [l for l in out.splitlines() if l.startswith('cam: key n: ')]
        self.assertEqual(shown, ['cam: key n: line not known: mmc0: timeout %d' % i for i in range(200)]
                         + ['cam: key n: more lines not known than 200: the rest are in its transcript'])
        root = ET.parse(os.path.join(self.out, self.files('cam')['.junit.xml'])).getroot()
        text = root.find('testsuite/testcase/system-out').text
        kept = text.split('\n--- lines the station does not know:\n')[0].split('\n')
        in_key = len(piece.split(b'\n')) - 1 + 2500
        self.assertEqual((len(kept), kept[-1]), (2001, '[... %d lines more]' % (in_key - 2000)))

    def test_a_part_that_fails_without_end(self):
        # 300 RTC readings before a failed read, 80 different failures of
        # the reset pin: a part keeps its first 100 readings and the last,
        # its first 50 different failures and a count of the others (the
        # totals' line among them).
        b = FakeBoard(fixture('good'))
        self.addCleanup(b.close)
        readings = ['2026-01-02 %02d:%02d:%02d' % (i // 3600, i // 60 % 60, i % 60) for i in range(300)]
        b.keys['4'] = b'4\r\n' + G('\r\n############RTC测试开始##############\r\n' + ''.join(
            r + '\r\n' for r in readings) + 'RTC读取失败\r\n') + PROMPT
        b.keys['b'] = b'b\r\n' + G('\r\n================前端芯片复位引脚测试开始================\r\n\r\n' + ''.join(
            '前端芯片复位引脚测试失败,应该为高电平，读取front_data.value = %u\r\n' % v for v in range(80))
            + '\r\n================前端芯片复位引脚测试结束================\r\n总计:成功次数=0,失败次数=80\r\n') + PROMPT
        addr = b.listen(os.path.join(self.tmp.name, 'p.sock'))
        rc, out = self.station('--keys', '4,b', 'cam=' + addr)
        self.assertEqual(rc, 1, out)
        k4, kb = self.json_of('cam')['keys']
        self.assertEqual((k4['verdict'], k4['details'], k4['figures']['rtc']['readings']),
                         ('fail', ['RTC: a reading failed after 300 readings'], readings[:99] + readings[-1:]))
        self.assertEqual((kb['verdict'], kb['details']), ('fail', ['reset pin: ' + '; '.join(
            ['read %d when driven high' % v for v in range(50)] + ['other failures (x31)'])]))

    def test_a_dead_board_waits_the_boot_limit(self):
        # Nothing answers: powered off and on after the boot limit, not
        # after the longest key limit.
        b, addr = self.board(power='dead', start='dead')
        rc, out = self.station('--limit', '*=30', '--boot-limit', '1', '--keys', 'n', *self.power(), 'dead=' + addr)
        self.assertEqual(rc, 0, out)
        self.assertEqual(b.powered, ['off', 'on'])
        self.assertIn('dead: no shell (nothing awaited came in 1 s): power off and on\n', out)

    def test_a_board_in_a_test_past_the_boot_limit(self):
        # It prints its test's lines, then ends the test after the boot
        # limit: within the key's limit, no power cycle.
        piece = FakeBoard(fixture('good')).keys['2']
        half = len(piece) // 2
        b, addr = self.board(start=('testing', '2', 1.0, piece[piece.index(b'\n') + 1:half]))
        rc, out = self.station('--limit', '*=30', '--boot-limit', '0.2', '--keys', 'n', *self.power(), 'cam=' + addr)
        self.assertEqual(rc, 0, out)
        self.assertEqual(b.powered, [])
        self.assertEqual(bytes(b.received)[:3], b'\rq\r')

    def power(self):
        return ['--power', '/usr/bin/python3 %s %s' % (FAKEBOARD, self.tmp.name)]

    def test_stdout_closed_under_the_station(self):
        # station ... | head -1: the boards go on and write their reports.
        gate = threading.Event()
        b, addr = self.board(gate=gate, identity={'serial': 'P1'})
        p = subprocess.Popen([STATION, '--conf', self.conf, '--out', self.out, '--keys', '5,n', 'cam=' + addr],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.assertTrue(p.stdout.readline().startswith('station: 1 board(s)'))
        p.stdout.close()
        gate.set()
        with p.stderr:
            err = p.stderr.read()
        p.wait(60)
        self.assertEqual((p.returncode, err), (0, ''))
        j = self.json_of('cam')
        self.assertEqual([(k['key'], k['verdict']) for k in j['keys']], [('5', 'pass'), ('n', 'pass')])
        self.assertEqual(self.db_board('cam'), ('P1', 1, 'complete', 1))
        self.assertEqual(len([n for n in os.listdir(self.out) if n.startswith('summary.')]), 1)

    def test_control_characters_from_a_board(self):
        # Shown as \xNN on the terminal (and in the summary), kept in the
        # JSON as the board sent them.
        b, addr = self.board(faults={'n': 'noise'})
        nope, nope_addr = self.board(faults={'periphtest': b'sh: periphtest\x07\x08: not found\x1b'})
        rc, out = self.station('--keys', 'n', 'cam=' + addr, 'nope=' + nope_addr)
        self.assertEqual(rc, 1, out)
        self.assertIn('\ncam: key n: line not known: \\x07bell\\x08\n', out)
        why = 'periphtest did not start (the shell came back: sh: periphtest\\x07\\x08: not found\\x1b)'
        self.assertIn('\nnope: %s\n' % why, out)
        self.assertTrue([l for l in out.splitlines() if l.startswith('nope ')][0].endswith(why))
        self.assertFalse(re.search('[\x00-\x09\x0b-\x1f\x7f]', out), out)
        self.assertEqual(self.json_of('cam')['keys'][0]['unknown_lines'], ['\x07bell\x08'])
        self.assertEqual(self.json_of('nope')['error'], why.replace('\\x07', '\x07').replace('\\x08', '\x08')
                         .replace('\\x1b', '\x1b'))

    def test_an_id_the_board_contradicts(self):
        # Given on the command line or scanned: the files bear the board's
        # id, the JSON keeps the given one, the board is an error.
        for how in ('unit=', '--scan'):
            with self.subTest(how):
                self.tearDown_out()
                b, addr = self.board(identity={'serial': 'SN8'})
                if how == 'unit=':
                    rc, out = self.station('--keys', 'n', 'cam=%s,unit=SN7' % addr)
                else:
                    p = subprocess.run([STATION, '--conf', self.conf, '--out', self.out, '--scan', '--keys', 'n',
                                        'cam=' + addr], input='SN7\n', stdout=subprocess.PIPE, text=True, timeout=60)
                    rc, out = p.returncode, p.stdout
                self.assertEqual(rc, 1, out)
                files = self.files('cam')
                self.assertEqual(sorted(files), sorted(EXTS))
                for n in files.values():
                    self.assertTrue(n.startswith('cam.SN8.'), n)
                j = self.json_of('cam')
                why = 'unit mismatch: SN7 was given for cam, the board says serial SN8'
                self.assertEqual((j['unit'], j['unit_given'], j['error'], j['identity']['serial']),
                                 ('SN8', 'SN7', why, 'SN8'))
                self.assertEqual([k['verdict'] for k in j['keys']], ['not run'])
                props = junit_props(os.path.join(self.out, files['.junit.xml']))
                self.assertEqual((props['unit'], props['unit_given'], props['error']), ('SN8', 'SN7', why))
                self.assertEqual(self.db_board('cam'), ('SN8', 1, why, 0))
                [row] = [l for l in out.splitlines() if l.startswith('cam ')]
                self.assertEqual(row.split()[1], 'SN8')

    def tearDown_out(self):
        if os.path.isdir(self.out):
            import shutil
            shutil.rmtree(self.out)


if __name__ == '__main__':
    unittest.main()
