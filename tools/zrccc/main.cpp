// zrccc: drive the library from the shell, decode what it says, and simulate a converter.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zrccc/cli_util.h"
#include "tools/zrccc/commands.h"

namespace {

using namespace zrccc::cli;

// Appended to the footer of the top-level help and of every subcommand's help, so each help page
// ends with the same exit-code table; the leading newline separates it from the option list.
constexpr const char* kExitCodes =
    "\nExit codes: 0 done; 1 failed (a failure reported, a check not met, damaged frames);\n"
    "2 wrong command line; 3 the link, device or a file could not be opened; 4 time-out;\n"
    "130 interrupted (Ctrl-C), after a summary of what was done.";

/// A line rate the library accepts; the library itself answers any other with an open failure
/// that does not say which rates would do.
CLI::Validator BaudValidator() {
  // A CLI11 validator passes when its function returns an empty string; any other string is the
  // error shown to the user. "RATE" is the type name printed in the help.
  return CLI::Validator(
      [](std::string& text) {
        // The text must first convert to a 32-bit unsigned number and then be one of the supported
        // rates. The error lists BaudRatesText(), so the user sees the valid choices before any
        // device is opened.
        std::uint32_t rate = 0;
        if (CLI::detail::lexical_cast(text, rate) && IsSupportedBaudRate(rate))
          return std::string();
        return "not a rate the library accepts: " + text + "; one of " + BaudRatesText();
      },
      "RATE");
}

/// A byte option typed as decimal or 0x-hex.
CLI::Validator ByteValidator() {
  return CLI::Validator(
      [](std::string& text) {
        // The same contract as BaudValidator. ParseByte accepts either decimal or 0x-hex, so "38"
        // and "0x26" both pass, while "256" and "0x100" are refused.
        return ParseByte(text) ? std::string() : "not a byte (0-255 or 0x00-0xFF): " + text;
      },
      "BYTE");
}

// Used only after parsing, on option strings that either passed ByteValidator or were never given
// and are still empty. value_or turns any failed parse into 0, which is why send records
// separately whether --to was given.
std::uint8_t Byte(const std::string& text) {
  return ParseByte(text).value_or(0);
}

// Shared by send and listen so both take the same --port and --baud. capture_default_str shows the
// value link.baud already holds as the default in the help.
void AddLinkOptions(CLI::App* app, LinkOptions& link) {
  app->add_option("--port,-p", link.port,
                  "serial device of the converter (default: $ZRCCC_COM1, else /dev/ttyS0)");
  app->add_option("--baud,-b", link.baud, "baud rate")
      ->check(BaudValidator())
      ->capture_default_str();
}

}  // namespace

