#!/usr/bin/python3
"""The one table of periphtest's keys, parts and verdicts (stationlib/texts.py):
it covers the catalogue's menu, a new row is all a new part needs, every
name the station's other modules and its page use comes from it, and the
live page draws the verdicts as the server names them."""
import glob
import io
import os
import re
import tokenize
import unittest

from where import ROOT, OnPage, imports  # noqa: E402  (and stationlib on the path)
from stationlib import catalogue, drive, live, parse, report, shift, termview, texts  # noqa: E402

STATION = os.path.join(ROOT, 'station')
ARTIFACTS = os.environ.get('STATION_ARTIFACTS', os.path.join(ROOT, 'build', 'station-artifacts'))


def sample(text, **figs):
    """A console line of a row's text: each figure as given, else 1 (a
    number) or x (a text)."""
    def fill(m):
        if m.group(1) in figs:
            return str(figs[m.group(1)])
        return 'x' if m.group(2) else '1'
    return re.sub(r'\{(\w+)(:text)?\}', fill, text)


class Rows(unittest.TestCase):
    def test_every_menu_key_is_one_row_and_runs_parts_of_the_table(self):
        menu = [k for k, _, handler in catalogue.MENU if handler]
        self.assertEqual([k.key for k in texts.KEYS], menu)
        self.assertEqual(list(texts.KEY_PARTS), menu)
        self.assertEqual(list(texts.KEY_NAMES), menu)
        run = set()
        for k in texts.KEYS:
            with self.subTest(key=k.key):
                self.assertTrue(k.parts)
                self.assertLessEqual(set(k.parts), set(texts.PART))
                self.assertLessEqual(set(k.passes), set(k.parts))
                run |= set(k.parts)
        # No row the keys do not run.
        self.assertEqual(run, set(texts.PART))

    def test_each_part_s_figures_names_and_units(self):
        # Two parts never look alike in a report.
        self.assertEqual(len(set(texts.PART_NAMES.values())), len(texts.PART))
        for i, p in texts.PART.items():
            with self.subTest(part=i):
                if not p.limited:
                    self.assertNotIn(i, texts.FIGURES)
                    continue
                figs = texts.FIGURES[i]
                if p.ok:
                    self.assertIn(p.ok, figs)
                self.assertLessEqual(set(p.made), figs)
                self.assertLessEqual(set(p.units), figs)
        for place, part, title, figs, unit in texts.CHARTS:
            self.assertLessEqual(set(figs), texts.FIGURES[part])
            self.assertEqual(unit, texts.PART[part].units[next(iter(figs))])
        self.assertIs(drive.FIGURES, texts.FIGURES)
        self.assertIs(parse.OK_FIGURE, texts.OK_FIGURE)

    def test_every_line_of_a_row_is_read_as_its_part(self):
        for p in texts.PARTS:
            values = p.each[1] if p.each else (None,)
            for v in values:
                for line in p.lines:
                    if line.text.startswith('re:'):
                        continue
                    figs = {p.each[0]: v} if p.each else {}
                    text = sample(line.text, **figs)
                    with self.subTest(part=p.id, line=text):
                        got = parse.classify(text)
                        self.assertIsNotNone(got)
                        want = None if line.running else p.id + ('' if v is None else str(v))
                        self.assertEqual((got[0], got[1] + (' end' if got[4] else '')), (want, line.outcome))

    def test_a_new_part_is_one_row(self):
        # A part and a key that runs it, added as rows: every reader's table has them.
        new = texts.Part('fan', 'cooling fan', ok='turns', units={'rpm': 'rpm'},
                         lines=[texts.Line('ok', 'fan turns'), texts.Line('pass end', 'fan rpm {rpm}')])
        t = texts.tables(texts.PARTS + [new], texts.KEYS + [texts.key('f', 'fan')])
        self.assertEqual(t['PART_NAMES']['fan'], 'cooling fan')
        self.assertEqual(t['KEY_PARTS']['f'], ['fan'])
        self.assertEqual(t['FIGURES']['fan'], {'turns', 'rpm'})
        self.assertEqual(t['OK_FIGURE']['fan'], 'turns')
        self.assertIn(('fan', 'pass end', 'fan rpm {rpm}', None, None), t['ROWS'])
        # And nothing else moved.
        old = texts.tables(texts.PARTS, texts.KEYS)
        self.assertEqual({k: v for k, v in t['FIGURES'].items() if k != 'fan'}, old['FIGURES'])
        self.assertEqual([r for r in t['ROWS'] if r[0] != 'fan'], old['ROWS'])

    def test_the_summary_and_the_page_read_the_verdict_rows(self):
        self.assertEqual(report.SHORT, {v.name: v.mark for v in texts.VERDICTS})
        self.assertEqual(report.LEGEND, 'FAIL failed, MISS device missing, NOANS no answer, DISC disconnected, '
                                        'RBOOT rebooted, - not run')
        self.assertEqual(parse.STOPPED, ('no answer', 'disconnected', 'rebooted'))
        # The terminal's marks, as it has always shown them.
        self.assertEqual(termview.LEGEND, '+ pass  F fail  M device missing  N no answer  D disconnected  '
                                          'R rebooted  - not run  * at a later try')
        self.assertEqual(termview.MARK, {'pass': '+', 'fail': 'F', 'device missing': 'M', 'no answer': 'N',
                                         'disconnected': 'D', 'rebooted': 'R', 'not run': '-'})
        self.assertEqual(live.VERDICTS['shown'], {v.name: [v.page_class, v.page_label] for v in texts.VERDICTS})


