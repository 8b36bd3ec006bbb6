// The `zrccc` command driven as a user drives it: a separate process, its output and exit
// code. The bus logs of the demo are read back with tshark and python-can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/wait_for.h"
#include "tools/converter_peer/converter_peer.h"

namespace {

using zrccc::testing::WaitFor;
namespace fs = std::filesystem;

/// How long a test waits for the tool to start, answer or end.
constexpr std::chrono::seconds kToolWait{10};

/// The tool as the start of a shell command line (through the emulator in a cross build).
const std::string kTool = ZRCCC_TOOL_COMMAND;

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
  SimProcess(const fs::path& dir, const std::string& args, const std::string& name = "sim.out")
      : out_(dir / name) {
    pipe_ = ::popen(
        (kTool + " sim --duration 60000 " + args + " > " + out_.string() + " 2>&1").c_str(), "w");
  }
  ~SimProcess() { Quit(); }

  /// Waits for "ready"; the devices it offers, in port order.
  std::vector<std::string> Ports() {
    std::vector<std::string> ports;
    WaitFor([&] { return Contains(Output(), "ready\n"); }, kToolWait);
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

/// The tool as a process of its own, with a pid to signal: its output goes to `out`, and its
/// errors too unless `errors` names a file of their own; its standard input is `stdin_fd` (or
/// nothing).
class ToolProcess {
 public:
  ToolProcess(const std::string& args, const fs::path& out, int stdin_fd = -1,
              const fs::path& errors = {}, const std::string& program = kTool)
      : out_(out) {
    const std::string line = "exec " + program + " " + args + " > " + out.string() + " 2>" +
                             (errors.empty() ? std::string("&1") : " " + errors.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
      ::dup2(in, STDIN_FILENO);
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ToolProcess() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string Output() const { return ReadFile(out_); }
  /// Waits up to kToolWait for `text` in the output.
  bool WaitForText(const std::string& text) const {
    return WaitFor([&] { return Contains(Output(), text); }, kToolWait);
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  /// Waits up to kToolWait for the exit; its code, -1 when it was killed or did not end.
  int Wait() {
    int status = 0;
    done_ = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kToolWait);
    return done_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool done_ = false;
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
      "listen --candump rx.log",  // would need made-up identifiers; --log keeps messages whole
  };
  for (const char* args : cases) {
    const Result r = Tool(args);
    EXPECT_EQ(r.exit_code, 2) << '"' << args << "\"\n" << r.out;
  }
  // A rate the library would refuse is named as such, with the rates it takes.
  for (const char* args : {"send --baud 12345 --to 0x26 --cmd 7", "listen --baud 12345",
                           "sim --baud 12345 --duration 1"}) {
    const Result r = Tool(args);
    EXPECT_EQ(r.exit_code, 2) << args << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "not a rate the library accepts: 12345")) << r.out;
    EXPECT_TRUE(Contains(r.out, "9600, 19200, 38400, 57600, 115200, 230400")) << r.out;
  }
  const Result help = Tool("send --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(Contains(help.out, "--to")) << help.out;
  EXPECT_TRUE(Contains(help.out, "Exit codes")) << help.out;
}

TEST(Usage, VersionIsThePackageVersion) {
  for (const char* args : {"--version", "-V"}) {
    const Result r = Tool(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "zrccc " ZRCCC_VERSION "\n");
  }
}

TEST(Send, MissingDeviceExitsWithThreeAndTheDecodedCause) {
  struct Case {
    std::string args;
    std::string device;
  };
  const Case cases[] = {
      {"send --port /dev/nonexistent-zrccc --to 0x26 --cmd 7 --sub 1 DEAD",
       "/dev/nonexistent-zrccc"},
      {"listen --port /dev/nonexistent-zrccc --count 1", "/dev/nonexistent-zrccc"},
  };
  for (const Case& c : cases) {
    const Result r = Tool(c.args);
    EXPECT_EQ(r.exit_code, 3) << c.args << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "cannot open the link on " + c.device)) << r.out;
    EXPECT_TRUE(Contains(r.out, c.device + " at 115200 baud: code 200002: No such file or "
                                           "directory"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Windows COMM port error reported from OS")) << r.out;
    EXPECT_FALSE(Contains(r.out, "No Thread")) << r.out;
  }
  // A device the system refuses for another reason says that reason.
  TempDir dir;
  const fs::path locked = dir.path() / "locked";
  std::ofstream(locked).put('x');
  fs::permissions(locked, fs::perms::none);
  if (::access(locked.c_str(), R_OK | W_OK) != 0) {  // not when the tests run as root
    const Result r = Tool("send --port " + locked.string() + " --to 0x26 --cmd 7");
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_TRUE(Contains(r.out, locked.string() + " at 115200 baud")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Permission denied")) << r.out;
  }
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

TEST(Frames, InputWithoutFramesIsAnError) {
  TempDir dir;
  std::string random(300, '\0');
  unsigned seed = 7;
  for (char& c : random) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  const std::string pcap_header("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"candump.log", "(1700000000.000000) can0 18EF2600#0701DEADBEEF\n"},
      {"capture.pcap", pcap_header + std::string(16, '\0') + std::string(32, '\x01')},
      {"random.bin", random},
  };
  for (const auto& [name, content] : cases) {
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    const Result r = Tool("frames " + (dir.path() / name).string());
    EXPECT_EQ(r.exit_code, 1) << name << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "and no frame in them")) << name << "\n" << r.out;
  }
}

TEST(Frames, ATerminalOnStandardInputGetsTheUsage) {
  TempDir dir;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ToolProcess frames("frames", dir.path() / "frames.out", slave);
  EXPECT_EQ(frames.Wait(), 2) << frames.Output();
  EXPECT_TRUE(Contains(frames.Output(), "standard input is a terminal")) << frames.Output();
  EXPECT_TRUE(Contains(frames.Output(), "Usage:")) << frames.Output();
  ::close(slave);
  ::close(master);
}

TEST(SimSendListen, HostsExchangeMessagesThroughTheSimulatorProcess) {
  TempDir dir;
  SimProcess sim(dir.path(), "--ports 2 --verbose");
  const std::vector<std::string> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 2u) << sim.Output();

  // The listener opens port 1 and reports when it is ready.
  const fs::path listen_out = dir.path() / "listen.out";
  const fs::path rx_log = dir.path() / "rx.jsonl";
  std::thread listener([&] {
    const Result r = Tool("listen --port " + ports[1] + " --count 4 --timeout 20000 --log " +
                          rx_log.string() + " > " + listen_out.string());
    EXPECT_EQ(r.exit_code, 0) << ReadFile(listen_out) << r.out;
  });
  WaitFor([&] { return Contains(ReadFile(listen_out), "listening on"); }, kToolWait);

  // A request to the responder: the sender gets the answer, the listener hears both.
  Result r = Tool("send --port " + ports[0] + " --to 0x26 --cmd 7 --sub 1 DEADBEEF --reply");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "from 0x26  cmd 0x07  sub 0x01  len 4  data DE AD BE EF")) << r.out;
  EXPECT_TRUE(Contains(r.out, "to 0x26: 4 data bytes in one frame")) << r.out;

