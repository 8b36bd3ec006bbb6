# The public interface of the zrccc module, for type checkers.
import os
from dataclasses import dataclass
from typing import Iterator, NamedTuple, Optional, Union

__all__ = ["Closed", "Error", "Field", "Link", "Message", "Report", "Texts", "Timeout", "decode",
           "FLUSH_STATUS", "FLUSH_HOST_TX", "FLUSH_HOST_RX", "FLUSH_CAN_RX", "FLUSH_SERIAL_TX",
           "FLUSH_TP_CONTROL", "MAX_DATA"]

MAX_DATA: int
FLUSH_STATUS: int
FLUSH_HOST_TX: int
FLUSH_HOST_RX: int
FLUSH_CAN_RX: int
FLUSH_SERIAL_TX: int
FLUSH_TP_CONTROL: int

class Field(NamedTuple):
    id: int
    text: str

class Texts(NamedTuple):
    thread: Field
    kind: Field
    error: Field
    detail: Field

def decode(code: int, *, is_api: bool = ...) -> Texts: ...

class Error(Exception):
    code: int
    is_api: bool
    thread: Field
    kind: Field
    error: Field
    detail: Field
    def __init__(self, code: int) -> None: ...

class Timeout(Error): ...
class Closed(Error): ...

@dataclass(frozen=True)
class Message:
    command: int
    subcommand: int
    address: int
    data: bytes = ...

@dataclass(frozen=True)
class Report:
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
    def ends_link(self) -> bool: ...

Item = Union[Message, Report]

class Link:
    own_address: int
    def __init__(self, device: Union[str, os.PathLike[str], None] = ..., *, baud_rate: int = ...,
                 tx_queue: int = ..., rx_queue: int = ...) -> None: ...
    def reopen(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Link: ...
    def __exit__(self, *exc: object) -> None: ...
    @property
    def rx_filter(self) -> int: ...
    @rx_filter.setter
    def rx_filter(self, value: int) -> None: ...
    def write(self, address: int, command: int, subcommand: int,
              data: Union[bytes, bytearray, memoryview] = ..., *,
              timeout: Optional[float] = ...) -> None: ...
    def read(self, timeout: Optional[float] = ...) -> Optional[Item]: ...
    def messages(self, timeout: Optional[float] = ...) -> Iterator[Item]: ...
    def flush(self, flags: int) -> None: ...
    def clean(self) -> None: ...
