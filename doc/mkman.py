#!/usr/bin/python3
"""Writes the manual pages of periphtest, devcmd and station:

    mkman.py SOURCE_DIR VERSION OUT_DIR

Each page is made of what the programs are built from, so it cannot drift
from them: devcmd's names, codes and argument rules from devcmd/commands.def,
devcmd/rules.hpp and the usage text of devcmd/usage.cpp; periphtest's menu
from periphtest/texts.def; the station's options from its own --help.
"""
import os
import re
import subprocess
import sys

# No __pycache__ in the source tree from a build.
sys.dont_write_bytecode = True


def roff(text):
    """Plain text as roff: backslashes and hyphens escaped, no line that
    starts a request."""
    out = []
    for line in text.replace('\\', '\\e').replace('-', '\\-').split('\n'):
        out.append('\\&' + line if line.startswith(('.', "'")) else line)
    return '\n'.join(out)


def page(name, version, title, sections):
    head = ['.TH %s 1 "" "camtools %s" "%s"' % (name.upper(), version, title)]
    for heading, body in sections:
        head.append('.SH ' + heading)
        head.append(body.strip('\n'))
    return '\n'.join(head) + '\n'


def items(pairs, raw=False):
    """.TP paragraphs; raw: the texts are roff already."""
    return '\n'.join('.TP\n%s\n%s' % (tag, text if raw else roff(text)) for tag, text in pairs)


def verbatim(lines):
    return '.nf\n%s\n.fi' % roff('\n'.join(lines))


# devcmd ------------------------------------------------------------------

ROW = re.compile(r'DEVCMD_ROW(_PREFIX)?\("([^"]+)", (?:(\d+), )?(\d+), (\w+), (\w+)\)')
LITERAL = r'"((?:[^"\\]|\\.)*)"'


def c_string(body):
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), body)


def devcmd_rows(src):
    rows = []
    with open(os.path.join(src, 'devcmd', 'commands.def')) as f:
        for line in f:
            m = ROW.match(line)
            if m:
                rows.append({'name': m.group(2), 'match': m.group(3), 'code': int(m.group(4)),
                             'handler': m.group(5), 'rule': m.group(6)})
    return rows


def devcmd_rules(src):
    """rule name -> its fields, from rules.hpp's constexpr rows."""
    with open(os.path.join(src, 'devcmd', 'rules.hpp')) as f:
        text = f.read()
    rules = {}
    for m in re.finditer(r'inline constexpr arg_rule (\w+)\{(.*?)\};', text, re.S):
        body = m.group(2)
        r = {}
        for field in ('count', 'test'):
            f_ = re.search(r'\.%s = \w+::(\w+)' % field, body)
            r[field] = f_.group(1) if f_ else None
        for field in ('lo', 'hi'):
            f_ = re.search(r'\.%s = (\w+)' % field, body)
            r[field] = f_.group(1) if f_ else None
        w = re.search(r'\.word = \{%s, %s\}' % (LITERAL, LITERAL), body)
        r['words'] = (w.group(1), w.group(2)) if w else None
        bad = re.search(r'\.bad_value = line_only\(((?:%s\s*)+)' % LITERAL, body)
        r['bad'] = c_string(''.join(re.findall(LITERAL, bad.group(1)))) if bad else None
        wrong = re.search(r'\.wrong_count = line_only\(((?:%s\s*)+)' % LITERAL, body)
        r['wrong'] = c_string(''.join(re.findall(LITERAL, wrong.group(1)))) if wrong else None
        r['usage_status'] = re.findall(r'usage_only\((-?\d+)\)', body)
        rules[m.group(1)] = r
    return rules


def usage_text(src):
    with open(os.path.join(src, 'devcmd', 'usage.cpp')) as f:
        text = f.read()
    m = re.search(r'usage_text\[\] =\s*((?:%s\s*)+);' % LITERAL, text)
    return c_string(''.join(re.findall(LITERAL, m.group(1))))


