"""A board for the station's tests: a shell and periphtest played back from a
console transcript the station recorded on an emulated board.

The transcript is cut at periphtest's prompts: what came before the first
prompt is the banner and menu, and each key's piece is what the board sent
after that key up to the next prompt (the echo included). The board answers
the station's bytes as the real one did, and can be told to go wrong.
"""
import os
import socket
import sys
import threading
import time

PROMPT = '\n请选择测试项(默认值=0): '.encode('gbk')
SHELL = b'\r\n/ # '


def pieces(transcript):
    """(menu, {key: piece}) of a recorded session."""
    head, *rest = transcript.split(PROMPT)
    menu = head[head.index(b'*' * 50):] + PROMPT
    keys = {}
    for p in rest:
        key = p[:1].decode()
        if key == 'q':
            break
        keys.setdefault(key, p + PROMPT)
    return menu, keys


class FakeBoard:
    """faults: key -> 'silent' (nothing after the echo), 'silent1' (so at
    its first try only), 'hang' (half the piece, then nothing), 'close' (the
    console closes after half the piece), 'reboot' (a boot line in the
    middle), 'late' (the key echoed once, as when it arrives after
    periphtest's pause; the recorded keys came during it and show twice),
    'noise' (a line the station does not know, with control bytes);
    'periphtest' -> any: the shell does not find periphtest (bytes: what
    the shell says then).
    start: 'shell', 'dead' (nothing until powered off and on), 'menu' (an earlier periphtest's menu, its prompt sent
    before the station came) or ('testing', KEY, SECONDS[, EARLY]) (in KEY's
    test, its second half sent SECONDS after the station came, EARLY bytes
    at once; what the station types meanwhile waits, as in a terminal).
    identity: name -> what the board's identify commands print (text as
    UTF-8, or bytes as they are). leave: what
    the board sends for q. gate: an Event the board waits for before it
    answers anything."""

    def __init__(self, transcript, faults=None, chunk=None, start='shell', identity=None, leave=None,
                 gate=None):
        self.menu, self.keys = pieces(transcript)
        self.faults = dict(faults or {})
        self.chunk = chunk
        self.start = start
        self.identity = identity or {}
        self.received = bytearray()
        self.sock = self.power_sock = None
        self.silenced = threading.Event()   # a 'silent' key came
        self.powered = []                   # the power commands, in order
        self.lock = threading.Lock()
        self.off = start == 'dead'
        self.in_periphtest = start not in ('shell', 'dead')
        self.tries = {}
        self.leave = leave if leave is not None else b'q\r\n' + SHELL
        self.gate = gate
        self._send = None

    def send(self, conn, data):
        step = self.chunk or len(data) or 1
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])

    def serve(self, conn):
        """Plays the board on a connected socket or a pty master (an fd)."""
        raw = (lambda d: self.send(conn, d)) if isinstance(conn, socket.socket) else \
            (lambda d: os.write(conn, d))

        def send(d):
            with self.lock:
                if not self.off:
                    raw(d)
        self._send = send
        recv = conn.recv if isinstance(conn, socket.socket) else (lambda n: os.read(conn, n))
        line = b''
        if self.gate:
            self.gate.wait()
        if isinstance(self.start, tuple):
            _, key, delay, *early = self.start
            if early:
                send(early[0])
            time.sleep(delay)
            piece = self.keys[key]
            send(piece[len(piece) // 2:])
        while True:
            try:
                b = recv(1)
            except OSError:
                return
            if not b:
                return
            self.received += b
            if self.off:
                continue
            if b != b'\r':
                line += b
                continue
            cmd, line = line, b''
            if not self.in_periphtest:
                if cmd == b'periphtest' and 'periphtest' in self.faults:
                    said = self.faults['periphtest']
                    send(b'periphtest\r\n' + (said if isinstance(said, bytes) else b'sh: periphtest: not found')
                         + SHELL)
                elif cmd == b'periphtest':
                    send(b'periphtest\r\n' + self.menu)
                    self.in_periphtest = True
                elif cmd.startswith(b"printf '@@id %s=%s\\n' "):
                    name = cmd.split()[3].decode()
                    if name in self.identity:
                        said = self.identity[name]
                        send(cmd + b'\r\n@@id %s=%s\r\n' % (name.encode(), said if isinstance(said, bytes)
                                                               else said.encode()) + SHELL)
                    else:   # as a console that only echoes
                        send(cmd + SHELL)
                else:
                    send(cmd + SHELL)
                continue
            key = cmd.decode()
            if key == 'q':
                send(self.leave)
                self.in_periphtest = False
                continue
            piece = self.keys.get(key, key.encode() + b'\r\n' + PROMPT)
            fault = self.faults.get(key)
            self.tries[key] = self.tries.get(key, 0) + 1
            if fault == 'silent1':
                fault = 'silent' if self.tries[key] == 1 else None
            if fault == 'silent':
                send(key.encode() + b'\r\n')
                self.silenced.set()
                continue
            if fault == 'hang':
                send(piece[:len(piece) // 2])
                self.silenced.set()
                continue
            if fault == 'close':
                send(piece[:len(piece) // 2])
                return
            if fault == 'reboot':
                half = piece[:len(piece) // 2]
                send(half[:half.rfind(b"\n") + 1] + b"\r\nboard: up 2.51s\r\n")
                continue
            if fault == 'late':
                piece = piece[piece.index(b'\n') + 1:]
            if fault == 'noise':
                # A line periphtest never prints, with bytes XML cannot hold.
                piece = piece[:-len(PROMPT)] + b'\x07\x1b[1mbell\x08\x1b[0m\r\n' + PROMPT
            send(piece)

    def power(self, action):
        self.powered.append(action)
        if action == 'off':
            with self.lock:
                self.off = True
        elif action == 'on':
            with self.lock:
                self.off = False
                self.in_periphtest = False
            if self._send:
                self._send(b'\r\nboard: up 1.02s\r\n' + SHELL)

    def listen_power(self, path):
        """Takes 'off' and 'on' from the power command (main below) on a
        Unix socket at path."""
        self.power_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.power_sock.bind(path)
        self.power_sock.listen(4)

        def run():
            while True:
                try:
                    conn, _ = self.power_sock.accept()
                except OSError:
                    return
                with conn:
                    self.power(conn.recv(64).decode().strip())
                    conn.sendall(b'ok\n')
        threading.Thread(target=run, daemon=True).start()

    def listen(self, path=None):
        """Serves one connection on a Unix socket at path, or on TCP."""
        self.sock = socket.socket(socket.AF_UNIX if path else socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(path or ('127.0.0.1', 0))
        self.sock.listen(1)

        def run():
            conn, _ = self.sock.accept()
            with conn:
                self.serve(conn)
        threading.Thread(target=run, daemon=True).start()
        return 'unix:' + path if path else 'tcp:127.0.0.1:%d' % self.sock.getsockname()[1]

    def close(self):
        for s in (self.sock, self.power_sock):
            if s:
                s.close()


def main():
    """The power command of a played-back line: fakeboard.py DIR off|on SLOT
    tells the board listening on DIR/SLOT.power."""
    folder, action, slot = sys.argv[1:4]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(folder, slot + '.power'))
    s.sendall(action.encode() + b'\n')
    return 0 if s.recv(16) == b'ok\n' else 1


if __name__ == '__main__':
    sys.exit(main())
