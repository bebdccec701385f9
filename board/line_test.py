#!/usr/bin/python3
"""station/station on emulated boards (an initramfs of harness.py --prepare):

  line    four boards side by side, one faulty (faulty_pins), one whose
          console falls silent in the pulse test's wait (idle_pulse: no
          answer within the key's limit, powered off and on, no answer again
          at its second try, powered off and on, and its other keys judged):
          four reports, each key's verdict and failing detail, every unit
          known by its own serial number and MAC (in the reports and their
          file names), JUnit files a JUnit reader accepts, the summary table
          and the exit status; the results database holds every attempt of
          every key as the JSON reports do, the live page's stream gave each
          key's end as it came, and the shift report over the database
          draws its charts;
  faults  a card without room (full_card) and a good board whose plug is
          pulled once key 0 has passed (disconnected in key 2; its power
          cannot bring it back), side by side.
"""
import argparse
import datetime
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.request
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
    'idle_pulse': (dict({k: 'pass' for k in KEYS}, **{'0': 'no answer'}),
                   {'0': ["no prompt 60 s after key 0 (in alarm pair 1, last line '0')"]}),
    # What was on the console when the plug came out varies: a prefix.
    'unplugged': (dict({k: 'not run' for k in KEYS}, **{'0': 'pass', '2': 'disconnected'}),
                  {'2': ['console lost during key 2: the console closed (in alarm pair 1, '],
                   **{k: ["key 2: disconnected; power off: exit status 1: line.py: power off console-2: "
                          "error the board's qemu has ended"] for k in KEYS[2:]}}),
}
JUNIT = {'pass': 'passed', 'fail': 'Failure', 'no answer': 'Error', 'disconnected': 'Error',
         'not run': 'Skipped'}
SHORT = {'pass': 'pass', 'fail': 'FAIL', 'no answer': 'NOANS', 'disconnected': 'DISC', 'not run': '-'}
# Keys tried again after power: board folder -> {key: the verdicts of its tries}.
TRIES = {'idle_pulse': {'0': ['no answer', 'no answer']}}
# case -> the boards' folders; a board given as (folder, key) has its qemu
# killed as soon as the station reports that key.
CASES = {'line': ['console', 'console', 'faulty_pins', 'idle_pulse'],
         'faults': ['full_card', ('console', '0')]}
# The live page's stream, read as a browser would from the moment the
# station says where it is: (event name, data) until the run's end.
def read_stream(url, got):
    with urllib.request.urlopen(url + 'events', timeout=600) as r:
        ev = {}
        for raw in r:
            line = raw.decode('utf-8').rstrip('\n')
            if line:
                k, _, v = line.partition(': ')
                ev[k] = v
                continue
            if 'data' in ev:
                got.append((ev.get('event'), json.loads(ev['data'])))
                if got[-1][1].get('type') == 'run_end':
                    return
            ev = {}


