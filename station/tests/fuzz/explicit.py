"""The examples every short run starts with: the smallest input found for
each known fault (known.py), so that each is met again by name, and one
input of each kind that the station takes as it should."""
import os

SHIPPED = open(os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            'station.conf'), 'rb').read()
TYPE = b'type bullet 2\ndefault bullet\n'


def board(fixture='good', keys=('0', '2', '5', 'b', 'c', 'n'), mutations=None, faults=None, identity=None,
          db='sqlite', console='unix', chunk=None, neighbour=False):
    return {'fixture': fixture, 'keys': list(keys), 'mutations': mutations or {}, 'faults': faults or {},
            'identity': identity or {}, 'chunk': chunk, 'console': console, 'db': db, 'neighbour': neighbour}


EXAMPLES = {
    'conf': [
        {'conf': SHIPPED},
        {'conf': b'\x80'},                                              # conf-not-utf8
        {'conf': TYPE + b'limit * inf\n'},                              # conf-nonfinite
        {'conf': TYPE + b'power_gap -1\n'},                             # conf-negative-gap
        {'conf': TYPE + b'identify * serial cat /serial\nunit * serail\n'},     # conf-unit-typo
    ],
    'url': [
        {'url': 'sqlite:x.db', 'password': 'Zq9pw', 'kind': 'shaped'},
        {'url': 'postgresq://station:Zq9pw@localhost/results', 'password': 'Zq9pw', 'kind': 'shaped'},
        {'url': 'postgresql:/station:Zq9pw@x/results', 'password': 'Zq9pw', 'kind': 'shaped'},
        {'url': 'postgresql://station:Zq9pw@[::1/results', 'password': 'Zq9pw', 'kind': 'shaped',
         'refusal': 'station: results database bad host or port in the database URL '
                    'postgresql://station:***@[::1/results\n'},
        {'url': 'postgresql://station@%2Fnonexistent/results?password=Zq9a%2Bb', 'password': 'Zq9a%2Bb',
         'kind': 'shaped'},
        {'url': 'postgresql://station@%2Fnonexistent/results?password=Zq9a+b', 'password': 'Zq9a+b',
         'kind': 'shaped'},
        {'url': 'postgresq://station@localhost/results?password=Zq9pw', 'password': 'Zq9pw', 'kind': 'shaped',
         'refusal': "station: results database postgresq://station@localhost/results?password=***: not a "
                    "database URL the station knows: a file's path, sqlite:PATH or "
                    "postgresql://[USER@]HOST[:PORT]/DBNAME\n"},
        # refusal-raw-text: the operator's newline shown as the board's are
        {'url': 'no\ndir/x.db', 'password': 'Zq9pw', 'kind': 'shaped',
         'refusal': 'station: results database sqlite:no\\x0adir/x.db: no folder no\\x0adir\n'},
    ],
    'scan': [
        {'typed': [b'SN1', b''], 'end': b'\n'},
        {'typed': [b'A' * 240], 'end': b'\n'},                          # long-unit
    ],
    'cmdline': [
        {'argv': ['--keys', 'n', 'cam=BOARD,unit=U1']},
        {'argv': ['--retries', 'x', 'BOARD']},                          # cmdline-argparse
        {'argv': ['--keys', 'n', '--boot-limit', 'inf', 'BOARD']},      # cmdline-nonfinite
        {'argv': ['--keys', 'n', '--serve', '127.0.0.1:0', '--serve-linger', '-1', 'BOARD']},
        {'argv': ['--power', '"open', 'BOARD']},                        # cmdline-power-quote
        {'argv': ['--keys', 'n', 'a' * 250 + '=BOARD']},                # long-unit
        {'argv': ['--conf', '/bin/true', 'BOARD']},                     # conf-not-utf8
        # refusal-raw-text
        {'argv': ['--keys', 'n', 'ca\nm=unix:/nonexistent', 'BOARD'],
         'refusal': "station: console ca\\x0am=unix:/nonexistent: label 'ca\\nm': letters, digits, \".\", \"_\" "
                    'and "-" only\n'},
        {'argv': ['--keys', 'n', '--x\ny', 'BOARD'],
         'refusal': 'station: unrecognized arguments: --x\\x0ay (station --help)\n'},
    ],
    'commands': [
        {'argv': ['yield', '--db', 'DB', '--from', '2000-01-01', '--to', '2100-01-01', '--by', 'slot']},
        {'argv': ['history', '--db', 'PG', 'cam0']},
        {'argv': ['report', '--db', 'DB', '--from', '2000-01-01', '--to', '2100-01-01', '--out', '/proc/x.html']},
        {'argv': ['export', '--db', 'DB', '--from', '2000-01-01', '--to', '2100-01-01', 'nodir/x.csv']},
        {'argv': ['history', '--db', 'no\nx.db', 'cam0']},              # refusal-raw-text
    ],
    'console': [
        board(),
        board('faulty_pins', db='postgresql', console='pty'),
        # Silent at its first try: powered off and on, then passes.
        dict(board(keys=['0', '5', 'n'], faults={'5': 'silent1'}, db='postgresql'), power=True),
        # nul-postgresql
        board(keys=['5'], mutations={'5': [('nul_line', 0.5, b'Open /dev/tovio: No\x00such')]}, db='postgresql',
              neighbour=True),
        # huge-figure: RS-485's error count
        board(keys=['0'], mutations={'0': [('number', 0.322, '1' * 400)]}),
        # json-infinity: the card's write speed
        board(keys=['0'], mutations={'0': [('number', 0.9, '9' * 400)]}),
        # terminal-control
        board(keys=['n'], faults={'n': 'noise'}, neighbour=True),
    ],
}
