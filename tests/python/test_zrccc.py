"""The Python module against `zrccc sim` in its own process: the context manager, messages and
watchdog reports, each exception, None on a time-out, iteration, the interpreter lock released
while a call blocks, and a blocked read interrupted by Ctrl-C."""
import ctypes
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

import zrccc
from zrccc import _clib

TOOL = os.environ["ZRCCC_TOOL"]
EXAMPLE = os.environ["ZRCCC_PY_EXAMPLE"]
RESPONDER, TP_RECEIVER, TP_SENDER = 0x26, 0x30, 0x90
MISSING = "/nonexistent/zrccc-device"


class Simulator:
    """`zrccc sim --verbose`, steered through its standard input; its output is kept."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([TOOL, "sim", "--verbose", "--duration", "60000", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.device = self.wait_for(r"^ZRCCC_COM1=(\S+)$").group(1)
        self.wait_for(r"^ready$")

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # end of output
            self.changed.notify_all()

    def wait_for(self, pattern, timeout=10.0):
        """The first output line matching pattern, waiting for it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if line is not None and (m := regex.search(line)):
                        return m
                left = deadline - time.monotonic()
                if (self.lines and self.lines[-1] is None) or left <= 0:
                    raise AssertionError(f"no line matching {pattern!r} in:\n" +
                                         "\n".join(l for l in self.lines if l is not None))
                self.changed.wait(left)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def quit(self):
        if self.proc.poll() is None:
            self.command("quit")
        code = self.proc.wait(timeout=20)
        self.reader.join(timeout=20)
        self.proc.stdin.close()
        self.proc.stdout.close()
        return code