  // A long message from one host to the other crosses as a transfer.
  r = Tool("send --port " + ports[0] +
           " --to 0x00 --cmd 9 --sub 2 0102030405060708090A --wait 500");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "10 data bytes as a multipacket transfer (2 packets)")) << r.out;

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
  EXPECT_TRUE(Contains(heard, "stopped after")) << heard;
  EXPECT_TRUE(Contains(heard, ": 4 messages, 0 reports, 4 asked for")) << heard;
  // The log keeps every message whole, as JSON that a script reads back.
  const Result read = Shell(
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    m = json.loads(line)\n"
      "    print(m[\"type\"], m[\"from\"], m[\"command\"], m[\"subcommand\"], m[\"length\"], "
      "m[\"data\"], m[\"time\"] > 1.6e9)\n"
      "' " +
      rx_log.string());
  ASSERT_EQ(read.exit_code, 0) << read.out;
  EXPECT_TRUE(Contains(read.out, "message 0 7 1 4 DEADBEEF True\n")) << read.out;
  EXPECT_TRUE(Contains(read.out, "message 38 7 1 4 DEADBEEF True\n")) << read.out;
  EXPECT_TRUE(Contains(read.out, "message 0 9 2 10 0102030405060708090A True\n")) << read.out;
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

TEST(Send, TheTimeOutHasOneNameAndItsOldNamesAsAliases) {
  TempDir dir;
  SimProcess sim(dir.path(), "");
  const std::vector<std::string> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 1u) << sim.Output();
  for (const char* option : {"--timeout 300", "--wait 300", "-w 300"}) {
    const Result r = Tool("send --port " + ports[0] + " --to 0x27 --cmd 7 --reply " + option);
    EXPECT_EQ(r.exit_code, 4) << option << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "no answer from 0x27 within 300 ms")) << option << "\n" << r.out;
  }
  const Result r = Tool("listen --port " + ports[0] + " --count 1 --timeout 200");
  EXPECT_EQ(r.exit_code, 4) << r.out;
  EXPECT_TRUE(Contains(r.out, ": 0 messages, 0 reports, 1 asked for")) << r.out;
  // The simulator's old --duration stays a name of its --timeout.
  for (const char* option : {"--timeout 100", "--duration 100"}) {
    const Result s = Tool(std::string("sim ") + option + " < /dev/null");
    EXPECT_EQ(s.exit_code, 0) << option << "\n" << s.out;
    EXPECT_TRUE(Contains(s.out, "stats:")) << s.out;
  }
}

