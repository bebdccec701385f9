import os
import re
import sqlite3

CARD_MIB = 0
TIMEOUT = 300

HERE = os.path.dirname(os.path.abspath(__file__))

DATABASES = {
    'mode1': [(1, 1)],
    'mode0': [(1, 0), (2, 1)],
    'mode257': [(1, 257)],
    'first1_then0': [(1, 1), (1, 0)],
    'first0_then1': [(1, 0), (1, 1)],
    'null_mode': [(1, None)],
}


def prepare(d):
    for name, rows in DATABASES.items():
        db = sqlite3.connect(os.path.join(d, name + '.db'))
        db.execute('create table serial_config_table (serial_type integer, rs232_mode integer,'
                   ' baud_rate integer)')
        db.executemany('insert into serial_config_table values (?, ?, 9600)', rows)
        db.execute('create table db_version (version integer)')
        db.execute('insert into db_version values (3)')
        db.commit()
        db.close()
    db = sqlite3.connect(os.path.join(d, 'notable.db'))
    db.execute('create table db_version (version integer)')
    db.commit()
    db.close()


def names_of_table():
    with open(os.path.join(HERE, '..', '..', '..', 'devcmd', 'commands.def')) as f:
        return re.findall(r'^DEVCMD_ROW[A-Z_]*\("([^"]+)"', f.read(), re.M)


def hexs(b):
    return ' '.join('%02x' % c for c in b) + ' '


def check(r):
    t, f = r.text, r.files
    assert sorted(f['/tmp/names.txt'].split()) == sorted(names_of_table())
    assert len(f['/tmp/names.txt'].split()) == 96

    # Requests as the server received them, replies as devcmd printed them.
    exchanges = {
        'getIp': (bytes.fromhex('0000000c 0000000c 00000000'), b'192.168.1.10\n'),
        'setPort': (bytes.fromhex('00000014 0000000f 00000002 00000008') + b'8000', b'ok\n'),
        'camCmd': (bytes.fromhex('00000019 00000031 00000003 00000006') + b'ab'
                   + bytes.fromhex('00000007') + b'xyz', b'done\nsecond line\n'),
    }
    for tag, (req, out) in exchanges.items():
        assert '%s: rc=0\n' % tag in t, tag
        assert f['/tmp/%s.req' % tag].strip() == hexs(req).strip(), (tag, f['/tmp/%s.req' % tag])
        assert f['/tmp/%s.hex' % tag].strip() == hexs(out).strip(), (tag, f['/tmp/%s.hex' % tag])
    assert 'refused: rc=255\n' in t
    assert f['/tmp/refused.req'].strip() == 'none'
    assert f['/tmp/refused.hex'].strip() == hexs(b'port number should between [2000,65535]\n').strip()
    assert 'noserver: rc=0\n' in t
    assert f['/tmp/noserver.hex'].strip() == hexs(b'connect failre errno=111').strip()

    # taskShow
    assert 'taskShow: rc=0\n' in t
    vpid = int(re.search(r'^velmora pid (\d+)$', t, re.M).group(1))
    tasks = sorted(int(x) for x in f['/tmp/velmora.tasks'].split())
    tasks2 = sorted(int(x) for x in f['/tmp/velmora2.tasks'].split())
    assert len(tasks) == 6 and vpid in tasks and len(tasks2) == 3, (tasks, tasks2)
    out = f['/tmp/taskshow.out']
    assert out.startswith(' tid   pid   stat   name\n'), out
    body = out[len(' tid   pid   stat   name\n'):]
    *rows, total = body.split('\n')[:-1]
    rx = re.compile(r'^([ \d]{3}\d)  ([ \d]{3}\d)     (\S)    (.*)$')
    parsed = []
    for row in rows:
        m = rx.match(row)
        assert m, 'bad row %r' % row
        parsed.append((int(m.group(1)), int(m.group(2)), m.group(3), m.group(4)))
    assert total == 'dev_pthread total num = %d,velmora_pthread num = 5' % len(parsed), total
    # velmora's row, then at once its five other threads, the main one not again.
    i = [p[0] for p in parsed].index(vpid)
    assert parsed[i][3] == 'velmora' and parsed[i][2] == 'S', parsed[i]
    threads = parsed[i + 1:i + 6]
    assert sorted(p[0] for p in threads) == [x for x in tasks if x != vpid], threads
    assert all(p[3] == 'velmora' and p[1] == parsed[i][1] for p in threads), threads
    assert vpid not in [p[0] for p in parsed[i + 1:]]
    assert sum(p[3] == 'velmora2' for p in parsed) == 3
    # The listing sees its own process.
    assert any(p[3] == 'taskShow' for p in parsed), parsed

    # check_rs232
    want = {
        'nodb': 'rc=0 marker=present 0 0 out=[]',
        'mode1': 'rc=0 marker=absent out=[]',
        'mode0': 'rc=0 marker=present 0 0 out=[]',
        'mode257': 'rc=0 marker=absent out=[]',
        'first1_then0': 'rc=0 marker=present 0 0 out=[]',
        'first0_then1': 'rc=0 marker=absent out=[]',
        'null_mode': 'rc=0 marker=present 0 0 out=[]',
        'notable': 'rc=0 marker=present 0 0 out=[sqlite3_get_table:1, no such table: serial_config_table]',
        # An existing marker keeps its permissions.
        'mode0_again': 'rc=0 marker=present 644 0 out=[]',
        'notadb': 'rc=255 marker=absent out=[PRAGMA integrity_check failed:26, file is not a database]',
    }
    for db, line in want.items():
        assert 'check_rs232 %s: %s\n' % (db, line) in t, (db, re.findall(r'check_rs232 %s: .*' % db, t))
