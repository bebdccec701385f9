import re

CARD_MIB = 16

# A 100 ms sleep that the main loop's stall holds up takes seconds to
# forever; a busy host stretches it far less.
BOUND = 2.0


def check(r):
    sleeps = [(k, float(b) - float(a))
              for k, a, b in re.findall(r'^stall: sleep (\S+) (\S+) (\S+)$', r.text, re.M)]
    assert len(sleeps) == 60 and 'stall: done\n' in r.text, sleeps[-3:]
    assert 'failed' not in r.text, re.findall(r'^stall: .*failed$', r.text, re.M)
    slow = [(k, round(d, 2)) for k, d in sleeps if not 0.09 <= d < BOUND]
    assert not slow, 'sleeps of 100 ms that took longer: %s' % slow
