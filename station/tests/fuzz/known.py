"""Faults of the station that the fuzzers found: the one place they are
named. Each is a test of the input that provokes it and the properties its
failure may break; while its name is in KNOWN (not mended yet), a failure
of such a property on such an input is counted as that fault, not as a new
one. Take a name out of KNOWN once its mending has merged (station_fuzz.py
--all counts none); those mended stay here, and their examples in
explicit.py keep them so.
"""
import re

import inputs


class Fault:
    def __init__(self, name, target, provoked_by, breaks, what):
        self.name, self.target, self.provoked_by, self.breaks, self.what = name, target, provoked_by, breaks, what


def _sent(ex):
    return ex.get('sent', b'')


def _numbers_of(ex, kinds, test):
    return any(test(v) for v in inputs.conf_numbers(ex.get('conf', b''), kinds))


FAULTS = [
    # station.conf
    Fault('conf-not-utf8', 'conf', lambda ex: not inputs.utf8(ex['conf']), {'clean-exit', 'one-line'},
          'a station.conf that is not UTF-8 ends in a traceback'),
    Fault('conf-nonfinite', 'conf',
          lambda ex: _numbers_of(ex, ('limit', 'figure', 'power_gap'), lambda v: v != v or v in (
              float('inf'), float('-inf'))), {'refused'},
          'inf, nan or 1e999 taken as a limit, a figure bound or power_gap'),
    Fault('conf-negative-gap', 'conf', lambda ex: _numbers_of(ex, ('power_gap',), lambda v: v < 0), {'refused'},
          'a negative power_gap taken (the pause between off and on then waits for ever)'),
    Fault('conf-unit-typo', 'conf', lambda ex: 'unit-unknown-identity' in inputs.conf_faults(ex['conf']),
          {'refused'}, 'a unit line naming an identity no identify line gives is taken'),
    Fault('conf-power-unnamed', 'conf', lambda ex: 'power-not-found' in inputs.conf_faults(ex['conf']),
          {'one-line'}, "a power line whose command is not there is refused without the file and its line"),
    # --db
    Fault('url-scheme-typo', 'url', lambda ex: inputs.scheme_typo(ex['url']), {'refused', 'secret'},
          'a mistyped scheme (postgresq://, postgresql:/) taken as a SQLite path and shown with the password'),
    Fault('url-bad-host', 'url', lambda ex: inputs.unsplittable(ex['url']), {'clean-exit', 'one-line'},
          "a postgresql:// URL urllib cannot take apart ('[::1' for a host) ends in a traceback"),
    Fault('url-query-password', 'url', lambda ex: inputs.encoded_query_password(ex['url']), {'secret'},
          "a ?password= value with '+' or %XX shown as written: only its decoded form is hidden"),
    Fault('refusal-raw-text', 'url', lambda ex: inputs.raw_text([ex['url']]), {'one-line', 'terminal'},
          "a refusal shows the operator's text as it is: a newline in it makes two lines"),
    # the command line
    Fault('refusal-raw-text', 'cmdline', lambda ex: inputs.raw_text(ex['argv']), {'one-line', 'terminal'},
          "the same for a console's label or address"),
    Fault('conf-not-utf8', 'cmdline', lambda ex: inputs.conf_not_utf8(ex['argv']), {'clean-exit', 'one-line'},
          'a --conf that is not UTF-8 (/bin/true) ends in a traceback'),
    Fault('cmdline-argparse', 'cmdline', lambda ex: ex['stderr'].startswith('usage: '), {'one-line'},
          "argparse's refusals are its usage and 'station: error: ...', two lines and more"),
    Fault('cmdline-nonfinite', 'cmdline', lambda ex: inputs.cmdline_nonfinite(ex['argv']),
          {'refused', 'clean-exit'}, '--limit, --boot-limit or --serve-linger of inf, nan or a huge number taken'),
    Fault('cmdline-negative-linger', 'cmdline', lambda ex: inputs.cmdline_negative_linger(ex['argv']),
          {'refused', 'clean-exit'}, 'a negative --serve-linger taken, then a traceback at the end of the run'),
    Fault('cmdline-power-quote', 'cmdline', lambda ex: inputs.cmdline_bad_quote(ex['argv']),
          {'clean-exit', 'one-line'}, "a --power command with an open quote ends in shlex's traceback"),
    Fault('long-unit', 'cmdline', lambda ex: inputs.cmdline_long_name(ex['argv']),
          {'clean-exit', 'reports', 'refused'}, 'a long label or unit= id makes file names too long'),
    Fault('cmdline-argparse', 'commands', lambda ex: ex['stderr'].startswith('usage: '), {'one-line'},
          "argparse's refusals are its usage and 'station CMD: error: ...', two lines and more"),
    Fault('url-scheme-typo', 'commands', lambda ex: 'TYPO' in ex['argv'], {'secret'},
          'the same in the commands over the database'),
    Fault('commands-unwritable', 'commands', lambda ex: inputs.unwritable(ex['argv']), {'clean-exit'},
          'station report or export on a file that cannot be written ends in a traceback'),
    # --scan
    Fault('long-unit', 'scan', lambda ex: any(len(i.strip()) > 100 for i in ex['typed']),
          {'clean-exit', 'reports', 'refused'}, 'a long scanned id makes file names too long'),
    # console streams
    Fault('nul-postgresql', 'console', lambda ex: ex['db'] == 'postgresql' and b'\x00' in _sent(ex),
          {'db', 'db-text', 'files', 'neighbour'},
          'a NUL in a console line is refused by PostgreSQL and wedges the store (for every board)'),
    Fault('json-infinity', 'console', lambda ex: re.search(rb'\d{309}', _sent(ex)) is not None,
          {'strict-json'}, 'a figure too big for a float written as Infinity in the JSON report'),
    Fault('huge-figure', 'console', lambda ex: re.search(rb'\d{300}', _sent(ex)) is not None,
          {'clean-exit', 'db', 'db-text', 'reports', 'files', 'verdicts'},
          'a 400-digit figure (an int no float holds: the store and the figure limits fail on it)'),
    Fault('quadratic-lines', 'console', lambda ex: inputs.longest_line(_sent(ex)) > 200000,
          {'hang', 'clean-exit', 'verdicts', 'neighbour'}, 'the cost of a line grows with the square of its length'),
    Fault('terminal-control', 'console', lambda ex: inputs.has_control(_sent(ex)), {'terminal'},
          "the board's control bytes passed to the station's terminal"),
]

# The faults above that are not mended yet. A name put here counts its
# fault's failures as known (--all: none counted).
KNOWN = set()


def excuse(target, ex, prop, known=KNOWN):
    """The known fault that accounts for a broken property, or None."""
    for f in FAULTS:
        if f.target == target and f.name in known and prop in f.breaks and f.provoked_by(ex):
            return f.name
    return None
