#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The frames come from the independent framing implementation in tests/serial, so the seeds do
not depend on the codec under test. The router and transport seeds follow the input layout
described at the top of each target. Run it again after changing the list; the files are
kept in the repository, next to inputs that fuzzing found.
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


# route_frame: pf, ps, sa, length, data, the shared bytes (own address, filter, tx and rx
# session peers), other shared bytes, then noise for the other header fields.
def route(pf, ps, sa, data, shared, other=(0x55, 0xAA, 0x33, 0x44)):
    return bytes([pf, ps, sa, len(data), *data, *shared, *other]) + bytes(range(1, 9))


AFTER_OPEN = (0x00, 0xFF, 0xFF, 0xFF)
OWN_80 = (0x80, 0xFF, 0xFF, 0xFF)
PGN = (0x00, 0xEF, 0x00)
ABORT = (0xFF, 0xFF, 0xFF, 0xFF, 0xFF, *PGN)

ROUTE_FRAME = {
    "other_node_default_filter": route(0xEF, 0x25, 0x10, [1, 2], AFTER_OPEN),
    "other_node_filter_no_shared_bit": route(0xEF, 0x25, 0x10, [1, 2], (0, 0x02, 0xFF, 0xFF)),
    "pdu2_whatever_the_filter": route(0xFE, 0xD8, 0x10, [], (0, 0x00, 0xFF, 0xFF)),
    "address_claim_to_this_node": route(0xEE, 0x00, 0x10, [1, 2, 3], AFTER_OPEN),
    "tp_dt_to_this_node": route(0xEB, 0x80, 0x10, [1, 2, 3, 4, 5, 6, 7, 8], OWN_80),
    "tp_dt_to_other_node": route(0xEB, 0x25, 0x10, [1, 2, 3], OWN_80),
    "cts_from_any_sender": route(0xEC, 0x80, 0x33, [0x11, 2, 1, 0xFF, 0xFF, *PGN], OWN_80),
    "eoma_from_any_sender": route(0xEC, 0x80, 0x33, [0x13, 0, 9, 2, 0xFF, *PGN], OWN_80),
    "rts_to_receive": route(0xEC, 0x80, 0x33, [0x10, 0, 9, 2, 0xFF, *PGN], OWN_80),
    "bam_to_receive": route(0xEC, 0x80, 0x33, [0x20, 0, 9, 2, 0xFF, *PGN], OWN_80),
    "unknown_control_dropped": route(0xEC, 0x80, 0x33, [0x15], OWN_80),
    "control_without_data": route(0xEC, 0x80, 0x33, [], OWN_80),
    "bam_to_global": route(0xEC, 0xFF, 0x33, [0x20, 0, 9, 2, 0xFF, *PGN], AFTER_OPEN),
    "abort_from_tx_peer": route(0xEC, 0x00, 0x80, ABORT, (0, 0xFF, 0x80, 0xFF)),
    "abort_from_rx_peer": route(0xEC, 0x00, 0x80, ABORT, (0, 0xFF, 0xFF, 0x80)),
    "abort_both_peers": route(0xEC, 0x00, 0x80, ABORT, (0, 0xFF, 0x80, 0x80)),
    "abort_from_stranger": route(0xEC, 0x00, 0x80, ABORT, (0, 0xFF, 0x81, 0x82)),
    "abort_from_ff_no_transfer": route(0xEC, 0x00, 0xFF, ABORT, AFTER_OPEN),
}


# tp_tx_session: a message header, then one entry per thing the session asks for.
def message(dest=0x80, size=9, delivered=None, pf=0xEF, sa=0x1C, bits=0):
    if delivered is None:
        delivered = 16 + size
    return bytes([pf, dest, sa, bits, size & 0xFF, size >> 8, delivered & 0xFF, delivered >> 8])


OK = b"\x00"  # a write that goes through
TIMEOUT = b"\x00"  # a control read that runs out


def answer(c, b1=0xFF, b2=0xFF, b3=0xFF, b4=0xFF, elapsed=0, pf=None, sa=None, pgn=None,
           delivered=None, length=None):
    flags = ((pf is not None) * 1 | (sa is not None) * 2 | (pgn is not None) * 4
             | (delivered is not None) * 8 | (length is not None) * 16)
    out = [0x10, flags, elapsed, c, b1, b2, b3, b4]
    for value in (pf, sa):
        if value is not None:
            out.append(value)
    if pgn is not None:
        out += list(pgn)
    for value in (delivered, length):
        if value is not None:
            out.append(value)
    return bytes(out)


