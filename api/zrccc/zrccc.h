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
/// Threads: read, write, filter and flush calls may come from any thread while the object is
/// open. Open, Close and destruction must not overlap other calls on the same object.
///
/// On Linux the converter is the serial device named by the environment variable
/// ZRCCC_COM1 (default /dev/ttyS0); the port-name argument of ZRCCC_Open is ignored.

#include <bit>
#include <cstdint>

#define ZRCCC_API __attribute__((visibility("default")))

// The host records are byte-exact and little-endian, as they travel through the library.
static_assert(std::endian::native == std::endian::little,
              "zrccc host records are little-endian; this host is not");

#pragma pack(push, 1)

/// A host message. The library delivers the 51-byte short form; ZRCCC_WriteMsgQueue also
/// takes the 521-byte long form (`zrccc_host_comms_object_long`) for up to 510 data bytes.
struct zrccc_host_comms_object {
  std::uint32_t code;       // 0 for a bus message; a composite code in a watchdog report
  std::uint8_t command;     // first header byte (data[0] on the bus); 5 = Commanded Address
  std::uint8_t subcommand;  // second header byte (data[1] on the bus)
  std::uint8_t address;     // destination when sending, source when receiving
  std::uint16_t length;     // meaningful bytes in data
  std::uint8_t data[42];
};

struct zrccc_host_comms_object_long {
  std::uint32_t code;
  std::uint8_t command;
  std::uint8_t subcommand;
  std::uint8_t address;
  std::uint16_t length;
  std::uint8_t data[512];
};

/// The four texts of a code, filled by ZRCCC_GetReturnCode.
struct zrccc_return_code_object {
  std::uint8_t thread_id;
  char thread_text[256];
  std::uint8_t exit_kind;
  char exit_text[256];
  std::uint8_t error_id;
  char error_text[256];
  std::uint8_t detail_id;
  char detail_text[256];
};

#pragma pack(pop)

static_assert(sizeof(zrccc_host_comms_object) == 51);
static_assert(sizeof(zrccc_host_comms_object_long) == 521);
static_assert(sizeof(zrccc_return_code_object) == 1028);

namespace zrccc {
class CommsCore;
}

class ZRCCC_API ZURIvaDozidevidOvero {
 public:
  ZURIvaDozidevidOvero();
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
  /// 8 and nothing is queued. Else the queue status: 0, 128, 258 (full for `timeout_ms`) or
  /// 0xFFFFFFFF.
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
