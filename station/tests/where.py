"""Where the station is, for its tests (run from any folder): the program,
and its library on the import path."""
import ast
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STATION = os.path.join(ROOT, 'station', 'station')
if os.path.join(ROOT, 'station') not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, 'station'))


def fixture(name):
    """A recorded console of fixtures/, as the board sent it."""
    with open(os.path.join(HERE, 'fixtures', name + '.bin'), 'rb') as f:
        return f.read()


def imports(name):
    """The station's modules that stationlib/NAME.py imports."""
    with open(os.path.join(ROOT, 'station', 'stationlib', name + '.py'), encoding='utf-8') as f:
        tree = ast.parse(f.read())
    got = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            got |= {node.module} if node.module else {a.name for a in node.names}
        elif isinstance(node, ast.ImportFrom) and (node.module or '').startswith('stationlib'):
            got |= {a.name for a in node.names} if node.module == 'stationlib' else {node.module.split('.')[1]}
    return got
