// zrccc demo: the main job. The converter simulator runs in this process on a
// pseudo-terminal, the library opens it, and a scripted conversation shows every capability
// with the frames it puts on the bus. Exits 0 when everything went as expected.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "host/conversions.h"
#include "tools/simulator/simulator.h"
#include "tools/zrccc/cli_util.h"
#include "tools/zrccc/commands.h"
#include "zrccc/zrccc.h"

namespace zrccc::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tools::CanFrame;

// Generous: the demo passes on a loaded machine and under sanitizers.
constexpr int kWaitMs = 5000;
// Only MultipacketToHost uses this; it sleeps this long before the sender node's RTS.
constexpr int kBetweenTransfersMs = 50;
// Finish waits this long for a stray message, and any message that arrives in this window fails
// its check.
constexpr int kQuietMs = 300;
// ReceiveFilter uses this so that one destination (0x40) shares no bit with it and one (0x41)
// shares bit 0x01.
constexpr std::uint8_t kFilterForDemo = 0x0F;
// The Commanded Address in AddressClaim moves the claimer here, and the Address Claimed answer is
// then expected from this address.
constexpr std::uint8_t kNewClaimerAddress = 0x81;

// The steps run in a fixed order and share one simulator, one link and the bus_seen_ cursor. A
// step may depend on state left by an earlier one, such as the claimer's new address or a finished
// transfer.
class Demo {
 public:
  // Copies the options but does not own the two streams, which must outlive the demo.
  Demo(const DemoOptions& options, std::FILE* out, std::FILE* err)
      : options_(options), out_(out), err_(err) {}

  // Returns kExitOk only when every check passed, kExitOpen when SetUp fails and kExitInterrupted
  // on an interrupt.
  int Run();

 private:
  bool SetUp();
  void Title(const char* text);
  void Say(const std::string& text) { std::fprintf(out_, "   %s\n", text.c_str()); }
  // Prints one result line and counts a failure. It flushes each time so progress shows while the
  // next step is still waiting.
  void Check(bool ok, const std::string& what);
  // Builds a short host record, prints it and writes it with a 1000 ms timeout. If the library
  // refuses it, Send records a failed check and returns false, and the calling step then stops
  // early.
  bool Send(std::uint8_t command, std::uint8_t subcommand, std::uint8_t to, const Bytes& data);
  /// The next message or report within `timeout_ms`, printed as the host sees it.
  std::optional<zrccc_host_comms_object> Receive(int timeout_ms = kWaitMs);
  /// Waits for `count` more frames on the bus and prints them.
  bool ShowBus(std::size_t count);
  // True only for a message (code 0) whose address, command and subcommand match and whose data
  // equals `data` byte for byte, with the same length.
  static bool Is(const zrccc_host_comms_object& m, std::uint8_t address, std::uint8_t command,
                 std::uint8_t subcommand, const Bytes& data);

  void SingleFrames();
  void AddressClaim();
  void ReceiveFilter();
  void DamagedFrame();
  void MultipacketToBus();
  void MultipacketToHost();
  void FailedTransfer();
  void Finish();

  DemoOptions options_;
  std::FILE* out_;
  std::FILE* err_;
  // Owns the simulator; the link opens the simulator's first device path.
  std::unique_ptr<tools::Simulator> sim_;
  std::unique_ptr<ZURIvaDozidevidOvero> link_;  // made on the simulator's port by SetUp
  bool open_ = false;
  // Trace position up to which bus frames have been printed. ShowBus advances it, and Finish
  // compares it with the final trace position.
  std::uint64_t bus_seen_ = 0;
  // Numbers the step titles; Finish adds the last number itself.
  int steps_ = 0;
  // Decides the exit code of Run.
  int failures_ = 0;
  // Set by SetUp inside out_dir and printed at the end of Run.
  std::string candump_path_, pcap_path_, serial_path_;
};

