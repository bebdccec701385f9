"""Where the station is, for its tests (run from any folder): the program,
and its library on the import path."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
STATION = os.path.join(ROOT, 'station', 'station')
if os.path.join(ROOT, 'station') not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, 'station'))
