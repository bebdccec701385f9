"""The operator's command line of a run: the consoles and their slots, the
options, each checked whole with station.conf (config.py) before any board
is touched, and the unit ids --scan reads."""
import argparse
import ipaddress
import os
import re
import shlex
import shutil
import socket
import sys
import tempfile

from camconsole import visible_line

from . import config, live, record
from .config import MENU_KEYS, Refused, check_keys

NAME = re.compile(r'[A-Za-z0-9_.-]+$')
# The commands over the results database (dbcli.py), each with its line in
# station --help.
COMMANDS = (('history UNIT', 'every result of one unit'),
            ('yield', 'first-pass and final yield per key, board type or fixture slot'),
            ('export', 'the results as CSV (a row per key attempt, figure or board)'),
            ('report', 'the shift report: one HTML file, or a PNG or PDF page'),
            ('import', 'results into the database'))


def tcp_host_port(address):
    """(host, port) of tcp:HOST:PORT or tcp:[IPV6]:PORT, or None."""
    host, _, port = address[4:].rpartition(':')
    if host.startswith('[') and host.endswith(']'):
        host = host[1:-1]
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            return None
    elif ':' in host:
        try:
            ipaddress.IPv6Address(host)
        except ValueError:
            return None
    if not host or '[' in host or ']' in host or not port.isdigit() or not 0 < int(port) < 65536:
        return None
    return host, int(port)


def default_label(address):
    """ttyUSB0 for /dev/ttyUSB0@115200, HOST_PORT for tcp: (an IPv6 host's
    colons as _: __1_4001 for tcp:[::1]:4001), the file's name for unix:;
    characters other than letters, digits, '.', '_', '-' as _."""
    if address.startswith('tcp:'):
        host, port = tcp_host_port(address) or (address[4:], '')
        label = '%s_%s' % (host.replace(':', '_'), port) if port else host
    elif address.startswith('unix:'):
        label = os.path.splitext(os.path.basename(address[5:]))[0]
    else:
        label = os.path.basename(address.partition('@')[0])
    return re.sub(r'[^\w.-]', '_', label).lstrip('.') or 'board'


def check_address(address):
    if address.startswith('tcp:'):
        if tcp_host_port(address) is None:
            raise Refused('console %s: tcp:HOST:PORT' % address)
    elif address.startswith('unix:'):
        if not address[5:]:
            raise Refused('console %s: unix:PATH' % address)
    else:
        dev, at, speed = address.partition('@')
        if not dev.startswith('/') or (at and not speed.isdigit()):
            raise Refused('console %s: a serial device is /dev/NAME[@SPEED]' % address)


def console_of(address):
    """What a console is, whatever it is called: one device, host and port or
    socket file, so two labels of one console are seen."""
    if address.startswith('tcp:'):
        host, port = tcp_host_port(address)
        try:
            host = ipaddress.ip_address(host).compressed
        except ValueError:
            host = host.lower().rstrip('.')
        return ('tcp', host, port)
    if address.startswith('unix:'):
        return ('unix', os.path.realpath(address[5:]))
    return ('serial', os.path.realpath(address.partition('@')[0]))


def opened_as(address):
    """The address as the console library opens it (an IPv6 host without
    its brackets: the port is after the last colon)."""
    if address.startswith('tcp:'):
        host, port = tcp_host_port(address)
        return 'tcp:%s:%d' % (host, port)
    return address


def slots(consoles, cfg, power=None):
    """The slots of the line, one labelling rule: LABEL= as given, else the
    default label; two consoles with one label are refused, never renamed,
    and so is one console under two labels."""
    out, by_label, by_unit, by_console = [], {}, {}, {}
    for s in consoles:
        label, eq, rest = s.partition('=')
        if not eq or label.startswith(('/', 'tcp:', 'unix:')):
            label, rest = None, s
        address, *opts = rest.split(',')
        check_address(address)
        unit = None
        for o in opts:
            k, eq, v = o.partition('=')
            if k != 'unit' or not eq or not v:
                raise Refused('console %s: unknown option %r (unit=ID)' % (s, o))
            if not NAME.fullmatch(v):
                raise Refused('console %s: unit id %r: letters, digits, ".", "_" and "-" only' % (s, v))
            unit = v
        if label is None:
            label = default_label(address)
        elif not NAME.fullmatch(label) or label.startswith('.'):
            raise Refused('console %s: label %r: letters, digits, ".", "_" and "-" only' % (s, label))
        if label in by_label:
            raise Refused('two consoles labelled %s: %s and %s (give each its own LABEL=)'
                          % (label, by_label[label], address))
        by_label[label] = address
        same = by_console.setdefault(console_of(address), (label, address))
        if same[0] != label:
            raise Refused('one console for two slots: %s %s and %s %s' % (same[0], same[1], label, address))
        if unit:
            if unit in by_unit:
                raise Refused('unit %s given for both %s and %s' % (unit, by_unit[unit], label))
            by_unit[unit] = label
        argv = power if power is not None else cfg.power.get(label, cfg.power.get('*'))
        if argv and not shutil.which(argv[0]):
            raise Refused('power command of %s: %s not found' % (label, argv[0]))
        out.append(record.Slot(label, opened_as(address), unit, list(argv) if argv else None))
    return out