def cts(packets, nxt, **kw):
    return answer(0x11, packets, nxt, **kw)


def eoma(**kw):
    return answer(0x13, 0, 9, 2, **kw)


def peer_abort(**kw):
    return answer(0xFF, **kw)


def sent(cts_frame, packets):
    return cts_frame + OK * packets


NINE = message() + OK
STRANGERS = (eoma(sa=0x33) + cts(2, 1, sa=0x33) + cts(0, 1, sa=0x33) + peer_abort(sa=0xFF)
             + eoma(pgn=(0x00, 0xFE, 0xD8)) + eoma(pf=0xEF) + eoma(delivered=10)
             + answer(0x13, length=0, sa=0x33))

TP_TX_SESSION = {
    "nine_bytes": NINE + sent(cts(2, 1), 2) + eoma(),
    "largest_message": message(size=512) + OK + sent(cts(74, 1), 74) + eoma(),
    "pieces_holds_repeats_past_the_end": message(size=42) + OK + sent(cts(2, 1), 2) + cts(0, 1)
    + cts(0, 0) + sent(cts(2, 3), 2) + sent(cts(2, 2), 2) + sent(cts(3, 5), 3) + eoma(),
    "sequence_wraps": NINE + sent(cts(2, 255), 2) + eoma(),
    "strangers_then_the_transfer": NINE + STRANGERS + sent(cts(2, 1), 2) + STRANGERS + eoma(),
    "strangers_until_the_wait_runs_out": NINE + cts(0, 1) + STRANGERS + TIMEOUT + OK + OK,
    "answer_too_late": NINE + eoma(elapsed=0xFF) + OK + OK,
    "no_answer": NINE + TIMEOUT + OK + OK,
    "peer_abort": NINE + sent(cts(1, 1), 1) + peer_abort() + OK,
    "cts_for_packet_zero": NINE + cts(2, 0) + OK + OK,
    "eoma_without_pgn_bytes": NINE + eoma(length=4) + OK + OK,
    "unknown_control_byte": NINE + answer(0x20) + OK + OK,
    "longest_control_record": NINE + peer_abort(length=42) + OK,
    "to_the_global_address": message(dest=0xFF) + OK + NINE + sent(cts(2, 1), 2) + eoma(),
    "pdu2_with_page_bits": message(pf=0xFE, dest=0xD8, bits=3, size=12) + OK
    + sent(cts(2, 1, sa=0xD8, pgn=(0x03, 0xFE, 0xD8)), 2) + eoma(sa=0xD8, pgn=(0x03, 0xFE, 0xD8)),
    "rts_write_fails": NINE[:-1] + b"\xF0",
    "packet_write_fails": NINE + cts(3, 1) + OK + b"\xF8" + OK,
    "abort_write_fails": NINE + TIMEOUT + b"\xFC",
    "control_read_fails": NINE + b"\x09" + OK,
    "report_write_fails": NINE + TIMEOUT + OK + b"\xF4",
    "length_beyond_delivered": message(size=14, delivered=25) + OK + sent(cts(2, 1), 2) + eoma(),
    "message_cut_inside_its_header": message(delivered=10) + OK + TIMEOUT + OK + OK,
    "two_transfers": NINE + sent(cts(2, 1), 2) + eoma() + message(dest=0x26, size=20) + OK
    + sent(cts(3, 1, sa=0x26), 3) + eoma(sa=0x26),
}


# tp_rx_session: one entry per read or write the session asks for; frames to 0x1C.
def frame(d, pf="cm", sa=None, elapsed=0, delivered=None, length=None):
    sel = {"dt": 0, "cm": 1}.get(pf, 3)
    flags = sel | (sa is not None) * 4 | (delivered is not None) * 8 | (length is not None) * 16
    out = [0x18, flags, elapsed, *d]
    if sel == 3:
        out.append(pf)
    for value in (sa, delivered, length):
        if value is not None:
            out.append(value)
    return bytes(out)


def rts(size, packets, sa=None, pgn=PGN, control=0x10, **kw):
    return frame([control, size >> 8, size & 0xFF, packets, 0xFF, *pgn], sa=sa, **kw)


def packet(seq, sa=None, **kw):
    return frame([seq] + [(7 * (seq - 1) + i + 1) & 0xFF for i in range(7)], pf="dt", sa=sa, **kw)


def packets(*seqs):
    return b"".join(packet(s) for s in seqs)


