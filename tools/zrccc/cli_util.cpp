/*
 * Parses what a user types into numbers and byte strings, and formats bytes, return codes, host
 * messages and CAN frames as text lines or JSON objects. Interrupts only set an atomic flag that
 * commands poll through Interrupted(). TransportLabeller keeps, for each sender address, the data
 * packets still due: an RTS or BAM sets them and each matching packet advances them. Its Label
 * calls must therefore follow the order in which the messages arrived.
 */
#include "tools/zrccc/cli_util.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "contracts/records.h"
#include "platform/baud_rates.h"
#include "tools/buslog/bus_log.h"

namespace zrccc::cli {
namespace {

// Returns 0 to 15, or -1 for any other character; ParseHex uses -1 to find where a group of digits
// ends.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs at least one character after "0x", so a bare "0x" goes to the decimal path and is refused
// there at the 'x'.
bool HasHexPrefix(std::string_view text) {
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Both paths stop once the value passes 0xFFFFFFFF, so the 64-bit accumulator never overflows.
// Separators are skipped only after the first digit: "2_201_000_128" gives 2201000128 and "12,"
// gives 12, but ",12" is refused. The hex path takes no separators.
std::optional<std::uint64_t> ParseNumber(std::string_view text, bool allow_separators) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  if (HasHexPrefix(text)) {
    for (char c : text.substr(2)) {
      const int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint64_t>(d);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return value;
  }
  bool digit_seen = false;
  for (char c : text) {
    if (allow_separators && digit_seen && (c == ',' || c == '_' || c == '\'')) continue;
    if (c < '0' || c > '9') return std::nullopt;
    digit_seen = true;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (!digit_seen) return std::nullopt;
  return value;
}

}  // namespace

// Hex or decimal, but the value must be at most 255: "0x100" and "256" are both refused.
std::optional<std::uint8_t> ParseByte(std::string_view text) {
  const auto v = ParseNumber(text, false);
  if (!v || *v > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// ParseNumber has already refused anything above 32 bits, so this cast loses nothing.
std::optional<std::uint32_t> ParseCode(std::string_view text) {
  const auto v = ParseNumber(text, true);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Hex is refused here even though ParseNumber would accept it; the cap 0x7FFFFFFF is the largest
// value an int can hold.
std::optional<int> ParseCount(std::string_view text) {
  if (HasHexPrefix(text)) return std::nullopt;
  const auto v = ParseNumber(text, false);
  if (!v || *v > 0x7FFFFFFFu) return std::nullopt;
  return static_cast<int>(*v);
}

// Text that is empty or holds only separators yields an empty vector rather than nothing.
// "DEADBEEF" is a single group of eight digits and gives four bytes, and "0xDE 0xAD" gives 0xDE
// and 0xAD.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == ':' || c == ',' || c == '-' || c == '.') {
      ++i;
      continue;
    }
    // A group of digits up to the next separator, with an optional 0x in front; each group
    // holds whole bytes, so "1 2" is refused rather than read as 0x12.
    if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    std::size_t digits = 0;
    while (i < text.size() && HexDigit(text[i]) >= 0) {
      ++digits;
      ++i;
    }
    if (digits == 0 || digits % 2 != 0) return std::nullopt;
    for (std::size_t k = i - digits; k < i; k += 2) {
      bytes.push_back(static_cast<std::uint8_t>(HexDigit(text[k]) * 16 + HexDigit(text[k + 1])));
    }
    // The digit loop stopped at a character that is neither a hex digit nor a separator, as in
    // "DEzz", so the whole input is refused.
    if (i < text.size() && HexDigit(text[i]) < 0 && text[i] != ' ' && text[i] != '\t' &&
        text[i] != ':' && text[i] != ',' && text[i] != '-' && text[i] != '.') {
      return std::nullopt;
    }
  }
  return bytes;
}

// Uppercase pairs separated by single spaces; an empty span gives "".
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char two[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i > 0) out.push_back(' ');
    out += two;
  }
  return out;
}

std::string HexByte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// The milliseconds come from the epoch count modulo 1000, while localtime_r fills a local tm so no
// shared static buffer is involved.
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

// Passes is_api to the decoder as 1 or 0, and the decoder fills the four ids and texts in
// out.texts.
CodeTexts DecodeCode(std::uint32_t code, bool is_api) {
  CodeTexts out;
  out.code = code;
  ZURIvaDozidevidOvero decoder;
  decoder.ZRCCC_GetReturnCode(is_api ? 1 : 0, code, &out.texts);
  return out;
}

// Each 400-byte line truncates a long text rather than writing past the buffer; ids are
// right-aligned in three columns.
std::string ApiCodeBlock(const CodeTexts& c, std::string_view indent) {
  char line[400];
  std::string out;
  std::snprintf(line, sizeof line, "error  %3u  %s\n", c.texts.error_id, c.texts.error_text);
  out.append(indent).append(line);
  std::snprintf(line, sizeof line, "detail %3u  %s\n", c.texts.detail_id, c.texts.detail_text);
  out.append(indent).append(line);
  return out;
}

std::string CodeBlock(const CodeTexts& c, std::string_view indent) {
  char line[400];
  std::string out;
  const zrccc_return_code_object& t = c.texts;
  std::snprintf(line, sizeof line, "thread %3u  %s\n", t.thread_id, t.thread_text);
  out.append(indent).append(line);
  std::snprintf(line, sizeof line, "kind   %3u  %s\n", t.exit_kind, t.exit_text);
  out.append(indent).append(line);
  std::snprintf(line, sizeof line, "error  %3u  %s\n", t.error_id, t.error_text);
  out.append(indent).append(line);
  std::snprintf(line, sizeof line, "detail %3u  %s\n", t.detail_id, t.detail_text);
  out.append(indent).append(line);
  return out;
}

std::string CodeLine(const CodeTexts& c) {
  const zrccc_return_code_object& t = c.texts;
  char line[1200];
  std::snprintf(line, sizeof line, "thread %u: %s | kind %u: %s | error %u: %s | detail %u: %s",
                t.thread_id, t.thread_text, t.exit_kind, t.exit_text, t.error_id, t.error_text,
                t.detail_id, t.detail_text);
  return line;
}

// Statuses without a text of their own come out as "code N".
std::string QueueStatusText(std::uint32_t status) {
  switch (status) {
    case 0:
      return "done (0)";
    case 8:
      return "message size or length refused (8)";
    case 128:
      return "queue closed (128)";
    case 258:
      return "time-out: queue full or empty (258)";
    case 0xFFFFFFFFu:
      return "wait failed (0xFFFFFFFF)";
    default:
      return "code " + std::to_string(status);
  }
}

// The length is clamped to the size of the data array, so a message that claims more bytes than
// the array holds never makes a reader run past it.
std::span<const std::uint8_t> DataOf(const zrccc_host_comms_object& message) {
  return {message.data, std::min<std::size_t>(message.length, sizeof message.data)};
}

// A nonzero code marks a report; the "address claimed" note is added only to ordinary messages
// with command 0x85.
std::string MessageLine(const zrccc_host_comms_object& m) {
  std::string out;
  if (m.code != 0) {
    out = "report " + std::to_string(m.code) + "  address " + HexByte(m.address);
  } else {
    out = "from " + HexByte(m.address);
  }
  out += "  cmd " + HexByte(m.command);
  if (m.code == 0 && m.command == 0x85) out += " (address claimed)";
  out += "  sub " + HexByte(m.subcommand) + "  len " + std::to_string(m.length);
  if (m.length > 0) out += "  data " + Hex(DataOf(m));
  if (m.code != 0) out += "  | " + CodeLine(DecodeCode(m.code, false));
  return out;
}

// Commanded Address needs both PF and PS to match. For TP frames the control byte or sequence
// number is data[0], taken as 0 when the frame is empty.
std::string GroupName(const tools::CanFrame& frame) {
  const std::uint8_t pf = frame.id.pf;
  if (pf == kPfProprietaryA) return "Proprietary A";
  if (pf == kPfCommandedAddress && frame.id.ps == kPsCommandedAddress) return "Commanded Address";
  if (pf == kPfAddressClaimed) return "Address Claimed";
  if (pf == 0xEA) return "Request";
  if (pf == kPfTpData)
    return "TP.DT packet " + std::to_string(frame.length > 0 ? frame.data[0] : 0);
  if (pf == kPfTpConnection) {
    const std::uint8_t control = frame.length > 0 ? frame.data[0] : 0;
    switch (control) {
      case kTpCmRts:
        return "TP.CM RTS";
      case kTpCmCts:
        return "TP.CM CTS";
      case kTpCmEoma:
        return "TP.CM EOMA";
      case kTpCmBam:
        return "TP.CM BAM";
      case kTpCmAbort:
        return "TP.CM Connection Abort";
      default:
        return "TP.CM";
    }
  }
  return "";
}

// The header is filled only to compute the PGN through Pgn(). From kPfFirstPdu2 upward the PS byte
// is not a destination, so "all" is printed instead of it.
std::string DescribeFrame(const tools::CanFrame& frame) {
  CanRecordHeader h{};
  h.reserved = frame.id.reserved;
  h.data_page = frame.id.data_page;
  h.pf = frame.id.pf;
  h.ps = frame.id.ps;
  const std::uint32_t pgn = Pgn(h);
  char text[96];
  std::snprintf(text, sizeof text, "prio %u  PGN %u (0x%05X)  src 0x%02X  dst ", frame.id.priority,
                pgn, pgn, frame.id.sa);
  std::string out = text;
  out += frame.id.pf >= kPfFirstPdu2 ? "all " : HexByte(frame.id.ps);
  const std::string name = GroupName(frame);
  if (!name.empty()) out += "  " + name;
  return out;
}

namespace {

// Atomic so that the signal handler's store and the polling thread's load never race.
std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
}

}  // namespace

