// zrccc send, listen, decode and frames: the subcommands that talk to a converter through the
// library, or read what crossed the wire.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/codes.h"
#include "host/conversions.h"
#include "host/records.h"
#include "tools/buslog/bus_log.h"
#include "tools/zrccc/capture_decoder.h"
#include "tools/zrccc/cli_util.h"
#include "tools/zrccc/commands.h"
#include "zrccc/zrccc.h"

namespace zrccc::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kTxQueueCount = 16;
constexpr unsigned char kRxQueueCount = 64;
constexpr unsigned long kWriteTimeoutMs = 1000;
constexpr unsigned long kReadPollMs = 50;
constexpr int kSingleFrameWaitMs = 500;
constexpr int kTransferWaitMs = 3000;

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
  g_interrupted.store(true);
}

void CatchInterrupts() {
  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

const char* DevicePath(const LinkOptions& link) {
  if (!link.port.empty()) ::setenv("ZRCCC_COM1", link.port.c_str(), 1);
  const char* device = std::getenv("ZRCCC_COM1");
  return device != nullptr ? device : "/dev/ttyS0";
}

/// Opens the library on the device the options name; false after printing why not.
bool OpenLink(ZURIvaDozidevidOvero& link, const LinkOptions& options, std::FILE* err) {
  const char* device = DevicePath(options);
  unsigned char own = 0;
  unsigned char filter = 0;
  const std::uint32_t rc =
      link.ZRCCC_Open(nullptr, options.baud, kTxQueueCount, kRxQueueCount, &own, &filter);
  if (rc == 0) return true;
  std::fprintf(err, "cannot open the link on %s at %u baud: code %u\n%s", device, options.baud, rc,
               CodeBlock(DecodeCode(rc, true), "  ").c_str());
  return false;
}

/// Whether a report says that what this host sent failed (rather than something it received).
bool IsSendFailure(const zrccc_host_comms_object& report) {
  const CodeFields f = SplitCode(report.code);
  return f.kind != kKindSelfTerminated || f.error != kErrTpReceive;
}

void PrintReceived(std::FILE* out, const zrccc_host_comms_object& m) {
  std::fprintf(out, "%s  %s\n", Timestamp().c_str(), MessageLine(m).c_str());
  std::fflush(out);
}

}  // namespace

