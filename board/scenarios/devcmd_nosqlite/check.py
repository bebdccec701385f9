import os
import sqlite3

CARD_MIB = 0
TIMEOUT = 300


def prepare(d):
    db = sqlite3.connect(os.path.join(d, 'mode1.db'))
    db.execute('create table serial_config_table (serial_type integer, rs232_mode integer)')
    db.execute('insert into serial_config_table values (1, 1)')
    db.commit()
    db.close()


def check(r):
    t, f = r.text, r.files
    libs = f['/tmp/libs.txt'].split()
    assert 'libsqlite3.so.0' not in libs and 'libc.so.6' in libs, libs
    missing = 'cannot load SQLite: libsqlite3.so.0: cannot open shared object file: No such file or directory'
    assert 'check_rs232 mode1: rc=255 marker=present 644 0 out=[%s] err=[]\n' % missing in t, t
    assert 'check_rs232 nodb: rc=0 marker=present 0 0 out=[] err=[]\n' in t, t
    assert 'server: cmdserver: listening on 127.0.0.1:7001\n' in t, t
    assert 'getIp: rc=0 out=[192.168.1.10]\n' in t, t
    assert f['/tmp/getIp.req'].split() == '00 00 00 0c 00 00 00 0c 00 00 00 00'.split(), f['/tmp/getIp.req']
    assert 'help: rc=0 first=[Commands Usage]\n' in t, t
