"""Host messages to and from CAN bus devices through a serial-to-CAN converter.

    import zrccc
    with zrccc.Link("/dev/ttyUSB0", baud_rate=115200) as link:
        link.write(0x26, 7, 1, b"\\xde\\xad")
        for item in link.messages(timeout=2.0):
            print(item)

A Link opens when it is made and closes when its ``with`` block ends. Failures raise
zrccc.Error (zrccc.Timeout, zrccc.Closed); wrong arguments raise ValueError or TypeError.
Time-outs are in seconds. Blocking calls release the interpreter lock and wait in short slices,
so Ctrl-C interrupts them. The shared library is found beside the installed module, else by the
system's rules; ZRCCC_LIBRARY names another.
"""
import ctypes
import math
import operator
import os
import time
from collections import deque
from dataclasses import dataclass
from typing import Iterator, NamedTuple, Optional, Union

from . import _clib

__all__ = ["Closed", "Error", "Field", "Link", "Message", "Report", "Texts", "Timeout", "decode",
           "FLUSH_STATUS", "FLUSH_HOST_TX", "FLUSH_HOST_RX", "FLUSH_CAN_RX", "FLUSH_SERIAL_TX",
           "FLUSH_TP_CONTROL", "MAX_DATA"]

MAX_DATA = 510
"""The most data bytes one message carries; more than 6 cross the bus as a transfer."""

FLUSH_STATUS, FLUSH_HOST_TX, FLUSH_HOST_RX = 0x01, 0x02, 0x04
FLUSH_CAN_RX, FLUSH_SERIAL_TX, FLUSH_TP_CONTROL = 0x08, 0x10, 0x40

_SHORT_DATA = 42
_OK, _QUEUE_CLOSED, _TIMED_OUT = 0, 128, 258
_CLOSED = 500_000
# The queue statuses are plain numbers, not composite codes; their texts are these.
_QUEUE_TEXTS = {8: "The message does not fit its record", _QUEUE_CLOSED: "The queue is closed",
                _TIMED_OUT: "The time-out passed", 0xFFFFFFFF: "The queue failed"}
# Codes below this come from the library's functions (thread and kind both 0); above, they are
# a thread's exit code.
_FIRST_THREAD_CODE = 100_000_000
# A blocked call waits this long at a time inside the library, then lets Python run its signal
# handlers (Ctrl-C); a message arriving wakes it at once whatever the slice.
_SLICE_MS = 100
# A length no received record has: a record that still holds it after a read was not filled.
_UNFILLED = 0xFFFF


class Field(NamedTuple):
    """One field of a code (thread, kind, error or detail): its number and its text."""
    id: int
    text: str


class Texts(NamedTuple):
    """The four fields of a code."""
    thread: Field
    kind: Field
    error: Field
    detail: Field


def decode(code: int, *, is_api: bool = False) -> Texts:
    """The four texts of ``code``: ``is_api`` for a code a call returned, not a report's."""
    code = _integer("code", code, 0xFFFFFFFF)
    if is_api and code in _QUEUE_TEXTS:
        empty = Field(0, "")
        return Texts(empty, empty, Field(0, _QUEUE_TEXTS[code]), empty)
    out = _clib.ReturnCode()
    _clib.lib.zrccc_get_return_code(1 if is_api else 0, code, ctypes.byref(out))
    return Texts(Field(out.thread_id, _text(out.thread_text)),
                 Field(out.exit_kind, _text(out.exit_text)),
                 Field(out.error_id, _text(out.error_text)),
                 Field(out.detail_id, _text(out.detail_text)))


def _text(raw: bytes) -> str:
    # The system's error texts are in its own encoding; a byte it cannot decode is shown, not fatal.
    return raw.decode("utf-8", errors="replace")


def _sentence(code: int, texts: Texts, is_api: bool) -> str:
    if is_api and code in _QUEUE_TEXTS:
        return f"{texts.error.text} (status {code})."
    what = texts.error.text
    if texts.detail.id != 0 or texts.error.id == 0:
        what += f": {texts.detail.text}"
    if not is_api:
        what = f"{texts.thread.text}: {what}"
    return f"{what} (code {code})."


class Error(Exception):
    """A failure the library reported: ``code`` and its four texts."""

    def __init__(self, code: int) -> None:
        super().__init__(code)
        self.code = code
        self.is_api = code < _FIRST_THREAD_CODE
        self.thread, self.kind, self.error, self.detail = decode(code, is_api=self.is_api)

    def __str__(self) -> str:
        return _sentence(self.code, Texts(self.thread, self.kind, self.error, self.detail),
                         self.is_api)


