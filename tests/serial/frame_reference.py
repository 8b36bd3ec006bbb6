#!/usr/bin/python3
"""An independent implementation of the serial framing, checked against the C++ codec.

Usage: frame_reference.py [emulator [emulator arguments...]] <path to codec_frames>
(an emulator in front when codec_frames was cross-built)

The frame: 0x1E, the 14 payload bytes each stuffed, the CRC high and low byte each stuffed,
0x1E. Stuffing puts 0x1B in front of any 0x1E or 0x1B. The CRC (polynomial 0x8005, register
starting at 0, message bits shifted in at the bottom, two zero bytes appended) covers the
payload as sent, escapes in front of payload bytes included, and nothing else.

Checks, in both directions:
  (a) streams encoded here, clean and damaged, are parsed by the C++ parser, which must report
      exactly what the parser here reports (each delivered payload and each discarded frame);
  (b) the C++ encoder's frames must equal the frames encoded here, byte for byte, and parse
      back here to their payloads.
The random vectors come from a seed, printed, and settable with ZRCCC_TEST_SEED.
"""

import os
import random
import subprocess
import sys

DELIMITER = 0x1E
ESCAPE = 0x1B
RESERVED = (DELIMITER, ESCAPE)
PAYLOAD_SIZE = 14


def crc_step(register, byte):
    """One byte through the register, as a 24-bit working value shifted eight times."""
    work = (register << 8) | byte
    for _ in range(8):
        work <<= 1
        if work & (1 << 24):
            work ^= 0x800500
    return (work >> 8) & 0xFFFF


def crc(data):
    register = 0
    for byte in bytes(data) + b"\x00\x00":
        register = crc_step(register, byte)
    return register


def pack_identifier(priority, reserved, data_page, pf, ps, sa):
    identifier = (priority << 26) | (reserved << 25) | (data_page << 24) | (pf << 16) | (ps << 8) | sa
    return (identifier << 3).to_bytes(4, "big")


def stuff(data):
    out = bytearray()
    for byte in data:
        if byte in RESERVED:
            out.append(ESCAPE)
        out.append(byte)
    return bytes(out)


def encode(payload):
    assert len(payload) == PAYLOAD_SIZE
    body = stuff(payload)
    return bytes([DELIMITER]) + body + stuff(crc(body).to_bytes(2, "big")) + bytes([DELIMITER])


class Parser:
    """The receive parser, as a state table over single bytes."""

    def __init__(self):
        self.state = "hunt"
        self.position = 0
        self.escaped = False
        self.register = 0
        self.payload = bytearray(PAYLOAD_SIZE)

    def _start(self):
        self.position = 0
        self.register = 0

    def feed(self, byte):
        """Returns None, ("D", payload bytes) or ("X",)."""
        if self.state == "hunt":
            if byte == DELIMITER:
                self._start()
                self.escaped = False
                self.state = "in_frame"
            return None
        if self.state == "in_frame":
            if self.escaped and byte not in RESERVED:
                self.escaped = False
                self.state = "hunt"
                return ("X",)
            if not self.escaped and byte == DELIMITER:
                self._start()
                return None
            if not self.escaped and byte == ESCAPE:
                self.escaped = True
                if self.position < PAYLOAD_SIZE:
                    self.register = crc_step(self.register, ESCAPE)
                return None
            self.escaped = False
            self.register = crc_step(self.register, byte)
            if self.position < PAYLOAD_SIZE:
                self.payload[self.position] = byte
                self.position += 1
            elif self.position == PAYLOAD_SIZE:
                self.position = PAYLOAD_SIZE + 1
            else:
                self.state = "expect_end"
            return None
        # expect_end
        self.state = "hunt"
        self.escaped = False
        if byte == DELIMITER and self.register == 0:
            return ("D", bytes(self.payload))
        return ("X",)


def parse(stream):
    parser = Parser()
    results = []
    for byte in stream:
        result = parser.feed(byte)
        if result is not None:
            results.append(result)
    return results


def format_results(results):
    if not results:
        return "-"
    return " ".join("D" + r[1].hex() if r[0] == "D" else "X" for r in results)


# The worked examples: priority 6, pf 0xEA, ps 0xFF, sa 0, data 00 EE 00; and priority 6,
# pf 0xEF, ps 0, sa 0, data 1E 01 00; and a payload in which every byte needs an escape.
PLAIN_PAYLOAD = bytes.fromhex("c757f800 80 03 00ee000000000000")
PLAIN_FRAME = bytes.fromhex("1e c757f800 80 03 00ee000000000000 ea26 1e")
STUFFED_PAYLOAD = bytes.fromhex("c7780000 80 03 1e01000000000000")
STUFFED_FRAME = bytes.fromhex("1e c7780000 80 03 1b1e01000000000000 831b1b 1e")
EVERY_BYTE_STUFFED = bytes.fromhex("1b1b1b1b1b1e1e1b1b1b1b1b1e1b")