TEST(Listen, JsonPrintsOneObjectPerMessageAndReport) {
  TempDir dir;
  SimProcess sim(dir.path(), "");
  const std::vector<std::string> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 1u) << sim.Output();
  // A single frame and a transfer from nodes. The listener's words go to standard error, so
  // standard output is JSON alone.
  const fs::path json = dir.path() / "out.jsonl";
  ToolProcess listen("listen --json --count 2 --timeout 20000 --port " + ports[0], json, -1,
                     dir.path() / "words.txt");
  WaitFor([&] { return Contains(ReadFile(dir.path() / "words.txt"), "listening on"); }, kToolWait);
  sim.Command("inject 18EF0026#0701DEADBEEF");
  sim.Command("tp-send 0102030405060708090A");
  ASSERT_EQ(listen.Wait(), 0) << ReadFile(json) << ReadFile(dir.path() / "words.txt");
  EXPECT_TRUE(Contains(ReadFile(dir.path() / "words.txt"), "times are the local wall-clock"));
  const Result read = Shell(
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    m = json.loads(line)\n"
      "    print(m[\"type\"], m.get(\"from\"), m[\"command\"], m[\"length\"], m[\"data\"])\n"
      "' " +
      json.string());
  ASSERT_EQ(read.exit_code, 0) << read.out << ReadFile(json);
  EXPECT_EQ(read.out, "message 38 7 4 DEADBEEF\nmessage 144 1 8 030405060708090A\n")
      << ReadFile(json);
}