def next_from(link, sender, timeout=3.0):
    """The next message or report from sender; fails when none comes."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        item = link.read(timeout=left)
        if item is not None and item.address == sender:
            return item
    raise AssertionError(f"nothing from 0x{sender:02X} within {timeout} s")


class WithSimulator(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator()
        self.link = zrccc.Link(self.sim.device, baud_rate=115200)

    def tearDown(self):
        self.link.close()
        self.assertEqual(self.sim.quit(), 0)


class LinkAgainstSimulator(WithSimulator):
    def test_context_manager_opens_and_closes(self):
        self.link.close()
        with zrccc.Link(self.sim.device) as link:
            self.assertEqual((link.own_address, link.rx_filter), (0x00, 0xFF))
            link.write(RESPONDER, 7, 1, b"\x01")
            self.assertEqual(next_from(link, RESPONDER).data, b"\x01")
        # Closed on leaving the block, also when it ends with an exception.
        with self.assertRaises(zrccc.Closed):
            link.write(RESPONDER, 7, 1)
        with self.assertRaises(KeyError):
            with zrccc.Link(self.sim.device) as second:
                raise KeyError("inside")
        with self.assertRaises(zrccc.Closed):
            second.read(timeout=0)
        # The device is free again: a new link opens it.
        with zrccc.Link(self.sim.device) as third:
            self.assertEqual(third.own_address, 0)

    def test_request_and_reply_is_a_message(self):
        self.link.write(RESPONDER, 7, 1, b"\xde\xad\xbe\xef")
        msg = next_from(self.link, RESPONDER)
        self.assertEqual(msg, zrccc.Message(7, 1, RESPONDER, b"\xde\xad\xbe\xef"))
        self.assertIsInstance(msg, zrccc.Message)
        self.assertEqual(repr(msg), "zrccc.Message(command=0x07, subcommand=0x01, "
                                    "address=0x26, data=b'\\xde\\xad\\xbe\\xef')")
        self.sim.wait_for(r"18EF2600#0701DEADBEEF")

    def test_data_as_any_bytes_like_object(self):
        for data in (bytearray(b"\x01\x02"), memoryview(b"\x01\x02")):
            self.link.write(RESPONDER, 7, 1, data)
            self.assertEqual(next_from(self.link, RESPONDER).data, b"\x01\x02")

    def test_multipacket_message_to_a_device(self):
        data = bytes(range(1, 41))
        self.link.write(TP_RECEIVER, 9, 2, data)
        # 42 bytes in 6 packets: the receiver's end of message acknowledgement names them all.
        self.sim.wait_for(r"18EC0030#13002A06")
        self.assertIsNone(self.link.read(timeout=0.3))  # no failure reported

    def test_multipacket_message_from_a_device(self):
        self.link.write(TP_SENDER, 7, 3, b"\x01")
        msg = next_from(self.link, TP_SENDER)
        self.assertEqual(msg, zrccc.Message(7, 3, TP_SENDER, bytes(range(18))))

    def test_refused_transfer_is_a_decoded_report(self):
        self.sim.command("tp-receive abort")
        self.sim.wait_for(r"^ok$")
        self.link.write(TP_RECEIVER, 0x33, 2, bytes(range(20)))
        report = next_from(self.link, TP_RECEIVER)
        self.assertIsInstance(report, zrccc.Report)
        self.assertEqual(report.code, 501200001)
        self.assertEqual(report.thread, (5, "ISO11783 CAN Multipacket TRANSMIT thread"))
        self.assertEqual(report.error, (12, "MultiPacket Data Transfer TRANSMIT failure"))
        self.assertEqual(report.detail, (1, "Connection aborted by other side"))
        self.assertEqual(report.kind.id, 0)
        self.assertEqual((report.command, report.subcommand), (0x33, 2))
        self.assertEqual(str(report), "ISO11783 CAN Multipacket TRANSMIT thread: MultiPacket "
                                      "Data Transfer TRANSMIT failure: Connection aborted by "
                                      "other side (code 501200001).")

    def test_read_returns_none_on_time_out(self):
        for timeout in (0, 0.25):
            started = time.monotonic()
            self.assertIsNone(self.link.read(timeout=timeout))
            self.assertGreaterEqual(time.monotonic() - started, timeout)
        self.assertLess(time.monotonic() - started, 1.0)

    def test_messages_iterates_until_quiet(self):
        for n in range(3):
            self.link.write(RESPONDER, 7, 1, bytes([n]))
        got = [item.data for item in self.link.messages(timeout=0.5)
               if item.address == RESPONDER]
        self.assertEqual(got, [b"\x00", b"\x01", b"\x02"])

    def test_messages_ends_when_another_thread_closes(self):
        items = []
        reader = threading.Thread(target=lambda: items.extend(self.link.messages()))
        reader.start()
        self.link.write(RESPONDER, 7, 1, b"\x05")
        deadline = time.monotonic() + 3
        while not any(getattr(i, "address", None) == RESPONDER for i in items):
            self.assertLess(time.monotonic(), deadline, items)
            time.sleep(0.01)
        self.link.close()
        reader.join(timeout=3)
        self.assertFalse(reader.is_alive(), "the generator did not end on close")

    def test_blocked_read_raises_closed_when_another_thread_closes(self):
        result = {}

        def read():
            try:
                result["item"] = self.link.read(timeout=10)
            except zrccc.Closed as e:
                result["closed"] = e
        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(0.2)  # let it block; a close before the read would raise Closed as well
        self.link.close()
        reader.join(timeout=3)
        self.assertFalse(reader.is_alive())
        self.assertIn(result["closed"].code, (128, 500000), result)

    def test_filter_flush_and_clean(self):
        self.assertEqual(self.link.rx_filter, 0xFF)
        self.link.rx_filter = 0x0F
        self.assertEqual(self.link.rx_filter, 0x0F)
        self.link.flush(zrccc.FLUSH_HOST_RX | zrccc.FLUSH_CAN_RX)
        self.link.write(RESPONDER, 7, 1, b"\x01")
        self.assertEqual(next_from(self.link, RESPONDER).data, b"\x01")
        self.link.clean()

    def test_closed_link_raises_closed(self):
        self.link.close()
        self.link.close()  # closing twice is fine
        for call in (lambda: self.link.write(RESPONDER, 7, 1), lambda: self.link.read(0),
                     lambda: self.link.rx_filter, self.link.clean):
            with self.assertRaises(zrccc.Closed) as raised:
                call()
            self.assertEqual(raised.exception.code, 500000)
            self.assertIsInstance(raised.exception, zrccc.Error)
            self.assertEqual(str(raised.exception), "Comms layer is closed (code 500000).")
        # reopen() gives a working link again.
        self.link.reopen()
        self.link.write(RESPONDER, 7, 1, b"\x09")
        self.assertEqual(next_from(self.link, RESPONDER).data, b"\x09")

    def test_write_raises_timeout_when_the_queue_stays_full(self):
        # The receiver holds the first transfer; the ones behind it fill the queues.
        self.sim.command("tp-receive hold 60000")
        self.sim.wait_for(r"^ok$")
        with self.assertRaises(zrccc.Timeout) as raised:
            for n in range(500):
                self.link.write(TP_RECEIVER, 1, n & 0xFF, bytes(20), timeout=0.05)
        self.assertEqual(raised.exception.code, 258)
        self.assertEqual(str(raised.exception), "The time-out passed (status 258).")

    def test_wrong_arguments(self):
        cases = [
            (ValueError, lambda: self.link.write(0x30, 1, 1, bytes(511))),
            (ValueError, lambda: self.link.write(256, 1, 1)),
            (ValueError, lambda: self.link.write(-1, 1, 1)),
            (TypeError, lambda: self.link.write(0x26, 1.5, 1)),
            (TypeError, lambda: self.link.write(0x26, 1, 1, "text")),
            (TypeError, lambda: self.link.write(0x26, 1, 1, 5)),
            (ValueError, lambda: self.link.write(0x26, 1, 1, timeout=-1)),
            (ValueError, lambda: self.link.read(timeout=float("nan"))),
            (TypeError, lambda: self.link.read(timeout="1")),
            (ValueError, lambda: setattr(self.link, "rx_filter", 256)),
            (ValueError, lambda: self.link.flush(0x100)),
            (TypeError, lambda: zrccc.Link(42)),
            (ValueError, lambda: zrccc.Link(MISSING, baud_rate=-1)),
            # Cut at the zero, the name would be another device: the simulator's.
            (ValueError, lambda: zrccc.Link(self.sim.device + "\0x")),
        ]
        for error, call in cases:
            with self.subTest(error=error):
                self.assertRaises(error, call)
        # 510 bytes is the most, and fits; an infinite time-out waits as long as it takes.
        self.link.write(TP_RECEIVER, 1, 1, bytes(510), timeout=float("inf"))

    def test_blocking_read_lets_other_threads_run(self):
        started = time.monotonic()
        result = {}
        reader = threading.Thread(target=lambda: result.update(r=self.link.read(timeout=1.0)))
        reader.start()
        ran_at = []
        while reader.is_alive():
            ran_at.append(time.monotonic() - started)
            time.sleep(0.01)
        reader.join()
        self.assertIsNone(result["r"])
        # While the reader waits inside the library, this thread keeps running.
        self.assertTrue(any(0.3 < t < 0.7 for t in ran_at), ran_at[-5:])

    def test_ctrl_c_interrupts_a_blocked_read(self):
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        started = time.monotonic()
        timer.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                self.link.read()  # no time-out: would wait for ever
        finally:
            timer.cancel()
        # Interrupted within a slice or two, not at the end of a wait with no end.
        self.assertLess(time.monotonic() - started, 2.0)
        # The link still works.
        self.link.write(RESPONDER, 7, 1, b"\x02")
        self.assertEqual(next_from(self.link, RESPONDER).data, b"\x02")

    def test_message_taken_as_ctrl_c_arrives_is_kept(self):
        # Ctrl-C raised just as the library handed over a message: the next read returns it.
        self.link.write(RESPONDER, 7, 1, b"\x03")
        real = _clib.lib.zrccc_read

        def read_then_interrupt(handle, record, timeout_ms):
            status = real(handle, record, 2000)
            assert status == 0, status
            raise KeyboardInterrupt
        _clib.lib.zrccc_read = read_then_interrupt
        try:
            with self.assertRaises(KeyboardInterrupt):
                self.link.read()
        finally:
            _clib.lib.zrccc_read = real
        self.assertEqual(self.link.read(timeout=0), zrccc.Message(7, 1, RESPONDER, b"\x03"))

    def test_example_script(self):
        # The script makes its Link without a device: ZRCCC_COM1 names it.
        self.link.close()  # the device is the script's now
        out = subprocess.run([sys.executable, EXAMPLE, "--to", "0x26", "--cmd", "7", "--sub",
                              "2", "CAFE"], capture_output=True, text=True, timeout=30,
                             env=dict(os.environ, ZRCCC_COM1=self.sim.device))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("from 0x26 cmd 0x07 sub 0x02 data CAFE", out.stdout)


class ModuleWithoutSimulator(unittest.TestCase):
    def test_decode(self):
        self.assertEqual(zrccc.decode(0).thread.text,
                         "Internal Watchdog for monitoring COMMs layer")
        texts = zrccc.decode(601300003)
        self.assertEqual(texts.thread, (6, "ISO11783 CAN Multipacket RECEIVE thread"))
        self.assertEqual(texts.detail.text, "Connection Aborted: Too many re-transmit requests")
        self.assertEqual(zrccc.decode(500000, is_api=True).thread.id, 0)
        with self.assertRaises(ValueError):
            zrccc.decode(1 << 32)

    def test_report_ends_the_link_only_when_a_thread_ended(self):
        for code, ends in ((501200001, False), (601300006, False), (2400200005, True),
                           (2101100258, True)):
            t = zrccc.decode(code)
            report = zrccc.Report(code, t.thread, t.kind, t.error, t.detail, 0, 0, 0, b"")
            self.assertEqual(report.ends_link, ends, code)

    def test_missing_device_raises_error_with_the_system_text(self):
        for make in (lambda: zrccc.Link(MISSING), lambda: zrccc.Link(device=MISSING)):
            with self.assertRaises(zrccc.Error) as raised:
                make()
            e = raised.exception
            self.assertNotIsInstance(e, (zrccc.Closed, zrccc.Timeout))
            self.assertEqual(e.code, 200002)
            self.assertEqual(e.detail, (2, os.strerror(2)))
            self.assertEqual(str(e), "Windows COMM port error reported from OS: "
                                     f"{os.strerror(2)} (code 200002).")

    def test_records_match_the_c_layout(self):
        self.assertEqual([ctypes.sizeof(t) for t in (_clib.HostMessage, _clib.LongHostMessage,
                                                     _clib.ReturnCode)], [51, 521, 1028])
        self.assertEqual((_clib.HostMessage.length.offset, _clib.HostMessage.data.offset), (7, 9))
        self.assertEqual(_clib.ReturnCode.detail_text.offset, 772)


if __name__ == "__main__":
    unittest.main()