// Creates out_dir and starts the simulator, which writes a candump log, a pcap and the host's
// serial bytes there. It then makes the link on the converter's port and opens it. It returns
// false after printing the reason.
bool Demo::SetUp() {
  std::error_code ec;
  std::filesystem::create_directories(options_.out_dir, ec);
  const std::filesystem::path dir = std::filesystem::absolute(options_.out_dir, ec);
  candump_path_ = (dir / "zrccc-demo.log").string();
  pcap_path_ = (dir / "zrccc-demo.pcap").string();
  serial_path_ = (dir / "zrccc-demo-serial.bin").string();

  tools::SimulatorOptions so;
  so.pace = options_.pace;
  so.candump_path = candump_path_;
  so.pcap_path = pcap_path_;
  so.capture_from_host_path = serial_path_;
  sim_ = std::make_unique<tools::Simulator>(so);
  std::string error;
  if (!sim_->Start(&error)) {
    std::fprintf(err_, "cannot start the simulator: %s\n", error.c_str());
    return false;
  }
  // The first device path is the converter port the library talks to.
  const std::string device = sim_->device_paths().front();
  link_ = std::make_unique<ZURIvaDozidevidOvero>(device.c_str());
  std::fprintf(out_, "zrccc demo: the library talking to a simulated converter and CAN bus\n");
  std::fprintf(out_, "   converter  %s, %s\n", device.c_str(),
               options_.pace ? "paced as on real hardware (115200 baud, 250 kbit/s)" : "no pacing");
  std::fprintf(out_,
               "   bus nodes  responder %s, address claimer %s, multipacket receiver %s, "
               "multipacket sender %s\n",
               HexByte(so.responder_address).c_str(), HexByte(so.claimer_address).c_str(),
               HexByte(so.tp_receiver_address).c_str(), HexByte(so.tp_sender_address).c_str());

  // The seeds differ from the expected 0x00 and 0xFF, so the check below passes only if Open wrote
  // both values.
  unsigned char own = 0xAA;
  unsigned char filter = 0;
  // Uses the same queue sizes as the link commands (16 transmit, 64 receive) at 115200 baud.
  const std::uint32_t rc = link_->ZRCCC_Open(nullptr, 115200, 16, 64, &own, &filter);
  if (rc != 0) {
    std::fprintf(out_, "   cannot open the library: code %u\n%s", rc,
                 CodeBlock(DecodeCode(rc, true), "     ").c_str());
    return false;
  }
  open_ = true;
  std::fprintf(out_, "   opened     own address %s, receive filter %s\n", HexByte(own).c_str(),
               HexByte(filter).c_str());
  Check(own == 0x00 && filter == 0xFF, "the library opened with own address 0x00 and filter 0xFF");
  return true;
}

void Demo::Title(const char* text) {
  ++steps_;
  std::fprintf(out_, "\n%d. %s\n", steps_, text);
}

void Demo::Check(bool ok, const std::string& what) {
  std::fprintf(out_, "   %s %s\n", ok ? "ok  " : "FAILED", what.c_str());
  if (!ok) ++failures_;
  std::fflush(out_);
}

bool Demo::Send(std::uint8_t command, std::uint8_t subcommand, std::uint8_t to, const Bytes& data) {
  zrccc_host_comms_object m{};
  m.command = command;
  m.subcommand = subcommand;
  m.address = to;
  m.length = static_cast<std::uint16_t>(data.size());
  std::copy(data.begin(), data.end(), m.data);
  std::string line = "host writes cmd " + HexByte(command) + " sub " + HexByte(subcommand);
  // Commanded Address shows no destination, because AddressClaim passes the new address as the
  // subcommand and 0x00 as `to`.
  line += command == kCommandCommandedAddress ? " (Commanded Address)" : " to " + HexByte(to);
  if (!data.empty()) line += "  data " + Hex(data);
  Say(line);
  // sizeof m selects the short record form.
  const std::uint32_t rc = link_->ZRCCC_WriteMsgQueue(&m, sizeof m, 1000);
  if (rc != 0) Check(false, "the library took the message: " + QueueStatusText(rc));
  return rc == 0;
}