def check_database(db, boards, jsons):
    """Every attempt of every key as a row, judged as the JSON says."""
    con = sqlite3.connect(db)
    rows = con.execute('SELECT slot, unit, passed, first_pass FROM boards').fetchall()
    assert sorted(rows) == sorted((b.label, b.serial, int(jsons[b.label]['passed']),
                                   int(jsons[b.label]['first_pass'])) for b in boards), rows
    for b in boards:
        j = jsons[b.label]
        got = {}
        for key, attempt, verdict in con.execute(
                'SELECT key, attempt, verdict FROM keys WHERE slot = ? ORDER BY key, attempt', (b.label,)):
            got.setdefault(key, []).append(verdict)
        want = {k['key']: [t['verdict'] for t in k['attempts']] + [k['verdict']] for k in j['keys']}
        assert got == want, (b.label, got, want)
    figures = con.execute("SELECT count(*) FROM figures WHERE part = 'sd' AND name LIKE '%_mib_s'").fetchone()[0]
    assert figures >= 2, figures
    n = sum(con.execute('SELECT count(*) FROM %s' % t).fetchone()[0]
            for t in ('runs', 'units', 'boards', 'keys', 'parts', 'figures'))
    con.close()
    return n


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
    out = os.path.join(os.path.abspath(a.build), 'board', 'results', 'station.' + a.case)
    subprocess.run(['rm', '-rf', out], check=True)
    boards = [line.LineBoard(n, i) for i, n in enumerate(names, 1)]
    printed = []
    switch = None
    try:
        labels = line.slots(boards)
        assert labels == ['%s-%d' % (n, i) for i, n in enumerate(names, 1)], labels
        unplug = {b.label: c[1] for b, c in zip(boards, CASES[a.case]) if not isinstance(c, str)}
        want = {b.label: WANT['unplugged' if b.label in unplug else b.name] for b in boards}
        for b in boards:
            b.start(base)
        switch = line.PowerSwitch(boards)
        t0 = time.monotonic()
        began = datetime.datetime.now(datetime.timezone.utc)
        p = subprocess.Popen(line.station_args(switch, ['--out', out, '--serve', '127.0.0.1:0'] + IDLE_LIMIT)
                             + [b.address for b in boards], stdout=subprocess.PIPE, text=True)
        stream, reader = [], None
        for l in p.stdout:
            printed.append(l)
            print(l, end='', flush=True)
            if reader is None and l.startswith('station: live page on '):
                reader = threading.Thread(target=read_stream, args=(l.split()[-1], stream), daemon=True)
                reader.start()
            for b in boards:
                if b.label in unplug and l.startswith('%s: key %s ' % (b.label, unplug[b.label])):
                    b.proc.kill()
        p.wait()
        seconds = time.monotonic() - t0
    finally:
        for b in boards:
            b.close()
        if switch:
            switch.close()
    stdout = ''.join(printed)
    assert p.returncode == 1, p.returncode   # one board or more failed
    assert reader is not None, 'no live page'
    reader.join(60)
    jsons = {}

    for b in boards:
        files = [f for f in os.listdir(out) if f.startswith(b.label + '.')]
        stem = '%s.%s.' % (b.label, b.serial)
        # Each unit by its own serial number, in every file's name.
        assert len(files) == 4 and all(f.startswith(stem) for f in files), files
        [jpath] = [os.path.join(out, f) for f in files if f.endswith('.json')]
        with open(jpath, encoding='utf-8') as f:
            j = jsons[b.label] = json.load(f)
        assert (j['unit'], j['identity']['serial'], j['identity']['mac']) == (b.serial, b.serial, b.mac), j
        assert j['identity']['build'] and j['run'], j
        tries = TRIES.get(b.name if b.label not in unplug else None, {})
        got = {k['key']: [t['verdict'] for t in k['attempts']] + [k['verdict']] for k in j['keys']}
        assert {k: v for k, v in got.items() if len(v) > 1} == tries, (b.label, got)
        assert j['first_pass'] == (not tries and j['passed']), j
        verdicts, details = want[b.label]
        got = {k['key']: k['verdict'] for k in j['keys']}
        assert got == verdicts, (b.label, got)
        got = {k['key']: k['details'] for k in j['keys'] if k['details']}
        assert got.keys() == details.keys(), (b.label, got)
        for k, d in details.items():
            assert len(got[k]) == len(d) and all(g.startswith(w) for g, w in zip(got[k], d)), (b.label, k, got[k])
        assert all(not k['unknown_lines'] for k in j['keys']), (b.label, j['keys'])
        # A JUnit reader's view, and the schema's shape.
        path = jpath[:-len('.json')] + '.junit.xml'
        props = {p.get('name'): p.get('value') for p in ET.parse(path).getroot().iter('property')}
        assert (props['unit'], props['identity.mac']) == (b.serial, b.mac), props
        cases = [(c.name, [type(r).__name__ for r in c.result])
                 for s in junitparser.JUnitXml.fromfile(path) for c in s]
        assert [r[0] if r else 'passed' for _, r in cases] == [JUNIT[verdicts[k]] for k in KEYS], cases
        root = ET.parse(path).getroot()
        assert root.tag == 'testsuites' and [s.tag for s in root] == ['testsuite'], root
        assert int(root[0].get('tests')) == len(KEYS)
        for ext in ('.console.bin', '.console.txt'):
            assert os.path.getsize(jpath[:-len('.json')] + ext) > 0, ext

    table = stdout[stdout.index('board '):].splitlines()
    rows = {r.split()[0]: r.split()[3:3 + len(KEYS)] for r in table[2:2 + len(boards)]}
    assert rows == {b.label: [SHORT[want[b.label][0][k]] + ('*' if k in TRIES.get(b.name, {}) else '')
                              for k in KEYS] for b in boards}, rows
    passing = sum(want[b.label][0] == {k: 'pass' for k in KEYS} for b in boards)
    assert '%d of %d boards passed' % (passing, len(boards)) in stdout, stdout

    # The live page: a snapshot first, then each key's end as it came.
    assert stream and stream[0][0] == 'snapshot', stream[:1]
    ends = {}
    for name, ev in stream[1:]:
        if ev.get('type') == 'key_end':
            ends.setdefault(ev['slot'], {})[ev['key']] = ev['verdict']
    for b in boards:
        ran = {k['key']: k['verdict'] for k in jsons[b.label]['keys'] if k['verdict'] != 'not run'}
        assert ends.get(b.label, {}) == ran, (b.label, ends.get(b.label), ran)
    assert stream[-1][1].get('type') == 'run_end', stream[-1]

    rows = check_database(os.path.join(out, 'station.db'), boards, jsons)
    shift = os.path.join(out, 'shift.html')
    r = subprocess.run([line.STATION, 'report', '--db', os.path.join(out, 'station.db'),
                        '--from', began.strftime('%Y-%m-%dT%H:%M:%SZ'),
                        '--to', (datetime.datetime.now(datetime.timezone.utc)
                                 + datetime.timedelta(minutes=1)).strftime('%Y-%m-%dT%H:%M:%SZ'),
                        '--out', shift], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    with open(shift, encoding='utf-8') as f:
        html = f.read()
    assert html.count('<svg') >= 3, html.count('<svg')
    print('station.%s: ok, the line in %.1f s, %d rows in its database' % (a.case, seconds, rows))
    return 0


if __name__ == '__main__':
    sys.exit(main())
