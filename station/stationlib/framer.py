"""A board's console as keys: bytes in, lines and a finished key out, no I/O.

It owns the rule of a key's output: it runs from the key's own echo to the
next prompt. Before the echo, what an earlier prompt or an earlier test left
is not the key's (a restart of the board still counts); after the echo, the
first line that starts with the prompt, or a prompt waiting at the end of the
console, ends it. Before the first key, periphtest's test lines are counted
(a board in a test meanwhile) and its build line kept.
"""
from . import parse, texts

# Where the key under way is.
ECHO = 'before its echo'
BODY = 'its output'
OVER = 'at the prompt after it'


class Framer:
    def __init__(self):
        self.console = parse.Console()
        self.count = 0          # lines seen
        self.last_line = ''     # the last one that was not blank
        self.key = None         # the KeyResult under way, once its key is typed
        self.where = None       # ECHO, BODY or OVER while there is one
        self.keys_started = False
        self.build = None       # periphtest's build, once its line came before the keys
        self.periph_lines = None    # test lines before the keys, once counted
        self.notes = []         # what the operator is told of the key's lines

    @property
    def over(self):
        return self.where == OVER

    def tail(self):
        return self.console.tail()

    def at_menu(self):
        return self.console.tail().startswith(texts.PROMPT)

    def start(self, r):
        """A key typed: its output is framed into r."""
        self.key, self.where, self.keys_started = r, ECHO, True

    def finish(self):
        r, self.key, self.where = self.key, None, None
        return r

    def feed(self, data):
        """The lines data ends, as they came (the prompt on them kept)."""
        lines = self.console.feed(data)
        self.count += len(lines)
        for line in lines:
            self.line(line)
        if self.where == BODY and self.at_menu():
            self.where = OVER
        return lines

    def line(self, line):
        if line.strip():
            self.last_line = line
        at_prompt = line.startswith(texts.PROMPT)
        if at_prompt:
            line = line[len(texts.PROMPT):]
        if self.key is None:
            self.before_keys(line)
            return
        r = self.key
        n, more = len(r.unknown), r.unknown_more
        if self.where == ECHO:
            self.before_echo(r, line)
        elif self.where == BODY:
            if at_prompt:
                self.where = OVER
            else:
                r.line(line)
        for u in r.unknown[n:]:
            self.notes.append('key %s: line not known: %s' % (r.key, u))
        if r.unknown_more and not more:
            self.notes.append('key %s: more lines not known than %d: the rest are in its transcript'
                              % (r.key, parse.UNKNOWN_KEPT))

    def before_keys(self, line):
        if self.keys_started:
            return
        if line.startswith(texts.BUILD):
            self.build = line[len(texts.BUILD):].strip()
        elif line.strip() and self.periph_lines is not None:
            c = parse.classify(line)
            if c and c[0] not in texts.NOT_TESTS:
                self.periph_lines += 1

    def before_echo(self, r, line):
        # An earlier prompt or what an earlier test left; a restart of the
        # board still counts.
        c = parse.classify(line) if line.strip() else None
        if line == r.key:
            self.where = BODY
            r.line(line)
        elif c and c[1] == 'reboot':
            r.line(line)
        elif line.strip():
            r.not_known(line)