// Returns nullopt on any nonzero code, including a plain timeout. Only a message that was actually
// read gets printed.
std::optional<zrccc_host_comms_object> Demo::Receive(int timeout_ms) {
  zrccc_host_comms_object m{};
  const std::uint32_t rc = link_->ZRCCC_ReadMsgQueue(&m, static_cast<unsigned long>(timeout_ms));
  if (rc != 0) return std::nullopt;
  Say("host reads  " + MessageLine(m));
  return m;
}

// Example: with bus_seen_ at 4 and count 2, it waits for position 6 and prints seq 4 and 5. Later
// frames stay unprinted, so Finish's count check still sees them.
bool Demo::ShowBus(std::size_t count) {
  const std::uint64_t until = bus_seen_ + count;
  const bool all = sim_->WaitUntil([&] { return sim_->trace_position() >= until; }, kWaitMs);
  for (const tools::BusEvent& e : sim_->TraceSince(bus_seen_)) {
    if (e.seq >= until) break;
    std::fprintf(out_, "   bus  %-26s %-12s %s\n", tools::FrameText(e.frame).c_str(),
                 e.origin.c_str(), DescribeFrame(e.frame).c_str());
  }
  // If fewer frames arrived, only those that did arrive are marked seen, so none is printed twice.
  bus_seen_ = std::min(sim_->trace_position(), until);
  if (!all) Check(false, "the expected " + std::to_string(count) + " frames crossed the bus");
  return all;
}

bool Demo::Is(const zrccc_host_comms_object& m, std::uint8_t address, std::uint8_t command,
              std::uint8_t subcommand, const Bytes& data) {
  const auto got = DataOf(m);
  return m.code == 0 && m.address == address && m.command == command &&
         m.subcommand == subcommand && Bytes(got.begin(), got.end()) == data;
}

void Demo::SingleFrames() {
  Title("Single frames both ways: a request to the responder and its answer");
  const Bytes data{0xDE, 0xAD, 0xBE, 0xEF};
  // Command 0x07, subcommand 0x01 to the responder at 0x26. Six record bytes fit one frame, and
  // the two frames on the bus are the request and the answer.
  if (!Send(0x07, 0x01, 0x26, data)) return;
  ShowBus(2);
  const auto m = Receive();
  Check(m && Is(*m, 0x26, 0x07, 0x01, data),
        "the request left as one Proprietary A frame and the answer from 0x26 reached the host");
}

void Demo::AddressClaim() {
  Title("An address claim: the host moves a node with Commanded Address, the node claims");
  // The subcommand carries the new address, and there is no data.
  if (!Send(kCommandCommandedAddress, kNewClaimerAddress, 0x00, {})) return;
  ShowBus(2);
  const auto m = Receive();
  const auto& name = tools::AddressClaimer::kDefaultName;
  // The host record carries name[1] as the subcommand and the bytes from index 2 on as data;
  // name[0] is not compared.
  const Bytes rest(name.begin() + 2, name.end());
  Check(m && Is(*m, kNewClaimerAddress, kCommandAddressClaimed, name[1], rest),
        "Address Claimed (PGN 60928) from 0x81 reached the host as command 0x85");
}

void Demo::ReceiveFilter() {
  Title("The receive filter: frames for other nodes pass only where the filter has a bit");
  link_->ZRCCC_SetRXFilter(kFilterForDemo);
  Say("host sets the receive filter to " + HexByte(kFilterForDemo));
  Say("a node sends 0x26 -> 0x40 (0x40 AND 0x0F = 0) and then 0x26 -> 0x41 (AND 0x0F = 0x01)");
  // Injected from 0x26 to 0x40: 0x40 AND 0x0F is 0, so the library drops it.
  sim_->Inject(CanFrame::Make(kPfProprietaryA, 0x40, 0x26, {0x07, 0x02, 0xAA}));
  sim_->Inject(CanFrame::Make(kPfProprietaryA, 0x41, 0x26, {0x07, 0x03, 0xBB}));
  ShowBus(2);
  // Only one message is read. If the 0x40 frame had passed, it would come first and fail the
  // check.
  const auto m = Receive();
  Check(m && Is(*m, 0x26, 0x07, 0x03, {0xBB}),
        "the frame for 0x40 was dropped by the filter; the one for 0x41 came through");
  // Restores 0xFF so that later steps' traffic reaches the host. The value is read back so the
  // line prints what the library actually holds.
  link_->ZRCCC_SetRXFilter(0xFF);
  unsigned char filter = 0;
  link_->ZRCCC_GetRXFilter(&filter);
  Say("host sets the receive filter back to " + HexByte(filter));
}