TEST(Listen, LabelsTransportFramesOfOtherNodes) {
  TempDir dir;
  SimProcess sim(dir.path(), "");
  const std::vector<std::string> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 1u) << sim.Output();
  const fs::path json = dir.path() / "out.jsonl";
  const fs::path words = dir.path() / "words.txt";
  ToolProcess listen("listen --json --count 7 --port " + ports[0], json, -1, words);
  WaitFor([&] { return Contains(ReadFile(words), "listening on"); }, kToolWait);
  // A transfer from 0x31 to 0x32, then messages of 0x31 that only resemble transport frames.
  for (const char* frame : {
           "1CEC3231#10000C02FF00EF00",  // RTS: 12 bytes, 2 packets
           "1CEC3132#110201FFFF00EF00",  // CTS from 0x32
           "1CEB3231#0101020304050607",  // the two packets
           "1CEB3231#0208090A0B0CFFFF",
           "18EF3231#03AABBCCDDEEFF00",  // a packet number past the last: a message
           "18EF3231#10000C03FF00EF00",  // RTS shape with a wrong packet count: a message
           "1CEC3132#FF03FFFFFF00EF00",  // Abort from 0x32
       }) {
    sim.Command(std::string("inject ") + frame);
  }
  ASSERT_EQ(listen.Wait(), 0) << ReadFile(json) << ReadFile(words);
  const Result read = Shell(
      "python3 -c 'import json,sys\n"
      "for line in open(sys.argv[1]):\n"
      "    m = json.loads(line)\n"
      "    print(m[\"from\"], m[\"command\"], m.get(\"transport\", \"-\"))\n"
      "' " +
      json.string());
  ASSERT_EQ(read.exit_code, 0) << read.out << ReadFile(json);
  EXPECT_EQ(read.out,
            "49 16 TP.CM RTS 12 bytes in 2 packets, PGN 0x0EF00\n"
            "50 17 TP.CM CTS 2 packets from 1, PGN 0x0EF00\n"
            "49 1 TP.DT packet 1 of 2\n"
            "49 2 TP.DT packet 2 of 2\n"
            "49 3 -\n"
            "49 16 -\n"
            "50 255 TP.CM Abort reason 3, PGN 0x0EF00\n")
      << ReadFile(json);
}

TEST(Interrupt, EverySubcommandEndsWithASummaryAndExit130) {
  TempDir dir;
  SimProcess sim(dir.path(), "");
  const std::vector<std::string> ports = sim.Ports();
  ASSERT_EQ(ports.size(), 1u) << sim.Output();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    std::string args;
    std::string ready;    // in the output once the signal can be sent
    std::string summary;  // in the output after it
    int stdin_fd = -1;
  };
  const Case cases[] = {
      {"send --port " + ports[0] + " --to 0x27 --cmd 7 --timeout 5000", "data bytes in one frame",
       "interrupted after"},
      {"send --port " + ports[0] + " --to 0x27 --cmd 7 --reply --timeout 5000",
       "data bytes in one frame", "no answer so far"},
      {"listen --port " + ports[0] + " --count 5", "listening on", "interrupted after", -1},
      {"sim", "ready", "stats:", pipe_fds[0]},
      {"demo --pace --out-dir " + dir.path().string(), "1. ", "interrupted after"},
  };
  int index = 0;
  for (const Case& c : cases) {
    ToolProcess tool(c.args, dir.path() / ("out" + std::to_string(index++)), c.stdin_fd);
    ASSERT_TRUE(tool.WaitForText(c.ready)) << c.args << "\n" << tool.Output();
    tool.Signal(SIGINT);
    EXPECT_EQ(tool.Wait(), 130) << c.args << "\n" << tool.Output();
    EXPECT_TRUE(Contains(tool.Output(), c.summary)) << c.args << "\n" << tool.Output();
    EXPECT_FALSE(Contains(tool.Output(), "done")) << c.args << "\n" << tool.Output();
  }
  // frames following a capture on standard input: one frame in, then Ctrl-C.
  const auto frame = zrccc::tools::ConverterPeer::Encode(
      zrccc::tools::CanFrame::Make(0xEF, 0x26, 0x00, {0x07, 0x01, 0xDE}));
  ToolProcess frames("frames", dir.path() / "frames.out", pipe_fds[0]);
  ASSERT_EQ(::write(pipe_fds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  ASSERT_TRUE(frames.WaitForText("Proprietary A")) << frames.Output();
  frames.Signal(SIGINT);
  EXPECT_EQ(frames.Wait(), 130) << frames.Output();
  EXPECT_TRUE(Contains(frames.Output(), "interrupted after " + std::to_string(frame.size()) +
                                            " bytes: 1 frames, 0 dropped as damaged"))
      << frames.Output();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A converter unplugged and plugged back in keeps its stable name. The listener, and the
// example host that shows any host how, close the link when the line goes, try the name again
// until it is back, and go on receiving.
struct ReconnectCase {
  std::string name;
  std::string program;
  std::string args;  // before the device
  std::string opened;
  std::string lost;
  std::string reopened;
  std::string first;
  std::string second;
};

class Reconnect : public ::testing::TestWithParam<ReconnectCase> {};

TEST_P(Reconnect, SurvivesTheConverterGoingAwayAndComingBack) {
  const ReconnectCase& c = GetParam();
  TempDir dir;
  const std::string stable = (dir.path() / "converter").string();
  auto first = std::make_unique<SimProcess>(dir.path(), "--link " + stable, "sim1.out");
  ASSERT_EQ(first->Ports(), std::vector<std::string>{stable}) << first->Output();
  ASSERT_TRUE(fs::is_symlink(stable));

  ToolProcess host(c.args + stable, dir.path() / "host.out", -1, {}, c.program);
  ASSERT_TRUE(host.WaitForText(c.opened + stable)) << host.Output();
  first->Command("inject 18EF0026#0701AA");
  ASSERT_TRUE(host.WaitForText(c.first)) << host.Output();

  EXPECT_EQ(first->Quit(), 0);
  first.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(stable)));  // removed with its simulator
  ASSERT_TRUE(host.WaitForText(c.lost)) << host.Output();

  SimProcess second(dir.path(), "--link " + stable, "sim2.out");
  ASSERT_EQ(second.Ports(), std::vector<std::string>{stable}) << second.Output();
  ASSERT_TRUE(host.WaitForText(c.reopened + stable)) << host.Output();
  second.Command("inject 18EF0026#0702BBCC");
  ASSERT_TRUE(host.WaitForText(c.second)) << host.Output();

  host.Signal(SIGINT);
  const int exit_code = host.Wait();
  EXPECT_TRUE(exit_code == 130 || exit_code == 0) << exit_code << "\n" << host.Output();
}