def usage_entries(text):
    """name -> its lines of the usage text (an entry starts at the left
    margin with the name; its indented lines follow)."""
    entries, current = {}, None
    for line in text.split('\n')[1:]:
        if line and not line[0].isspace():
            current = re.match(r'[^\s:]+', line).group(0)
            entries.setdefault(current, []).append(line)
        elif line and current:
            entries[current].append(line)
    return entries


ARITY = {'up_to_three': '[ARG [ARG [ARG]]]', 'one_to_three': 'ARG [ARG [ARG]]', 'exactly_one': 'ARG'}
LOCAL = {
    'help': 'Prints the usage text; sends nothing.',
    'task_show': 'Lists every thread of the board (thread id, parent, state, name) from /proc; '
                 'sends nothing.',
    'check_rs232': 'Reads the main application\'s database and sets the RS-232 marker; sends '
                   'nothing. It loads SQLite (libsqlite3.so.0) only here: without it, one line '
                   '"cannot load SQLite: ..." and status 255.',
}
OWN = 'Arguments of its own form (options or numbers), packed into the request\'s record.'


def rule_text(rule):
    if rule is None:
        return 'No arguments; any words after the name are not sent.'
    parts = ['Arguments: %s (at most three words; a fourth refuses with the usage text).'
             % ARITY[rule['count']]]
    t = rule['test']
    if t in ('range', 'low_byte'):
        hi = 'any' if rule['hi'] == 'INT32_MAX' else rule['hi']
        what = 'its low 8 bits' if t == 'low_byte' else 'its number'
        parts.append('The first must be a number, %s from %s to %s.' % (what, rule['lo'], hi))
    elif t == 'words':
        parts.append('The first must be "%s" or "%s".' % rule['words'])
    elif t == 'ip_mask':
        parts.append('The first must be ADDRESS:MASK, both dotted.')
    elif t == 'ipv6':
        parts.append('The first must be ADDRESS/LENGTH (IPv6).')
    if rule['bad']:
        parts.append('Otherwise it prints "%s" and ends with status 255.' % rule['bad'].strip())
    for status in rule['usage_status'][:1]:
        parts.append('With the wrong number of words it prints the usage text and ends with '
                     'status %d.' % (int(status) & 0xff))
    if rule['wrong']:
        parts.append('With the wrong number of words it prints the lines below and ends with '
                     'status 255.')
    return ' '.join(parts)


def devcmd_page(src, version):
    rows, rules, text = devcmd_rows(src), devcmd_rules(src), usage_text(src)
    entries = usage_entries(text)
    cmds = []
    for r in rows:
        lines = []
        if r['handler'] in LOCAL:
            lines.append(LOCAL[r['handler']])
        elif r['handler'] == 'plain':
            lines.append('Sends request code %d; no arguments.' % r['code'])
        elif r['handler'] == 'strings':
            lines.append('Sends request code %d with its arguments as words. %s'
                         % (r['code'], rule_text(rules.get(r['rule']))))
        else:
            lines.append('Sends request code %d. %s' % (r['code'], OWN))
        if r['match']:
            lines.append('Any name that begins with its first %s characters runs it.' % r['match'])
        body = roff(' '.join(lines))
        wrong = rules.get(r['rule'], {}).get('wrong') if r['handler'] == 'strings' else None
        if wrong:
            body += '\n' + verbatim(wrong.split('\n'))
        if r['name'] in entries:
            body += '\n.br\nIts lines of the usage text:\n' + verbatim(entries[r['name']])
        cmds.append(('\\fB%s\\fR' % roff(r['name']), body))
    names = ', '.join(r['name'] for r in rows)
    return page('devcmd', version, 'Camera maintenance tools', [
        ('NAME', roff('devcmd, %s - the camera\'s debug command client' % names)),
        ('SYNOPSIS', '\\fINAME\\fR [\\fIARG\\fR...]'),
        ('DESCRIPTION', roff(
            'devcmd is one program installed under %d names: the name it is run by (argv[0]) '
            'is the command. A command checks its arguments, sends one big-endian request to '
            'the main application\'s command server on 127.0.0.1:7001 and prints the reply. '
            'help, taskShow and check_rs232 run on the board alone. A name that is no command '
            'prints "Input error argv[0]=NAME." and the usage text.' % len(rows))),
        ('COMMANDS', items(cmds, raw=True)),
        ('REPLY', roff(
            'The server\'s reply is written to standard output as it arrives, each piece up '
            'to its first NUL byte, then a newline. A server that cannot be reached prints '
            '"connect failre errno=N" instead.')),
        ('EXIT STATUS', roff(
            '0 when the request was sent (whatever the reply, and also when the server cannot '
            'be reached), for help and taskShow, and for a name that is no command; 255 when '
            'an argument is refused (except where a command above says 0) or descriptors 0-2 '
            'cannot be made safe; check_rs232: 255 when the database cannot be opened or '
            'SQLite cannot be loaded.')),
        ('FILES', roff('/velmora/ipc_db\n    the main application\'s database (check_rs232)\n'
                       '/home/usage232\n    the RS-232 marker')),
        ('USAGE TEXT', '.nf\n%s\n.fi' % roff(text.rstrip('\n'))),
        ('SEE ALSO', '\\fBperiphtest\\fR(1)'),
    ])