void Demo::DamagedFrame() {
  Title("A damaged frame: one bit flipped on the serial line, the library drops it");
  // Only the next single frame toward the host is damaged. Both frames still cross the bus intact,
  // which is why ShowBus expects two.
  sim_->CorruptNext(tools::Direction::kToHost, 1);
  Say("the converter flips one bit of the next frame it passes to the host");
  sim_->Inject(CanFrame::Make(kPfProprietaryA, 0x00, 0x26, {0x07, 0x04, 0xCC}));
  sim_->Inject(CanFrame::Make(kPfProprietaryA, 0x00, 0x26, {0x07, 0x05, 0xDD}));
  ShowBus(2);
  const auto m = Receive();
  Check(m && Is(*m, 0x26, 0x07, 0x05, {0xDD}),
        "the frame with the bad CRC never reached the host; the next one did");
}

void Demo::MultipacketToBus() {
  Title("A multipacket message from the host: RTS, CTS, three packets, EOMA");
  Bytes data;
  // 18 data bytes plus command and subcommand make 20 bytes, which fill three packets of 7 (up to
  // 21). With RTS, CTS and EOMA that makes 6 bus frames.
  for (std::uint8_t i = 1; i <= 18; ++i) data.push_back(i);
  // The count of finished receptions before sending, so the wait can detect a new one.
  const std::size_t before = sim_->tp_received().size();
  if (!Send(0x07, 0x10, 0x30, data)) return;
  ShowBus(6);
  const bool done = sim_->WaitUntil([&] { return sim_->tp_received().size() > before; }, kWaitMs);
  // The receiving node gets the command and subcommand as the first two bytes of the transfer.
  Bytes expected(2 + data.size());
  expected[0] = 0x07;
  expected[1] = 0x10;
  std::copy(data.begin(), data.end(), expected.begin() + 2);
  const auto got = sim_->tp_received();
  const bool ok =
      done && got.back().outcome == tools::TpOutcome::kComplete && got.back().message == expected;
  if (done)
    Say("0x30 received " + std::to_string(got.back().message.size()) +
        " bytes: " + Hex(got.back().message));
  // No message should reach the host here; Finish confirms that nothing stray arrived.
  Check(ok, "the 20-byte message reached 0x30 whole; a transfer that succeeds is not reported");
}

void Demo::MultipacketToHost() {
  Title("A multipacket message to the host: the sender node's RTS, the library's CTS and EOMA");
  Bytes message{0x08, 0x20};
  // 0x08 and 0x20 become the command and subcommand the host sees, followed by 18 data bytes 0x30
  // through 0x41, for 20 bytes in all.
  for (std::uint8_t i = 0; i < 18; ++i) message.push_back(static_cast<std::uint8_t>(0x30 + i));
  Say("0x90 sends " + std::to_string(message.size()) + " bytes to the host: " + Hex(message));
  // One transfer at a time: the library frees its sending side once it has read the EOMA
  // of step 5, and refuses an RTS that arrives before. The node leaves a moment between
  // the two transfers, as nodes on a real bus do.
  std::this_thread::sleep_for(std::chrono::milliseconds(kBetweenTransfersMs));
  sim_->TpSend(message);
  ShowBus(6);
  const auto m = Receive();
  Check(m && Is(*m, 0x90, 0x08, 0x20, Bytes(message.begin() + 2, message.end())),
        "the library reassembled the message and the host read it from 0x90");
}

