#!/usr/bin/python3
"""Keeps a link working through failures: reads, and when a report says the link no longer
works, closes it and opens it again, waiting a little longer after each failed try.

    python3 recover.py /dev/serial/by-id/usb-...-if00-port0

Every failure the library reports ends this way: a converter unplugged, a host that stopped
reading for a second, a node that never answers transfers. A USB converter plugged back in
keeps its stable name, so the same path works again; `zrccc sim --link PATH` plays that.
Ctrl-C ends it.
"""
import sys
import time

import zrccc


def serve(device: str) -> None:
    wait = 0.1
    was_open = False
    while True:
        try:
            with zrccc.Link(device, baud_rate=115200, rx_queue=64) as link:
                print(f"open{' again' if was_open else ''} on {device}", flush=True)
                was_open, wait = True, 0.1
                for item in link.messages():
                    if isinstance(item, zrccc.Report) and item.ends_link:
                        print(f"link no longer works (code {item.code}): closing and opening "
                              "again", flush=True)
                        break
                    if isinstance(item, zrccc.Report):
                        print(f"a transfer failed: {item}", flush=True)
                    else:
                        print(f"from 0x{item.address:02X} cmd 0x{item.command:02X} "
                              f"sub 0x{item.subcommand:02X} len {len(item.data)}", flush=True)
        except zrccc.Error as e:
            # Not open (the converter is away: 200,002), or a read refused because the
            # library's watchdog has ended: try again after a while.
            if was_open:
                print(f"not open: {e}", flush=True)
        time.sleep(wait)
        wait = min(wait * 2, 2.0)


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: recover.py DEVICE", file=sys.stderr)
        return 2
    try:
        serve(sys.argv[1])
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
