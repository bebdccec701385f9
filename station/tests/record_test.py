#!/usr/bin/python3
"""The record of a board: the reports and the summary made from it alone,
a key's public form made by one function, and the station's layers one way
down (session -> record <- outputs)."""
import ast
import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ET

from where import ROOT, STATION, imports  # noqa: E402,F401  (and stationlib on the path)

from stationlib import parse, record, report  # noqa: E402


def board(tmp, parts_of):
    slot = record.Slot('cam1', 'unix:/x', 'U-1')
    run = record.Run(tmp, 'op', station='st', id='r1', stamp='20260101T000000Z')
    b = record.Board(slot, ['6', 'd'], 'bullet', run, tmp, record.limits_of([('ircut', 'moves_started', 'min', 2)]),
                     parts_of)
    first = b.try_started('6', 1)
    first.stop(parse.NO_ANSWER, 'no prompt')
    last = b.try_started('6', 2)
    last.line('6')
    last.line('ICR向左切换开始.')
    b.settle(last)
    b.results.append(last)
    b.close(None, 'stopped by the operator')
    b.status = 'stopped by the operator'
    return b


class Record(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_the_reports_read_the_record(self):
        forms = []

        def parts_of(r, limits):
            forms.append(r)
            return [{'name': 'ircut', 'verdict': 'marked', 'details': [], 'figures': {},
                     'limits': limits.get('ircut', {})}] if r.key == '6' else []
        b = board(self.tmp.name, parts_of)
        for _, ext, write in report.WRITERS:
            write(b)
        self.assertEqual(sorted(os.listdir(self.tmp.name)),
                         ['cam1.U-1.20260101T000000Z.json', 'cam1.U-1.20260101T000000Z.junit.xml'])
        with open(b.path('.json'), encoding='utf-8') as f:
            d = json.load(f)
        self.assertEqual((d['slot'], d['unit'], d['unit_given'], d['type'], d['run'], d['operator'],
                          d['station'], d['passed'], d['first_pass']),
                         ('cam1', 'U-1', 'U-1', 'bullet', 'r1', 'op', 'st', False, False))
        six, sd = d['keys']
        # The JSON's parts are the public form's, tries and all.
        self.assertEqual((six['parts'], six['limits'], six['attempt'], six['first_verdict']),
                         ({'ircut': 'marked'}, {'ircut': {'moves_started': {'min': 2}}}, 2, 'no answer'))
        self.assertEqual([a['parts'] for a in six['attempts']], [{'ircut': 'marked'}])
        self.assertEqual((sd['verdict'], sd['parts']), ('not run', {}))
        self.assertEqual(len(forms), 3)
        # The limit judged in the record: one move is short of two.
        self.assertEqual(six['verdict'], 'fail')
        self.assertIn('moves_started 1 out of its limit (at least 2)', '\n'.join(six['details']))
        suite = ET.parse(b.path('.junit.xml')).getroot()[0]
        props = {p.get('name'): p.get('value') for p in suite.iter('property')}
        self.assertEqual((props['type'], props['unit_given'], props['run'], suite.get('hostname')),
                         ('bullet', 'U-1', 'r1', 'st'))
        table = report.summary([b])
        self.assertEqual(table.split('\n')[2].split()[:5], ['cam1', 'U-1', 'unix:/x', 'FAIL*', '-'])

    def test_one_way_down(self):
        self.assertEqual(imports('framer'), {'parse', 'texts'})
        self.assertEqual(imports('record'), {'parse'})
        self.assertEqual(imports('report'), {'parse', 'record', 'texts'})
        self.assertEqual(imports('drive'), {'framer', 'record', 'texts'})
        # No output reads the session.
        for out in ('report', 'live', 'store', 'termview', 'events'):
            self.assertFalse({'session', 'drive', 'framer'} & imports(out), out)


if __name__ == '__main__':
    unittest.main()
