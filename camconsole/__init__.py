"""The board's console as the host sees it, for every Python room (the
station, the board harness, scripts/run's terminal):

  connection  serial (python3-serial), tcp, unix socket, or a command on a
              pseudo-terminal of its own; open_console(address)
  text        the console's GBK bytes as text, incrementally, and as lines
              (each read to its first LINE_BYTES bytes, in linear time)
  reader      reading until something awaited comes, or the console falls
              silent
"""
from .connection import (Connection, Gone, PtyConnection, SerialConnection,
                         SocketConnection, open_console)
from .reader import Reader, Silent
from .text import GbkText, Lines, clean, visible, visible_line

__all__ = ['Connection', 'Gone', 'PtyConnection', 'SerialConnection', 'SocketConnection',
           'open_console', 'Reader', 'Silent', 'GbkText', 'Lines', 'clean', 'visible', 'visible_line']
