// zrccc sim: the converter simulator as a process of its own, steered from standard input.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/simulator/simulator.h"
#include "tools/zrccc/cli_util.h"
#include "tools/zrccc/commands.h"

namespace zrccc::cli {
namespace {

using Clock = std::chrono::steady_clock;
using tools::Direction;
using tools::Simulator;
using tools::TpReceiverPeer;

// Upper bound on one pass of RunSim's loop. --timeout, --claim-every and Ctrl-C are therefore
// noticed within about this many milliseconds even when no input arrives.
constexpr int kInputPollMs = 100;

/// Whether standard input may be read: not when it is the terminal of a job running in the
/// background, where a read would stop the process (SIGTTIN).
bool InputReadable() {
  // Input that is not a terminal, such as a pipe or a file, is always readable. A terminal is
  // readable only while this process group is its foreground group.
  return !::isatty(STDIN_FILENO) || ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

/// Applies `apply` to the directions a word names: to-host, from-host or both (the default).
template <typename F>
bool ForDirections(const std::string& word, F apply) {
  // An empty word means the direction was left out of the command, as in "drop 3".
  if (word.empty() || word == "both") {
    apply(Direction::kToHost);
    apply(Direction::kFromHost);
  } else if (word == "to-host") {
    apply(Direction::kToHost);
  } else if (word == "from-host") {
    apply(Direction::kFromHost);
  } else {
    // An unknown word applies nothing, so a command like "drop 3 sideways" changes no fault.
    return false;
  }
  return true;
}

// Parses candump frame text "IDHEX#DATAHEX". For example, "18EF0026#0701AB" gives identifier
// 0x18EF0026 with the 3 data bytes 07 01 AB. A '#' at position 0 (no identifier) or past 8 digits
// is refused.
std::optional<tools::CanFrame> ParseFrameText(const std::string& text) {
  const auto hash = text.find('#');
  if (hash == std::string::npos || hash == 0 || hash > 8) return std::nullopt;
  // Left-pads the identifier to 8 hex digits so ParseHex always returns 4 bytes: "123#00" becomes
  // "00000123".
  const auto id_bytes = ParseHex(std::string(8 - hash, '0') + text.substr(0, hash));
  const auto data = ParseHex(text.substr(hash + 1));
  // More than 8 data bytes cannot go into one CAN frame.
  if (!id_bytes || !data || data->size() > 8) return std::nullopt;
  std::uint32_t id = 0;
  // Assembles the 4 identifier bytes most significant first.
  for (std::uint8_t b : *id_bytes) id = id << 8 | b;
  // Only 29-bit identifiers fit the extended format.
  if (id > 0x1FFFFFFFu) return std::nullopt;
  tools::CanFrame f;
  // The six fields are bits 26-28, bit 25, bit 24, bits 16-23, bits 8-15 and bits 0-7; the uint8_t
  // casts keep the low 8 bits. For 0x18EF0026 this gives 6, 0, 0, 0xEF, 0x00, 0x26.
  f.id = IdentifierFields{
      static_cast<std::uint8_t>(id >> 26),     static_cast<std::uint8_t>(id >> 25 & 1),
      static_cast<std::uint8_t>(id >> 24 & 1), static_cast<std::uint8_t>(id >> 16),
      static_cast<std::uint8_t>(id >> 8),      static_cast<std::uint8_t>(id)};
  f.length = static_cast<std::uint8_t>(data->size());
  // Only `length` bytes are copied. The rest of f.data keeps whatever CanFrame initialises it to.
  std::copy(data->begin(), data->end(), f.data.begin());
  return f;
}

/// One frame of a candump log to replay, `at` after the log's first frame.
struct ReplayFrame {
  // Offset from the first kept frame's timestamp, used by the replay thread as the time to inject.
  std::chrono::microseconds at{0};
  tools::CanFrame frame;
};

struct ReplayLog {
  std::vector<ReplayFrame> frames;
  std::size_t skipped = 0;  // frames the bus cannot carry: 11-bit, remote or CAN FD
};

/// Reads a candump log ("(1700000000.123456) can0 18EF2600#0701DEADBEEF" a line). Empty
/// lines and lines starting with '#' are ignored; a line of any other form is an error.
std::optional<ReplayLog> ReadReplayLog(std::istream& in, std::string* error) {
  // first_us stays empty until the first frame that is kept, so skipped frames never set the time
  // origin.
  ReplayLog log;
  std::optional<long long> first_us;
  std::string line;
  // Line numbers count from 1, including skipped and comment lines, so error messages point at the
  // real line of the file.
  for (int number = 1; std::getline(in, line); ++number) {
    // Strips the carriage return of CRLF logs so the checks below see the same text either way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string stamp, iface, text;
    // Only the first three words are read; anything after the frame text is ignored.
    words >> stamp >> iface >> text;
    const auto dot = stamp.find('.');
    // The seconds are the digits between '(' and '.', so the stamp must be parenthesised and
    // contain a dot.
    const auto sec =
        stamp.size() > 2 && stamp.front() == '(' && stamp.back() == ')' && dot != std::string::npos
            ? ParseCount(stamp.substr(1, dot - 1))
            : std::nullopt;
    const std::string frac = dot != std::string::npos ? stamp.substr(dot + 1) : "";
    // The fraction must be 7 characters: six digits plus the closing ')'. For
    // "(1700000000.123456)" the fraction is "123456)", giving 123456 µs. A stamp with any other
    // number of digits is rejected.
    const auto usec = frac.size() == 7 ? ParseCount(frac.substr(0, 6)) : std::nullopt;
    const auto hash = text.find('#');
    // One malformed line rejects the whole log, so nothing is replayed from a file that only
    // partly parses.
    if (!sec || !usec || iface.empty() || hash == std::string::npos) {
      *error = "line " + std::to_string(number) + " is not a candump log line: " + line;
      return std::nullopt;
    }
    // Extended means exactly 8 identifier digits, a single '#' (the "##" of CAN FD fails this) and
    // no 'R' marking a remote frame. An 11-bit frame such as "123#00" has hash == 3 and is skipped
    // rather than refused.
    const bool extended = hash == 8 && text.find('#', hash + 1) == std::string::npos &&
                          text.find('R', hash) == std::string::npos;
    const auto frame = extended ? ParseFrameText(text) : std::nullopt;
    // A line that looks extended but does not parse, for example because of bad hex, more than 8
    // data bytes or an identifier above 0x1FFFFFFF, is an error and is not skipped.
    if (extended && !frame) {
      *error = "line " + std::to_string(number) + ": not a frame: " + text;
      return std::nullopt;
    }
    if (!frame) {
      ++log.skipped;
      continue;
    }
    // For example, (1700000000.123456) gives 1700000000123456 µs.
    const long long us = static_cast<long long>(*sec) * 1'000'000 + *usec;
    if (!first_us) first_us = us;
    // A frame stamped earlier than the first kept frame is clamped to offset 0 and is injected at
    // once.
    log.frames.push_back({std::chrono::microseconds(std::max(0LL, us - *first_us)), *frame});
  }
  return log;
}

/// A symbolic link to the simulator's device for as long as it runs, as udev keeps a stable
/// name for a USB converter: a host opens the same path after the simulator was stopped and
/// started again. A link left by a simulator that was killed is replaced; anything else at the
/// path is left alone and refused.
class StableName {
 public:
  StableName() = default;
  // Not copyable, because the destructor unlinks the path and a copy would remove the link a
  // second time.
  StableName(const StableName&) = delete;
  StableName& operator=(const StableName&) = delete;
  // path_ is empty unless Make succeeded, so a failed or unused StableName removes nothing.
  ~StableName() {
    // Only our own link: another simulator may have taken the path over meanwhile.
    if (!path_.empty() && Target() == target_) ::unlink(path_.c_str());
  }

  // Uses lstat, not stat, so that a link whose target device is gone is still recognised as a link
  // and replaced.
  bool Make(const std::string& path, const std::string& target, std::string* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        *error = path + " exists and is not a symbolic link";
        return false;
      }
      ::unlink(path.c_str());
    }
    // symlink fails when the path already exists, which is why an old link is unlinked first;
    // other failures, such as a missing directory, are reported with strerror.
    if (::symlink(target.c_str(), path.c_str()) != 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    // Set only after success, so the destructor acts only on a link this object made.
    path_ = path;
    target_ = target;
    return true;
  }

 private:
  // A readlink failure, for example because the path was removed, yields an empty string.
  std::string Target() const {
    char buffer[4096];
    const ssize_t n = ::readlink(path_.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

  std::string path_;
  std::string target_;
};

// The counters are 64-bit, so each is cast to unsigned long long to match %llu.
// sim.trace_position() supplies the count of frames on the bus.
void PrintStats(const Simulator& sim, std::FILE* out) {
  const tools::SimulatorStats s = sim.stats();
  auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(
      out,
      "stats: %llu frames from the host (%llu damaged), %llu to the host, %llu dropped "
      "on purpose, %llu frames on the bus; %llu frames waiting for a line (at most %llu on "
      "one, %llu waits for a full line), %llu frames lost (%llu bytes), %llu transfers "
      "refused\n",
      n(s.frames_from_host), n(s.damaged_from_host), n(s.frames_to_host), n(s.dropped_by_fault),
      n(sim.trace_position()), n(s.frames_waiting), n(s.most_waiting), n(s.line_full),
      n(s.frames_lost), n(s.bytes_lost), n(s.transfers_refused));
}

}  // namespace

/// Carries out one line typed at the simulator; false for "quit". Answers "ok" or "error: ...".
bool HandleSimCommand(Simulator& sim, const std::string& line, std::FILE* out) {
  // Only the verb and two arguments are read here; tp-send reads the remainder of the line itself.
  std::istringstream words(line);
  std::string verb, a, b;
  words >> verb >> a >> b;
  bool ok = true;
  // Blank and '#' lines get no answer at all, not even "ok", and keep the loop running.
  if (verb.empty() || verb[0] == '#') return true;
  // "ok" is written and flushed before returning false, so a script driving the simulator sees
  // that quit was accepted.
  if (verb == "quit" || verb == "exit") {
    std::fprintf(out, "ok\n");
    std::fflush(out);
    return false;
  }
  // The count is parsed once and applied to each named direction: "drop 3" drops 3 frames each
  // way, and "delay 50 to-host" delays only frames to the host. A bad count short-circuits before
  // ForDirections, so nothing changes.
  if (verb == "drop" || verb == "corrupt" || verb == "delay") {
    const auto n = ParseCount(a);
    ok = n.has_value() && ForDirections(b, [&](Direction d) {
           if (verb == "drop") sim.DropNext(d, *n);
           if (verb == "corrupt") sim.CorruptNext(d, *n);
           if (verb == "delay") sim.SetDelay(d, *n);
         });
  } else if (verb == "silent" && (a == "on" || a == "off")) {
    sim.SetSilent(a == "on");
  } else if (verb == "clear") {
    sim.ClearFaults();
  } else if (verb == "claim") {
    sim.Claim();
  } else if (verb == "tp-receive") {
    if (a == "normal") {
      sim.SetTpReceiveMode(TpReceiverPeer::Mode::kNormal);
    } else if (a == "abort") {
      sim.SetTpReceiveMode(TpReceiverPeer::Mode::kAbort);
    } else if (a == "ignore") {
      sim.SetTpReceiveMode(TpReceiverPeer::Mode::kSilent);
    } else if (a == "hold" && ParseCount(b)) {
      sim.SetTpReceiveMode(TpReceiverPeer::Mode::kHold, *ParseCount(b));
    } else {
      ok = false;
    }
  } else if (verb == "tp-send-abort" && (a == "on" || a == "off")) {
    sim.SetTpSendAbort(a == "on");
  } else if (verb == "tp-send") {
    // The rest of the line is concatenated without separators, so "tp-send 0701 DEAD BEEF 0102 03"
    // forms one hex string.
    std::string rest;
    std::getline(words, rest);
    const auto bytes = ParseHex(a + b + rest);
    // At least 9 bytes, one more than a single frame carries, so the sender has to use a
    // multipacket transfer.
    ok = bytes.has_value() && bytes->size() >= 9;
    if (ok) sim.TpSend(*bytes);
  } else if (verb == "inject") {
    // Only the first argument is used, so the frame text must contain no spaces.
    const auto frame = ParseFrameText(a);
    ok = frame.has_value();
    if (ok) sim.Inject(*frame);
  } else if (verb == "stats") {
    PrintStats(sim, out);
  } else {
    ok = false;
  }
  // An error echoes the whole line, so a script can match the answer to the command it sent.
  std::fprintf(out, ok ? "ok\n" : "error: cannot do \"%s\"\n", line.c_str());
  std::fflush(out);
  return true;
}

// Reads the replay log, starts the simulator, and installs the notice and tap callbacks and the
// faults given on the command line. It then makes the optional link, announces devices and nodes,
// runs the replay thread, and serves standard-input commands until quit, timeout or Ctrl-C.
int RunSim(const SimCommandOptions& o, std::FILE* out, std::FILE* err) {
  tools::SimulatorOptions so;
  so.device = o.device;
  so.ports = o.ports;
  // The command-line flag allows shared transfers, and the simulator option refuses them, hence
  // the negation.
  so.refuse_shared_transfers = !o.allow_shared_transfers;
  so.baud = o.baud;
  so.pace = o.pace;
  so.candump_path = o.candump_path;
  so.pcap_path = o.pcap_path;
  if (!o.capture_prefix.empty()) {
    // For example, the prefix "cap" writes cap-from-host.bin and cap-to-host.bin.
    so.capture_from_host_path = o.capture_prefix + "-from-host.bin";
    so.capture_to_host_path = o.capture_prefix + "-to-host.bin";
  }
  ReplayLog replay;
  // The log is read before the simulator starts, so a bad file fails without opening any device.
  // An unreadable file exits 3, and bad content exits 1.
  if (!o.replay_path.empty()) {
    std::ifstream file(o.replay_path);
    if (!file) {
      std::fprintf(err, "%s: cannot read: %s\n", o.replay_path.c_str(), std::strerror(errno));
      return kExitOpen;
    }
    std::string error;
    auto log = ReadReplayLog(file, &error);
    if (!log) {
      std::fprintf(err, "%s: %s\n", o.replay_path.c_str(), error.c_str());
      return kExitFailed;
    }
    replay = std::move(*log);
  }
  Simulator sim(so);
  std::string error;
  if (!sim.Start(&error)) {
    std::fprintf(err, "cannot start the simulator: %s\n", error.c_str());
    return kExitOpen;
  }
  // Each notice is flushed at once so that a reader on a pipe sees it as it happens.
  sim.SetNotice([out](const std::string& notice) {
    std::fprintf(out, "%s  %s\n", Timestamp().c_str(), notice.c_str());
    std::fflush(out);
  });
  if (o.verbose) {
    sim.SetTap([out](const tools::BusEvent& e) {
      std::fprintf(out, "%s  bus  %-28s %-12s %s\n", Timestamp().c_str(),
                   tools::FrameText(e.frame).c_str(), e.origin.c_str(),
                   DescribeFrame(e.frame).c_str());
      std::fflush(out);
    });
  }
  // Command-line faults go through the same calls as the drop, corrupt and delay commands; zero
  // values leave the fault untouched.
  ForDirections("both", [&](Direction d) {
    if (o.drop > 0) sim.DropNext(d, o.drop);
    if (o.corrupt > 0) sim.CorruptNext(d, o.corrupt);
    if (o.delay_ms > 0) sim.SetDelay(d, o.delay_ms);
  });
  sim.SetSilent(o.silent);
  // Applied in this order: abort, then ignore, then hold.
  if (o.tp_abort) sim.SetTpReceiveMode(TpReceiverPeer::Mode::kAbort);
  if (o.tp_ignore) sim.SetTpReceiveMode(TpReceiverPeer::Mode::kSilent);
  if (o.tp_hold_ms > 0) sim.SetTpReceiveMode(TpReceiverPeer::Mode::kHold, o.tp_hold_ms);

  StableName stable_name;
  // The link points at the first device. If it cannot be made, the simulator is stopped before
  // exiting 3.
  if (!o.link_path.empty() && !stable_name.Make(o.link_path, sim.device_paths().front(), &error)) {
    std::fprintf(err, "cannot make the link: %s\n", error.c_str());
    sim.Stop();
    return kExitOpen;
  }
  const std::vector<std::string> devices = sim.device_paths();
  // One ZRCCC_COM1 line per device, ready to paste into the environment of send or listen.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string& path = devices[i];
    if (i == 0 && !o.link_path.empty()) {
      std::fprintf(out, "ZRCCC_COM1=%s\n(a link to %s, removed at exit)\n", o.link_path.c_str(),
                   path.c_str());
    } else {
      std::fprintf(out, "ZRCCC_COM1=%s\n", path.c_str());
    }
  }
  if (sim.device_paths().size() > 1) {
    std::fprintf(out,
                 "every host has the address 0x00: single frames reach every host, but a "
                 "transfer that more than one host would answer is refused with an abort\n");
  }
  // Caught before "ready" goes out: a caller may interrupt as soon as it reads it.
  CatchInterrupts();
  // The node addresses are read back from the simulator's own options, so what is printed is what
  // it uses.
  const tools::SimulatorOptions& so2 = sim.options();
  // "ready" is the last line of the startup output; callers wait for it before they talk to the
  // devices.
  std::fprintf(out,
               "nodes: responder %s, address claimer %s, multipacket receiver %s, multipacket "
               "sender %s\nready\n",
               HexByte(so2.responder_address).c_str(), HexByte(so2.claimer_address).c_str(),
               HexByte(so2.tp_receiver_address).c_str(), HexByte(so2.tp_sender_address).c_str());
  std::fflush(out);

  // The replay keeps the log's spacing from its own thread, so that commands typed meanwhile
  // neither delay it nor wait for it.
  std::mutex replay_mutex;
  std::condition_variable replay_stop;
  bool stopping = false;
  std::thread replayer;
  if (!o.replay_path.empty()) {
    std::fprintf(out, "replaying %zu frames from %s%s\n", replay.frames.size(),
                 o.replay_path.c_str(),
                 replay.skipped > 0 ? (", skipping " + std::to_string(replay.skipped) +
                                       " that are not 29-bit data frames of 8 bytes at most")
                                          .c_str()
                                    : "");
    std::fflush(out);
    // Captures locals by reference, so the thread must be joined before RunSim returns, which the
    // shutdown below does.
    replayer = std::thread([&] {
      const Clock::time_point start = Clock::now();
      std::size_t sent = 0;
      for (const ReplayFrame& f : replay.frames) {
        std::unique_lock<std::mutex> lock(replay_mutex);
        // Every offset is measured from `start`, so time spent injecting does not push later
        // frames back. The predicate returns true only when stopping is set; a timeout returns
        // false and the frame is sent.
        if (replay_stop.wait_until(lock, start + f.at, [&] { return stopping; })) break;
        // Unlocked before Inject so a stop request never waits for an injection to finish.
        lock.unlock();
        sim.Inject(f.frame);
        ++sent;
      }
      // When the replay was stopped early, `sent` is smaller than the total.
      std::fprintf(out, "replayed %zu of %zu frames\n", sent, replay.frames.size());
      std::fflush(out);
    });
  }

  bool input_open = true;
  std::string pending;
  // end is only checked when duration_ms > 0; 0 means run until quit or Ctrl-C.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(o.duration_ms);
  // Starting at now makes --claim-every claim on the first pass.
  Clock::time_point next_claim = Clock::now();
  bool running = true;
  while (running && !Interrupted()) {
    const Clock::time_point now = Clock::now();
    if (o.duration_ms > 0 && now >= end) break;
    if (o.claim_every_ms > 0 && now >= next_claim) {
      sim.Claim();
      next_claim = now + std::chrono::milliseconds(o.claim_every_ms);
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    // With input closed or the terminal owned by another process group, the loop still sleeps one
    // poll interval and goes on checking the timeout, claims and interrupts.
    if (!input_open || !InputReadable()) {
      ::poll(nullptr, 0, kInputPollMs);
      continue;
    }
    // A timeout returns 0 and an error such as EINTR from Ctrl-C returns -1; both loop back to
    // check Interrupted().
    if (::poll(&pfd, 1, kInputPollMs) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // End of input or a read error stops reading, but the simulator keeps running, so "zrccc sim <
    // /dev/null" runs until its timeout or Ctrl-C.
    if (n <= 0) {
      input_open = false;
      continue;
    }
    // Reads can split lines, so bytes collect here and only complete lines are carried out. A
    // final line without '\n' is never run.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t eol;
    // Checking `running` ensures lines after "quit" in the same read are not carried out.
    while (running && (eol = pending.find('\n')) != std::string::npos) {
      running = HandleSimCommand(sim, pending.substr(0, eol), out);
      pending.erase(0, eol + 1);
    }
  }
  // `stopping` is set under the lock so the replay thread cannot miss it between its check and its
  // wait; then it is woken and joined.
  if (replayer.joinable()) {
    {
      std::lock_guard<std::mutex> lock(replay_mutex);
      stopping = true;
    }
    replay_stop.notify_all();
    replayer.join();
  }
  sim.FlushLogs();
  // Stopped first, so that frames still waiting for a host that did not read count as lost.
  sim.Stop();
  if (Interrupted()) std::fprintf(out, "interrupted\n");
  PrintStats(sim, out);
  // Interrupted() is checked again here, so Ctrl-C exits with kExitInterrupted even after the
  // final stats are printed.
  return Interrupted() ? kExitInterrupted : kExitOk;
}

}  // namespace zrccc::cli
