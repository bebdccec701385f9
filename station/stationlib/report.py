"""A board's results as JUnit XML and JSON, and the line's summary table."""
import json
import re
import socket
import xml.etree.ElementTree as ET

from . import parse

# JUnit readers take failures and errors apart: a test that gave a wrong
# result fails, one that gave none is an error.
FAILURES = (parse.FAIL, parse.MISSING)
ERRORS = parse.STOPPED

SHORT = {parse.PASS: 'pass', parse.FAIL: 'FAIL', parse.MISSING: 'MISS', parse.NO_ANSWER: 'NOANS',
         parse.DISCONNECTED: 'DISC', parse.REBOOTED: 'RBOOT', parse.NOT_RUN: '-'}


def xml_text(s):
    """XML 1.0 has no place for most control characters (a backspace echo):
    they are kept visible as \\xNN."""
    return re.sub(r'[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]', lambda m: '\\x%02x' % ord(m.group()), s)


def as_dict(b):
    return {'board': b.label, 'console': b.address, 'type': b.cfg.type, 'status': b.status,
            'started': b.started.isoformat(timespec='seconds'), 'seconds': round(b.seconds, 1),
            'passed': b.passed, 'keys': [r.as_dict() for r in b.results]}


def junit(b):
    suite = ET.Element('testsuite', name='station.' + b.label, tests=str(len(b.results)),
                       failures=str(sum(r.verdict in FAILURES for r in b.results)),
                       errors=str(sum(r.verdict in ERRORS for r in b.results)),
                       skipped=str(sum(r.verdict == parse.NOT_RUN for r in b.results)),
                       time='%.1f' % b.seconds, timestamp=b.started.strftime('%Y-%m-%dT%H:%M:%S'),
                       hostname=socket.gethostname())
    props = ET.SubElement(suite, 'properties')
    for k, v in (('console', b.address), ('type', b.cfg.type), ('status', b.status)):
        ET.SubElement(props, 'property', name=k, value=xml_text(v))
    for r in b.results:
        case = ET.SubElement(suite, 'testcase', classname='periphtest.' + b.label,
                             name=xml_text('key %s %s' % (r.key, r.name)), time='%.1f' % r.seconds)
        details = xml_text('\n'.join(r.details()))
        first = details.split('\n')[0]
        if r.verdict in FAILURES:
            ET.SubElement(case, 'failure', message=first, type=r.verdict).text = details
        elif r.verdict in ERRORS:
            ET.SubElement(case, 'error', message=first, type=r.verdict).text = details
        elif r.verdict == parse.NOT_RUN:
            ET.SubElement(case, 'skipped', message=first)
        out = '\n'.join(r.lines)
        if r.unknown:
            out += '\n--- lines the station does not know:\n' + '\n'.join(r.unknown)
        ET.SubElement(case, 'system-out').text = xml_text(out)
    root = ET.Element('testsuites', name='station', tests=suite.get('tests'),
                      failures=suite.get('failures'), errors=suite.get('errors'))
    root.append(suite)
    ET.indent(root)
    return ET.tostring(root, encoding='unicode', xml_declaration=True) + '\n'


def write(b):
    with open(b.path('.json'), 'w', encoding='utf-8') as f:
        json.dump(as_dict(b), f, ensure_ascii=False, indent=1)
        f.write('\n')
    with open(b.path('.junit.xml'), 'w', encoding='utf-8') as f:
        f.write(junit(b))


def summary(boards):
    keys = []
    for b in boards:
        for r in b.results:
            if r.key not in keys:
                keys.append(r.key)
    con_w = min(22, max([7] + [len(b.address) for b in boards]))
    lab_w = max([5] + [len(b.label) for b in boards])
    head = '%-*s  %-*s  %s  total' % (lab_w, 'board', con_w, 'console',
                                      ' '.join('%-5s' % k for k in keys))
    lines = [head, '-' * len(head)]
    for b in boards:
        by_key = {r.key: r.verdict for r in b.results}
        con = b.address if len(b.address) <= con_w else '…' + b.address[-(con_w - 1):]
        n = sum(v == parse.PASS for v in by_key.values())
        lines.append('%-*s  %-*s  %s  %d/%d%s' % (
            lab_w, b.label, con_w, con,
            ' '.join('%-5s' % SHORT[by_key[k]] if k in by_key else '%-5s' % '' for k in keys),
            n, len(b.results), '' if b.passed else '  ' + b.status if b.status != 'complete' else ''))
    ok = sum(b.passed for b in boards)
    lines.append('%d of %d boards passed' % (ok, len(boards)))
    lines.append('(FAIL failed, MISS device missing, NOANS no answer, DISC disconnected, '
                 'RBOOT rebooted, - not run)')
    return '\n'.join(lines) + '\n'
