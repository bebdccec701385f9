"""A private PostgreSQL server for the tests: Debian's postgresql, initdb in
a temporary folder, a unix socket only (no TCP port), password login, and
stopped at the end. Never the system's service.

    python3 pgcluster.py start DIR   # prints the URL (the password is in DIR/password)
    python3 pgcluster.py stop DIR
"""
import atexit
import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

USER = 'station'


def bindir():
    found = sorted(glob.glob('/usr/lib/postgresql/*/bin/initdb'))
    if not found:
        raise RuntimeError('no initdb in /usr/lib/postgresql/*/bin: install the package postgresql')
    return os.path.dirname(found[-1])


class Cluster:
    def __init__(self, folder=None):
        self.own = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix='pg.')
        self.data = os.path.join(self.folder, 'data')
        self.socket = os.path.join(self.folder, 'run')
        self.password = None
        pwf = os.path.join(self.folder, 'password')
        if os.path.exists(pwf):
            with open(pwf) as f:
                self.password = f.read().strip()
        # initdb refuses root: the server runs as postgres (the package's user).
        self.user = 'postgres' if os.geteuid() == 0 else None

    def run(self, *args):
        p = subprocess.run([os.path.join(bindir(), args[0])] + list(args[1:]), user=self.user,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if p.returncode:
            raise RuntimeError('%s: %s' % (' '.join(args[:2]), p.stdout.strip()[-2000:]))
        return p.stdout

    def start(self):
        import secrets
        self.password = 'pw-' + secrets.token_hex(8)
        os.makedirs(self.socket, exist_ok=True)
        pwf = os.path.join(self.folder, 'password')
        with open(pwf, 'w') as f:
            f.write(self.password + '\n')
        if self.user:
            pw = pwd.getpwnam(self.user)
            for p in (self.folder, self.socket, pwf):
                os.chown(p, pw.pw_uid, pw.pw_gid)
        os.chmod(self.folder, 0o755)
        self.run('initdb', '-D', self.data, '-U', USER, '--pwfile', pwf, '-A', 'scram-sha-256',
                 '-E', 'UTF8', '--no-locale', '--no-sync')
        self.run('pg_ctl', '-D', self.data, '-w', '-t', '60', '-l', os.path.join(self.folder, 'log'),
                 '-o', "-c listen_addresses='' -k %s -c fsync=off -c max_connections=200" % self.socket,
                 'start')
        if self.own:
            # Stopped even when the tests end by an exception.
            atexit.register(self.stop)
        return self

    def url(self, db='postgres', password=True):
        return 'postgresql://%s%s@%s/%s' % (USER, ':' + self.password if password else '',
                                            self.socket.replace('/', '%2F'), db)

    def createdb(self, name):
        c = self.admin()
        with c.cursor() as cur:
            cur.execute('CREATE DATABASE "%s"' % name.replace('"', ''))
        c.close()
        return self.url(name)

    def admin(self):
        import psycopg2
        c = psycopg2.connect(host=self.socket, user=USER, password=self.password, dbname='postgres')
        c.autocommit = True
        return c

    def cut_off(self, name, cur):
        """The station's connections to database name ended, and no new one
        let in (a server gone, as far as the station can tell), on an
        admin connection's cursor cur; returns once none is left."""
        cur.execute('ALTER DATABASE "%s" ALLOW_CONNECTIONS false' % name)
        cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'station'")
        n = 1
        while n:
            cur.execute("SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'station'")
            n = cur.fetchone()[0]

    def stop(self):
        if not os.path.isdir(self.data):
            return
        try:
            self.run('pg_ctl', '-D', self.data, '-m', 'immediate', '-w', 'stop')
        finally:
            if self.own:
                shutil.rmtree(self.folder, ignore_errors=True)


if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[1] not in ('start', 'stop'):
        raise SystemExit(__doc__)
    c = Cluster(os.path.abspath(sys.argv[2]))
    if sys.argv[1] == 'start':
        os.makedirs(c.folder, exist_ok=True)
        print(c.start().url(password=False))
    else:
        c.stop()
