"""A board for the station's tests: a shell and periphtest played back from a
console transcript the station recorded on an emulated board.

The transcript is cut at periphtest's prompts: what came before the first
prompt is the banner and menu, and each key's piece is what the board sent
after that key up to the next prompt (the echo included). The board answers
the station's bytes as the real one did, and can be told to go wrong.
"""
import os
import socket
import threading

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
    """faults: key -> 'silent' (nothing after the echo), 'close' (the
    console closes after half the piece), 'reboot' (a boot line in the
    middle), 'late' (the key echoed once, as when it arrives after
    periphtest's pause; the recorded keys came during it and show twice),
    'noise' (a line the station does not know, with control bytes);
    'periphtest' -> any: the shell does not find periphtest."""

    def __init__(self, transcript, faults=None, chunk=None):
        self.menu, self.keys = pieces(transcript)
        self.faults = faults or {}
        self.chunk = chunk
        self.received = bytearray()
        self.sock = None
        self.silenced = threading.Event()   # a 'silent' key came

    def send(self, conn, data):
        step = self.chunk or len(data) or 1
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])

    def serve(self, conn):
        """Plays the board on a connected socket or a pty master (an fd)."""
        send = (lambda d: self.send(conn, d)) if isinstance(conn, socket.socket) else \
            (lambda d: os.write(conn, d))
        recv = conn.recv if isinstance(conn, socket.socket) else (lambda n: os.read(conn, n))
        line = b''
        in_periphtest = False
        while True:
            try:
                b = recv(1)
            except OSError:
                return
            if not b:
                return
            self.received += b
            if b != b'\r':
                line += b
                continue
            cmd, line = line, b''
            if not in_periphtest:
                if cmd == b'periphtest' and 'periphtest' in self.faults:
                    send(b'periphtest\r\nsh: periphtest: not found' + SHELL)
                elif cmd == b'periphtest':
                    send(b'periphtest\r\n' + self.menu)
                    in_periphtest = True
                else:
                    send(cmd + SHELL)
                continue
            key = cmd.decode()
            if key == 'q':
                send(b'q\r\n' + SHELL)
                in_periphtest = False
                continue
            piece = self.keys.get(key, key.encode() + b'\r\n' + PROMPT)
            fault = self.faults.get(key)
            if fault == 'silent':
                send(key.encode() + b'\r\n')
                self.silenced.set()
                continue
            if fault == 'close':
                send(piece[:len(piece) // 2])
                return
            if fault == 'reboot':
                half = piece[:len(piece) // 2]
                send(half[:half.rindex(b'\n') + 1] + b'\r\nboard: up 2.51s\r\n')
                continue
            if fault == 'late':
                piece = piece[piece.index(b'\n') + 1:]
            if fault == 'noise':
                # A line periphtest never prints, with bytes XML cannot hold.
                piece = piece[:-len(PROMPT)] + b'\x07\x1b[1mbell\x08\x1b[0m\r\n' + PROMPT
            send(piece)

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
        if self.sock:
            self.sock.close()
