#!/usr/bin/python3
"""The shift report: built from a database the station filled from
played-back boards (and a few results with retries and limits), the same
from SQLite and PostgreSQL, and opened in headless Chromium with every
chart drawn and nothing fetched; its screenshot is kept in the build tree
($STATION_ARTIFACTS, default ./artifacts)."""
import html.parser
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

try:
    import matplotlib  # noqa: F401
except ImportError:
    raise SystemExit('shift_test: needs the package python3-matplotlib')
import store_test as st  # noqa: E402  (its boards, events and private server)
from store_test import ev, key_end, part  # noqa: E402
from chromium import browser  # noqa: E402
from stationlib import store  # noqa: E402

ARTIFACTS = os.environ.get('STATION_ARTIFACTS') or os.path.join(os.getcwd(), 'artifacts')
TITLES = ['SD card write and read speed', 'Key durations', 'RTC advance']
PARTS = {'rs485': 'RS-485', 'sd': 'SD card', 'rtc': 'RTC', 'alarm1': 'alarm pair 1', 'alarm2': 'alarm pair 2'}


def setUpModule():
    st.setUpModule()


def tearDownModule():
    st.tearDownModule()


def limited_events():
    """A board tested after the line's run: its RTC advance and RS-485
    errors judged against limits, its key 2 passed on a second attempt."""
    return [
        ev('run', 100, run='R2', station='line2', operator='ana', out='/r2',
           boards=[{'slot': 'c', 'address': 'unix:/c', 'type': 'dome', 'keys': ['0', '2']}]),
        ev('board', 101, slot='c', state='shell', unit='CAM-0009', identity={'serial': 'S9'}, status=''),
        key_end(110, 'c', '0', 'fail', [
            part('rs485', 'fail', ['errors 2 > max 0'], {'errors': 2, 'sends_ok': 3}, {'errors': {'max': 0}}),
            part('rtc', figures={'advance_s': 5}, limits={'advance_s': {'min': 4, 'max': 6}}),
            part('sd', 'fail', ['write 1.2 MiB/s < min 2 <script>alert(1)</script>'],
                 {'write_mib_s': 1.2, 'read_mib_s': 20.5}, {'write_mib_s': {'min': 2.0}})]),
        key_end(120, 'c', '2', 'fail', [part('alarm1', 'fail', ['input read 1'])]),
        key_end(130, 'c', '2', 'pass', [part('alarm1')], attempt=2),
        ev('board_end', 131, slot='c', status='complete', passed=False, first_pass=False),
        ev('run_end', 132, run='R2', status=1),
    ]