std::vector<ReconnectCase> ReconnectCases() {
  std::vector<ReconnectCase> cases = {
      {"Listen", kTool, "listen --reconnect --port ", "listening on ",
       "No such file or directory; trying again", "link open again on ",
       "from 0x26  cmd 0x07  sub 0x01  len 1  data AA",
       "from 0x26  cmd 0x07  sub 0x02  len 2  data BB CC"},
      {"ExampleHost", ZRCCC_EXAMPLE_RECOVER_COMMAND, "", "open on ",
       "link no longer works (code 2400200005)", "open again on ",
       "from 0x26 cmd 0x07 sub 0x01 len 1", "from 0x26 cmd 0x07 sub 0x02 len 2"},
  };
#ifdef ZRCCC_PYTHON_RECOVER
  cases.push_back({"PythonExample", ZRCCC_PYTHON_RECOVER, "", "open on ",
                   "link no longer works (code 2400200005)", "open again on ",
                   "from 0x26 cmd 0x07 sub 0x01 len 1", "from 0x26 cmd 0x07 sub 0x02 len 2"});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Hosts, Reconnect, ::testing::ValuesIn(ReconnectCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ListenReconnect, SummaryCountsTheReopenings) {
  TempDir dir;
  const std::string stable = (dir.path() / "converter").string();
  auto first = std::make_unique<SimProcess>(dir.path(), "--link " + stable, "sim1.out");
  ASSERT_EQ(first->Ports().size(), 1u) << first->Output();
  ToolProcess listener("listen --reconnect --port " + stable, dir.path() / "listen.out");
  ASSERT_TRUE(listener.WaitForText("listening on")) << listener.Output();
  first.reset();  // quits
  ASSERT_TRUE(listener.WaitForText("link lost")) << listener.Output();
  SimProcess second(dir.path(), "--link " + stable, "sim2.out");
  ASSERT_TRUE(listener.WaitForText("link open again")) << listener.Output();
  listener.Signal(SIGINT);
  EXPECT_EQ(listener.Wait(), 130) << listener.Output();
  EXPECT_TRUE(Contains(listener.Output(), ": 0 messages, 1 reports, 1 re-opened"))
      << listener.Output();
}

TEST(SimLink, RefusesAPathThatIsNotALink) {
  TempDir dir;
  const fs::path taken = dir.path() / "taken";
  std::ofstream(taken) << "a file";
  const Result r = Tool("sim --duration 100 --link " + taken.string());
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_TRUE(Contains(r.out, "exists and is not a symbolic link")) << r.out;
  EXPECT_EQ(ReadFile(taken), "a file");
}

TEST(SimLogs, AreWrittenAsFramesPass) {
  TempDir dir;
  const fs::path candump = dir.path() / "bus.log";
  const fs::path pcap = dir.path() / "bus.pcap";
  SimProcess sim(dir.path(), "--candump " + candump.string() + " --pcap " + pcap.string());
  ASSERT_EQ(sim.Ports().size(), 1u) << sim.Output();
  for (int i = 1; i <= 3; ++i) {
    // To 0x27, where no node answers: one frame each.
    sim.Command("inject 18EF270" + std::to_string(i) + "#0701");
    // Each frame is in both files while the simulator runs.
    const auto pcap_size = static_cast<std::uintmax_t>(24 + 32 * i);
    WaitFor(
        [&] {
          return Contains(ReadFile(candump), "18EF270" + std::to_string(i) + "#0701\n") &&
                 fs::file_size(pcap) >= pcap_size;
        },
        kToolWait);
    EXPECT_TRUE(Contains(ReadFile(candump), " can0 18EF270" + std::to_string(i) + "#0701\n"))
        << ReadFile(candump);
    EXPECT_EQ(fs::file_size(pcap), pcap_size);
  }
  // tshark reads the pcap of a running simulator.
  const Result r = Shell("tshark -r " + pcap.string() + " -T fields -e can.id 2>/dev/null", false);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, std::to_string(0x18EF2701) + "\n" + std::to_string(0x18EF2702) + "\n" +
                       std::to_string(0x18EF2703) + "\n");
}