void Demo::FailedTransfer() {
  Title("A failed transfer: 0x30 refuses with a Connection Abort, the watchdog reports it");
  sim_->SetTpReceiveMode(tools::TpReceiverPeer::Mode::kAbort);
  Say("0x30 will answer the next RTS with a Connection Abort");
  Bytes data;
  for (std::uint8_t i = 0; i < 18; ++i) data.push_back(static_cast<std::uint8_t>(0xA0 + i));
  if (!Send(0x07, 0x11, 0x30, data)) return;
  // The two frames are the library's RTS and 0x30's Connection Abort, so no packet is sent.
  ShowBus(2);
  const auto m = Receive();
  // The report names the failed message by address, command and subcommand, and its code combines
  // kind, thread, error and abort reason.
  const std::uint32_t expected =
      MakeCode(kKindSelfTerminated, kThreadTpTx, kErrTpTransmit, kAbortByPeer);
  if (m && m->code != 0)
    std::fprintf(out_, "%s", CodeBlock(DecodeCode(m->code, false), "        ").c_str());
  Check(
      m && m->code == expected && m->address == 0x30 && m->command == 0x07 && m->subcommand == 0x11,
      "the host got report " + std::to_string(expected) +
          " naming the message and the peer: connection aborted by the other side");
  // Restores normal answers for any later transfer.
  sim_->SetTpReceiveMode(tools::TpReceiverPeer::Mode::kNormal);
}

// Polls kQuietMs for a stray message and expects 258, the code the read loops treat as an empty
// poll. It then closes the link and flushes the logs. Finally it checks that no bus frame went
// beyond those ShowBus printed.
void Demo::Finish() {
  ++steps_;
  std::fprintf(out_, "\n%d. Nothing else: no stray message, no stray frame; close\n", steps_);
  zrccc_host_comms_object m{};
  const std::uint32_t rc = link_->ZRCCC_ReadMsgQueue(&m, kQuietMs);
  if (rc == 0) Say("host reads  " + MessageLine(m));
  Check(rc == 258, "nothing more reached the host within " + std::to_string(kQuietMs) + " ms");
  const std::uint32_t closed = link_->ZRCCC_Close();
  open_ = false;
  Check(closed == 0, "the library closed");
  sim_->FlushLogs();
  Check(sim_->trace_position() == bus_seen_,
        std::to_string(bus_seen_) + " frames crossed the bus, each shown above");
}

// Runs the steps in order and stops between steps on an interrupt. An interrupted run closes the
// link and stops the simulator without the Finish checks.
int Demo::Run() {
  CatchInterrupts();
  if (!SetUp()) return kExitOpen;
  // An interrupt ends the demo between steps: each step waits a bounded time.
  for (void (Demo::*step)() :
       {&Demo::SingleFrames, &Demo::AddressClaim, &Demo::ReceiveFilter, &Demo::DamagedFrame,
        &Demo::MultipacketToBus, &Demo::MultipacketToHost, &Demo::FailedTransfer}) {
    if (Interrupted()) break;
    (this->*step)();
  }
  if (Interrupted()) {
    link_->ZRCCC_Close();
    open_ = false;
    sim_->Stop();
    std::fprintf(out_, "\ninterrupted after %d steps, %d %s\n", steps_, failures_,
                 failures_ == 1 ? "check failed" : "checks failed");
    std::fflush(out_);
    return kExitInterrupted;
  }
  Finish();
  sim_->Stop();
  std::fprintf(out_,
               "\nbus log     %s (candump)\n            %s (pcap, SocketCAN: J1939 in Wireshark)\n",
               candump_path_.c_str(), pcap_path_.c_str());
  std::fprintf(out_, "serial      %s (bytes the library wrote; zrccc frames %s)\n",
               serial_path_.c_str(), serial_path_.c_str());
  std::fprintf(out_, "result      %d steps, %d %s\n", steps_, failures_,
               failures_ == 1 ? "check failed" : "checks failed");
  std::fflush(out_);
  return failures_ == 0 ? kExitOk : kExitFailed;
}

}  // namespace

// Public entry point for the demo; it returns Run's exit code.
int RunDemo(const DemoOptions& options, std::FILE* out, std::FILE* err) {
  Demo demo(options, out, err);
  return demo.Run();
}

}  // namespace zrccc::cli
