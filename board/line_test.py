#!/usr/bin/python3
"""station/station on emulated boards (an initramfs of harness.py --prepare):

  line    four boards side by side, one faulty (faulty_pins): four reports,
          each key's verdict and failing detail, JUnit files a JUnit reader
          accepts, the summary table and the exit status;
  faults  a card without room (full_card), a board whose console falls
          silent in the pulse test's wait (idle_pulse: no answer within the
          key's limit, the other keys not run, the run ended cleanly) and a
          good board whose plug is pulled once key 0 has passed
          (disconnected in key 2), side by side.
"""
import argparse
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

try:
    import junitparser
except ImportError:
    sys.exit('line_test.py: needs python3-junitparser (scripts/setup board)')

import line

KEYS = ['0', '2', '5', 'b', 'c', 'n']
ALARM1 = 'alarm pair 1: input read 1 with the output triggered (x5); 0 of 5 cycles passed'
# board folder -> (verdict of each key, details of the failing ones)
WANT = {
    'console': ({k: 'pass' for k in KEYS}, {}),
    'faulty_pins': (dict({k: 'fail' for k in '025b'}, c='pass', n='pass'),
                    {'0': [ALARM1, 'SD card: no card node /dev/mmc11'], '2': [ALARM1],
                     '5': ['IR-cut: day step refused'],
                     'b': ['reset pin: read 0 when driven high (x5); read 1 when driven low (x5); '
                           '0 of 5 cycles passed']}),
    'full_card': (dict({k: 'pass' for k in KEYS}, **{'0': 'fail'}),
                  {'0': ['SD card: no room on the card: 0.01 G free, 10 MiB needed']}),
    'idle_pulse': (dict({k: 'not run' for k in KEYS}, **{'0': 'no answer'}),
                   {'0': ["no prompt 60 s after key 0 (in alarm pair 1, last line '0')"],
                    **{k: ['key 0: no answer'] for k in KEYS[1:]}}),
    # What was on the console when the plug came out varies: a prefix.
    'unplugged': (dict({k: 'not run' for k in KEYS}, **{'0': 'pass', '2': 'disconnected'}),
                  {'2': ['console lost during key 2: the console closed (in alarm pair 1, '],
                   **{k: ['key 2: disconnected'] for k in KEYS[2:]}}),
}
JUNIT = {'pass': 'passed', 'fail': 'Failure', 'no answer': 'Error', 'disconnected': 'Error',
         'not run': 'Skipped'}
SHORT = {'pass': 'pass', 'fail': 'FAIL', 'no answer': 'NOANS', 'disconnected': 'DISC', 'not run': '-'}
# case -> the boards' folders; a board given as (folder, key) has its qemu
# killed as soon as the station reports that key.
CASES = {'line': ['console', 'console', 'console', 'faulty_pins'],
         'faults': ['full_card', 'idle_pulse', ('console', '0')]}
# Long enough for the pulse test on a loaded host to have pulsed had its
# input changed (it does within 3 s on faulty_sd's board).
IDLE_LIMIT = ['--limit', '0=60']


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', required=True)
    ap.add_argument('case', choices=sorted(CASES))
    a = ap.parse_args()
    base = os.path.join(os.path.abspath(a.build), 'board', 'initrd.cpio.gz')
    names = [c if isinstance(c, str) else c[0] for c in CASES[a.case]]
    unplug = {n: c[1] for n, c in zip(line.labels(names), CASES[a.case]) if not isinstance(c, str)}
    out = os.path.join(os.path.abspath(a.build), 'board', 'results', 'station.' + a.case)
    subprocess.run(['rm', '-rf', out], check=True)
    boards = [line.LineBoard(n, l) for n, l in zip(names, line.labels(names))]
    want = {b.label: WANT['unplugged' if b.label in unplug else b.name] for b in boards}
    printed = []
    try:
        for b in boards:
            b.start(base)
        p = subprocess.Popen([line.STATION, '--out', out] + IDLE_LIMIT + [b.address for b in boards],
                             stdout=subprocess.PIPE, text=True)
        for l in p.stdout:
            printed.append(l)
            print(l, end='', flush=True)
            for b in boards:
                if b.label in unplug and l.startswith('%s: key %s ' % (b.label, unplug[b.label])):
                    b.proc.kill()
        p.wait()
    finally:
        for b in boards:
            b.close()
    stdout = ''.join(printed)
    assert p.returncode == 1, p.returncode   # one board or more failed

    for b in boards:
        with open(os.path.join(out, b.label + '.json'), encoding='utf-8') as f:
            j = json.load(f)
        verdicts, details = want[b.label]
        got = {k['key']: k['verdict'] for k in j['keys']}
        assert got == verdicts, (b.label, got)
        got = {k['key']: k['details'] for k in j['keys'] if k['details']}
        assert got.keys() == details.keys(), (b.label, got)
        for k, d in details.items():
            assert len(got[k]) == len(d) and all(g.startswith(w) for g, w in zip(got[k], d)), (b.label, k, got[k])
        assert all(not k['unknown_lines'] for k in j['keys']), (b.label, j['keys'])
        # A JUnit reader's view, and the schema's shape.
        path = os.path.join(out, b.label + '.junit.xml')
        cases = [(c.name, [type(r).__name__ for r in c.result])
                 for s in junitparser.JUnitXml.fromfile(path) for c in s]
        assert [r[0] if r else 'passed' for _, r in cases] == [JUNIT[verdicts[k]] for k in KEYS], cases
        root = ET.parse(path).getroot()
        assert root.tag == 'testsuites' and [s.tag for s in root] == ['testsuite'], root
        assert int(root[0].get('tests')) == len(KEYS)
        for ext in ('.console.bin', '.console.txt'):
            assert os.path.getsize(os.path.join(out, b.label + ext)) > 0, ext

    table = stdout[stdout.index('board '):].splitlines()
    rows = {r.split()[0]: r.split()[2:2 + len(KEYS)] for r in table[2:2 + len(boards)]}
    assert rows == {b.label: [SHORT[want[b.label][0][k]] for k in KEYS] for b in boards}, rows
    passing = sum(want[b.label][0] == {k: 'pass' for k in KEYS} for b in boards)
    assert '%d of %d boards passed' % (passing, len(boards)) in stdout, stdout
    print('station.%s: ok' % a.case)
    return 0


if __name__ == '__main__':
    sys.exit(main())
