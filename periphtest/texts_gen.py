#!/usr/bin/python3
"""Writes periph_texts.py, the Python form of texts.def, for the programs
that read periphtest's console (the station):

    texts_gen.py texts.def periph_texts.py

A line of texts.def that is neither an entry, a comment, a preprocessor
line nor empty stops the build: no entry is passed over unseen.
"""
import os
import re
import sys

LITERAL = r'"((?:[^"\\]|\\.)*)"'
TEXT = re.compile(r'PERIPHTEST_TEXT\((\w+), ' + LITERAL + r'\)')
MENU_ROW = re.compile(r"PERIPHTEST_MENU_ROW\('(.)', " + LITERAL + r', (\w+)\)')
ESCAPES = {'n': '\n', 't': '\t', '"': '"', '\\': '\\'}


def unescape(body, where):
    def one(m):
        if m.group(1) not in ESCAPES:
            raise SystemExit('%s: escape \\%s: only \\n, \\t, \\" and \\\\' % (where, m.group(1)))
        return ESCAPES[m.group(1)]
    return re.sub(r'\\(.)', one, body)


def read(path):
    texts, menu = {}, []
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            where = '%s:%d' % (path, n)
            if not line or line.startswith(('//', '#')):
                continue
            m = TEXT.fullmatch(line)
            if m:
                if m.group(1) in texts:
                    raise SystemExit('%s: %s again' % (where, m.group(1)))
                texts[m.group(1)] = unescape(m.group(2), where)
                continue
            m = MENU_ROW.fullmatch(line)
            if m:
                menu.append((m.group(1), unescape(m.group(2), where), m.group(3)))
                continue
            raise SystemExit('%s: not an entry: %s' % (where, line))
    return texts, menu


def catalogue(path):
    """(TEXTS, MENU) of texts.def as periph_texts.py holds them: the build
    writes them out, the station from a source tree reads them here."""
    texts, menu = read(path)
    return texts, [(k, name, None if h == 'nullptr' else h) for k, name, h in menu]


def main(src, out):
    texts, menu = catalogue(src)
    body = ['"""periphtest\'s console texts (periphtest/texts.def) as the program',
            'prints them, before GBK: made by the build (texts_gen.py), not by hand."""',
            '',
            '# id: the printf format, as in texts.def.',
            'TEXTS = {']
    body += ['    %r: %r,' % kv for kv in texts.items()]
    body += ['}', '', '# (key, name, handler) in the menu\'s order; handler None for the',
             '# key that leaves.', 'MENU = [']
    body += ['    %r,' % (row,) for row in menu]
    body += [']', '']
    tmp = out + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write('\n'.join(body))
    os.replace(tmp, out)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