def self_check():
    """The published values, so that a fault here is not mistaken for one in the codec."""
    assert crc(b"123456789") == 0xFEE8
    assert crc(b"abc") == 0xCADB
    assert pack_identifier(7, 1, 1, 0xFF, 0xFF, 0xFF) == bytes.fromhex("fffffff8")
    assert pack_identifier(6, 0, 0, 0xEA, 0xFF, 0x00) == PLAIN_PAYLOAD[:4]
    assert pack_identifier(6, 0, 0, 0xEF, 0x00, 0x00) == STUFFED_PAYLOAD[:4]
    assert encode(PLAIN_PAYLOAD) == PLAIN_FRAME
    assert encode(STUFFED_PAYLOAD) == STUFFED_FRAME
    assert crc(STUFFED_PAYLOAD) == 0x32ED
    assert crc(stuff(EVERY_BYTE_STUFFED)) == 0x1E1B and len(encode(EVERY_BYTE_STUFFED)) == 34
    assert parse(STUFFED_FRAME) == [("D", STUFFED_PAYLOAD)]
    assert parse(bytes.fromhex("1e1b05") + PLAIN_FRAME) == [("X",), ("D", PLAIN_PAYLOAD)]


def biased_byte(rng):
    pick = rng.randrange(4)
    if pick == 0:
        return DELIMITER
    if pick == 1:
        return ESCAPE
    return rng.randrange(256)


def random_payload(rng):
    return bytes(biased_byte(rng) for _ in range(PAYLOAD_SIZE))


def clean_stream(rng):
    out = bytearray()
    for _ in range(rng.randint(1, 6)):
        out += bytes(b if b != DELIMITER else 0 for b in (biased_byte(rng) for _ in range(rng.randrange(4))))
        out += encode(random_payload(rng))
    return bytes(out)


def damage(stream, rng):
    data = bytearray(stream)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(5)
        if not data:
            data.append(biased_byte(rng))
            continue
        at = rng.randrange(len(data))
        if kind == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            del data[at]
        elif kind == 2:
            data.insert(at, biased_byte(rng))
        elif kind == 3:
            del data[at:]
        else:
            data[at:at] = bytes(biased_byte(rng) for _ in range(rng.randint(1, 6)))
    return bytes(data)


def run_tool(tool, mode, lines):
    done = subprocess.run(tool + [mode], input="".join(line + "\n" for line in lines),
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"codec_frames {mode} failed ({done.returncode}): {done.stderr}")
    out = done.stdout.splitlines()
    if len(out) != len(lines):
        sys.exit(f"codec_frames {mode}: {len(out)} lines for {len(lines)} inputs")
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tool = sys.argv[1:]
    self_check()

    seed = int(os.environ.get("ZRCCC_TEST_SEED", "0"), 0) or random.SystemRandom().randrange(1, 2**32)
    print(f"random seed {seed} (replay with ZRCCC_TEST_SEED={seed})")
    rng = random.Random(seed)
    failures = 0

    # (a) Streams encoded here, parsed there.
    plain, stuffed = PLAIN_FRAME, STUFFED_FRAME
    streams = [plain, stuffed, plain[:-1] + stuffed, bytes.fromhex("1e1b05") + plain,
               bytes.fromhex("1e010203") + plain, plain[:-1] + bytes([0]) + plain[-1:] + stuffed,
               stuffed + plain[1:] + stuffed, plain[:-2] + bytes([ESCAPE]) + plain[-1:] + plain + stuffed]
    streams += [clean_stream(rng) for _ in range(400)]
    streams += [damage(clean_stream(rng), rng) for _ in range(2000)]
    streams += [bytes(biased_byte(rng) for _ in range(rng.randrange(80))) for _ in range(300)]
    got = run_tool(tool, "parse", [s.hex() for s in streams])
    delivered = discarded = 0
    for stream, line in zip(streams, got):
        results = parse(stream)
        delivered += sum(1 for r in results if r[0] == "D")
        discarded += sum(1 for r in results if r[0] == "X")
        if line != format_results(results):
            failures += 1
            if failures <= 5:
                print(f"parse mismatch on {stream.hex()}\n  C++:       {line}\n  reference: {format_results(results)}")

    # (b) Frames encoded there, compared and parsed here.
    payloads = [PLAIN_PAYLOAD, STUFFED_PAYLOAD, EVERY_BYTE_STUFFED, bytes(14), bytes([0xFF] * 14)]
    payloads += [random_payload(rng) for _ in range(3000)]
    frames = run_tool(tool, "encode", [p.hex() for p in payloads])
    for payload, line in zip(payloads, frames):
        frame = bytes.fromhex(line)
        if frame != encode(payload) or parse(frame) != [("D", payload)]:
            failures += 1
            if failures <= 5:
                print(f"encode mismatch for {payload.hex()}\n  C++:       {line}\n  reference: {encode(payload).hex()}")

    print(f"{len(streams)} streams parsed ({delivered} frames delivered, {discarded} discarded), "
          f"{len(payloads)} frames encoded; {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
