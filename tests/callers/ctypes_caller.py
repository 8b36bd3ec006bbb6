#!/usr/bin/python3
"""The C interface from Python's ctypes alone, against the simulator started with --tp-abort:
a request and its answer, a multipacket message from a device, a refused transfer reported by
the watchdog and decoded. The library is the file ZRCCC_LIBRARY names; the device ZRCCC_COM1."""
import ctypes
import os
import sys
import unittest

lib = ctypes.CDLL(os.environ["ZRCCC_LIBRARY"])


class HostMessage(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("code", ctypes.c_uint32), ("command", ctypes.c_uint8),
                ("subcommand", ctypes.c_uint8), ("address", ctypes.c_uint8),
                ("length", ctypes.c_uint16), ("data", ctypes.c_uint8 * 42)]


class LongHostMessage(ctypes.Structure):
    _pack_ = 1
    _fields_ = HostMessage._fields_[:-1] + [("data", ctypes.c_uint8 * 512)]


class ReturnCode(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("thread_id", ctypes.c_uint8), ("thread_text", ctypes.c_char * 256),
                ("exit_kind", ctypes.c_uint8), ("exit_text", ctypes.c_char * 256),
                ("error_id", ctypes.c_uint8), ("error_text", ctypes.c_char * 256),
                ("detail_id", ctypes.c_uint8), ("detail_text", ctypes.c_char * 256)]


Link = ctypes.c_void_p
u8p = ctypes.POINTER(ctypes.c_uint8)
for name, result, args in [
        ("zrccc_link_create", Link, [ctypes.c_char_p]),
        ("zrccc_link_destroy", None, [Link]),
        ("zrccc_open", ctypes.c_uint32, [Link, ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8,
                                         u8p, u8p]),
        ("zrccc_close", ctypes.c_uint32, [Link]),
        ("zrccc_set_rx_filter", ctypes.c_uint32, [Link, ctypes.c_uint8]),
        ("zrccc_get_rx_filter", ctypes.c_uint32, [Link, u8p]),
        ("zrccc_write", ctypes.c_uint32, [Link, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]),
        ("zrccc_read", ctypes.c_uint32, [Link, ctypes.POINTER(HostMessage), ctypes.c_uint32]),
        ("zrccc_flush", ctypes.c_uint32, [Link, ctypes.c_uint8]),
        ("zrccc_clean", ctypes.c_uint32, [Link]),
        ("zrccc_get_return_code", ctypes.c_uint32, [ctypes.c_int32, ctypes.c_uint32,
                                                    ctypes.POINTER(ReturnCode)])]:
    function = getattr(lib, name)
    function.restype, function.argtypes = result, args

RESPONDER, TP_RECEIVER, TP_SENDER = 0x26, 0x30, 0x90
TIMEOUT, CLOSED = 258, 500000


def message(address, command, subcommand, data):
    m = LongHostMessage(address=address, command=command, subcommand=subcommand,
                        length=len(data))
    ctypes.memmove(m.data, data, len(data))
    return m


class CtypesCaller(unittest.TestCase):
    def setUp(self):
        self.link = lib.zrccc_link_create(None)  # the device ZRCCC_COM1 names
        self.assertTrue(self.link)
        own, rx_filter = ctypes.c_uint8(0x55), ctypes.c_uint8(0)
        self.assertEqual(lib.zrccc_open(self.link, 115200, 12, 12, ctypes.byref(own),
                                        ctypes.byref(rx_filter)), 0)
        self.assertEqual((own.value, rx_filter.value), (0, 0xFF))

    def tearDown(self):
        self.assertEqual(lib.zrccc_close(self.link), 0)
        self.assertEqual(lib.zrccc_close(self.link), CLOSED)
        lib.zrccc_link_destroy(self.link)

    def next_from(self, address):
        got = HostMessage()
        for _ in range(50):
            status = lib.zrccc_read(self.link, ctypes.byref(got), 100)
            if status == TIMEOUT:
                continue
            self.assertEqual(status, 0)
            if got.address == address:
                return got
        self.fail(f"nothing from 0x{address:02X} in 5 s")

    def test_request_and_answer(self):
        short = HostMessage(address=RESPONDER, command=7, subcommand=1, length=4)
        ctypes.memmove(short.data, b"\xde\xad\xbe\xef", 4)
        self.assertEqual(lib.zrccc_write(self.link, ctypes.byref(short), ctypes.sizeof(short),
                                         1000), 0)
        answer = self.next_from(RESPONDER)
        self.assertEqual((answer.code, answer.command, answer.subcommand), (0, 7, 1))
        self.assertEqual(bytes(answer.data[:answer.length]), b"\xde\xad\xbe\xef")

    def test_multipacket_message_from_a_device(self):
        request = message(TP_SENDER, 7, 3, b"\x01")
        self.assertEqual(lib.zrccc_write(self.link, ctypes.byref(request),
                                         ctypes.sizeof(request), 1000), 0)
        answer = self.next_from(TP_SENDER)
        self.assertEqual((answer.code, answer.command, answer.subcommand), (0, 7, 3))
        self.assertEqual(bytes(answer.data[:answer.length]), bytes(range(18)))

    def test_refused_transfer_reported_and_decoded(self):
        refused = message(TP_RECEIVER, 0x33, 2, bytes(range(0x40, 0x54)))
        self.assertEqual(lib.zrccc_write(self.link, ctypes.byref(refused),
                                         ctypes.sizeof(refused), 1000), 0)
        report = self.next_from(TP_RECEIVER)
        self.assertEqual(report.code, 501200001)
        texts = ReturnCode()
        self.assertEqual(lib.zrccc_get_return_code(0, report.code, ctypes.byref(texts)), 0)
        self.assertEqual((texts.thread_id, texts.thread_text),
                         (5, b"ISO11783 CAN Multipacket TRANSMIT thread"))
        self.assertEqual((texts.detail_id, texts.detail_text),
                         (1, b"Connection aborted by other side"))

    def test_filter_and_refusals(self):
        rx_filter = ctypes.c_uint8()
        self.assertEqual(lib.zrccc_set_rx_filter(self.link, 0x0F), 0)
        self.assertEqual(lib.zrccc_get_rx_filter(self.link, ctypes.byref(rx_filter)), 0)
        self.assertEqual(rx_filter.value, 0x0F)
        self.assertEqual(lib.zrccc_flush(self.link, 0x04), 0)
        self.assertEqual(lib.zrccc_clean(self.link), 0)
        # A size that is neither form, and 511 data bytes: refused, nothing queued.
        self.assertEqual(lib.zrccc_write(self.link, ctypes.byref(message(RESPONDER, 7, 1, b"")),
                                         51 + 1, 0), 8)
        too_long = message(RESPONDER, 7, 1, b"")
        too_long.length = 511
        self.assertEqual(lib.zrccc_write(self.link, ctypes.byref(too_long),
                                         ctypes.sizeof(too_long), 0), 8)
        # A NULL link is a closed one.
        self.assertEqual(lib.zrccc_close(None), CLOSED)
        self.assertEqual(lib.zrccc_read(None, ctypes.byref(HostMessage()), 0), CLOSED)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