// Builds six subcommands and parses the command line. It then hands off to the Run* function of
// the one subcommand that was given, and that function's return value becomes the process exit
// code.
int main(int argc, char** argv) {
  CLI::App app{"zrccc: talk to a CAN bus through a serial-to-CAN converter with the zrccc library"};
  app.footer(kExitCodes);
  // Exactly one subcommand is required: a bare "zrccc" is a parse error and exits with kExitUsage.
  app.require_subcommand(1);
  // ZRCCC_VERSION must expand to a string literal, because it is joined to "zrccc " at compile
  // time.
  app.set_version_flag("--version,-V", "zrccc " ZRCCC_VERSION);

  // send
  SendOptions send;
  // These are kept as strings rather than bytes so that ByteValidator can accept hex forms. They
  // are converted with Byte() only after a successful parse.
  std::string to, cmd, sub;
  // Filled both by --data and by the positional "data" words. Several words are joined before they
  // are decoded as hex.
  std::vector<std::string> data_words;
  CLI::App* send_app = app.add_subcommand(
      "send", "send one host message and wait a bounded time for a report about it");
  AddLinkOptions(send_app, send.link);
  // Optional: an empty string after parsing means "not given", which becomes send.to_given.
  send_app->add_option("--to,-t", to, "destination address")->check(ByteValidator());
  send_app->add_option("--cmd,-c", cmd, "command byte (5: Commanded Address)")
      ->required()
      ->check(ByteValidator());
  send_app->add_option("--sub,-s", sub, "subcommand byte")->check(ByteValidator());
  // The dash-less name "data" makes this positional, so a trailing DEADBEEF in the example lands
  // here.
  send_app->add_option("--data,-d,data", data_words,
                       "data bytes in hex, e.g. DEADBEEF or \"de ad be ef\"; more than 6 make a "
                       "multipacket transfer, at most 510");
  send_app
      ->add_option("--timeout,--wait,-w", send.wait_ms,
                   "how long to wait for a report, ms (default 500, 3000 for a transfer)")
      ->check(CLI::NonNegativeNumber);
  send_app->add_flag("--reply,-r", send.reply,
                     "wait for a message from the destination; exit 4 when none comes");
  send_app->footer("\nExample: zrccc send --port /dev/pts/3 --to 0x26 --cmd 7 --sub 1 DEADBEEF" +
                   std::string(kExitCodes));

  // listen
  ListenOptions listen;
  std::string filter;
  CLI::App* listen_app =
      app.add_subcommand("listen", "print every host message and watchdog report as it arrives");
  AddLinkOptions(listen_app, listen.link);
  listen_app->add_option("--filter,-f", filter, "receive filter for frames to other nodes")
      ->check(ByteValidator());
  // Bound to a hidden option, so an old --candump is still accepted by the parser and then
  // answered with an explanation instead of an unknown-option error.
  std::string listen_candump;
  listen_app->add_option("--log", listen.log_path,
                         "also write every message and report whole to FILE, one JSON object a "
                         "line (as --json prints them)");
  listen_app->add_flag("--json", listen.json,
                       "print one JSON object a line for each message and report; the other "
                       "lines go to standard error");
  // An empty group name keeps the option out of the help listing.
  listen_app->add_option("--candump", listen_candump)->group("");
  listen_app->add_option("--count,-n", listen.count, "stop after this many messages and reports")
      ->check(CLI::NonNegativeNumber);
  listen_app
      ->add_option("--timeout,-w", listen.timeout_ms,
                   "stop after this many ms (exit 4 if --count was not reached)")
      ->check(CLI::NonNegativeNumber);
  listen_app->add_flag("--reconnect", listen.reconnect,
                       "when the converter goes away or a report says the link stopped working, "
                       "close and re-open it (backing off up to 2 s between tries) and go on");
  listen_app->footer("\nExample: zrccc listen --port /dev/pts/3 --filter 0x0F --log rx.jsonl" +
                     std::string(kExitCodes));

  // decode
  std::string code_text;
  bool is_api = false;
  CLI::App* decode_app = app.add_subcommand(
      "decode", "print the four texts of a code the library returned or reported");
  // Positional and required; it is parsed as a number only after the command line parses, by
  // ParseCode.
  decode_app->add_option("code", code_text, "the code, e.g. 501200001 or 2,201,000,128")
      ->required();
  decode_app->add_flag("--api", is_api, "the code was returned by a method, not a thread");
  decode_app->footer("\nExample: zrccc decode 601300003" + std::string(kExitCodes));

  // frames
  std::string capture = "-";
  CLI::App* frames_app = app.add_subcommand(
      "frames", "decode raw serial bytes (as they crossed the wire) into CAN frames");
  frames_app->add_option("file", capture, "capture file, or - for standard input")
      ->capture_default_str();
  frames_app->footer("\nExample: zrccc frames zrccc-demo-serial.bin" + std::string(kExitCodes));

  // demo
  DemoOptions demo;
  CLI::App* demo_app = app.add_subcommand(
      "demo", "run the library against the simulator in this process and show everything it does");
  demo_app->add_option("--out-dir,-o", demo.out_dir, "where to write the bus log and pcap")
      ->capture_default_str();
  demo_app->add_flag("--pace", demo.pace, "serial line and bus as slow as on real hardware");
  demo_app->footer(std::string(kExitCodes));

  // sim
  SimCommandOptions sim;
  CLI::App* sim_app = app.add_subcommand(
      "sim", "play the converter and a CAN bus with ISO 11783 nodes for the library");
  sim_app->add_option("--device", sim.device,
                      "play the converter on this serial device instead of a pseudo-terminal");
  sim_app->add_option("--link", sim.link_path,
                      "make PATH a symbolic link to the (first) pseudo-terminal, as a stable "
                      "device name is, and remove it at exit");
  // Between 1 and 4 pseudo-terminals. Each is a converter on the same simulated bus.
  sim_app->add_option("--ports", sim.ports, "pseudo-terminals, each a converter on the same bus")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  sim_app->add_flag("--allow-shared-transfers", sim.allow_shared_transfers,
                    "with several ports, pass transfers to the hosts' shared address on to every "
                    "port (only one host may have its port open to answer them)");
  // sim takes its own --baud rather than AddLinkOptions, since it opens no --port of the converter
  // but plays the converter itself.
  sim_app->add_option("--baud,-b", sim.baud, "line rate of the device, and for --pace")
      ->check(BaudValidator())
      ->capture_default_str();
  sim_app->add_flag("--pace", sim.pace,
                    "serial lines at --baud (8N1) and the bus at 250 kbit/s, as on real hardware");
  sim_app->add_option("--candump", sim.candump_path, "write the bus traffic as a candump log");
  sim_app->add_option("--pcap", sim.pcap_path, "write the bus traffic as pcap (SocketCAN)");
  sim_app->add_option("--capture", sim.capture_prefix,
                      "write the serial bytes of port 0 to PREFIX-from-host.bin and "
                      "PREFIX-to-host.bin");
  sim_app->add_option("--replay", sim.replay_path,
                      "play a candump log onto the bus, keeping the time between its frames");
  sim_app->add_option("--drop", sim.drop, "drop the next N frames each way")
      ->check(CLI::NonNegativeNumber);
  sim_app->add_option("--corrupt", sim.corrupt, "flip a bit in the next N frames each way")
      ->check(CLI::NonNegativeNumber);
  sim_app->add_option("--delay", sim.delay_ms, "delay every frame by MS each way")
      ->check(CLI::NonNegativeNumber);
  sim_app->add_flag("--silent", sim.silent, "the converter passes nothing either way");
  sim_app
      ->add_option("--tp-hold", sim.tp_hold_ms,
                   "the multipacket receiver holds each transfer for MS first")
      ->check(CLI::NonNegativeNumber);
  sim_app->add_flag("--tp-abort", sim.tp_abort,
                    "the multipacket receiver refuses transfers with a Connection Abort");
  sim_app->add_flag("--tp-ignore", sim.tp_ignore, "the multipacket receiver does not answer");
  sim_app->add_option("--claim-every", sim.claim_every_ms, "the address claimer claims every MS ms")
      ->check(CLI::NonNegativeNumber);
  sim_app
      ->add_option("--timeout,--duration,-w", sim.duration_ms,
                   "stop after MS ms (default: when interrupted)")
      ->check(CLI::NonNegativeNumber);
  sim_app->add_flag("--verbose,-v", sim.verbose, "print every frame on the bus");
  sim_app->footer(
      "\nNodes: responder 0x26 echoes Proprietary A requests; address claimer 0x80 claims on\n"
      "request and on Commanded Address (command 5, subcommand = new address); multipacket\n"
      "receiver 0x30 takes transfers; multipacket sender 0x90 answers a Proprietary A request\n"
      "with a 20-byte transfer.\n"
      "Commands on standard input, one a line:\n"
      "  drop N [to-host|from-host|both]   corrupt N [...]   delay MS [...]\n"
      "  silent on|off   clear   claim   inject 18EF0026#0701AB   stats   quit\n"
      "  tp-receive normal|abort|ignore|hold MS   tp-send-abort on|off   tp-send HEX\n"
      "Example: zrccc sim --candump bus.log --pcap bus.pcap, then in another shell\n"
      "  ZRCCC_COM1=/dev/pts/N zrccc send --to 0x26 --cmd 7 --sub 1 DEADBEEF --reply" +
      std::string(kExitCodes));

  // In CLI11 the help and version exceptions derive from ParseError, so they must be caught first.
  // That way app.exit prints the help or version and returns its own success code instead of
  // kExitUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Prints the parse error and a usage hint. Its own return value is discarded so that every
    // command-line error exits with kExitUsage.
    app.exit(e);
    return kExitUsage;
  }

  // A subcommand's App converts to true only when that subcommand appeared on the command line.
  if (*send_app) {
    send.to_given = !to.empty();
    send.to = Byte(to);
    send.command = Byte(cmd);
    send.subcommand = Byte(sub);
    std::string joined;
    // The words are joined with spaces, so "de ad be ef" given as four words and DEADBEEF given as
    // one word reach ParseHex the same way.
    for (const std::string& w : data_words) joined += w + " ";
    const auto bytes = ParseHex(joined);
    // Bad hex is a usage error and is reported before any port is opened.
    if (!bytes) {
      std::fprintf(stderr, "data: not hex bytes: %s\n", joined.c_str());
      return kExitUsage;
    }
    send.data = *bytes;
    return RunSend(send, stdout, stderr);
  }
  if (*listen_app) {
    // Any value given to the hidden --candump option only produces this message and exit 2.
    if (!listen_candump.empty()) {
      std::fprintf(stderr,
                   "listen: --candump is gone: the host sees messages, not the frames that carried "
                   "them, so a candump log of them would need made-up identifiers and cut long "
                   "messages. Use --log FILE (whole messages, JSON lines), or zrccc sim --candump "
                   "FILE for the frames on the bus.\n");
      return kExitUsage;
    }
    // Only set when given, so listen.filter otherwise keeps the default it had in ListenOptions.
    if (!filter.empty()) listen.filter = Byte(filter);
    return RunListen(listen, stdout, stderr);
  }
  if (*decode_app) {
    // Accepts the forms shown in the help, such as 601300003 or the comma form 2,201,000,128,
    // within the 32-bit range.
    const auto code = ParseCode(code_text);
    if (!code) {
      std::fprintf(stderr, "not a code (0 to 4294967295): %s\n", code_text.c_str());
      return kExitUsage;
    }
    return RunDecode(*code, is_api, stdout);
  }
  if (*frames_app) {
    // No positional file means capture is still "-". With a terminal on standard input that would
    // wait for typed binary, so the help is printed and the command exits 2. A pipe or redirect
    // goes through.
    if (frames_app->count("file") == 0 && ::isatty(STDIN_FILENO)) {
      std::fprintf(stderr, "frames: no capture given, and standard input is a terminal\n\n%s",
                   frames_app->help().c_str());
      return kExitUsage;
    }
    return RunFrames(capture, stdout, stderr);
  }
  if (*demo_app) return RunDemo(demo, stdout, stderr);
  if (*sim_app) return RunSim(sim, stdout, stderr);
  // Reached only if no subcommand was set, which require_subcommand(1) rules out after a
  // successful parse.
  return kExitUsage;
}