# periphtest --------------------------------------------------------------

def periphtest_page(src, version):
    sys.path.insert(0, os.path.join(src, 'periphtest'))
    import texts_gen
    _, menu = texts_gen.catalogue(os.path.join(src, 'periphtest', 'texts.def'))
    keys = [('\\fB%s\\fR' % roff(k), '%s (%s)' % (name, handler or 'leaves the program'))
            for k, name, handler in menu]
    return page('periphtest', version, 'Camera maintenance tools', [
        ('NAME', roff('periphtest - the camera board\'s factory test console')),
        ('SYNOPSIS', '\\fBperiphtest\\fR'),
        ('DESCRIPTION', roff(
            'periphtest shows a menu on its terminal (the board\'s serial console) in Chinese, '
            'encoded as GBK, and runs the test of each key typed at its prompt. It tests the '
            'board\'s peripherals through the control device /dev/tovio and the ordinary '
            'devices: alarm pairs, reset pins, the IR-cut motor, RS-485, the RTC and the SD '
            'card. It takes no arguments. An empty line or a key that is not in the menu runs nothing.')),
        ('KEYS', items(keys)),
        ('EXIT STATUS', roff('0 after q; 1 when its console input ends or cannot be read.')),
        ('FILES', roff('/dev/tovio\n    the control device\n/dev/rtc\n    the RTC\n'
                       '/dev/ttyS1\n    the RS-485 line\n/dev/mmc01, /dev/mmc011\n    the SD card, '
                       'mounted on /mnt during its test')),
        ('SEE ALSO', '\\fBdevcmd\\fR(1), \\fBstation\\fR(1)'),
    ])


# station -----------------------------------------------------------------

def help_options(text):
    """(option, help) pairs of an argparse --help printed without wrapping."""
    out = []
    for line in text.split('\n'):
        m = re.match(r'  (-\S.*?)(?:  +(.*))?$', line)
        if m:
            out.append([m.group(1), m.group(2) or ''])
        elif out and line.startswith('    ') and line.strip():
            out[-1][1] = (out[-1][1] + ' ' + line.strip()).strip()
    return out


def station_help(src, *args):
    env = dict(os.environ, COLUMNS='10000', PYTHONDONTWRITEBYTECODE='1')
    env.pop('PYTHONPATH', None)
    p = subprocess.run(['/usr/bin/python3', os.path.join(src, 'station', 'station')] + list(args) +
                       ['--help'], stdout=subprocess.PIPE, env=env, check=True, text=True)
    # Installed, the defaults are the package's, not this tree's.
    return p.stdout.replace(os.path.join(src, 'station', 'station.conf'), '/etc/camtools/station.conf')