// The flag is cleared first so that an interrupt left over from an earlier command does not stop
// the new one.
void CatchInterrupts() {
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() {
  return g_interrupted.load();
}

// The rates the Linux platform maps to a termios speed; any other rate fails in the library's
// Open with a code that does not say which rates would do.
bool IsSupportedBaudRate(std::uint32_t rate) {
  // Only whether a mapping exists matters; the speed that SpeedForRate returns is thrown away.
  speed_t speed{};
  return SpeedForRate(rate, &speed);
}

// Rates appear in the order of kBaudRates, joined by ", ".
std::string BaudRatesText() {
  std::string out;
  for (const BaudRate& b : kBaudRates) {
    if (!out.empty()) out += ", ";
    out += std::to_string(b.rate);
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The time keeps six decimals. Data is written as uppercase hex with no spaces, unlike Hex(). A
// report carries "code" and "address" where a message has "from", and its texts are listed in the
// order thread, kind, error, detail.
std::string MessageJson(double unix_time, const zrccc_host_comms_object& m,
                        const std::string& transport) {
  char time[40];
  std::snprintf(time, sizeof time, "%.6f", unix_time);
  std::string data;
  for (std::uint8_t b : DataOf(m)) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    data += hex;
  }
  std::string out = std::string("{\"time\":") + time;
  if (m.code == 0) {
    out += ",\"type\":\"message\",\"from\":" + std::to_string(m.address);
  } else {
    out += ",\"type\":\"report\",\"code\":" + std::to_string(m.code) +
           ",\"address\":" + std::to_string(m.address);
  }
  out += ",\"command\":" + std::to_string(m.command) +
         ",\"subcommand\":" + std::to_string(m.subcommand) +
         ",\"length\":" + std::to_string(m.length) + ",\"data\":\"" + data + "\"";
  if (!transport.empty()) out += ",\"transport\":" + JsonString(transport);
  if (m.code != 0) {
    const CodeTexts c = DecodeCode(m.code, false);
    out += ",\"texts\":[" + JsonString(c.texts.thread_text) + "," + JsonString(c.texts.exit_text) +
           "," + JsonString(c.texts.error_text) + "," + JsonString(c.texts.detail_text) + "]";
  }
  return out + "}";
}

std::string TransportLabeller::Label(const zrccc_host_comms_object& m) {
  // A transport frame has 8 bytes: the host sees the first two as command and subcommand.
  if (m.code != 0 || m.length != 6) return "";
  const std::uint8_t* d = m.data;
  Expected& due = expected_[m.address];
  // Data packets are checked first, and next == 0 means none are due. After an RTS for 2 packets
  // due is {1,2}: command 1 is labelled "packet 1 of 2" and due becomes {2,2}, then command 2 is
  // labelled "packet 2 of 2" and due resets.
  if (due.next != 0 && m.command == due.next) {
    const std::string label =
        "TP.DT packet " + std::to_string(due.next) + " of " + std::to_string(due.last);
    due = due.next == due.last ? Expected{}
                               : Expected{static_cast<std::uint8_t>(due.next + 1), due.last};
    return label;
  }
  // This system writes size and parameter group most significant byte first.
  const unsigned size = unsigned{m.subcommand} << 8 | d[0];
  const std::uint32_t pgn = std::uint32_t{d[3]} << 16 | std::uint32_t{d[4]} << 8 | d[5];
  // A page byte above 3 means the PGN does not fit in 18 bits, so the message is not a transport
  // frame.
  if (d[3] > 0x03) return "";
  char pgn_text[32];
  std::snprintf(pgn_text, sizeof pgn_text, "PGN 0x%05X", static_cast<unsigned>(pgn));
  // A counted frame announces more than 8 bytes and a packet count of size/7 rounded up: 12 bytes
  // give (12 + 6) / 7 = 2.
  const bool counted = size >= 9 && d[1] == (size + 6) / 7;
  std::string label;
  switch (m.command) {
    case kTpCmRts:
    case kTpCmBam:
      if (!counted || (m.command == kTpCmBam && d[2] != 0xFF)) return "";
      label = std::string(m.command == kTpCmRts ? "TP.CM RTS " : "TP.CM BAM ") +
              std::to_string(size) + " bytes in " + std::to_string(d[1]) + " packets, " + pgn_text;
      // A new RTS or BAM from the same sender replaces any packets still due from its previous
      // transfer.
      due = Expected{1, d[1]};
      return label;
    case kTpCmCts:
      if (d[1] != 0xFF || d[2] != 0xFF) return "";
      return "TP.CM CTS " + std::to_string(m.subcommand) + " packets from " + std::to_string(d[0]) +
             ", " + pgn_text;
    case kTpCmEoma:
      if (!counted || d[2] != 0xFF) return "";
      return "TP.CM EOMA " + std::to_string(size) + " bytes, " + pgn_text;
    case kTpCmAbort:
      if (d[0] != 0xFF || d[1] != 0xFF || d[2] != 0xFF) return "";
      return "TP.CM Abort reason " + std::to_string(m.subcommand) + ", " + pgn_text;
    default:
      return "";
  }
}

}  // namespace zrccc::cli