def sources():
    """The station's own files but the table: (name, text)."""
    lib = os.path.join(STATION, 'stationlib')
    files = [os.path.join(STATION, 'station')] + sorted(glob.glob(os.path.join(lib, '*.py'))) \
        + sorted(glob.glob(os.path.join(lib, 'web', '*.js')) + glob.glob(os.path.join(lib, 'web', '*.html')))
    for f in files:
        if os.path.basename(f) != 'texts.py':
            with open(f, encoding='utf-8') as fh:
                yield os.path.relpath(f, lib), fh.read()


def literals(name, text):
    """Every string literal of a file (Python's by its tokens, the page's
    quoted strings), with its line."""
    if name.endswith(('.js', '.html')):
        for m in re.finditer(r"'((?:[^'\\\n]|\\.)*)'|\"((?:[^\"\\\n]|\\.)*)\"", text):
            yield text.count('\n', 0, m.start()) + 1, m.group(1) if m.group(1) is not None else m.group(2)
        return
    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        if tok.type == tokenize.STRING:
            try:
                v = eval(tok.string, {})   # a literal only: the tokenizer says so
            except SyntaxError:
                continue
            if isinstance(v, str):
                yield tok.start[0], v


# Where a name of the table is still something else's too.
OTHER_MEANING = {
    # The board's state at periphtest's menu, not the part.
    ('drive.py', 'menu'), ('session.py', 'menu'), ('events.py', 'menu'), ('termview.py', 'menu'),
    # classify numbers the alarm rows by their pair (the rows carry the
    # figure that does it: ROWS' last field).
    ('parse.py', 'alarm'),
}


class NamedOnce(unittest.TestCase):
    def test_a_part_is_named_in_the_table_only(self):
        names = set(texts.PART) | {p.id for p in texts.PARTS} | set(texts.PART_NAMES.values()) \
            | set(texts.OK_FIGURE.values()) | {t for _, _, t, _, _ in texts.CHARTS}
        for p in texts.PART.values():
            names |= set(p.made)
        found = [(f, n, v) for f, text in sources() for n, v in literals(f, text)
                 if v in names and (f, v) not in OTHER_MEANING]
        self.assertEqual(found, [])

    def test_a_verdict_is_named_in_the_table_only(self):
        words = set()
        for v in texts.VERDICTS:
            words |= {v.name, v.page_class, v.page_label, v.mark}
        # The row outcomes pass and fail are the parser's own words.
        outcomes = {line.outcome.split(' ')[0] for p in texts.PARTS for line in p.lines}
        found = []
        for f, text in sources():
            page = f.startswith('web')
            found += [(f, n, v) for n, v in literals(f, text)
                      if v in words and (page or v not in outcomes) and v != '-']
        self.assertEqual(found, [])