def station_page(src, version):
    opts = [('\\fB%s\\fR' % roff(o), h) for o, h in help_options(station_help(src))
            if not o.startswith('-h')]
    cmds = []
    for c in ('history', 'yield', 'export', 'report'):
        text = station_help(src, c)
        usage = re.match(r'usage: (.*?)\n\n', text, re.S).group(1)
        summary = text.split('\n\n')[1].strip()
        body = roff(summary) + ''.join('\n.br\n\\fB%s\\fR: %s' % (roff(o), roff(h))
                                       for o, h in help_options(text) if not o.startswith('-h'))
        cmds.append(('\\fB%s\\fR' % roff(' '.join(usage.split())), body))
    return page('station', version, 'Camera maintenance tools', [
        ('NAME', roff('station - the factory station: periphtest on a line of boards at once')),
        ('SYNOPSIS', '\\fBstation\\fR [\\fIOPTION\\fR...] \\fICONSOLE\\fR...\n.br\n'
                     '\\fBstation history\\fR|\\fByield\\fR|\\fBexport\\fR|\\fBreport\\fR ...'),
        ('DESCRIPTION', roff(
            'For each CONSOLE, [LABEL=]ADDRESS[,unit=ID] with ADDRESS a serial device and its '
            'speed (/dev/ttyUSB0@115200), tcp:HOST:PORT or unix:PATH, the station brings the '
            'board to its shell, asks it who it is, starts periphtest, types key 0 and the keys '
            'of the board type, each at its prompt, then q, and judges each key from '
            'periphtest\'s own texts: pass, fail with the failing detail, device missing, no '
            'answer, disconnected, rebooted or not run. A board that stops answering is powered '
            'off and on and the key it cut is tried again.')),
        ('OPTIONS', items(opts)),
        ('COMMANDS', roff('Over the results database, with --db as for a run:') + '\n' + items(cmds, raw=True)),
        ('STATION.CONF', roff(
            'Board types, their keys, time limits, identity commands, limits on figures and '
            'power commands; its grammar is in the head of the file. Installed, it is '
            '/etc/camtools/station.conf; --conf names another.')),
        ('DATABASE URL', roff(
            'Every result goes into a database as each key ends: by default the SQLite file '
            'OUT/station.db, or a file named by --db. postgresql://USER@HOST/DBNAME is a '
            'PostgreSQL server that several stations share (it needs python3-psycopg2); '
            'postgresql:///DBNAME?service=NAME reads a libpq service file. The password comes '
            'from PGPASSWORD, ~/.pgpass or the service file, and no output shows it. A database that cannot be opened stops the station before any board is '
            'touched.')),
        ('FILES', roff(
            'In the --out folder (default station-results), per board and run:\n'
            '.TP\nSLOT.UNIT.RUNSTAMP.junit.xml\nJUnit results, one test case per key.\n'
            '.TP\nSLOT.UNIT.RUNSTAMP.json\nthe board\'s record: identity, keys, parts, figures, '
            'attempts.\n.TP\nSLOT.UNIT.RUNSTAMP.console.bin, .console.txt\nthe console as '
            'received (GBK) and as UTF-8.\n.TP\nsummary.RUNSTAMP.txt\nthe table of every board.\n'
            '.TP\nstation.db\nthe results database (SQLite), unless --db names another.'
        ).replace('\\&.TP', '.TP')),
        ('EXIT STATUS', roff(
            '0 when every board passed every key, 1 otherwise, 2 when the station refused to '
            'start (one line saying why).')),
        ('SEE ALSO', '\\fBperiphtest\\fR(1)'),
    ])


def main(src, version, out):
    os.makedirs(out, exist_ok=True)
    for name, make in (('devcmd', devcmd_page), ('periphtest', periphtest_page),
                       ('station', station_page)):
        text = make(src, version)
        tmp = os.path.join(out, name + '.1.tmp')
        with open(tmp, 'w', encoding='utf-8') as f:
            f.write(text)
        os.replace(tmp, os.path.join(out, name + '.1'))


if __name__ == '__main__':
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3])
