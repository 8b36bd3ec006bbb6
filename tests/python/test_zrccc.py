"""The Python module against `zrccc sim` in its own process: single frames and multipacket
messages both ways, the filter, flushing, decoding, and the interpreter lock released while a
call blocks."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import zrccc

TOOL = os.environ["ZRCCC_TOOL"]
EXAMPLE = os.environ["ZRCCC_PY_EXAMPLE"]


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


def next_message(link, sender, timeout=3.0):
    """The next message from sender; fails on a watchdog report or when none comes."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        status, msg = link.read(int(left * 1000) + 1)
        if status == zrccc.TIMEOUT:
            continue
        assert status == zrccc.OK, f"read status {status}"
        assert msg.code == 0, f"report {msg.code}: {zrccc.decode(msg.code)}"
        if msg.address == sender:
            return msg
    raise AssertionError(f"no message from 0x{sender:02X} within {timeout} s")


class ModuleAgainstSimulator(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator()
        self.link = zrccc.Link(self.sim.device)
        self.assertEqual(self.link.open(115200, 12, 12), (0, 0x00, 0xFF))

    def tearDown(self):
        self.link.close()
        self.assertEqual(self.sim.quit(), 0)

    def test_single_frame_request_and_reply(self):
        self.assertEqual(self.link.write(0x26, 7, 1, b"\xde\xad\xbe\xef"), zrccc.OK)
        msg = next_message(self.link, 0x26)
        self.assertEqual((msg.command, msg.subcommand, msg.data), (7, 1, b"\xde\xad\xbe\xef"))
        self.sim.wait_for(r"18EF2600#0701DEADBEEF")

    def test_multipacket_message_to_a_device(self):
        data = bytes(range(1, 41))
        self.assertEqual(self.link.write(0x30, 9, 2, data, 1000), zrccc.OK)
        # 42 bytes in 6 packets: the receiver's end of message acknowledgement names them all.
        self.sim.wait_for(r"18EC0030#13002A06")
        status, msg = self.link.read(300)
        self.assertEqual(status, zrccc.TIMEOUT, msg)  # no failure reported

    def test_multipacket_message_from_a_device(self):
        self.assertEqual(self.link.write(0x90, 7, 3, b"\x01"), zrccc.OK)
        msg = next_message(self.link, 0x90)
        self.assertEqual((msg.command, msg.subcommand), (7, 3))
        self.assertEqual(msg.data, bytes(range(18)))

    def test_filter_flush_and_close(self):
        self.assertEqual(self.link.get_filter(), (0, 0xFF))
        self.assertEqual(self.link.set_filter(0x0F), 0)
        self.assertEqual(self.link.get_filter(), (0, 0x0F))
        self.assertEqual(self.link.flush(0x04 | 0x08), 0)
        # The link still carries messages after its queues were flushed.
        self.assertEqual(self.link.write(0x26, 7, 1, b"\x01"), zrccc.OK)
        self.assertEqual(next_message(self.link, 0x26).data, b"\x01")
        self.assertEqual(self.link.clean(), 0)
        self.assertEqual(self.link.close(), 0)
        self.assertEqual(self.link.close(), 500000)
        self.assertEqual(self.link.set_filter(1), 500000)

    def test_refuses_more_than_510_bytes(self):
        with self.assertRaises(ValueError):
            self.link.write(0x30, 1, 1, bytes(511))
        self.assertEqual(self.link.write(0x30, 1, 1, bytes(510), 1000), zrccc.OK)

    def test_blocking_read_lets_other_threads_run(self):
        started = time.monotonic()
        result = {}
        reader = threading.Thread(target=lambda: result.update(r=self.link.read(1000)))
        reader.start()
        ran_at = []
        while reader.is_alive():
            ran_at.append(time.monotonic() - started)
            time.sleep(0.01)
        reader.join()
        self.assertEqual(result["r"], (zrccc.TIMEOUT, None))
        # While the reader waits inside the library, this thread keeps running.
        self.assertTrue(any(0.3 < t < 0.7 for t in ran_at), ran_at[-5:])

    def test_example_script(self):
        # The script makes its Link without a device: ZRCCC_COM1 names it.
        self.assertEqual(self.link.close(), 0)  # the device is the script's now
        out = subprocess.run([sys.executable, EXAMPLE, "--to", "0x26", "--cmd", "7", "--sub",
                              "2", "CAFE"], capture_output=True, text=True, timeout=30,
                             env=dict(os.environ, ZRCCC_COM1=self.sim.device))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("from 0x26 cmd 0x07 sub 0x02 data CAFE", out.stdout)


class ModuleWithoutSimulator(unittest.TestCase):
    def test_decode(self):
        self.assertEqual(zrccc.decode(0)["thread"][1],
                         "Internal Watchdog for monitoring COMMs layer")
        texts = zrccc.decode(601300003)
        self.assertEqual(texts["thread"][1], "ISO11783 CAN Multipacket RECEIVE thread")
        self.assertEqual(texts["detail"][1], "Connection Aborted: Too many re-transmit requests")

    def test_open_reports_a_missing_device(self):
        missing = "/nonexistent/zrccc-device"
        for link in (zrccc.Link(missing), zrccc.Link(device=missing)):
            code, _, _ = link.open()
            self.assertEqual(code, 200002)
            self.assertEqual(link.close(), 500000)


if __name__ == "__main__":
    unittest.main()
