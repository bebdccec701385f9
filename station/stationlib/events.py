"""What happens on the line, as events: the board drivers publish them, and
the results store, the live page and the reports read them (never each
other). An event is a dict of JSON values with a 'type' and 't' (seconds
since the epoch, UTC):

  run        run (a uuid4 hex), station, operator (None when not given), out,
             stamp (the run's UTC start, YYYYMMDDTHHMMSSZ, in the file names),
             boards: [{slot, address, type, keys, unit (the id the operator
             gave, or None)}]
  board      slot, state ('connecting', 'shell', 'menu', 'testing',
             'power', 'ended'), unit (the unit's id or None), identity
             ({name: value}: mac, serial, build, and the figures of key n's
             report once it passed: front_end_type, ir, ...), status (text)
  key_start  slot, key, attempt (1 for the first try)
  key_end    slot, key, attempt, verdict, started, ended, seconds,
             details ([text]: why the key did not pass, [] when it did),
             parts: [{name, verdict, details: [text], figures: {name: number},
                      limits: {figure: {'min'|'max': number}}}]
             (no parts for a key that never ran; a figure beyond a float's
             range is the text the board printed)
  console    slot, text (what the board printed, decoded to UTF-8; whole lines)
  board_end  slot, status, passed (bool), first_pass (bool: every key passed
             at its first try), unit, error (why the board could not be
             tested, or None), files ({json, junit, console_bin,
             console_txt}: the board's reports in out, written by then)
  run_end    run, status (exit status of the station)

Every value is strict JSON (no NaN, no Infinity: the drivers make them
so). Every board's session runs on the station's one event loop, and
subscribers are called there, in the loop's thread, one event at a time:
every subscriber sees a board's events in order. A subscriber must not
block (every board's console waits while it runs): one that has slow work
(the results store) only queues the event for a thread of its own, under
its own lock. A subscriber that raises is reported once and dropped, so a
fault of the live page can never stop a board.
"""
import sys
import threading
import time

# Every event but the console's chunks: the line's state, all that the
# terminal's view takes.
STATE = frozenset(('run', 'board', 'key_start', 'key_end', 'board_end', 'run_end'))


class Bus:
    def __init__(self) -> None:
        self._lock = threading.Lock()   # taken only to change the lists
        self._subs: tuple = ()          # (fn, types or None for all)
        self._by_type: dict = {}        # type -> (fn, ...), made from _subs

    def subscribe(self, fn, types=None) -> None:
        """fn is called with every event, or only those of the given
        types: a view that has no use for the console's chunks is not
        woken for each of them."""
        with self._lock:
            self._subs = self._subs + ((fn, None if types is None else frozenset(types)),)
            self._by_type = {}

    def _for(self, type_):
        fns = self._by_type.get(type_)
        if fns is None:
            with self._lock:
                fns = tuple(fn for fn, types in self._subs if types is None or type_ in types)
                self._by_type = dict(self._by_type, **{type_: fns})
        return fns

    def publish(self, type_: str, **fields) -> dict:
        ev = {'type': type_, 't': time.time(), **fields}
        # The lists are replaced, never changed in place: reading them needs no lock.
        for fn in self._for(type_):
            try:
                fn(ev)
            except Exception as e:  # noqa: BLE001 - see the module's note
                self._drop(fn, e)
        return ev

    def _drop(self, fn, e) -> None:
        with self._lock:
            if fn not in [f for f, _ in self._subs]:
                return      # another board's event dropped it already
            self._subs = tuple(s for s in self._subs if s[0] is not fn)
            self._by_type = {}
        print('station: %r dropped after %s: %s' % (fn, type(e).__name__, e), file=sys.stderr, flush=True)
