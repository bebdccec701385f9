"""The station's library. camconsole, the console library, is installed
beside it (share/camtools); in the source tree it is at the top."""
import os as _os
import sys as _sys

_HERE = _os.path.dirname(_os.path.dirname(_os.path.realpath(__file__)))
for _d in (_HERE, _os.path.dirname(_HERE)):
    if _os.path.isdir(_os.path.join(_d, 'camconsole')):
        if _d not in _sys.path:
            _sys.path.insert(0, _d)
        break
