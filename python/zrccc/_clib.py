"""The library's C interface (<zrccc/zrccc_c.h>) through ctypes: its records and functions.

ctypes releases the interpreter lock during every call, so a thread blocked in the library
does not stop the others.
"""
import ctypes
import os
import sys

try:
    from . import _location
    _BUILT_WITH: str = _location.LIBRARY
except ImportError:  # a copy of the sources: the library is found by the system's rules
    _BUILT_WITH = ""


class HostMessage(ctypes.Structure):
    """zrccc_host_comms_object: 51 bytes, integers in the host's own byte order."""
    _pack_ = 1
    _fields_ = [("code", ctypes.c_uint32), ("command", ctypes.c_uint8),
                ("subcommand", ctypes.c_uint8), ("address", ctypes.c_uint8),
                ("length", ctypes.c_uint16), ("data", ctypes.c_uint8 * 42)]


class LongHostMessage(ctypes.Structure):
    """zrccc_host_comms_object_long: 521 bytes, up to 510 of its data meaningful."""
    _pack_ = 1
    _fields_ = [("code", ctypes.c_uint32), ("command", ctypes.c_uint8),
                ("subcommand", ctypes.c_uint8), ("address", ctypes.c_uint8),
                ("length", ctypes.c_uint16), ("data", ctypes.c_uint8 * 512)]


class ReturnCode(ctypes.Structure):
    """zrccc_return_code_object: 1028 bytes, four ids and four zero-ended texts."""
    _pack_ = 1
    _fields_ = [("thread_id", ctypes.c_uint8), ("thread_text", ctypes.c_char * 256),
                ("exit_kind", ctypes.c_uint8), ("exit_text", ctypes.c_char * 256),
                ("error_id", ctypes.c_uint8), ("error_text", ctypes.c_char * 256),
                ("detail_id", ctypes.c_uint8), ("detail_text", ctypes.c_char * 256)]


assert ctypes.sizeof(HostMessage) == 51
assert ctypes.sizeof(LongHostMessage) == 521
assert ctypes.sizeof(ReturnCode) == 1028


def _candidates() -> list[str]:
    """Where to look for the shared library, first match wins."""
    found = []
    if os.environ.get("ZRCCC_LIBRARY"):
        found.append(os.environ["ZRCCC_LIBRARY"])
    if _BUILT_WITH:
        found.append(os.path.normpath(os.path.join(os.path.dirname(__file__), _BUILT_WITH)))
    found.append("zrccc.dll" if sys.platform == "win32" else "libzrccc.so.0")
    return found


def _load() -> ctypes.CDLL:
    errors = []
    for path in _candidates():
        if os.sep in path and not os.path.exists(path):
            errors.append(f"{path}: no such file")
            continue
        try:
            if sys.platform == "win32":
                # The functions are __stdcall, which on 64-bit Windows is the one convention.
                return ctypes.WinDLL(path)
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append(str(e))
    raise ImportError("zrccc: cannot load the shared library: " + "; ".join(errors))


lib = _load()

_u8 = ctypes.c_uint8
_u32 = ctypes.c_uint32
_link = ctypes.c_void_p
_u8p = ctypes.POINTER(ctypes.c_uint8)

for _name, _result, _args in [
        ("zrccc_link_create", _link, [ctypes.c_char_p]),
        ("zrccc_link_destroy", None, [_link]),
        ("zrccc_open", _u32, [_link, _u32, _u8, _u8, _u8p, _u8p]),
        ("zrccc_close", _u32, [_link]),
        ("zrccc_set_rx_filter", _u32, [_link, _u8]),
        ("zrccc_get_rx_filter", _u32, [_link, _u8p]),
        ("zrccc_write", _u32, [_link, ctypes.c_void_p, _u32, _u32]),
        ("zrccc_read", _u32, [_link, ctypes.POINTER(HostMessage), _u32]),
        ("zrccc_flush", _u32, [_link, _u8]),
        ("zrccc_clean", _u32, [_link]),
        ("zrccc_get_return_code", _u32, [ctypes.c_int32, _u32, ctypes.POINTER(ReturnCode)])]:
    _function = getattr(lib, _name)
    _function.restype = _result
    _function.argtypes = _args
