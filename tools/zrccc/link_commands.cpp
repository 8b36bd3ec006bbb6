// zrccc send, listen, decode and frames: the subcommands that talk to a converter through the
// library, or read what crossed the wire.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "host/conversions.h"
#include "platform/default_platform.h"
#include "tools/buslog/bus_log.h"
#include "tools/zrccc/capture_decoder.h"
#include "tools/zrccc/cli_util.h"
#include "tools/zrccc/commands.h"
#include "zrccc/zrccc.h"

namespace zrccc::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Queue sizes passed to Open by both send and listen.
constexpr unsigned char kTxQueueCount = 16;
constexpr unsigned char kRxQueueCount = 64;
constexpr unsigned long kWriteTimeoutMs = 1000;
// Each read waits at most this long, which bounds how late an interrupt or deadline is noticed.
constexpr unsigned long kReadPollMs = 50;
// Default waits for a report when --wait is not given: a single frame versus a multipacket
// transfer.
constexpr int kSingleFrameWaitMs = 500;
constexpr int kTransferWaitMs = 3000;

/// The converter's device: --port, else ZRCCC_COM1 (the command's edge, as the library's
/// default constructor reads it), else the library's default device.
std::string DevicePath(const LinkOptions& link) {
  // An empty ZRCCC_COM1 counts as unset, so the library's default device is used.
  if (!link.port.empty()) return link.port;
  const char* configured = std::getenv("ZRCCC_COM1");
  return configured != nullptr && configured[0] != '\0' ? std::string(configured)
                                                        : std::string(kDefaultSerialDevice);
}

/// What the system says about opening `device`, as ": No such file or directory"; "" when it
/// opens (the library failed for a reason of its own). The library's code names the failure
/// only in its own words, which do not tell a missing device from a busy or forbidden one.
std::string SystemReason(const char* device) {
  // Opens the device only to learn errno, then closes it at once. O_NONBLOCK keeps the open from
  // blocking on a serial line, and O_NOCTTY keeps it from becoming the controlling terminal.
  const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  return std::string(": ") + std::strerror(errno);
}

// Wall-clock seconds since the epoch as a double, used for JSON timestamps.
double UnixTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// Opens `link`, made on `device`, at the options' baud rate; false after printing why not.
bool OpenLink(ZURIvaDozidevidOvero& link, const std::string& device, const LinkOptions& options,
              std::FILE* err) {
  unsigned char own = 0;
  unsigned char filter = 0;
  const std::uint32_t rc =
      link.ZRCCC_Open(nullptr, options.baud, kTxQueueCount, kRxQueueCount, &own, &filter);
  if (rc == 0) return true;
  std::fprintf(err, "cannot open the link on %s at %u baud: code %u%s\n%s", device.c_str(),
               options.baud, rc, SystemReason(device.c_str()).c_str(),
               ApiCodeBlock(DecodeCode(rc, true), "  ").c_str());
  return false;
}

/// Whether a report says that what this host sent failed (rather than something it received).
bool IsSendFailure(const zrccc_host_comms_object& report) {
  // Every report counts as a send failure except a self-terminated TP receive error. That one
  // concerns a transfer from another node, so RunSend prints it and keeps waiting.
  const CodeFields f = SplitCode(report.code);
  return f.kind != kKindSelfTerminated || f.error != kErrTpReceive;
}

// Prints a line or a JSON object, flushed at once. A non-empty transport label marks transport
// frames exchanged by other nodes.
void PrintReceived(std::FILE* out, const zrccc_host_comms_object& m, bool json = false,
                   const std::string& transport = "") {
  if (json) {
    std::fprintf(out, "%s\n", MessageJson(UnixTime(), m, transport).c_str());
  } else {
    std::fprintf(
        out, "%s  %s%s\n", Timestamp().c_str(), MessageLine(m).c_str(),
        transport.empty() ? "" : ("  [transport frame of other nodes: " + transport + "]").c_str());
  }
  std::fflush(out);
}

