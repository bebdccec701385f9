#!/usr/bin/python3
"""scripts/run --list and scripts/run SCENARIO's check of the name, without
booting: every scenario with a control-device file has a board of its own,
and the list names each board with the first line of its board.sh."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = os.path.join(os.path.dirname(HERE), 'scripts', 'run')
SCENARIOS = os.path.join(HERE, 'scenarios')


def main():
    out = subprocess.run([RUN, '--list'], check=True, stdout=subprocess.PIPE, text=True).stdout
    listed = dict(l.split(None, 1) for l in out.splitlines())
    want = {}
    for d in sorted(os.listdir(SCENARIOS)):
        sh = os.path.join(SCENARIOS, d, 'board.sh')
        if os.path.isfile(os.path.join(SCENARIOS, d, 'tovio.conf')):
            assert os.path.isfile(sh), '%s has a tovio.conf but no board.sh' % d
        if os.path.isfile(sh):
            with open(sh) as f:
                first = f.readline()
            assert first.startswith('# ') and len(first) > 20, (d, first)
            want[d] = first[2:].strip()
    assert listed == want, (listed, want)
    for b in ('console', 'faulty_pins', 'full_card', 'idle_pulse'):
        assert b in listed, b
    p = subprocess.run([RUN, 'nosuch'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert p.returncode == 2 and "no board 'nosuch'" in p.stdout and 'faulty_pins' in p.stdout, p
    print('list: %d boards' % len(listed))
    return 0


if __name__ == '__main__':
    sys.exit(main())