TEST(SimPorts, ATransferSeveralHostsWouldAnswerIsRefusedClearly) {
  struct Case {
    int ports;
    std::string args;  // sent on port 0
    int exit_code;
    std::string said;  // by send
    bool refused;      // the simulator says so
  };
  const Case cases[] = {
      // One host: the multipacket sender's answer arrives whole.
      {1, "--to 0x90 --cmd 7 --sub 1 --reply", 0, "from 0x90  cmd 0x07  sub 0x01  len 18", false},
      // Two hosts would both answer the sender's transfer to 0x00: refused.
      {2, "--to 0x90 --cmd 7 --sub 1 --reply --timeout 1000", 4, "no answer from 0x90", true},
      // From one host to another of two: one answers, it passes.
      {2, "--to 0x00 --cmd 9 --sub 2 0102030405060708090A --timeout 1000", 0,
       "done: no failure reported", false},
      // From one host to two others: refused, and the sender is told.
      {3, "--to 0x00 --cmd 9 --sub 2 0102030405060708090A", 1, "Connection aborted by other side",
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SimProcess sim(dir.path(), "--ports " + std::to_string(c.ports));
    const std::vector<std::string> ports = sim.Ports();
    ASSERT_EQ(ports.size(), static_cast<std::size_t>(c.ports)) << sim.Output();
    // With several hosts the last one listens: it must hear no report of a broken transfer.
    std::unique_ptr<ToolProcess> listener;
    if (c.ports > 1) {
      listener =
          std::make_unique<ToolProcess>("listen --port " + ports.back(), dir.path() / "heard.out");
      ASSERT_TRUE(listener->WaitForText("listening on")) << listener->Output();
    }
    const Result r = Tool("send --port " + ports[0] + " " + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.out << sim.Output();
    EXPECT_TRUE(Contains(r.out, c.said)) << c.args << "\n" << r.out;
    EXPECT_FALSE(Contains(r.out, "Unable to synchronize")) << r.out;
    if (listener) {
      listener->Signal(SIGINT);
      EXPECT_EQ(listener->Wait(), 130) << listener->Output();
      EXPECT_FALSE(Contains(listener->Output(), "  report ")) << c.args << "\n"
                                                              << listener->Output();
    }
    ASSERT_EQ(sim.Quit(), 0);
    const std::string said = sim.Output();
    EXPECT_EQ(Contains(said, "refused a transfer"), c.refused) << c.args << "\n" << said;
    EXPECT_EQ(Contains(said, "every host has the address 0x00"), c.ports > 1) << said;
    EXPECT_TRUE(Contains(said, std::to_string(c.refused ? 1 : 0) + " transfers refused")) << said;
  }
}

/// The times of the lines of a candump log, in seconds.
std::vector<double> CandumpTimes(const std::string& log) {
  std::vector<double> times;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line[0] == '(') times.push_back(std::stod(line.substr(1)));
  }
  return times;
}