int RunSend(const SendOptions& o, std::FILE* out, std::FILE* err) {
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
  const bool long_form = o.data.size() > kHostShortData;
  const unsigned long size = long_form ? kHostLongSize : kHostShortSize;
  const std::size_t record = o.data.size() + 2;
  const bool transfer = record > kMaxFrameData;
  const int wait_ms =
      o.wait_ms >= 0 ? o.wait_ms : (transfer ? kTransferWaitMs : kSingleFrameWaitMs);

  ZURIvaDozidevidOvero link;
  if (!OpenLink(link, o.link, err)) return kExitOpen;
  CatchInterrupts();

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
    std::fprintf(out,
                 "sending cmd %s sub %s %s: %zu bytes as a multipacket transfer (%zu packets)\n",
                 HexByte(o.command).c_str(), HexByte(o.subcommand).c_str(), target.c_str(), record,
                 (record + 6) / 7);
  } else {
    std::fprintf(out, "sending cmd %s sub %s %s: %zu bytes in one frame\n",
                 HexByte(o.command).c_str(), HexByte(o.subcommand).c_str(), target.c_str(), record);
  }
  std::fflush(out);

  int result = -1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (result < 0 && Clock::now() < deadline && !g_interrupted.load()) {
    zrccc_host_comms_object in{};
    const std::uint32_t read = link.ZRCCC_ReadMsgQueue(&in, kReadPollMs);
    if (read == 258) continue;
    if (read != 0) {
      std::fprintf(out, "failed: the library's watchdog has ended with code %u\n%s", read,
                   CodeBlock(DecodeCode(read, false), "  ").c_str());
      result = kExitFailed;
      break;
    }
    PrintReceived(out, in);
    if (in.code != 0 && IsSendFailure(in)) {
      std::fprintf(out, "failed: the library reported code %u\n%s", in.code,
                   CodeBlock(DecodeCode(in.code, false), "  ").c_str());
      result = kExitFailed;
    } else if (in.code == 0 && o.reply && in.address == o.to) {
      std::fprintf(out, "done: %s answered\n", HexByte(o.to).c_str());
      result = kExitOk;
    }
  }
  if (result < 0) {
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

int RunListen(const ListenOptions& o, std::FILE* out, std::FILE* err) {
  std::unique_ptr<tools::CandumpWriter> candump;
  if (!o.candump_path.empty()) {
    candump = std::make_unique<tools::CandumpWriter>(o.candump_path, o.iface);
    if (!candump->ok()) {
      std::fprintf(err, "%s: cannot write\n", o.candump_path.c_str());
      return kExitOpen;
    }
  }
  ZURIvaDozidevidOvero link;
  if (!OpenLink(link, o.link, err)) return kExitOpen;
  if (o.filter >= 0) link.ZRCCC_SetRXFilter(static_cast<unsigned char>(o.filter));
  unsigned char filter = 0;
  link.ZRCCC_GetRXFilter(&filter);
  CatchInterrupts();
  std::fprintf(out, "listening on %s, own address 0x00, receive filter %s\n",
               DevicePath(LinkOptions{}), HexByte(filter).c_str());
  std::fflush(out);

  int received = 0;
  int result = -1;
  const bool bounded = o.timeout_ms > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(o.timeout_ms);
  while (result < 0 && !g_interrupted.load() && (!bounded || Clock::now() < deadline)) {
    zrccc_host_comms_object in{};
    const std::uint32_t read = link.ZRCCC_ReadMsgQueue(&in, kReadPollMs);
    if (read == 258) continue;
    if (read != 0) {
      std::fprintf(out, "the library's watchdog has ended with code %u\n%s", read,
                   CodeBlock(DecodeCode(read, false), "  ").c_str());
      result = kExitFailed;
      break;
    }
    PrintReceived(out, in);
    if (candump && in.code == 0) {
      // The identifier is rebuilt from what the host sees: the sender, and Address Claimed
      // for claims; the destination of frames for other nodes is not reported, so every
      // message is written as addressed to this node.
      const bool claim = in.command == kCommandAddressClaimed;
      const std::uint32_t id = std::uint32_t{kDefaultPriority} << 26 |
                               std::uint32_t{claim ? kPfAddressClaimed : kPfProprietaryA} << 16 |
                               std::uint32_t{claim ? std::uint8_t{0xFF} : std::uint8_t{0x00}} << 8 |
                               in.address;
      std::vector<std::uint8_t> bytes{in.command, in.subcommand};
      const auto data = DataOf(in);
      bytes.insert(bytes.end(), data.begin(), data.end());
      candump->Write(std::chrono::system_clock::now(), id, bytes);
      candump->Flush();
    }
    if (o.count > 0 && ++received >= o.count) result = kExitOk;
  }
  if (result < 0) {
    result = (o.count > 0 && !g_interrupted.load()) ? kExitTimeout : kExitOk;
  }
  link.ZRCCC_Close();
  return result;
}

int RunDecode(std::uint32_t code, bool is_api, std::FILE* out) {
  std::fprintf(out, "code %u%s\n%s", code, is_api ? " (returned by a method)" : "",
               CodeBlock(DecodeCode(code, is_api), "  ").c_str());
  return kExitOk;
}

int RunFrames(const std::string& path, std::FILE* out, std::FILE* err) {
  const bool from_stdin = path.empty() || path == "-";
  std::FILE* in = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    std::fprintf(err, "%s: %s\n", path.c_str(), std::strerror(errno));
    return kExitOpen;
  }
  std::size_t index = 0;
  CaptureDecoder decoder([&](std::size_t offset, const tools::CanFrame& frame) {
    ++index;
    std::fprintf(out, "%4zu  @%-6zu %s  len %u  data %s\n", index, offset,
                 DescribeFrame(frame).c_str(), frame.length, Hex(tools::DataOf(frame)).c_str());
  });
  std::uint8_t buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) decoder.Feed({buffer, n});
  const bool read_error = std::ferror(in) != 0;
  if (!from_stdin) std::fclose(in);
  decoder.Finish();
  if (read_error) {
    std::fprintf(err, "%s: read error\n", from_stdin ? "standard input" : path.c_str());
    return kExitOpen;
  }
  std::fprintf(out, "%zu frames, %zu dropped as damaged\n", decoder.frames(), decoder.damaged());
  return decoder.damaged() > 0 ? kExitFailed : kExitOk;
}

}  // namespace zrccc::cli
