#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The frames come from the independent framing implementation in tests/serial, so the seeds do
not depend on the codec under test. Run it again after changing the list; the files are kept
in the repository.
"""

import os
import sys

sys.dont_write_bytecode = True  # keep tests/serial free of caches
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "serial"))

from frame_reference import (EVERY_BYTE_STUFFED, PLAIN_FRAME, PLAIN_PAYLOAD,  # noqa: E402
                             STUFFED_FRAME, STUFFED_PAYLOAD, encode)


def with_byte(data, index, value):
    out = bytearray(data)
    out[index] = value
    return bytes(out)


LONGEST_FRAME = encode(EVERY_BYTE_STUFFED)
CRC_0B1B_PAYLOAD = PLAIN_PAYLOAD[:12] + bytes([0x90, 0x76])

PARSE_STREAM = {
    "plain_frame": PLAIN_FRAME,
    "stuffed_frame": STUFFED_FRAME,
    "longest_frame": LONGEST_FRAME,
    "back_to_back": PLAIN_FRAME + STUFFED_FRAME + LONGEST_FRAME,
    "shared_delimiter": STUFFED_FRAME + PLAIN_FRAME[1:] + STUFFED_FRAME,
    "fragment_then_frame": bytes.fromhex("1e010203") + PLAIN_FRAME,
    "bad_escape_then_frame": bytes.fromhex("1e1b05") + PLAIN_FRAME,
    "extra_byte_before_end": PLAIN_FRAME[:-1] + b"\x00" + PLAIN_FRAME[-1:] + STUFFED_FRAME,
    "crc_of_unstuffed_payload": bytes.fromhex("1e c7780000 80 03 1b1e01000000000000 32ed 1e")
    + PLAIN_FRAME,
    "flipped_crc_bit": with_byte(PLAIN_FRAME, 15, 0xEB) + PLAIN_FRAME,
    "escaped_end": with_byte(PLAIN_FRAME, 16, 0x1B) + PLAIN_FRAME + STUFFED_FRAME,
    # CRC 0x0B1B ends the frame 0B 1B 1B 1E; one flip makes it 1B 1B 1B 1E.
    "escape_pairing_onto_end": with_byte(encode(CRC_0B1B_PAYLOAD), 15, 0x1B) + PLAIN_FRAME
    + STUFFED_FRAME,
    "cut_frame": STUFFED_FRAME[:10] + PLAIN_FRAME,
    "length_byte_ff": encode(with_byte(PLAIN_PAYLOAD, 5, 0xFF)),
    "noise_then_frame": bytes.fromhex("001b05ff1b1b") + STUFFED_FRAME,
}

ENCODE_ROUNDTRIP = {
    "plain_payload": PLAIN_PAYLOAD,
    "stuffed_payload": STUFFED_PAYLOAD,
    "every_byte_stuffed": EVERY_BYTE_STUFFED,
    "three_payloads": PLAIN_PAYLOAD + STUFFED_PAYLOAD + EVERY_BYTE_STUFFED,
    "partial_payload": STUFFED_PAYLOAD[:9],
    "all_ff": bytes([0xFF] * 14),
}


def main():
    for target, seeds in (("parse_stream", PARSE_STREAM), ("encode_roundtrip", ENCODE_ROUNDTRIP)):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
