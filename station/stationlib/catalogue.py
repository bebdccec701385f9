"""periphtest's console texts from its catalogue (periphtest/texts.def);
T() and head() make the station's line texts of them."""
import importlib.util
import os
import re
import sys


def _load():
    """Installed, the build's periph_texts.py is beside stationlib
    (share/camtools). In a source tree, texts.def itself, read by the parser
    the build writes periph_texts.py with (periphtest/texts_gen.py): a fresh
    checkout needs no build, and the texts are never older than texts.def."""
    lib = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    beside = os.path.join(lib, 'periph_texts.py')
    if os.path.isfile(beside):
        spec = importlib.util.spec_from_file_location('periph_texts', beside)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        return mod.TEXTS, mod.MENU
    periphtest = os.path.join(os.path.dirname(lib), 'periphtest')
    source = os.path.join(periphtest, 'texts.def')
    if not os.path.isfile(source):
        print('station: periphtest\'s texts are missing: neither %s nor %s' % (beside, source), file=sys.stderr)
        sys.exit(2)
    spec = importlib.util.spec_from_file_location('texts_gen', os.path.join(periphtest, 'texts_gen.py'))
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    try:
        return gen.catalogue(source)
    except SystemExit as e:     # texts_gen's one line, file and line named
        print('station: %s' % e, file=sys.stderr)
        sys.exit(2)


TEXTS, MENU = _load()

CONVERSION = re.compile(r'%(?:%|[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z)?([diouxXeEfgGcs]))')


def T(id, *names):
    """The catalogue's text id as one console line (its newlines off), each
    printf conversion replaced by the next name: {name:text} for %s and %c,
    {name} for a number."""
    line = TEXTS[id].strip('\n')
    if '\n' in line or '{' in line or '}' in line:
        raise ValueError('%s: not one line of plain text: %r' % (id, line))
    out, pos, n = [], 0, 0
    for m in CONVERSION.finditer(line):
        out.append(line[pos:m.start()])
        pos = m.end()
        if m.group(1) is None:
            out.append('%')
            continue
        if n == len(names):
            raise ValueError('%s: more figures than names %s' % (id, names))
        out.append('{%s%s}' % (names[n], ':text' if m.group(1) in 'cs' else ''))
        n += 1
    if n != len(names):
        raise ValueError('%s: %d figures, names %s' % (id, n, names))
    return ''.join(out) + line[pos:]


def head(prefix):
    """What the texts whose id starts with prefix begin with alike (a family
    of failure lines that differ in their last word)."""
    lines = [t.strip('\n') for i, t in TEXTS.items() if i.startswith(prefix)]
    if len(lines) < 2:
        raise ValueError('%s: not a family of texts' % prefix)
    return os.path.commonprefix(lines)