long long MsSince(Clock::time_point start) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// Validates the options, builds a long record and writes it in short or long form. It then polls
// for reports until an answer, a failure, the deadline or an interrupt. The link is closed on
// every path after a successful open.
int RunSend(const SendOptions& o, std::FILE* out, std::FILE* err) {
  // Commanded Address carries its target in the subcommand, so it needs no --to.
  if (!o.to_given && o.command != kCommandCommandedAddress) {
    std::fprintf(err, "--to is needed (except with --cmd 5, Commanded Address)\n");
    return kExitUsage;
  }
  if (o.data.size() > kHostLongMaxLength) {
    std::fprintf(err, "at most %zu data bytes, got %zu\n", kHostLongMaxLength, o.data.size());
    return kExitUsage;
  }
  auto message = std::make_unique<zrccc_host_comms_object_long>();
  *message = zrccc_host_comms_object_long{};
  message->command = o.command;
  message->subcommand = o.subcommand;
  message->address = o.to;
  message->length = static_cast<std::uint16_t>(o.data.size());
  std::copy(o.data.begin(), o.data.end(), message->data);
  // Data that fits the short record goes in short form; only larger data needs the long record
  // size.
  const bool long_form = o.data.size() > kHostShortData;
  const unsigned long size = long_form ? kHostLongSize : kHostShortSize;
  // The command and subcommand ride in the first two bytes of the frame or transfer.
  const std::size_t record = o.data.size() + 2;
  // Example: 18 data bytes give a 20-byte record, which goes as a transfer of (20 + 6) / 7 = 3
  // packets.
  const bool transfer = record > kMaxFrameData;
  const int wait_ms =
      o.wait_ms >= 0 ? o.wait_ms : (transfer ? kTransferWaitMs : kSingleFrameWaitMs);

  // Caught before the open, so that an interrupt during it still ends with words and 130.
  CatchInterrupts();
  const std::string device = DevicePath(o.link);
  ZURIvaDozidevidOvero link(device.c_str());
  if (!OpenLink(link, device, o.link, err)) return kExitOpen;
  if (Interrupted()) {
    std::fprintf(out, "interrupted before sending: nothing sent\n");
    link.ZRCCC_Close();
    return kExitInterrupted;
  }

  const std::uint32_t rc = link.ZRCCC_WriteMsgQueue(message.get(), size, kWriteTimeoutMs);
  const std::string target = o.command == kCommandCommandedAddress
                                 ? std::string("Commanded Address")
                                 : "to " + HexByte(o.to);
  if (rc != 0) {
    std::fprintf(out, "failed: the library did not take the message: %s\n",
                 QueueStatusText(rc).c_str());
    link.ZRCCC_Close();
    return kExitFailed;
  }
  if (transfer) {
    std::fprintf(
        out, "sending cmd %s sub %s %s: %zu data bytes as a multipacket transfer (%zu packets)\n",
        HexByte(o.command).c_str(), HexByte(o.subcommand).c_str(), target.c_str(), o.data.size(),
        (record + 6) / 7);
  } else {
    std::fprintf(out, "sending cmd %s sub %s %s: %zu data bytes in one frame\n",
                 HexByte(o.command).c_str(), HexByte(o.subcommand).c_str(), target.c_str(),
                 o.data.size());
  }
  std::fflush(out);

  int result = -1;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(wait_ms);
  while (result < 0 && Clock::now() < deadline && !Interrupted()) {
    zrccc_host_comms_object in{};
    const std::uint32_t read = link.ZRCCC_ReadMsgQueue(&in, kReadPollMs);
    // 258 means nothing arrived within the poll, so the loop rechecks the deadline and interrupts.
    if (read == 258) continue;
    // Any other nonzero read code means the library's watchdog ended, and the send stops as
    // failed.
    if (read != 0) {
      std::fprintf(out, "failed: the library's watchdog has ended with code %u\n%s", read,
                   CodeBlock(DecodeCode(read, false), "  ").c_str());
      result = kExitFailed;
      break;
    }
    PrintReceived(out, in);
    // A report of a send failure ends the command as failed. With --reply, a message from the
    // target ends it with success. Anything else is printed and ignored.
    if (in.code != 0 && IsSendFailure(in)) {
      std::fprintf(out, "failed: the library reported code %u\n%s", in.code,
                   CodeBlock(DecodeCode(in.code, false), "  ").c_str());
      result = kExitFailed;
    } else if (in.code == 0 && o.reply && in.address == o.to) {
      std::fprintf(out, "done: %s answered\n", HexByte(o.to).c_str());
      result = kExitOk;
    }
  }
  if (result < 0 && Interrupted()) {
    std::fprintf(out, "interrupted after %lld of %d ms: %s\n", MsSince(start), wait_ms,
                 o.reply ? "no answer so far" : "no failure reported so far, none ruled out");
    result = kExitInterrupted;
  } else if (result < 0) {
    if (o.reply) {
      std::fprintf(out, "no answer from %s within %d ms\n", HexByte(o.to).c_str(), wait_ms);
      result = kExitTimeout;
    } else {
      std::fprintf(out, "done: no failure reported within %d ms\n", wait_ms);
      result = kExitOk;
    }
  }
  link.ZRCCC_Close();
  return result;
}

namespace {

/// Opens `link` as the listener needs it; 0 or the code Open returned.
std::uint32_t OpenForListening(ZURIvaDozidevidOvero& link, const ListenOptions& o) {
  unsigned char own = 0;
  unsigned char filter = 0;
  const std::uint32_t rc =
      link.ZRCCC_Open(nullptr, o.link.baud, kTxQueueCount, kRxQueueCount, &own, &filter);
  if (rc == 0 && o.filter >= 0) link.ZRCCC_SetRXFilter(static_cast<unsigned char>(o.filter));
  return rc;
}

}  // namespace

