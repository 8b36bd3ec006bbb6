#pragma once
/// Helpers shared by the subcommands of `zrccc`: parsing what a user types, and printing
/// host messages, codes and frames in the words the tool uses everywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/converter_peer/converter_peer.h"
#include "zrccc/zrccc.h"

namespace zrccc::cli {

/// Exit codes that scripts can rely on.
enum ExitCode : int {
  kExitOk = 0,             // the operation went as asked
  kExitFailed = 1,         // it ran but failed: a failure was reported, an expectation not met,
                           // damaged frames in a capture
  kExitUsage = 2,          // the command line was wrong
  kExitOpen = 3,           // the link, the device or a file could not be opened
  kExitTimeout = 4,        // what was waited for did not come in time
  kExitInterrupted = 130,  // ended by SIGINT or SIGTERM, as a shell reports a Ctrl-C
};

/// Makes SIGINT and SIGTERM set a flag instead of ending the process, so that a command can
/// stop cleanly and print what it did; clears the flag.
void CatchInterrupts();
/// Whether SIGINT or SIGTERM arrived since CatchInterrupts().
bool Interrupted();

/// Whether the library accepts the line rate `rate` on this system.
bool IsSupportedBaudRate(std::uint32_t rate);
/// The rates it accepts, ascending: "50, 75, ... 4000000".
std::string BaudRatesText();

/// A byte typed as decimal (38) or hexadecimal (0x26); nothing when it is not one.
std::optional<std::uint8_t> ParseByte(std::string_view text);
/// An unsigned 32-bit number, decimal with optional separators (2,201,000,128 or 2_201_...)
/// or hexadecimal (0x...); nothing when it is not one or does not fit.
std::optional<std::uint32_t> ParseCode(std::string_view text);
/// A non-negative decimal number that fits in an int.
std::optional<int> ParseCount(std::string_view text);
/// Bytes typed as hex digits, two per byte, with optional spaces, colons, commas, dashes or
/// a leading 0x: "DEADBEEF", "de:ad:be:ef", "0xDE 0xAD". Nothing when a digit is bad or odd.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

/// "DE AD BE EF"
std::string Hex(std::span<const std::uint8_t> bytes);
/// "0x26"
std::string HexByte(std::uint8_t value);
/// Local wall-clock time "HH:MM:SS.mmm".
std::string Timestamp();

/// The four texts of a code, as the library decodes it.
struct CodeTexts {
  std::uint32_t code = 0;
  zrccc_return_code_object texts{};
};
CodeTexts DecodeCode(std::uint32_t code, bool is_api);
/// Four lines "  thread 5: ...", each starting with `indent`.
std::string CodeBlock(const CodeTexts& texts, std::string_view indent);
/// The error and detail lines of a code a method returned: its thread and kind lines only say
/// that a method's code has none.
std::string ApiCodeBlock(const CodeTexts& texts, std::string_view indent);
/// "thread 5: ... | kind 0: ... | error 12: ... | detail 1: ..."
std::string CodeLine(const CodeTexts& texts);
/// "queue full (258)" and the like for the queue status codes of the read and write methods.
std::string QueueStatusText(std::uint32_t status);

/// Whether a watchdog report with `code` says the link no longer works as a whole: a thread
/// of the library has ended (any kind but 0). Kind 0 reports are single transfers that
/// failed; the link goes on. A host closes and re-opens the link after such a report.
constexpr bool EndsTheLink(std::uint32_t code) {
  return code / 1'000'000'000u != 0;
}

/// The waits between tries to re-open a link: from kFirstRetryMs, doubling, to at most
/// kLongestRetryMs.
inline constexpr int kFirstRetryMs = 100;
inline constexpr int kLongestRetryMs = 2000;
constexpr int NextRetryMs(int previous_ms) {
  return previous_ms <= 0
             ? kFirstRetryMs
             : (previous_ms >= kLongestRetryMs / 2 ? kLongestRetryMs : previous_ms * 2);
}

/// The data bytes of a host message that the message says it carries.
std::span<const std::uint8_t> DataOf(const zrccc_host_comms_object& message);
/// One line for a message or report as it reaches the host, without the timestamp:
///   from 0x26  cmd 0x07  sub 0x01  len 4  data DE AD BE EF
///   report 501200001  address 0x30  cmd 0x07 ...  | thread 5: ... | ...
std::string MessageLine(const zrccc_host_comms_object& message);

/// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);
/// One JSON object, without the line end, for a message or report as it reaches the host:
///   {"time":1700000000.123456,"type":"message","from":38,"command":7,"subcommand":1,
///    "length":4,"data":"DEADBEEF"}
/// A report has "type":"report", "code", "address" instead of "from", and "texts" (four strings).
/// `transport`, when not empty, is added as "transport" (TransportLabeller's label).
std::string MessageJson(double unix_time, const zrccc_host_comms_object& message,
                        const std::string& transport = "");

/// Recognises transport frames of other nodes among the messages a host receives. The library
/// passes frames addressed to other nodes (as far as the receive filter lets them through) as
/// host messages without their parameter group, so a connection-management frame of someone
/// else's transfer arrives looking like a message. Its fixed shape gives it away: reserved
/// bytes 0xFF, a parameter group number that fits 18 bits, a packet count that matches the
/// size. Data packets are recognised after the RTS or BAM of their sender, by their sequence
/// numbers. One labeller follows one stream of messages, in order.
class TransportLabeller {
 public:
  /// "TP.CM RTS 12 bytes in 2 packets, PGN 0x0EF00", "TP.DT packet 1 of 2", or "" for a
  /// message that does not have the shape of a transport frame.
  std::string Label(const zrccc_host_comms_object& message);

 private:
  struct Expected {
    std::uint8_t next = 0;
    std::uint8_t last = 0;
  };
  Expected expected_[256]{};  // data packets due, by sender address
};

/// The name of a parameter group this system uses, or "" ("Proprietary A", "TP.CM RTS"...).
std::string GroupName(const tools::CanFrame& frame);
/// "prio 6  PGN 61184 (0x0EF00)  src 0x00  dst 0x26  Proprietary A"
std::string DescribeFrame(const tools::CanFrame& frame);

}  // namespace zrccc::cli
