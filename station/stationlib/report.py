"""A board's record as JUnit XML and JSON, and the line's summary table:
read from the records alone (record.Board), never from a session."""
import json
import os
import re
import xml.etree.ElementTree as ET

from camconsole import visible

from . import parse, record, texts

# JUnit readers take failures and errors apart: a test that gave a wrong
# result fails, one that gave none is an error.
FAILURES = (parse.FAIL, parse.MISSING)
ERRORS = parse.STOPPED

SHORT = {v.name: v.mark for v in texts.VERDICTS}
LEGEND = ', '.join('%s %s' % (v.mark, v.says) for v in texts.VERDICTS if v.says)


def xml_text(s):
    """XML 1.0 has no place for most control characters (a backspace echo):
    they are kept visible as \\xNN."""
    return re.sub(r'[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]', lambda m: '\\x%02x' % ord(m.group()), s)


def key_dict(b, r):
    """A key's try in the JSON: its parts' verdicts and limits from its
    public form, the one the events carry."""
    d = r.as_dict()
    parts = b.parts(r)
    d['parts'] = {p['name']: p['verdict'] for p in parts}
    d['limits'] = {p['name']: p['limits'] for p in parts if p['name'] in b.limits}
    d['attempt'] = getattr(r, 'attempt', 1)
    return d


def as_dict(b):
    earlier = b.earlier()
    keys = []
    for r in b.results:
        d = key_dict(b, r)
        tries = earlier.get(r.key, [])
        d['first_verdict'] = tries[0].verdict if tries else r.verdict
        d['attempts'] = [key_dict(b, a) for a in tries]
        keys.append(d)
    return {'board': b.label, 'slot': b.label, 'unit': b.unit, 'unit_given': b.unit_given,
            'identity': b.identity,
            'console': b.address, 'type': b.type, 'status': b.status,
            'error': b.error, 'run': b.run.id, 'operator': b.run.operator, 'station': b.run.station,
            'started': b.started.isoformat(timespec='seconds'), 'seconds': round(b.seconds, 1),
            'passed': b.passed, 'first_pass': b.first_pass, 'keys': keys}


def junit_kind(b, r):
    """A key's case: failure, error, skipped or None (passed). A board that
    could not be tested: each key is an error, never a skip (a CI server
    would count no failure)."""
    if r.verdict == parse.NOT_RUN and b.error:
        return 'error'
    if r.verdict in FAILURES:
        return 'failure'
    if r.verdict in ERRORS:
        return 'error'
    return 'skipped' if r.verdict == parse.NOT_RUN else None


def junit_properties(b, suite):
    props = ET.SubElement(suite, 'properties')
    rows = [('slot', b.label), ('unit', b.unit or '')]
    if b.unit_given:
        rows.append(('unit_given', b.unit_given))
    rows += [('console', b.address), ('type', b.type),
             ('status', b.status), ('run', b.run.id), ('operator', b.run.operator or ''),
             ('first_pass', str(b.first_pass).lower())]
    rows += [('identity.' + k, str(v)) for k, v in b.identity.items()]
    if b.error:
        rows.append(('error', b.error))
    for k, v in rows:
        ET.SubElement(props, 'property', name=k, value=xml_text(v))