// Listens until the count is reached, the time limit passes or an interrupt arrives. With
// --reconnect it closes and re-opens the link when the watchdog ends or a report says a library
// thread ended. Each message also goes to the log as JSON.
int RunListen(const ListenOptions& o, std::FILE* out, std::FILE* err) {
  std::FILE* log = nullptr;
  if (!o.log_path.empty()) {
    log = std::fopen(o.log_path.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(err, "%s: cannot write: %s\n", o.log_path.c_str(), std::strerror(errno));
      return kExitOpen;
    }
  }
  CatchInterrupts();
  const std::string device = DevicePath(o.link);
  ZURIvaDozidevidOvero link(device.c_str());
  // With --json standard output holds nothing but the objects; the words go to standard error.
  std::FILE* words = o.json ? err : out;
  std::uint32_t open_rc = OpenForListening(link, o);
  // Without --reconnect a failed first open ends the command; with it the loop keeps retrying.
  if (open_rc != 0 && !o.reconnect) {
    std::fprintf(err, "cannot open the link on %s at %u baud: code %u%s\n%s", device.c_str(),
                 o.link.baud, open_rc, SystemReason(device.c_str()).c_str(),
                 ApiCodeBlock(DecodeCode(open_rc, true), "  ").c_str());
    if (log != nullptr) std::fclose(log);
    return kExitOpen;
  }
  bool open = open_rc == 0;
  // Before a successful open this shows the requested filter or 0xFF; once open, the library's
  // value replaces it.
  unsigned char filter = o.filter >= 0 ? static_cast<unsigned char>(o.filter) : 0xFF;
  if (open) link.ZRCCC_GetRXFilter(&filter);
  std::fprintf(words,
               "listening on %s, own address 0x00, receive filter %s; times are the local "
               "wall-clock time at which the host read each message\n",
               device.c_str(), HexByte(filter).c_str());
  // The state of the link, each change once: what a person watching needs to tell a quiet bus
  // from a converter that is gone.
  auto state = [&](const std::string& text) {
    std::fprintf(words, "%s  %s\n", Timestamp().c_str(), text.c_str());
    std::fflush(words);
  };
  // A failed open is printed only when its code differs from the last one, so the same failure
  // repeated prints once. lose resets this so the first failure after a loss always prints.
  std::uint32_t last_failed_open = 0;
  if (!open) {
    state("cannot open " + device + ": code " + std::to_string(open_rc) +
          SystemReason(device.c_str()) + "; trying again");
    last_failed_open = open_rc;
  }
  std::fflush(words);

  TransportLabeller labeller;
  int messages = 0;
  int reports = 0;
  int reconnects = 0;
  int retry_ms = 0;
  int result = -1;
  const bool bounded = o.timeout_ms > 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(o.timeout_ms);
  // retry_ms carries the previous delay into NextRetryMs; it starts at 0.
  Clock::time_point next_try = start + std::chrono::milliseconds(NextRetryMs(retry_ms));
  // Closes the link and retries at once with the backoff reset.
  auto lose = [&](const std::string& why) {
    link.ZRCCC_Close();
    open = false;
    retry_ms = 0;
    last_failed_open = 0;
    next_try = Clock::now();
    state("link lost: " + why + "; closed, re-opening");
  };
  // A timeout of 0 or less means no time limit.
  while (result < 0 && !Interrupted() && (!bounded || Clock::now() < deadline)) {
    if (!open) {
      const Clock::time_point now = Clock::now();
      if (now < next_try) {
        // Short naps, so that an interrupt or the time limit ends the wait promptly.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(next_try - now, std::chrono::milliseconds(kReadPollMs)));
        continue;
      }
      open_rc = OpenForListening(link, o);
      if (open_rc == 0) {
        open = true;
        ++reconnects;
        state("link open again on " + device);
        continue;
      }
      if (open_rc != last_failed_open) {
        state("cannot open " + device + ": code " + std::to_string(open_rc) +
              SystemReason(device.c_str()) + "; trying again");
        last_failed_open = open_rc;
      }
      // Schedules the next attempt from the delay NextRetryMs returns.
      retry_ms = NextRetryMs(retry_ms);
      next_try = Clock::now() + std::chrono::milliseconds(retry_ms);
      continue;
    }
    zrccc_host_comms_object in{};
    const std::uint32_t read = link.ZRCCC_ReadMsgQueue(&in, kReadPollMs);
    if (read == 258) continue;
    if (read != 0) {
      std::fprintf(words, "the library's watchdog has ended with code %u\n%s", read,
                   CodeBlock(DecodeCode(read, false), "  ").c_str());
      // Without --reconnect a watchdog end is final.
      if (!o.reconnect) {
        result = kExitFailed;
        break;
      }
      lose("the watchdog ended (" + std::to_string(read) + ")");
      continue;
    }
    const std::string transport = labeller.Label(in);
    PrintReceived(out, in, o.json, transport);
    if (log != nullptr) {
      std::fprintf(log, "%s\n", MessageJson(UnixTime(), in, transport).c_str());
      std::fflush(log);
    }
    // Code 0 counts as a message; any other code counts as a report.
    ++(in.code == 0 ? messages : reports);
    // --count covers messages and reports together.
    if (o.count > 0 && messages + reports >= o.count) {
      result = kExitOk;
    } else if (o.reconnect && in.code != 0 && EndsTheLink(in.code)) {
      lose("a thread of the library ended (" + std::to_string(in.code) + ")");
    }
  }
  // If no result was set, an interrupt gives kExitInterrupted. Reaching the time limit is a
  // timeout only when a count was asked for; otherwise it is a normal stop.
  if (result < 0) {
    if (Interrupted()) {
      result = kExitInterrupted;
    } else {
      result = o.count > 0 ? kExitTimeout : kExitOk;
    }
  }
  std::fprintf(words, "%s after %lld ms: %d messages, %d reports%s%s\n",
               result == kExitInterrupted ? "interrupted" : "stopped", MsSince(start), messages,
               reports, o.count > 0 ? (", " + std::to_string(o.count) + " asked for").c_str() : "",
               o.reconnect ? (", " + std::to_string(reconnects) + " re-opened").c_str() : "");
  // Closes only when open, because lose has already closed a lost link.
  if (open) link.ZRCCC_Close();
  if (log != nullptr) std::fclose(log);
  return result;
}