class Tables(html.parser.HTMLParser):
    """The report's tables as lists of rows of cell texts, by the heading
    before each."""

    def __init__(self, text):
        super().__init__()
        self.tables, self.heading, self.cell, self.row = {}, None, None, None
        self.where = []
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        if tag == 'h2':
            self.heading = ''
            self.where.append('h2')
        elif tag == 'table':
            self.tables[self.heading] = []
        elif tag == 'tr':
            self.row = []
            self.tables[self.heading].append(self.row)
        elif tag in ('td', 'th'):
            self.cell = ''

    def handle_endtag(self, tag):
        if tag == 'h2':
            self.where.pop()
        elif tag in ('td', 'th'):
            self.row.append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.where:
            self.heading += data
        elif self.cell is not None:
            self.cell += data


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.pages = {}
        for kind in ('sqlite', 'postgresql'):
            url = st.new_db(kind, cls.tmp)
            line = st.Stations('run')
            line.tmp = cls.tmp
            line.boards, line.fds = [], []
            p = line.start(os.path.join(cls.tmp, 'out-' + kind), url, line.line(kind) + ['--limit', '2=2'])
            so, se = p.communicate(timeout=120)
            for b in line.boards:
                b.close()
            for fd in line.fds:
                os.close(fd)
            assert p.returncode == 1 and not se, so + se
            s = store.open_url(url)
            for e in st.shift_events('R1', base=-86400 * 30) + limited_events():
                s(e)
            # The three charts, then one for every other figure that has a
            # limit (here or in station.conf).
            db = store.Database(url)
            cls.titles = TITLES + ['%s: %s' % (PARTS.get(p, p), n) for p, n in db.query(
                'SELECT DISTINCT part, name FROM figures WHERE limit_min IS NOT NULL OR limit_max IS NOT NULL '
                'ORDER BY part, name') if (p, n) not in (('sd', 'write_mib_s'), ('sd', 'read_mib_s'))
                and not (p == 'rtc' and 'advance' in n)]
            db.close()
            out = os.path.join(cls.tmp, kind + '.html')
            r = subprocess.run([st.STATION, 'report', '--db', url, '--from', '2025-12-01T00:00Z',
                                '--to', '2100-01-01T00:00Z', '--out', out, '--png', out[:-5] + '.png',
                                '--pdf', out[:-5] + '.pdf'], capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, r.stderr
            with open(out, encoding='utf-8') as f:
                cls.pages[kind] = (out, f.read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_same_report_from_both(self):
        # The station's own runs took their time and ids: all else is the same.
        def plain(text):
            text = re.sub(r'\d{8}T\d{6}Z-[\w.-]+-[0-9a-f]{6}|\b[0-9a-f]{32}\b', 'RUN', text)
            return Tables(re.sub(r'\d{4}-\d\d-\d\d[ T][\d:.]+Z?', 'TIME', text)).tables
        self.assertEqual(plain(self.pages['sqlite'][1]), plain(self.pages['postgresql'][1]))

    def test_tables(self):
        _, text = self.pages['sqlite']
        t = Tables(text).tables
        self.assertEqual(t['Yield per board type'], [
            ['board type', 'boards', 'first pass', 'first-pass yield', 'final', 'final yield'],
            ['bullet', '7', '3', '42.9%', '4', '57.1%'], ['dome', '1', '0', '0.0%', '0', '0.0%']])
        # The line: good, faulty_pins, full_card, good (a line not known on
        # key n) and good on a pty; then slot c with a retried key 2.
        self.assertEqual(t['Yield per key'][1:], [
            ['0', '8', '4', '50.0%', '4', '50.0%'], ['2', '7', '4', '57.1%', '6', '85.7%'],
            ['5', '5', '4', '80.0%', '4', '80.0%'], ['b', '5', '4', '80.0%', '4', '80.0%'],
            ['c', '5', '5', '100.0%', '5', '100.0%'], ['n', '5', '5', '100.0%', '5', '100.0%']])
        host = socket.gethostname()
        self.assertEqual(t['Failures by fixture slot'][1:], sorted([
            ['line1/a', '1', '1', 'key 2 ×1'], ['line1/b', '1', '1', 'key 0 ×1'],
            ['line2/c', '1', '1', 'key 0 ×1, key 2 ×1'], [host + '/s0', '1', '0', ''],
            [host + '/s1', '1', '1', 'key 0 ×1, key 2 ×1, key 5 ×1, key b ×1'], [host + '/s2', '1', '1', 'key 0 ×1'],
            [host + '/s3', '1', '0', ''], [host + '/s4', '1', '0', '']]))
        units = t['Failing units']
        self.assertEqual(units[0], ['unit', 'station/slot', 'type', 'started', 'key', 'attempt', 'verdict', 'details',
                                    'board', 'run'])
        c = [u for u in units if u[0] == 'CAM-0009']
        self.assertEqual(c[0][:9], [
            'CAM-0009', 'line2/c', 'dome', '2026-01-01 00:01:40', '0', '1', 'fail',
            'errors 2 > max 0\nwrite 1.2 MiB/s < min 2 <script>alert(1)</script>', 'failed'])
        self.assertEqual(c[1][:7] + c[1][8:9],
                         ['CAM-0009', 'line2/c', 'dome', '2026-01-01 00:01:40', '2', '1', 'fail', 'failed'])
        # What a board printed is text, never markup.
        self.assertNotIn('<script', text)
        self.assertIn('&lt;script&gt;alert(1)&lt;/script&gt;', text)

    def test_nothing_from_outside(self):
        _, text = self.pages['sqlite']
        self.assertIn('<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; '
                      'style-src \'unsafe-inline\'">', text)
        for rx in (r'<(?:script|link|img|iframe|object)\b', r'@import', r'\bsrc\s*='):
            self.assertIsNone(re.search(rx, text), rx)
        self.assertEqual({h[:1] for h in re.findall(r'href="([^"]*)"', text)}, {'#'})
        self.assertEqual({u[:1] for u in re.findall(r'url\(([^)]*)\)', text)}, {'#'})
        self.assertEqual(re.findall(r'<figure class="chart" title="([^"]*)">', text), self.titles)
        self.assertIn('RS-485: errors', self.titles)

    def test_png_and_pdf(self):
        out, _ = self.pages['sqlite']
        for ext, magic in (('.png', b'\x89PNG\r\n\x1a\n'), ('.pdf', b'%PDF-')):
            with open(out[:-5] + ext, 'rb') as f:
                data = f.read()
            self.assertTrue(data.startswith(magic), ext)
            self.assertGreater(len(data), 20000, ext)
        os.makedirs(ARTIFACTS, exist_ok=True)
        shutil.copy(out[:-5] + '.png', os.path.join(ARTIFACTS, 'shift-report-mailed.png'))

    def test_in_headless_chromium(self):
        out, _ = self.pages['sqlite']
        d = browser(tempfile.mkdtemp(dir=self.tmp), (1280, 1000))
        try:
            d.get('file://' + out)
            self.assertEqual(d.title, 'Shift report 2025-12-01 00:00:00 to 2100-01-01 00:00:00 UTC')
            charts = d.execute_script(
                'return [...document.querySelectorAll("figure.chart")].map(f => {'
                '  const s = f.querySelector("svg"), r = s.getBoundingClientRect();'
                '  return [f.title, r.width, r.height, s.querySelectorAll("path").length, s.textContent]})')
            self.assertEqual([c[0] for c in charts], self.titles)
            for title, w, h, paths, text in charts:
                self.assertTrue(w > 100 and h > 100 and paths > 10, (title, w, h, paths))
            # Each limited figure against its limit, values out of it marked.
            texts = {c[0]: c[4] for c in charts}
            for title, want in ((TITLES[0], ['write min 2', 'write out of limit']),
                                (TITLES[2], ['advance_s min 4', 'advance_s max 6']),
                                ('RS-485: errors', ['errors max 0', 'errors out of limit'])):
                for w in want:
                    self.assertIn(w, texts[title])
            self.assertEqual(d.execute_script('return performance.getEntriesByType("resource").length'), 0)
            # The whole page in one picture: the window as tall as the page
            # plus the window's own frame.
            h, frame = d.execute_script('return [document.documentElement.scrollHeight, '
                                        'window.outerHeight - window.innerHeight]')
            d.set_window_size(1280, h + frame)
            os.makedirs(ARTIFACTS, exist_ok=True)
            self.assertTrue(d.save_screenshot(os.path.join(ARTIFACTS, 'shift-report.png')))
            self.assertEqual(d.get_log('browser'), [])
        finally:
            d.quit()


if __name__ == '__main__':
    unittest.main()
