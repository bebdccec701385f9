"""periphtest's console texts from its catalogue (periphtest/texts.def), as
the build writes them out in periph_texts.py; T() and head() make the
station's line texts of them."""
import glob
import importlib.util
import os
import re


def _catalogue_path():
    """Installed, periph_texts.py is beside stationlib (share/camtools). From
    the source tree it is the build's: CAMTOOLS_BUILD names the build dir,
    else the newest of build/*/ beside station/."""
    lib = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    beside = os.path.join(lib, 'periph_texts.py')
    if os.path.isfile(beside):
        return beside
    build = os.environ.get('CAMTOOLS_BUILD')
    root = os.path.dirname(lib)
    found = [os.path.join(build, 'periphtest', 'periph_texts.py')] if build else \
        glob.glob(os.path.join(root, 'build', '*', 'periphtest', 'periph_texts.py'))
    found = [f for f in found if os.path.isfile(f)]
    if not found:
        raise ImportError("periphtest's texts are made by the build: no periph_texts.py in %s; "
                          "build first (cmake --preset default && cmake --build --preset default) "
                          "or set CAMTOOLS_BUILD to a build dir"
                          % (build or os.path.join(root, 'build', '*', 'periphtest')))
    path = max(found, key=os.path.getmtime)
    source = os.path.join(root, 'periphtest', 'texts.def')
    if os.path.isfile(source) and os.path.getmtime(source) > os.path.getmtime(path):
        raise ImportError('%s is older than %s: build again' % (path, source))
    return path


def _load():
    spec = importlib.util.spec_from_file_location('periph_texts', _catalogue_path())
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


_built = _load()
TEXTS, MENU = _built.TEXTS, _built.MENU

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