class Timeout(Error):
    """The transmit queue stayed full for the whole time-out (258)."""


class Closed(Error):
    """The link is closed (500,000), or closed while the call waited (128)."""


def _raise_for(code: int) -> None:
    if code == _OK:
        return
    if code == _TIMED_OUT:
        raise Timeout(code)
    if code in (_CLOSED, _QUEUE_CLOSED):
        raise Closed(code)
    raise Error(code)


@dataclass(frozen=True)
class Message:
    """A message from a device on the bus (``address`` is the sender)."""
    command: int
    subcommand: int
    address: int
    data: bytes = b""

    def __repr__(self) -> str:
        return (f"zrccc.Message(command=0x{self.command:02X}, subcommand=0x{self.subcommand:02X}, "
                f"address=0x{self.address:02X}, data={self.data!r})")


@dataclass(frozen=True)
class Report:
    """A watchdog report: a thread of the library failed, or a transfer did (``code`` and its
    texts), with the record it concerns (``address`` is the peer of a failed transfer)."""
    code: int
    thread: Field
    kind: Field
    error: Field
    detail: Field
    command: int
    subcommand: int
    address: int
    data: bytes

    @property
    def ends_link(self) -> bool:
        """Whether a thread of the library has ended, so that the link no longer works until it
        is closed and opened again (reopen()). A failed transfer alone (kind 0) leaves the link
        working."""
        return self.kind.id != 0

    def __str__(self) -> str:
        return _sentence(self.code, Texts(self.thread, self.kind, self.error, self.detail), False)


Item = Union[Message, Report]