# The library's layers, from the bottom (README's Layout). A module imports
# modules of lower layers only, or of its own without a circle; the session
# and the outputs stand side by side, and neither imports the other.
LAYERS = [
    [("the key's meaning", {'catalogue', 'texts', 'parse', 'framer'})],
    [('record', {'record'})],
    [('events', {'events'})],
    [('session', {'session', 'drive'}),
     ('outputs', {'report', 'store', 'live', 'termview', 'queries', 'shift', 'dbcli'})],
    [("the operator's input", {'config', 'cmdline'})],
]


def upward(graph, layers):
    """The imports that break the layering: (module, what it imports, why)."""
    where = {m: (height, name) for height, row in enumerate(layers) for name, mods in row for m in mods}
    bad = [(m, None, 'in no layer') for m in sorted(graph) if m not in where]
    for m in sorted(set(graph) & set(where)):
        for dep in sorted(graph[m]):
            if dep not in where:
                bad.append((m, dep, 'in no layer'))
            elif where[dep][0] > where[m][0] or (where[dep][0] == where[m][0] and where[dep][1] != where[m][1]):
                bad.append((m, dep, 'up from %s to %s' % (where[m][1], where[dep][1])))
    return bad


def circles(graph):
    """Each circle of imports once, as the path that closes it."""
    found, done = [], set()

    def walk(m, path):
        if m in path:
            found.append(path[path.index(m):] + [m])
            return
        if m in done:
            return
        for dep in sorted(graph.get(m, ())):
            walk(dep, path + [m])
        done.add(m)
    for m in sorted(graph):
        walk(m, [])
    return found


class Layers(unittest.TestCase):
    def graph(self):
        lib = os.path.join(STATION, 'stationlib')
        names = [os.path.basename(f)[:-3] for f in glob.glob(os.path.join(lib, '*.py'))]
        return {n: imports(n) for n in names if n != '__init__'}

    def test_every_import_goes_down(self):
        self.assertEqual(upward(self.graph(), LAYERS), [])

    def test_no_circle(self):
        self.assertEqual(circles(self.graph()), [])

    def test_the_checks_see_a_fault(self):
        # The checks themselves, on a made-up library.
        layers = [[('low', {'a', 'b'})], [('left', {'c'}), ('right', {'d'})]]
        self.assertEqual(upward({'a': {'b'}, 'b': set(), 'c': {'a'}, 'd': {'b'}}, layers), [])
        self.assertEqual(upward({'a': {'c'}, 'b': set(), 'c': {'d'}, 'd': set(), 'e': set()}, layers),
                         [('e', None, 'in no layer'), ('a', 'c', 'up from low to left'),
                          ('c', 'd', 'up from left to right')])
        self.assertEqual(circles({'a': {'b'}, 'b': {'c'}, 'c': {'a'}, 'd': {'d'}}),
                         [['a', 'b', 'c', 'a'], ['d', 'd']])


class ShiftNames(unittest.TestCase):
    def test_a_chart_names_its_part_as_the_board_s_report_does(self):
        data = {'figures': [('r', 'cam', 'n', 1, 'info', 'report_lines', 6, 6, None),
                            ('r', 'cam', '0', 1, 'alarm2', 'cycles_passed', 5, 5, None),
                            ('r', 'cam', '0', 1, 'sd', 'write_mib_s', 9, 8, None),
                            ('r', 'cam', '0', 1, 'rtc', 'advance_s', 5, 4, 6)],
                'durations': [], 'order': {('r', 'cam'): 0}, 'boards': 1, 'names': {('r', 'cam'): 'cam'}}
        self.assertEqual([t for t, _ in shift.charts(data)],
                         ['SD card write and read speed', 'Key durations', 'RTC advance',
                          'alarm pair 2: cycles_passed', 'device info: report_lines'])


