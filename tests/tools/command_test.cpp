// The `zrccc` command driven as a user drives it: a separate process, its output and exit
// code. The bus logs of the demo are read back with tshark and python-can.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/converter_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kTool = ZRCCC_TOOL_PATH;

struct Result {
  int exit_code = -1;
  std::string out;
};

/// Runs a shell command line, standard error merged into the output unless told otherwise.
Result Shell(const std::string& command, bool merge_errors = true) {
  Result r;
  std::FILE* p = ::popen((command + (merge_errors ? " 2>&1" : "")).c_str(), "r");
  if (p == nullptr) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

Result Tool(const std::string& args) {
  return Shell(kTool + " " + args);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zrccc-cmd-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// `zrccc sim` in the background, steered through its standard input; its output goes to a
/// file that the test reads.
class SimProcess {
 public:
  SimProcess(const fs::path& dir, const std::string& args) : out_(dir / "sim.out") {
    pipe_ = ::popen(
        (kTool + " sim --duration 60000 " + args + " > " + out_.string() + " 2>&1").c_str(), "w");
  }
  ~SimProcess() { Quit(); }

  /// Waits for "ready"; the devices it offers, in port order.
  std::vector<std::string> Ports() {
    std::vector<std::string> ports;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && !Contains(Output(), "ready\n")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream lines(Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("ZRCCC_COM1=", 0) == 0) ports.push_back(line.substr(11));
    }
    return ports;
  }
  void Command(const std::string& line) {
    std::fputs((line + "\n").c_str(), pipe_);
    std::fflush(pipe_);
  }
  /// Stops the simulator and returns its exit code.
  int Quit() {
    if (pipe_ == nullptr) return -1;
    Command("quit");
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  fs::path out_;
  std::FILE* pipe_ = nullptr;
};

TEST(Decode, PrintsTheFourTextsOfAnyCode) {
  struct Case {
    const char* args;
    std::vector<const char*> texts;
  };
  const Case cases[] = {
      {"0", {"Internal Watchdog for monitoring COMMs layer", "Thread Self-terminated OK"}},
      {"601300003",
       {"ISO11783 CAN Multipacket RECEIVE thread", "MultiPacket Data Transfer RECEIVE failure",
        "Connection Aborted: Too many re-transmit requests"}},
      {"2,201,000,128",
       {"thread   2", "Unknown/Unhandled Error encountered in thread",
        "Thread unable to read a message queue", "detail 128"}},
      {"400000 --api",
       {"API ERROR: No Thread ID data", "API ERROR: No Thread exit code data",
        "Comms layer already open"}},
  };
  for (const Case& c : cases) {
    const Result r = Tool(std::string("decode ") + c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.out;
    for (const char* text : c.texts)
      EXPECT_TRUE(Contains(r.out, text)) << c.args << ": " << text << "\n" << r.out;
  }
}

TEST(Usage, WrongCommandLinesExitWithTwo) {
  const char* cases[] = {
      "",                            // no subcommand
      "bogus",                       // unknown subcommand
      "decode",                      // code missing
      "decode 4294967296",           // does not fit
      "decode 12x",                  // not a number
      "send --cmd 300 --to 1",       // not a byte
      "send --cmd 7 --to 0x26 XYZ",  // not hex
      "send --cmd 7",                // no destination
      "sim --ports 9",               // out of range
      "listen --count -1",
  };
  for (const char* args : cases) {
    const Result r = Tool(args);
    EXPECT_EQ(r.exit_code, 2) << '"' << args << "\"\n" << r.out;
  }
  const Result help = Tool("send --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(Contains(help.out, "--to")) << help.out;
  EXPECT_TRUE(Contains(help.out, "Exit codes")) << help.out;
}

TEST(Send, MissingDeviceExitsWithThreeAndTheDecodedCause) {
  const Result r = Tool("send --port /dev/nonexistent-zrccc --to 0x26 --cmd 7 --sub 1 DEAD");
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_TRUE(Contains(r.out, "Windows COMM port error reported from OS")) << r.out;
  EXPECT_TRUE(Contains(r.out, "/dev/nonexistent-zrccc")) << r.out;
}

TEST(Frames, DecodesACaptureAndCountsDamage) {
  using zrccc::tools::CanFrame;
  using zrccc::tools::ConverterPeer;
  TempDir dir;
  std::vector<std::uint8_t> bytes =
      ConverterPeer::Encode(CanFrame::Make(0xEF, 0x26, 0x00, {0x07, 0x01, 0xDE}));
  const auto cts =
      ConverterPeer::Encode(CanFrame::Make(0xEC, 0x30, 0x00, {0x11, 3, 1, 0xFF, 0xFF, 0, 0xEF, 0}));
  bytes.insert(bytes.end(), cts.begin(), cts.end());
  {
    std::ofstream(dir.path() / "good.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  Result r = Tool("frames " + (dir.path() / "good.bin").string());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "src 0x00  dst 0x26  Proprietary A  len 3  data 07 01 DE")) << r.out;
  EXPECT_TRUE(Contains(r.out, "PGN 60416 (0x0EC00)  src 0x00  dst 0x30  TP.CM CTS")) << r.out;
  EXPECT_TRUE(Contains(r.out, "2 frames, 0 dropped as damaged")) << r.out;

  bytes[5] ^= 0x40;  // a payload bit of the first frame: its CRC fails
  {
    std::ofstream(dir.path() / "bad.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  r = Tool("frames - < " + (dir.path() / "bad.bin").string());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "1 frames, 1 dropped as damaged")) << r.out;

  r = Tool("frames " + (dir.path() / "missing.bin").string());
  EXPECT_EQ(r.exit_code, 3) << r.out;
}

TEST(SimSendListen, HostsExchangeMessagesThroughTheSimulatorProcess) {
  TempDir dir;
  SimProcess sim(dir.path(), "--ports 2 --verbose");
  const std::vector<std::string> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 2u) << sim.Output();

  // The listener opens port 1 and reports when it is ready.
  const fs::path listen_out = dir.path() / "listen.out";
  const fs::path rx_log = dir.path() / "rx.log";
  std::thread listener([&] {
    const Result r = Tool("listen --port " + ports[1] + " --count 4 --timeout 20000 --candump " +
                          rx_log.string() + " > " + listen_out.string());
    EXPECT_EQ(r.exit_code, 0) << ReadFile(listen_out) << r.out;
  });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && !Contains(ReadFile(listen_out), "listening on")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A request to the responder: the sender gets the answer, the listener hears both.
  Result r = Tool("send --port " + ports[0] + " --to 0x26 --cmd 7 --sub 1 DEADBEEF --reply");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "from 0x26  cmd 0x07  sub 0x01  len 4  data DE AD BE EF")) << r.out;

  // A long message from one host to the other crosses as a transfer.
  r = Tool("send --port " + ports[0] +
           " --to 0x00 --cmd 9 --sub 2 0102030405060708090A --wait 500");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "12 bytes as a multipacket transfer (2 packets)")) << r.out;

  // A claim typed at the simulator.
  sim.Command("claim");
  listener.join();
  const std::string heard = ReadFile(listen_out);
  EXPECT_TRUE(Contains(heard, "from 0x00  cmd 0x07  sub 0x01  len 4  data DE AD BE EF")) << heard;
  EXPECT_TRUE(Contains(heard, "from 0x26  cmd 0x07  sub 0x01  len 4  data DE AD BE EF")) << heard;
  EXPECT_TRUE(
      Contains(heard, "from 0x00  cmd 0x09  sub 0x02  len 10  data 01 02 03 04 05 06 07 08 09 0A"))
      << heard;
  EXPECT_TRUE(Contains(heard, "from 0x80  cmd 0x85 (address claimed)")) << heard;
  const std::string log = ReadFile(rx_log);
  EXPECT_TRUE(Contains(log, " can0 18EF0000#0701DEADBEEF\n")) << log;
  EXPECT_TRUE(Contains(log, " can0 18EF0026#0701DEADBEEF\n")) << log;
  EXPECT_TRUE(Contains(log, " can0 18EF0000##00902")) << log;  // more than 8 bytes
  EXPECT_EQ(sim.Quit(), 0);
  const std::string bus = sim.Output();
  EXPECT_TRUE(Contains(bus, "bus  18EC0000#10000C02FF00EF00")) << bus;  // the RTS, host to host
  EXPECT_TRUE(Contains(bus, "stats:")) << bus;
}

TEST(SimSend, FailuresAndMissingAnswersHaveTheirExitCodes) {
  TempDir dir;
  SimProcess sim(dir.path(), "--tp-abort");
  const std::vector<std::string> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 1u) << sim.Output();

  Result r = Tool("send --port " + ports[0] + " --to 0x30 --cmd 7 --sub 0x11 000102030405060708");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "report 501200001")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Connection aborted by other side")) << r.out;

  r = Tool("send --port " + ports[0] + " --to 0x27 --cmd 7 --sub 1 --reply --wait 300");
  EXPECT_EQ(r.exit_code, 4) << r.out;
  EXPECT_TRUE(Contains(r.out, "no answer from 0x27")) << r.out;

  // Faults typed at the simulator: silence makes the next answer go missing.
  sim.Command("silent on");
  r = Tool("send --port " + ports[0] + " --to 0x26 --cmd 7 --sub 1 --reply --wait 300");
  EXPECT_EQ(r.exit_code, 4) << r.out;
  sim.Command("silent off");
  r = Tool("send --port " + ports[0] + " --to 0x26 --cmd 7 --sub 1 --reply");
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// ---- The demo, and its bus logs read by other tools.

struct BusLine {
  std::string id;    // 8 hex digits
  std::string data;  // hex, upper case
};

/// The frames the transcript names, in order: lines "   bus  18EF2600#0701DEADBEEF  ...".
std::vector<BusLine> BusLines(const std::string& transcript) {
  const std::string prefix = "   bus  ";
  auto hex = [](const std::string& t) {
    return t.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  std::vector<BusLine> lines;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const std::string frame =
        line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    const auto hash = frame.find('#');
    if (hash != 8 || !hex(frame.substr(0, 8)) || !hex(frame.substr(9))) continue;
    lines.push_back({frame.substr(0, 8), frame.substr(9)});
  }
  return lines;
}

struct DemoRun {
  TempDir dir;
  Result result;
  std::vector<BusLine> bus;
  DemoRun() {
    result = Tool("demo --out-dir " + dir.path().string());
    bus = BusLines(result.out);
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Demo, ShowsTheWholeConversationAndExitsZero) {
  DemoRun demo;
  ASSERT_EQ(demo.result.exit_code, 0) << demo.result.out;
  EXPECT_TRUE(Contains(demo.result.out, "result      8 steps, 0 checks failed")) << demo.result.out;
  EXPECT_FALSE(Contains(demo.result.out, "FAILED")) << demo.result.out;
  for (const char* step :
       {"Single frames both ways", "An address claim", "The receive filter", "A damaged frame",
        "A multipacket message from the host", "A multipacket message to the host",
        "A failed transfer", "Connection aborted by other side"}) {
    EXPECT_TRUE(Contains(demo.result.out, step)) << step;
  }
  ASSERT_EQ(demo.bus.size(), 22u) << demo.result.out;
  EXPECT_EQ(demo.bus[0].id, "18EF2600");
  EXPECT_EQ(demo.bus[0].data, "0701DEADBEEF");

  // The serial capture decodes into the frames the library sent, none damaged.
  const Result frames = Tool("frames " + (demo.dir.path() / "zrccc-demo-serial.bin").string());
  EXPECT_EQ(frames.exit_code, 0) << frames.out;
  EXPECT_TRUE(Contains(frames.out, "9 frames, 0 dropped as damaged")) << frames.out;
}

TEST(Demo, TsharkDecodesThePcapAsJ1939) {
  ASSERT_EQ(Shell("command -v tshark").exit_code, 0) << "tshark is missing: run scripts/deps.sh";
  DemoRun demo;
  ASSERT_EQ(demo.result.exit_code, 0) << demo.result.out;
  const Result r = Shell("tshark -r " + (demo.dir.path() / "zrccc-demo.pcap").string() +
                             " -d can.subdissector,j1939 -T fields -E separator=, -e j1939.pgn"
                             " -e j1939.src_addr -e j1939.dst_addr -e j1939.data 2>/dev/null",
                         false);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> decoded;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) decoded.push_back(line);
  ASSERT_EQ(decoded.size(), demo.bus.size()) << r.out;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(demo.bus[i].id, nullptr, 16));
    const std::uint32_t pf = id >> 16 & 0xFF;
    const std::uint32_t ps = id >> 8 & 0xFF;
    const std::uint32_t pgn = (id >> 8 & 0x3FF00) | (pf >= 240 ? ps : 0);
    // tshark names no destination for a group to everyone (PDU2).
    const std::string dst = pf >= 240 ? "" : std::to_string(ps);
    const std::string expected = std::to_string(pgn) + "," + std::to_string(id & 0xFF) + "," + dst +
                                 "," + Lower(demo.bus[i].data);
    EXPECT_EQ(decoded[i], expected) << "frame " << i;
  }
}

TEST(Demo, PythonCanReadsTheCandumpLog) {
  const std::string python =
      Shell("/usr/bin/python3 -c 'import can'").exit_code == 0 ? "/usr/bin/python3" : "python3";
  ASSERT_EQ(Shell(python + " -c 'import can'").exit_code, 0)
      << "python3-can is missing: run scripts/deps.sh";
  DemoRun demo;
  ASSERT_EQ(demo.result.exit_code, 0) << demo.result.out;
  const Result r = Shell(
      python +
      " -c '"
      "import sys, can\n"
      "for m in can.CanutilsLogReader(sys.argv[1]):\n"
      "    print(\"%08X#%s %d\" % (m.arbitration_id, m.data.hex().upper(), m.is_extended_id))\n"
      "' " +
      (demo.dir.path() / "zrccc-demo.log").string());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> read;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) read.push_back(line);
  ASSERT_EQ(read.size(), demo.bus.size()) << r.out;
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i], demo.bus[i].id + "#" + demo.bus[i].data + " 1") << "frame " << i;
  }
}

}  // namespace