// Prints the decoding of `code`; is_api selects the reading for a method's return value rather
// than a report.
int RunDecode(std::uint32_t code, bool is_api, std::FILE* out) {
  std::fprintf(out, "code %u%s\n%s", code, is_api ? " (returned by a method)" : "",
               CodeBlock(DecodeCode(code, is_api), "  ").c_str());
  return kExitOk;
}

int RunFrames(const std::string& path, std::FILE* out, std::FILE* err) {
  // An empty path or "-" reads standard input, which is never closed here.
  const bool from_stdin = path.empty() || path == "-";
  std::FILE* in = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(err, "%s: %s\n", path.c_str(), std::strerror(errno));
    return kExitOpen;
  }
  std::size_t index = 0;
  // Called for each decoded frame with its 1-based index and the byte offset where it lies in the
  // stream.
  CaptureDecoder decoder([&](std::size_t offset, const tools::CanFrame& frame) {
    ++index;
    std::fprintf(out, "%4zu  @%-6zu %s  len %u  data %s\n", index, offset,
                 DescribeFrame(frame).c_str(), frame.length, Hex(tools::DataOf(frame)).c_str());
    // A capture may be followed as it grows (standard input from a live line).
    std::fflush(out);
  });
  // read(), not fread(): a capture followed on standard input is decoded as its bytes come,
  // and an interrupt ends the wait for more.
  std::uint8_t buffer[4096];
  std::size_t total = 0;
  bool read_error = false;
  CatchInterrupts();
  while (!Interrupted()) {
    const ssize_t n = ::read(::fileno(in), buffer, sizeof buffer);
    // Zero is end of input. EINTR is retried, and the loop condition then notices an interrupt.
    if (n == 0) break;
    if (n < 0) {
      read_error = errno != EINTR;
      if (read_error) break;
      continue;
    }
    decoder.Feed({buffer, static_cast<std::size_t>(n)});
    total += static_cast<std::size_t>(n);
  }
  if (!from_stdin) std::fclose(in);
  // Called before the counts are read.
  decoder.Finish();
  if (Interrupted()) {
    std::fprintf(out, "interrupted after %zu bytes: %zu frames, %zu dropped as damaged\n", total,
                 decoder.frames(), decoder.damaged());
    return kExitInterrupted;
  }
  if (read_error) {
    std::fprintf(err, "%s: read error\n", from_stdin ? "standard input" : path.c_str());
    return kExitOpen;
  }
  std::fprintf(out, "%zu frames, %zu dropped as damaged\n", decoder.frames(), decoder.damaged());
  // Input with no frame at all is treated as not a converter capture; any damaged frame also makes
  // the exit code kExitFailed.
  if (decoder.frames() == 0) {
    std::fprintf(err,
                 "%s: %zu bytes and no frame in them: not the serial bytes of a converter "
                 "(zrccc sim --capture writes them)\n",
                 from_stdin ? "standard input" : path.c_str(), total);
    return kExitFailed;
  }
  return decoder.damaged() > 0 ? kExitFailed : kExitOk;
}

}  // namespace zrccc::cli