def junit(b):
    kinds = [junit_kind(b, r) for r in b.results]
    suite = ET.Element('testsuite', name='station.' + b.label, tests=str(len(b.results)),
                       failures=str(kinds.count('failure')), errors=str(kinds.count('error')),
                       skipped=str(kinds.count('skipped')),
                       time='%.1f' % b.seconds, timestamp=b.started.strftime('%Y-%m-%dT%H:%M:%S'),
                       hostname=b.run.station)
    junit_properties(b, suite)
    earlier = b.earlier()
    for r, k in zip(b.results, kinds):
        case = ET.SubElement(suite, 'testcase', classname='periphtest.' + b.label,
                             name=xml_text('key %s %s' % (r.key, r.name)), time='%.1f' % r.seconds)
        details = xml_text('\n'.join(r.details()))
        first = details.split('\n')[0]
        if k == 'skipped':
            ET.SubElement(case, 'skipped', message=first)
        elif k:
            ET.SubElement(case, k, message=first, type=r.verdict if not b.error else 'error').text = details
        out = ''.join('--- try %d: %s\n%s\n' % (a.attempt, a.verdict, '\n'.join(a.details() + a.kept_lines()))
                      for a in earlier.get(r.key, []))
        out += '\n'.join(r.kept_lines())
        if r.unknown:
            out += '\n--- lines the station does not know:\n' + '\n'.join(r.unknown_lines())
        ET.SubElement(case, 'system-out').text = xml_text(out)
    # The station failed on a board whose keys it had judged: a reader
    # still counts the board as broken.
    if b.error and 'error' not in kinds:
        case = ET.SubElement(suite, 'testcase', classname='periphtest.' + b.label, name='board',
                             time='%.1f' % b.seconds)
        ET.SubElement(case, 'error', message=xml_text(b.error), type='error').text = xml_text(b.error)
        suite.set('tests', str(len(b.results) + 1))
        suite.set('errors', str(kinds.count('error') + 1))
    root = ET.Element('testsuites', name='station', tests=suite.get('tests'),
                      failures=suite.get('failures'), errors=suite.get('errors'))
    root.append(suite)
    ET.indent(root)
    return ET.tostring(root, encoding='unicode', xml_declaration=True) + '\n'


def whole(path, text):
    """A report written whole or not at all (a full disk leaves no half)."""
    tmp = path + '.part'
    try:
        with open(tmp, 'w', encoding='utf-8') as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_json(b):
    # Strict JSON: a number beyond a float's range is text by now.
    whole(b.path('.json'), json.dumps(record.strict(as_dict(b)), ensure_ascii=False, indent=1,
                                      allow_nan=False) + '\n')


def write_junit(b):
    whole(b.path('.junit.xml'), junit(b))


# Each report file of a board: its name in board_end's files, its extension, its writer.
WRITERS = (('json', '.json', write_json), ('junit', '.junit.xml', write_junit))


def write(b):
    for _, _, w in WRITERS:
        w(b)


def summary(boards):
    keys = []
    for b in boards:
        for r in b.results:
            if r.key not in keys:
                keys.append(r.key)
    con_w = min(22, max([7] + [len(b.address) for b in boards]))
    lab_w = max([5] + [len(b.label) for b in boards])
    unit_w = max([4] + [len(visible(b.unit or '-')) for b in boards])
    head = '%-*s  %-*s  %-*s  %s  total  first' % (lab_w, 'board', unit_w, 'unit', con_w, 'console',
                                                   ' '.join('%-6s' % k for k in keys))
    lines = [head, '-' * len(head)]
    for b in boards:
        by_key = {r.key: r for r in b.results}
        con = b.address if len(b.address) <= con_w else '…' + b.address[-(con_w - 1):]
        n = sum(r.verdict == parse.PASS for r in b.results)
        cells = []
        for k in keys:
            r = by_key.get(k)
            cell = '' if r is None else SHORT[r.verdict] + ('*' if getattr(r, 'attempt', 1) > 1 else '')
            cells.append('%-6s' % cell)
        lines.append('%-*s  %-*s  %-*s  %s  %-5s  %-5s%s' % (
            lab_w, b.label, unit_w, visible(b.unit or '-'), con_w, con, ' '.join(cells),
            '%d/%d' % (n, len(b.results)), 'yes' if b.first_pass else 'no',
            '' if b.passed else '  ' + visible(b.status) if b.status != 'complete' else ''))
    ok = sum(b.passed for b in boards)
    first = sum(b.first_pass for b in boards)
    lines.append('%d of %d boards passed, %d at the first try' % (ok, len(boards), first))
    lines.append('(%s, * on a later try after power off and on)' % LEGEND)
    return '\n'.join(lines) + '\n'
