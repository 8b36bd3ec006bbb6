#pragma once
/// zrccc: exchange fixed-layout host messages with devices on a CAN bus reached through a
/// serial-to-CAN converter.
///
/// One `ZURIvaDozidevidOvero` object owns the whole link. Open it, write host messages with
/// `ZRCCC_WriteMsgQueue`, read received messages and watchdog reports with
/// `ZRCCC_ReadMsgQueue`, close it. Every method returns an unsigned 32-bit code: 0 for
/// success, a queue status (8, 128, 258, 0xFFFFFFFF) from the queue methods, or a composite
/// code that `ZRCCC_GetReturnCode` turns into four texts.
///
/// A composite code is kind × 1,000,000,000 + thread × 100,000,000 + error × 100,000 +
/// detail, each part in decimal: kind 0 self-terminated, 1 unknown state, 2 unhandled error,
/// 3 start-up error, 4 terminated by the library; thread 0 watchdog, 1 main transmit, 2 main
/// receive, 3 serial transmit, 4 serial receive, 5 multipacket transmit, 6 multipacket
/// receive; error and detail as `ZRCCC_GetReturnCode` names them (a detail is often a queue
/// status or the system's error number). For example 2,101,100,258 is kind 2, thread 1,
/// error 11, detail 258: the main transmit thread ended because a queue stayed full.
///
/// Threads: every method may be called from any thread at any time, Open and Close included;
/// Open and Close take turns. A read or write blocked in a host queue returns 500,000
/// ("Comms layer is closed") as soon as another thread calls ZRCCC_Close, and Close frees
/// nothing while another call is still using it. Only destruction must come after every other
/// call on the object has returned, as for any C++ object.
///
/// The converter is the serial port chosen when the object is constructed: on Linux a device
/// path such as /dev/ttyUSB0, on Windows a port name such as COM5 (or COM5: or \\.\COM5).
/// The default constructor takes it from the environment variable ZRCCC_COM1, read once then
/// (unset or empty: /dev/ttyS0 on Linux, COM1 on Windows); the other constructor takes it as
/// an argument. The port-name argument of ZRCCC_Open is ignored.
///
/// The header compiles as C++11 and later. On Windows the class lives in zrccc.dll; a program
/// that links the library statically defines ZRCCC_STATIC before including this header.
/// <zrccc/zrccc_c.h> holds the host records and the same operations as C functions, for C and
/// for every other language.

#include <cstddef>
#include <cstdint>

// The host records, their layout checks and the export attribute: one definition each, shared
// with the C interface.
#include "zrccc_c.h"

// The host records are byte-exact; their integers (code, length) are the host's own, in its
// byte order, whichever that is.

namespace zrccc {
class CommsCore;
}

class ZRCCC_API ZURIvaDozidevidOvero {
 public:
  /// Uses the converter named by ZRCCC_COM1 when the object is constructed; later changes to
  /// the variable do not affect this object. Unset or empty: the system's default port.
  ZURIvaDozidevidOvero();
  /// Uses the converter at `device` (copied; ZRCCC_COM1 is not read). A null `device` behaves
  /// as the default constructor. The device is first opened by ZRCCC_Open, which reports a
  /// device that does not exist.
  explicit ZURIvaDozidevidOvero(const char* device);
  ~ZURIvaDozidevidOvero();
  /// One object owns one link: copying would let two objects close and free one core.
  ZURIvaDozidevidOvero(const ZURIvaDozidevidOvero&) = delete;
  ZURIvaDozidevidOvero& operator=(const ZURIvaDozidevidOvero&) = delete;

  /// Opens the converter's port at `baud_rate` and starts the library's threads. The transmit
  /// queue holds at least 12 messages. Writes own address 0 and receive filter 0xFF.
  /// Returns 0, 400,000 when already open, or the composite code of the step that failed
  /// (for example 200,002: the device does not exist); a failed open holds nothing.
  std::uint32_t ZRCCC_Open(const unsigned short* port_name, unsigned long baud_rate,
                           unsigned char tx_queue_count, unsigned char rx_queue_count,
                           unsigned char* own_address, unsigned char* rx_filter);
  /// Stops every thread (terminating one that does not stop within 5 s) and frees
  /// everything. 0, or 500,000 when not open.
  std::uint32_t ZRCCC_Close();
  /// Frames addressed to other nodes are accepted when their destination shares a set bit
  /// with `filter`. 0, or 500,000 when not open.
  std::uint32_t ZRCCC_SetRXFilter(unsigned char filter);
  std::uint32_t ZRCCC_GetRXFilter(unsigned char* filter);
  /// `message_size` must be 51 or 521 and the message's length at most 42 or 510; otherwise
  /// 8 and nothing is queued. Once a thread that would carry the message has ended (main
  /// transmit and serial transmit; for more than 6 data bytes also multipacket transmit),
  /// returns that thread's exit code and queues nothing: close and open again to send. Else
  /// the queue status: 0, 128, 258 (full for `timeout_ms`) or 0xFFFFFFFF.
  std::uint32_t ZRCCC_WriteMsgQueue(void* message, unsigned long message_size,
                                    unsigned long timeout_ms);
  /// Takes the next received message or watchdog report (a report has a non-zero `code`).
  /// 258 when nothing arrived within `timeout_ms`. Once the library's watchdog has ended,
  /// returns its exit code instead of reading.
  std::uint32_t ZRCCC_ReadMsgQueue(zrccc_host_comms_object* message, unsigned long timeout_ms);
  /// Discards the queued records of the queues named by `flags`: 0x01 status, 0x02 host
  /// transmit, 0x04 host receive, 0x08 CAN receive, 0x10 serial transmit, 0x40 transport
  /// control. 0, or 128 when a named queue is closed.
  std::uint32_t ZRCCC_FlushMsgQueue(unsigned char flags);
  /// Flushes every queue that can be flushed.
  std::uint32_t ZRCCC_CleanCOMMs();
  /// Fills `out` with the texts of `code`; `is_api` is non-zero for codes returned by these
  /// methods, zero for thread exit codes. Works in every state; always returns 0.
  std::uint32_t ZRCCC_GetReturnCode(int is_api, unsigned long code, zrccc_return_code_object* out);

 private:
  zrccc::CommsCore* core_;
};
