#!/usr/bin/python3
"""periphtest's console texts stand once outside the tests: in its catalogue,
periphtest/texts.def. Each piece of a catalogue text (what stands between
its figures and its line ends, MIN_CHARS characters or more, and more than
one plain word) is looked for in every other file of the source tree but the
tests (fuzz harnesses too), their recordings and the prose; a piece found is
a text written out again.

    texts_once_test.py SOURCE_DIR PERIPH_TEXTS_PY
"""
import importlib.util
import os
import re
import sys

MIN_CHARS = 5
CONVERSION = re.compile(r'%(?:%|[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?[diouxXeEfgGcs])')
SKIP_DIRS = {'.git', 'build', 'cache', '__pycache__'}
# Tests keep their own literal expectations; recordings and prose are not code.
TEST_PLACES = ('tests/', 'station/tests/', 'board/scenarios/', 'fuzz/')
TEST_FILES = ('board/periph.py', 'periphtest/texts.def')


def pieces(texts):
    out = set()
    for text in texts:
        for p in re.split(r'[\n\t]', CONVERSION.sub('\n', text)):
            # A lone word (tcgetattr) is a name in code as well.
            if len(p.strip()) >= MIN_CHARS and not re.fullmatch(r'\w+', p.strip(), re.ASCII):
                out.add(p)
    return out


def sources(root):
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS)
        for f in sorted(files):
            path = os.path.join(d, f)
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            if (rel.startswith(TEST_PLACES) or rel in TEST_FILES or f.endswith('.md')
                    or re.search(r'_test\.(py|cpp)$', f)):
                continue
            with open(path, 'rb') as fh:
                data = fh.read()
            if b'\0' in data:
                continue
            try:
                yield rel, data.decode('utf-8')
            except UnicodeDecodeError:
                continue


def main(root, generated):
    spec = importlib.util.spec_from_file_location('periph_texts', generated)
    cat = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(cat)
    wanted = pieces(list(cat.TEXTS.values()) + [name for _, name, _ in cat.MENU])
    # A catalogue read wrong would find nothing anywhere.
    assert len(wanted) > 100, 'only %d pieces in %s' % (len(wanted), generated)
    found = []
    for rel, text in sources(root):
        for n, line in enumerate(text.splitlines(), 1):
            for p in wanted:
                if p in line:
                    found.append('%s:%d: %r' % (rel, n, p))
    if found:
        print("periphtest's texts outside its catalogue (periphtest/texts.def):")
        print('\n'.join(found))
        return 1
    print('%d pieces of periphtest\'s texts, none outside the catalogue and the tests' % len(wanted))
    return 0


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