TEST(SimReplay, PlaysACandumpLogWithItsTiming) {
  TempDir dir;
  const fs::path log = dir.path() / "in.log";
  std::ofstream(log) << "(1700000000.000000) can0 18EF2701#0701\n"
                        "(1700000000.100000) can0 123#11\n"  // 11-bit: not for this bus
                        "(1700000000.300000) can0 18EF2702#0702DEADBEEF\n"
                        "\n"
                        "(1700000000.700000) can0 18EF2703#\n";
  const fs::path bus = dir.path() / "bus.log";
  SimProcess sim(dir.path(), "--replay " + log.string() + " --candump " + bus.string());
  ASSERT_EQ(sim.Ports().size(), 1u) << sim.Output();
  WaitFor([&] { return CandumpTimes(ReadFile(bus)).size() >= 3; }, kToolWait);
  const std::string played = ReadFile(bus);
  const std::vector<double> times = CandumpTimes(played);
  ASSERT_EQ(times.size(), 3u) << played;
  EXPECT_TRUE(Contains(played, " can0 18EF2701#0701\n")) << played;
  EXPECT_TRUE(Contains(played, " can0 18EF2702#0702DEADBEEF\n")) << played;
  EXPECT_TRUE(Contains(played, " can0 18EF2703#\n")) << played;
  // The spacing of the log (0.3 s and 0.7 s after the first), not the frames at once. Each
  // frame is stamped when it reaches the bus, so a late first frame on a loaded machine can
  // shorten a gap by a little; the bounds leave room for that.
  EXPECT_GE(times[1] - times[0], 0.25) << played;
  EXPECT_GE(times[2] - times[0], 0.65) << played;
  EXPECT_LT(times[2] - times[0], 3.0) << played;
  EXPECT_EQ(sim.Quit(), 0);
  const std::string said = sim.Output();
  EXPECT_TRUE(Contains(said, "replaying 3 frames from " + log.string() + ", skipping 1")) << said;
  EXPECT_TRUE(Contains(said, "replayed 3 of 3 frames")) << said;
}

TEST(SimReplay, RefusesWhatIsNotACandumpLog) {
  TempDir dir;
  std::ofstream(dir.path() / "bad.log") << "(1700000000.000000) can0 18EF2701#0701\nhello\n";
  std::ofstream(dir.path() / "badframe.log") << "(1700000000.000000) can0 18EF27ZZ#0701\n";
  const std::tuple<std::string, int, std::string> cases[] = {
      {"bad.log", 1, "line 2 is not a candump log line: hello"},
      {"badframe.log", 1, "line 1: not a frame: 18EF27ZZ#0701"},
      {"missing.log", 3, "cannot read: No such file or directory"},
  };
  for (const auto& [name, code, said] : cases) {
    const Result r = Tool("sim --timeout 5000 --replay " + (dir.path() / name).string());
    EXPECT_EQ(r.exit_code, code) << name << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, said)) << name << "\n" << r.out;
    EXPECT_FALSE(Contains(r.out, "ready")) << r.out;
  }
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
