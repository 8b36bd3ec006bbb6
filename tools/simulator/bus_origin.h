#pragma once
/// Where a frame on the simulated bus came from, and so which converters pass it on to their
/// hosts: a host through its port, one of the simulated nodes, a node outside the simulation,
/// or a converter itself (an abort refusing a transfer on its host's behalf). Pure.

#include <cstdint>
#include <string>

namespace zrccc::tools {

struct BusOrigin {
  enum class Kind : std::uint8_t {
    kHost,       // a library, through the port `port`
    kResponder,  // the simulated nodes
    kClaimer,
    kTpReceiver,
    kTpSender,
    kInjected,   // a node outside the simulation (Simulator::Inject)
    kConverter,  // a converter's own frame, for the host of `port` only, or for none
  };
  static constexpr int kNoPort = -1;

  Kind kind = Kind::kInjected;
  int port = kNoPort;  // kHost and kConverter; kNoPort otherwise

  static constexpr BusOrigin Host(int port) { return {Kind::kHost, port}; }
  static constexpr BusOrigin Node(Kind kind) { return {kind, kNoPort}; }
  /// A converter's frame for the host of `port`; kNoPort: for no host.
  static constexpr BusOrigin Converter(int port) { return {Kind::kConverter, port}; }

  bool is(Kind k) const { return kind == k; }
  /// Whether the converter of `port` passes the frame to its host: never back to the host
  /// that sent it, and a converter's own frame only to the host it answers.
  bool ReachesPort(int p) const {
    switch (kind) {
      case Kind::kHost:
        return p != port;
      case Kind::kConverter:
        return p == port;
      default:
        return true;
    }
  }
  /// As the trace shows it: "host" (port 0), "host1", ..., "responder", "claimer",
  /// "tp-receiver", "tp-sender", "injected", "converter".
  std::string Name() const {
    switch (kind) {
      case Kind::kHost:
        return port == 0 ? "host" : "host" + std::to_string(port);
      case Kind::kResponder:
        return "responder";
      case Kind::kClaimer:
        return "claimer";
      case Kind::kTpReceiver:
        return "tp-receiver";
      case Kind::kTpSender:
        return "tp-sender";
      case Kind::kInjected:
        return "injected";
      case Kind::kConverter:
        return "converter";
    }
    return "";
  }
};

}  // namespace zrccc::tools
