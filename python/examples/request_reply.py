#!/usr/bin/python3
"""Sends one host message and prints what comes back from its destination.

    ZRCCC_COM1=/dev/ttyUSB0 python3 request_reply.py --to 0x26 --cmd 7 --sub 1 DEADBEEF

Exits 0 when the destination answered, 4 when it did not within --wait ms, 1 when the library
reported a failure or refused the message.
"""
import argparse
import sys
import time

import zrccc


def number(text):
    return int(text, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--to", type=number, default=0x26, help="destination address")
    parser.add_argument("--cmd", type=number, default=7)
    parser.add_argument("--sub", type=number, default=1)
    parser.add_argument("--wait", type=int, default=2000, help="ms to wait for the answer")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("data", nargs="?", default="", help="hex bytes, e.g. DEADBEEF")
    args = parser.parse_args()
    data = bytes.fromhex(args.data)

    link = zrccc.Link()
    code, own, _ = link.open(args.baud)
    if code != 0:
        texts = zrccc.decode(code, is_api=True)
        print(f"open failed: {code}: " + "; ".join(t for _, t in texts.values()), file=sys.stderr)
        return 1
    try:
        status = link.write(args.to, args.cmd, args.sub, data)
        if status != zrccc.OK:
            print(f"write refused: status {status}", file=sys.stderr)
            return 1
        deadline = time.monotonic() + args.wait / 1000
        while (left := deadline - time.monotonic()) > 0:
            status, msg = link.read(int(left * 1000) + 1)
            if status != zrccc.OK:
                continue
            if msg.code != 0:
                texts = zrccc.decode(msg.code)
                print(f"failure {msg.code}: " + "; ".join(t for _, t in texts.values()))
                return 1
            if msg.address == args.to:
                print(f"from 0x{msg.address:02X} cmd 0x{msg.command:02X} "
                      f"sub 0x{msg.subcommand:02X} data {msg.data.hex().upper()}")
                return 0
        print(f"no answer from 0x{args.to:02X} within {args.wait} ms")
        return 4
    finally:
        link.close()


if __name__ == "__main__":
    sys.exit(main())
