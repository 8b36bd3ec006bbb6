#!/usr/bin/env python3
"""Two pseudo-terminals joined like a null-modem cable, for the Windows build's tests under wine.

Usage: serial_bridge.py NAMES_FILE

Writes "port /dev/pts/N" and "peer /dev/pts/M" to NAMES_FILE once both exist. Bytes written on
either slave come out of the other, unchanged and in order. The bridge holds no slave open
itself, so it sees when a side closes: a side that is not open yet, or the port side closed
and reopened, is waited for; once the peer side has been open and closes, the port side is
hung up (its reads fail) and the bridge ends, as when a cable is pulled. A side that nobody
reads fills up and then holds the other side's writes back, as a line with flow control.
"""

import errno
import os
import select
import signal
import sys
import termios
import tty

# How often a side that is not open is looked at again; only while one is not open.
CLOSED_POLL_S = 0.005
CHUNK = 4096


class Side:
    def __init__(self, name):
        self.name = name
        self.master, slave = os.openpty()
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self.path = os.ttyname(slave)
        os.close(os.open(self.path, os.O_RDWR))  # without O_NOCTTY: ours from now on
        os.close(slave)
        os.set_blocking(self.master, False)
        self.seen_open = False
        self.pending = b""  # read from the other side, not yet written here


def main():
    # The bridge leads a session of its own and makes each slave its controlling terminal
    # before anyone else opens it: wine's server, a session leader too, would otherwise take
    # the terminal, and a hang-up would make it dump its whole state.
    os.setsid()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    port, peer = Side("port"), Side("peer")
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"port {port.path}\npeer {peer.path}\n")
    os.rename(tmp, sys.argv[1])

    sides = {port.master: (port, peer), peer.master: (peer, port)}
    while True:
        poller = select.poll()
        for fd, (side, other) in sides.items():
            mask = select.POLLOUT if side.pending else 0
            if not other.pending:
                mask |= select.POLLIN
            poller.register(fd, mask)
        events = poller.poll(1000)
        # A master whose slave nobody holds reports a hang-up at every poll; one that poll
        # does not report so is open.
        hung_up = {fd for fd, ev in events if ev & select.POLLHUP and not ev & select.POLLIN}
        for fd, (side, _) in sides.items():
            if fd in hung_up:
                if side is peer and side.seen_open:
                    os.close(port.master)  # the port side's reads now fail
                    return
            else:
                side.seen_open = True
        for fd, ev in events:
            side, other = sides[fd]
            if fd in hung_up:
                continue
            if ev & select.POLLIN:
                try:
                    other.pending += os.read(fd, CHUNK)
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EIO):
                        raise
            if ev & select.POLLOUT and side.pending:
                try:
                    n = os.write(fd, side.pending)
                    side.pending = side.pending[n:]
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EIO):
                        raise
        if hung_up:
            select.select([], [], [], CLOSED_POLL_S)


if __name__ == "__main__":
    main()