RX_TIMEOUT = b"\x00"
CLAIM_TX = b"\x10"  # the transmit thread claims (or frees) its byte
RX_ABORT = frame([0xFF, 0xFF, 0xFF, 0xFF, 0xFF, *PGN])
IGNORED = rts(9, 2, sa=0xFE) + rts(9, 2, sa=0xFF, control=0x20)

TP_RX_SESSION = {
    "twenty_bytes": rts(20, 3) + OK + packets(1, 2, 3) + OK + OK,
    "forty_two_bytes": rts(42, 6) + OK + packets(1, 2, 3, 4, 5, 6) + OK + OK,
    "forty_three_bytes_refused": rts(43, 7) + OK + OK,
    "size_low_byte_first": frame([0x10, 0x14, 0x00, 3, 0xFF, *PGN]) + OK + OK,
    "refused_while_sending": CLAIM_TX + rts(10, 2) + OK + OK + CLAIM_TX + rts(9, 2) + OK
    + packets(1, 2) + OK + OK,
    "retransmission": rts(20, 3) + OK + packets(1, 3) + OK + packets(3, 2, 3) + OK + OK,
    "too_many_retransmissions": rts(35, 5) + OK + packet(1) + packet(3) + OK + packet(2)
    + packet(4) + OK + packet(3) + packet(5) + OK + packet(4) + packet(1) + OK + OK,
    "no_packet_after_the_cts": rts(20, 3) + OK + RX_TIMEOUT + OK + OK,
    "pause_between_packets": rts(20, 3) + OK + packet(1) + packet(2, elapsed=0x40) + OK + OK,
    "peer_abort": rts(20, 3) + OK + packet(1) + RX_ABORT + OK,
    "rts_from_a_third_node": rts(20, 3) + OK + packet(1) + rts(9, 2, sa=0x90) + OK + OK,
    "bam_during_the_transfer": rts(20, 3) + OK + packet(1) + rts(9, 2, control=0x20) + OK + OK,
    "cts_during_the_transfer": rts(20, 3) + OK + packet(1)
    + frame([0x11, 1, 1, 0xFF, 0xFF, *PGN]) + OK + OK,
    "packet_after_the_transfer": rts(9, 2) + OK + packets(1, 2) + OK + OK + packet(3, sa=0x55)
    + OK + OK,
    "packet_before_any_rts": packet(1, sa=0x55) + rts(9, 2) + OK + packets(1, 2) + OK + OK,
    "ignored_openers": IGNORED + rts(20, 3) + OK + packet(1) + IGNORED + packets(2, 3) + OK + OK,
    "ignored_openers_until_the_wait_runs_out": rts(20, 3) + OK + packet(1) + IGNORED * 3
    + RX_TIMEOUT + OK + OK,
    "fewer_packets_than_the_size_needs": rts(20, 2) + OK + packets(1, 2) + OK + OK,
    "short_packet": rts(9, 2) + OK + packet(1) + frame([2, 0x42, 0, 0, 0, 0, 0, 0], pf="dt",
                                                        length=2) + OK + OK,
    "frame_cut_inside_its_header": rts(9, 2) + OK + packet(1, delivered=12) + packets(1, 2)
    + OK + OK,
    "page_bits_and_pdu2_group": rts(9, 2, pgn=(0x03, 0xFE, 0xD8)) + OK + packets(1, 2) + OK + OK,
    "other_pgn_frame_during_the_transfer": rts(9, 2) + OK + packet(1)
    + frame([1, 2, 3, 4, 5, 6, 7, 8], pf=0xEF) + OK + OK,
    "cts_write_fails": rts(20, 3) + b"\xF0",
    "eoma_write_fails": rts(9, 2) + OK + packets(1, 2) + b"\xF8",
    "delivery_fails": rts(9, 2) + OK + packets(1, 2) + OK + b"\xFC",
    "report_write_fails": rts(20, 3) + OK + RX_TIMEOUT + OK + b"\xF4",
    "read_fails_in_the_transfer": rts(20, 3) + OK + packet(1) + b"\x09" + OK,
    "read_fails_while_idle": b"\x0A",
    "two_transfers": rts(9, 2) + OK + packets(1, 2) + OK + OK + rts(14, 2, sa=0x26) + OK
    + packet(1, sa=0x26) + packet(2, sa=0x26) + OK + OK,
}


def main():
    for target, seeds in (("parse_stream", PARSE_STREAM), ("encode_roundtrip", ENCODE_ROUNDTRIP),
                          ("route_frame", ROUTE_FRAME), ("tp_tx_session", TP_TX_SESSION),
                          ("tp_rx_session", TP_RX_SESSION)):
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
