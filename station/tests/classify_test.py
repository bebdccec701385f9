#!/usr/bin/python3
"""The line classifier's dispatch by fixed text: every line of every
recorded console, every catalogue text filled in, and lines made to sit
between two rows, classified as trying every row in order would."""
import glob
import os
import re
import unittest

from where import HERE  # noqa: E402  (and stationlib on the path)

from stationlib import parse, texts  # noqa: E402
from camconsole import Lines  # noqa: E402  (on the path once stationlib is)


def slow_classify(line):
    """The reference: every row tried, in the table's order."""
    for part, outcome, rx, note in parse.TABLE:
        m = rx.fullmatch(line)
        if m:
            figs = {k: parse._number(v.strip()) for k, v in m.groupdict().items() if v is not None}
            if part == 'alarm':
                part += str(figs['pair'])
            outcome, _, end = outcome.partition(' ')
            return part, outcome, figs, note, end == 'end'
    return None


def fixture_lines():
    out = []
    for path in sorted(glob.glob(os.path.join(HERE, 'fixtures', '*.bin'))):
        with open(path, 'rb') as f:
            lines = Lines().feed(f.read() + b'\n')
        for line in lines:
            out.append((os.path.basename(path), line))
            # As the driver gives it: a prompt taken off the line's start.
            if line.startswith(texts.PROMPT):
                out.append((os.path.basename(path), line[len(texts.PROMPT):]))
    return out


def filled(text, value):
    if text.startswith('re:'):
        return None
    return re.sub(r'\{(\w+)(:text)?\}', lambda m: 'x y' if m.group(2) else value, text)


class Classify(unittest.TestCase):
    def test_every_recorded_line_as_every_row_tried(self):
        lines = fixture_lines()
        self.assertGreater(len(lines), 400)
        known = 0
        for name, line in lines:
            want = slow_classify(line)
            known += want is not None
            self.assertEqual(parse.classify(line), want, (name, line))
        # The recordings exercise the table, not only its misses.
        self.assertGreater(known, 100)

    def test_every_text_filled_in_and_cut_short(self):
        # Each row's own text with its figures filled, with something before
        # or after it, cut at every length: a prefix of one row that is a
        # whole line of another, a line that starts like one row and ends
        # like a later one.
        cases = []
        for row in texts.ROWS:
            for value in ('1', ' -12.5', '99999999999999999999999999999999999'):
                line = filled(row[2], value)
                if line is None:
                    continue
                cases += [line, line + ' ', ' ' + line, line + line]
                cases += [line[:n] for n in range(len(line))]
        cases += ['', ' ', '2026-01-02 03:04:05', '2026-01-02 03:04:05x', texts.PROMPT]
        self.assertGreater(len([c for c in cases if slow_classify(c)]), len(texts.ROWS))
        for line in cases:
            self.assertEqual(parse.classify(line), slow_classify(line), line)

    def test_the_first_row_that_matches_wins(self):
        # Today's rows never overlap; a table where they do: the row
        # earlier in the table wins, whatever the length of its fixed text.
        rows = [('long', '', 'abc{n}'), ('short', 'fail', 'ab{x:text}', 'note {x}'), ('none', '', '{n}'),
                ('any', 'pass end', 're:.*')]
        saved = parse.TABLE, parse.BY_CHAR, parse.ANYWHERE
        try:
            parse.TABLE = [(r[0], r[1], parse._compile(r[2]), r[3] if len(r) > 3 else None) for r in rows]
            parse.BY_CHAR, parse.ANYWHERE = parse._dispatch(rows)
            for line, part in (('abc1', 'long'), ('abcd', 'short'), ('ab', 'short'), ('12', 'none'),
                               ('a', 'any'), ('', 'any'), ('xabc1', 'any')):
                with self.subTest(line):
                    got = parse.classify(line)
                    self.assertEqual(got, slow_classify(line))
                    self.assertEqual(got[0], part)
        finally:
            parse.TABLE, parse.BY_CHAR, parse.ANYWHERE = saved

    def test_a_line_is_tried_against_few_rows(self):
        # What the dispatch is for: a recorded line meets a handful of rows,
        # not the whole table.
        tried = [len(parse._rows(line)) for _, line in fixture_lines()]
        self.assertLess(max(tried), len(parse.TABLE) // 4)


if __name__ == '__main__':
    unittest.main()