class Parser(argparse.ArgumentParser):
    """argparse's refusals as the station's: one line, status 2."""

    def error(self, message):
        self.exit(2, 'station: %s (station --help)\n' % visible_line(message))


def options(argv, conf, about):
    """The parser and the options of a run (not a command over the database);
    conf the default station.conf, about the program's own description."""
    epilog = 'commands over the results database (station COMMAND --help):\n' + ''.join(
        '  station %-14s %s\n' % c for c in COMMANDS)
    ap = Parser(prog='station', description=about, epilog=epilog,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('consoles', nargs='+', metavar='CONSOLE')
    ap.add_argument('--conf', default=conf, help='keys, board types and limits (default %(default)s)')
    ap.add_argument('--type', help='board type of station.conf')
    ap.add_argument('--keys', help='the keys to type instead, e.g. 0,3,d (q is typed at the end)')
    ap.add_argument('--limit', action='append', default=[], metavar='KEY=SECONDS',
                    help='time limit of a key (* for all), over station.conf')
    ap.add_argument('--boot-limit', default=str(config.DEFAULT_BOOT_LIMIT), metavar='SECONDS',
                    help='seconds to wait for the shell (default %(default)s)')
    ap.add_argument('--power', metavar='COMMAND',
                    help='power command of every slot, over station.conf (run as COMMAND off|on SLOT)')
    ap.add_argument('--retries', metavar='N',
                    help='tries again of a key cut by a board powered off and on (station.conf, default 1)')
    ap.add_argument('--operator', help='who runs the line (in the reports and the events)')
    ap.add_argument('--scan', action='store_true',
                    help='ask for the unit id of each slot without unit= (a barcode scanner types it)')
    ap.add_argument('--check', action='store_true',
                    help='check the options and print each slot and its console; touch no board')
    ap.add_argument('--out', default='station-results', help='report folder (default %(default)s)')
    ap.add_argument('--serve', metavar='[HOST:]PORT', help='a live page of the line at http://HOST:PORT/ '
                    '(HOST 127.0.0.1 unless given); it stays up until the station exits')
    ap.add_argument('--serve-host', action='append', default=[], metavar='NAME',
                    help='a name the live page answers to besides its address (the name a browser '
                    'opens it by; again for more)')
    ap.add_argument('--serve-linger', default='0', metavar='SECONDS',
                    help='keep the page up so long after the reports are written (Ctrl-C ends it)')
    ap.add_argument('--db', metavar='URL', help='results database: a file (default OUT/station.db) '
                    'or postgresql://USER@HOST/DBNAME (see station history --help)')
    ap.add_argument('--plain', action='store_true', help='a line per event even on a terminal, no table')
    return ap, ap.parse_args(argv)


def option_number(name, s, **range_):
    try:
        return config.number(s, name, **range_)
    except ValueError as e:
        raise Refused(str(e))


def out_folder(path, create):
    """--out is a folder the station can write (made when create), so no
    report is lost to a folder that takes none."""
    if os.path.exists(path) and not os.path.isdir(path):
        raise Refused('--out %s: not a folder' % path)
    try:
        if create:
            os.makedirs(path, exist_ok=True)
            fd, probe = tempfile.mkstemp(dir=path, prefix='.station-probe.')
            os.close(fd)
            os.unlink(probe)
            return
        # Touch nothing: the nearest folder that is there takes the new ones.
        d = os.path.abspath(path)
        while not os.path.exists(d):
            d = os.path.dirname(d)
        if not os.path.isdir(d):
            raise Refused('--out %s: %s is not a folder' % (path, d))
        if not os.access(d, os.W_OK | os.X_OK):
            raise Refused('--out %s: %s is not writable' % (path, d))
    except OSError as e:
        raise Refused('--out %s: %s' % (path, e.strerror))


def limits(a):
    """--limit KEY=SECONDS, each: [(key or '*', seconds)]."""
    out = []
    for l in a.limit:
        k, eq, s = l.partition('=')
        if not eq or not k:
            raise Refused('--limit KEY=SECONDS: %s' % l)
        if k != '*' and k not in MENU_KEYS:
            raise Refused('--limit %s: key %s is not one of periphtest\'s menu keys' % (l, k))
        try:
            out.append((k, config.seconds(s)))
        except ValueError:
            raise Refused('--limit KEY=SECONDS: %s' % l)
    return out


def retries(a):
    if a.retries is None:
        return None
    if not re.fullmatch(r'-?\d+', a.retries):
        raise Refused('--retries %s: a whole number 0 to %d' % (a.retries, config.MAX_RETRIES))
    if int(a.retries) < 0:
        raise Refused('--retries %d: 0 or more' % int(a.retries))
    n = int(a.retries)
    if n > config.MAX_RETRIES:
        raise Refused('--retries %d: at most %d' % (n, config.MAX_RETRIES))
    return n


def keys(a, cfg):
    """--keys, or 0 and the board type's keys."""
    if a.keys is None:
        return ['0'] + list(cfg.types[cfg.type])
    out = a.keys.replace(',', ' ').split()
    if not out:
        raise Refused('--keys %r: no key' % a.keys)
    check_keys(out, '--keys')
    return out


def power(a):
    """--power as argv, or None."""
    if a.power is None:
        return None
    try:
        argv = shlex.split(a.power)
    except ValueError as e:
        raise Refused('--power %s: %s' % (a.power, e))
    if not argv:
        raise Refused('--power: no command')
    return argv


def check_serve(a):
    """--serve's address and --serve-host's names."""
    if a.serve:
        try:
            host, port = live.parse_address(a.serve)
            socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except ValueError as e:
            raise Refused(str(e))
        except (socket.gaierror, UnicodeError) as e:
            raise Refused('--serve %s: %s' % (a.serve, getattr(e, 'strerror', None) or e))
    for h in a.serve_host:
        if not a.serve:
            raise Refused('--serve-host %s: without --serve there is no page' % h)
        n = live.host_name('[%s]' % h if ':' in h and not h.startswith('[') else h)
        if n is None or ':' not in h and n != h.lower().rstrip('.'):    # no port: the page's own
            raise Refused('--serve-host %s: a host name or address, without a port' % h)


def setup(a):
    """Everything the command line and station.conf say, checked whole;
    touches no board: (the configuration, the keys, the slots)."""
    if os.path.isdir(a.conf):
        raise Refused('--conf %s: a folder, not a station.conf' % a.conf)
    cfg = config.read(a.conf)
    lims, tries = limits(a), retries(a)
    a.boot_limit = boot = option_number('--boot-limit', a.boot_limit, above=0)
    a.serve_linger = option_number('--serve-linger', a.serve_linger, low=0)
    cfg = config.settle(cfg, a.type, lims, tries, boot)
    typed = keys(a, cfg)
    argv = power(a)
    check_serve(a)
    line = slots(a.consoles, cfg, argv)
    out_folder(a.out, create=not a.check)
    return cfg, typed, line


def scan(line, out, inp=None):
    """The unit ids of the slots without one, read a line each; a bad or
    repeated id is refused and its slot asked again."""
    inp = inp or sys.stdin
    given = {s.unit: s.label for s in line if s.unit}
    for s in line:
        while not s.unit:
            out.write('%s: unit id (scan or type it, Enter for none): ' % s.label)
            out.flush()
            got = inp.readline()
            if not got:
                raise Refused('--scan: the input ended before the unit id of %s' % s.label)
            v = got.strip()
            if not v:
                break
            if not NAME.fullmatch(v):
                why = 'unit id %r of %s: letters, digits, ".", "_" and "-" only' % (v, s.label)
            elif v in given:
                why = 'unit %s given for both %s and %s' % (v, given[v], s.label)
            else:
                given[v] = s.label
                s.unit = v
                break
            print('station: %s; scan it again' % why, file=sys.stderr, flush=True)
