#!/usr/bin/python3
"""Sends one host message and prints what comes back from its destination.

    ZRCCC_COM1=/dev/ttyUSB0 python3 request_reply.py --to 0x26 --cmd 7 --sub 1 DEADBEEF

Exits 0 when the destination answered, 4 when it did not within --wait seconds, 1 when the
library reported a failure.
"""
import argparse
import sys
import time

import zrccc


def number(text: str) -> int:
    return int(text, 0)


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--to", type=number, default=0x26, help="destination address")
    parser.add_argument("--cmd", type=number, default=7)
    parser.add_argument("--sub", type=number, default=1)
    parser.add_argument("--wait", type=float, default=2.0, help="seconds to wait for the answer")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("data", nargs="?", default="", help="hex bytes, e.g. DEADBEEF")
    args = parser.parse_args()
    data = bytes.fromhex(args.data)

    try:
        with zrccc.Link(baud_rate=args.baud) as link:  # the device ZRCCC_COM1 names
            link.write(args.to, args.cmd, args.sub, data)
            deadline = time.monotonic() + args.wait
            while (left := deadline - time.monotonic()) > 0:
                item = link.read(timeout=left)
                if isinstance(item, zrccc.Report):
                    print(f"failure: {item}", file=sys.stderr)
                    return 1
                if item is not None and item.address == args.to:
                    print(f"from 0x{item.address:02X} cmd 0x{item.command:02X} "
                          f"sub 0x{item.subcommand:02X} data {item.data.hex().upper()}")
                    return 0
    except zrccc.Error as e:
        print(f"zrccc: {e}", file=sys.stderr)
        return 1
    print(f"no answer from 0x{args.to:02X} within {args.wait} s")
    return 4


if __name__ == "__main__":
    sys.exit(main())