# What the page shows in each key's cell: its class, then the key and label.
CELLS = """
const out = {};
for (const td of document.querySelectorAll('td.key[data-key]'))
  out[td.dataset.key] = [td.className, td.textContent, td.dataset.verdict, td.title];
return out;
"""
# The look of every verdict's cell as the page has always drawn it.
LOOK = {'pass': ('pass', 'pass'), 'fail': ('fail', 'FAIL'), 'device missing': ('missing', 'missing'),
        'no answer': ('noanswer', 'no answer'), 'disconnected': ('disconnected', 'disc.'),
        'rebooted': ('rebooted', 'rebooted'), 'not run': ('notrun', 'not run')}


class Page(OnPage, unittest.TestCase):
    def setUp(self):
        from chromium import browser
        super().setUp()
        self.d = browser(os.path.join(self.tmp.name, 'profile'), (1500, 820))
        self.addCleanup(self.d.quit)

    def cells(self, want_keys):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.d, 60, poll_frequency=0.05).until(
                lambda d: (lambda c: set(c) == want_keys and all(v[1][1:] for v in c.values()) and c)(
                    d.execute_script(CELLS)))
        except Exception:
            os.makedirs(ARTIFACTS, exist_ok=True)
            self.d.save_screenshot(os.path.join(ARTIFACTS, 'table-failed.png'))
            self.fail('the page shows %s' % self.d.execute_script(CELLS))

    def run_board(self):
        """A board with a key of each verdict, then a key it never got to."""
        verdicts = [v.name for v in texts.VERDICTS]
        keys = [k.key for k in texts.KEYS][:len(verdicts) + 1]
        self.bus.publish('run', run='r1', station='st', operator='op', out=self.tmp.name,
                         boards=[{'slot': 'cam', 'address': 'a', 'type': 't', 'keys': keys}])
        self.d.get(self.srv.url)
        for k, v in zip(keys, verdicts):
            self.bus.publish('key_start', slot='cam', key=k, attempt=1)
            self.bus.publish('key_end', slot='cam', key=k, attempt=1, verdict=v, started=0, ended=1, seconds=1.0,
                             details=[] if v == texts.PASS else ['why'], parts=[])
        self.bus.publish('board_end', slot='cam', status='stopped', passed=False, first_pass=False, files={})
        return self.cells(set(keys)), keys, verdicts

    def test_each_verdict_s_cell_looks_as_it_always_has(self):
        cells, keys, verdicts = self.run_board()
        for k, v in zip(keys + [keys[-1]], verdicts + [texts.NOT_RUN]):
            cls, label = LOOK[v]
            self.assertEqual(cells[k][:3], ['key v-' + cls, k + label, v])
        self.assertEqual(cells[keys[0]][3], 'pass\n1.0 s')
        self.assertEqual(cells[keys[-1]][3], 'stopped')

    def test_the_page_draws_verdicts_as_the_server_names_them(self):
        shown = live.VERDICTS['shown']
        saved = dict(shown)
        self.addCleanup(lambda: (shown.clear(), shown.update(saved)))
        for v, (cls, label) in saved.items():
            shown[v] = [cls, label.upper() + '!']
        shown[texts.FAIL] = ['missing', 'F']
        cells, keys, verdicts = self.run_board()
        self.assertEqual(cells[keys[1]][:2], ['key v-missing', keys[1] + 'F'])
        self.assertEqual(cells[keys[-1]][:2], ['key v-notrun', keys[-1] + 'NOT RUN!'])
        self.assertEqual(cells[keys[0]][:2], ['key v-pass', keys[0] + 'PASS!'])


if __name__ == '__main__':
    unittest.main()