def _integer(name: str, value: object, largest: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not 0 <= number <= largest:
        raise ValueError(f"{name} must be 0 to {largest}, not {number}")
    return number


def _deadline(timeout: Optional[float]) -> Optional[float]:
    """The monotonic time a wait of ``timeout`` seconds ends; None waits for ever."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be seconds or None, not {type(timeout).__name__}")
    if math.isnan(timeout) or timeout < 0:
        raise ValueError(f"timeout must be 0 or more seconds, not {timeout}")
    if math.isinf(timeout):
        return None
    return time.monotonic() + timeout


def _slice_ms(deadline: Optional[float]) -> int:
    if deadline is None:
        return _SLICE_MS
    left = deadline - time.monotonic()
    return 0 if left <= 0 else min(_SLICE_MS, math.ceil(left * 1000))


class Link:
    """One link to one converter, open from when it is made until close().

    ``device`` is a serial device (/dev/ttyUSB0, COM5); None takes the one the environment
    variable ZRCCC_COM1 names, else the system's default. A device that cannot be opened raises
    Error (200,002 when it does not exist). Every method may be called from any thread; one
    blocked in read or write raises Closed when another thread closes the link.
    """

    def __init__(self, device: Union[str, "os.PathLike[str]", None] = None, *,
                 baud_rate: int = 115200, tx_queue: int = 12, rx_queue: int = 12) -> None:
        self._handle: Optional[int] = None
        self._device = None if device is None else os.fspath(device)
        if self._device is not None and not isinstance(self._device, str):
            raise TypeError("device must be a str or a path")
        if self._device is not None and "\0" in self._device:
            # The library would see the name cut at the zero and open another device.
            raise ValueError("device name with an embedded zero character")
        self._baud_rate = _integer("baud_rate", baud_rate, 0xFFFFFFFF)
        self._tx_queue = _integer("tx_queue", tx_queue, 255)
        self._rx_queue = _integer("rx_queue", rx_queue, 255)
        # Messages taken from the library by a read that Ctrl-C cut short, for the next read.
        self._pending: "deque[Item]" = deque()
        self.own_address = 0
        encoded = None if self._device is None else os.fsencode(self._device)
        handle = _clib.lib.zrccc_link_create(encoded)
        if not handle:
            raise MemoryError("zrccc: no memory for a link")
        self._handle = handle
        self._open()

    def _open(self) -> None:
        own, rx_filter = ctypes.c_uint8(), ctypes.c_uint8()
        _raise_for(_clib.lib.zrccc_open(self._handle, self._baud_rate, self._tx_queue,
                                        self._rx_queue, ctypes.byref(own),
                                        ctypes.byref(rx_filter)))
        self.own_address = own.value

    def reopen(self) -> None:
        """Closes the link if it is open and opens it again on the same device and settings,
        as after a report that a thread of the library ended."""
        _clib.lib.zrccc_close(self._handle)
        self._pending.clear()
        self._open()

    def close(self) -> None:
        """Closes the link; closing a closed link does nothing."""
        if self._handle is not None:
            _clib.lib.zrccc_close(self._handle)

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            _clib.lib.zrccc_link_destroy(self._handle)
            self._handle = None

    def __repr__(self) -> str:
        return f"zrccc.Link({self._device!r}, baud_rate={self._baud_rate})"

    @property
    def rx_filter(self) -> int:
        """Frames addressed to other nodes pass when their destination shares a bit with it."""
        value = ctypes.c_uint8()
        _raise_for(_clib.lib.zrccc_get_rx_filter(self._handle, ctypes.byref(value)))
        return value.value

    @rx_filter.setter
    def rx_filter(self, value: int) -> None:
        _raise_for(_clib.lib.zrccc_set_rx_filter(self._handle, _integer("rx_filter", value, 255)))

    def write(self, address: int, command: int, subcommand: int, data: bytes = b"", *,
              timeout: Optional[float] = 1.0) -> None:
        """Queues a message of up to 510 data bytes for ``address``; more than 6 cross the bus
        as a transfer, whose failure arrives later as a Report. Raises Timeout when the queue
        stays full for ``timeout`` seconds (None: as long as it takes)."""
        record = _clib.LongHostMessage(address=_integer("address", address, 255),
                                       command=_integer("command", command, 255),
                                       subcommand=_integer("subcommand", subcommand, 255))
        if isinstance(data, str):
            raise TypeError("data must be bytes, not str")
        payload = memoryview(data).cast("B").tobytes()  # TypeError for what is not bytes-like
        if len(payload) > MAX_DATA:
            raise ValueError(f"at most {MAX_DATA} data bytes, not {len(payload)}")
        record.length = len(payload)
        ctypes.memmove(record.data, payload, len(payload))
        size = ctypes.sizeof(_clib.HostMessage) if len(payload) <= _SHORT_DATA \
            else ctypes.sizeof(record)
        deadline = _deadline(timeout)
        while True:
            status = _clib.lib.zrccc_write(self._handle, ctypes.byref(record), size,
                                           _slice_ms(deadline))
            if status != _TIMED_OUT or (deadline is not None and time.monotonic() >= deadline):
                _raise_for(status)
                return

    def read(self, timeout: Optional[float] = None) -> Optional[Item]:
        """The next Message or Report; None when nothing arrived within ``timeout`` seconds
        (None: wait for one)."""
        if self._pending:
            return self._pending.popleft()
        deadline = _deadline(timeout)
        record = _clib.HostMessage()
        while True:
            record.length = _UNFILLED
            try:
                status = _clib.lib.zrccc_read(self._handle, ctypes.byref(record),
                                              _slice_ms(deadline))
                if status == _OK:
                    return _item(record)
            except BaseException:
                # Ctrl-C raised as the call returned, before its message was handed over: keep
                # what it took for the next read.
                if record.length != _UNFILLED:
                    self._pending.append(_item(record))
                raise
            if status != _TIMED_OUT:
                _raise_for(status)
            if deadline is not None and time.monotonic() >= deadline:
                return None

    def messages(self, timeout: Optional[float] = None) -> Iterator[Item]:
        """Messages and reports as they arrive, until none arrives within ``timeout`` seconds
        (None: until the link is closed)."""
        while True:
            try:
                item = self.read(timeout)
            except Closed:
                return
            if item is None:
                return
            yield item

    def flush(self, flags: int) -> None:
        """Discards what the queues named by ``flags`` (FLUSH_...) hold."""
        _raise_for(_clib.lib.zrccc_flush(self._handle, _integer("flags", flags, 255)))

    def clean(self) -> None:
        """Discards what every queue that can be flushed holds."""
        _raise_for(_clib.lib.zrccc_clean(self._handle))


def _item(record: _clib.HostMessage) -> Item:
    data = bytes(record.data[:min(record.length, _SHORT_DATA)])
    if record.code == 0:
        return Message(record.command, record.subcommand, record.address, data)
    texts = decode(record.code)
    return Report(record.code, texts.thread, texts.kind, texts.error, texts.detail,
                  record.command, record.subcommand, record.address, data)
