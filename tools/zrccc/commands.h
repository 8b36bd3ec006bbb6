#pragma once
/// The subcommands of `zrccc`. Each takes its options already parsed, writes what it has to
/// say to `out` (and problems to `err`), and returns an exit code (cli_util.h).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zrccc::tools {
class Simulator;
}

namespace zrccc::cli {

struct LinkOptions {
  std::string port;  // device; empty: ZRCCC_COM1, else the library's default device
  std::uint32_t baud = 115200;
};

struct SendOptions {
  LinkOptions link;
  std::uint8_t to = 0;
  bool to_given = false;
  std::uint8_t command = 0;
  std::uint8_t subcommand = 0;
  std::vector<std::uint8_t> data;
  int wait_ms = -1;    // -1: 500 for a single frame, 3000 for a transfer
  bool reply = false;  // wait for a message from the destination
};
int RunSend(const SendOptions& options, std::FILE* out, std::FILE* err);

struct ListenOptions {
  LinkOptions link;
  int filter = -1;         // -1: leave the library's filter (0xFF)
  std::string log_path;    // every message and report, one JSON object a line
  bool json = false;       // standard output in JSON lines too
  int count = 0;           // 0: no limit; messages and reports together
  int timeout_ms = 0;      // 0: until interrupted
  bool reconnect = false;  // close and re-open whenever the link stops working
};
int RunListen(const ListenOptions& options, std::FILE* out, std::FILE* err);

int RunDecode(std::uint32_t code, bool is_api, std::FILE* out);

/// `path` "-" or empty reads standard input.
int RunFrames(const std::string& path, std::FILE* out, std::FILE* err);

struct SimCommandOptions {
  std::string device;
  std::string link_path;  // a symbolic link to the first port, removed at exit
  int ports = 1;
  bool allow_shared_transfers = false;
  std::uint32_t baud = 115200;
  bool pace = false;
  std::string candump_path;
  std::string pcap_path;
  std::string capture_prefix;  // PREFIX-from-host.bin and PREFIX-to-host.bin
  std::string replay_path;     // a candump log played onto the bus with its timing
  int drop = 0;
  int corrupt = 0;
  int delay_ms = 0;
  bool silent = false;
  int tp_hold_ms = 0;
  bool tp_abort = false;
  bool tp_ignore = false;
  int claim_every_ms = 0;
  int duration_ms = 0;  // 0: until interrupted or "quit"
  bool verbose = false;
};
int RunSim(const SimCommandOptions& options, std::FILE* out, std::FILE* err);
/// One command line typed at `zrccc sim` (see its --help); false when it was "quit".
bool HandleSimCommand(tools::Simulator& sim, const std::string& line, std::FILE* out);

struct DemoOptions {
  std::string out_dir = ".";
  bool pace = false;
};
int RunDemo(const DemoOptions& options, std::FILE* out, std::FILE* err);

}  // namespace zrccc::cli
