#pragma once
/// Simulator: the serial-to-CAN converter and a CAN bus behind it, for tests, the demo and
/// `zrccc sim`.
///
///   library --serial--> port 0 \                 / Responder        0x26
///   library --serial--> port 1 -- converter -- bus - AddressClaimer   0x80
///          (pseudo-terminals or one device)      \ TpReceiverPeer   0x30 (takes transfers)
///                                                 \ TpSenderPeer     0x90 (sends transfers)
///
/// Each port is one converter on the same bus: a frame from one host reaches every node and
/// every other port, never its own port back. Frames from the library with a bad CRC, escape
/// or end byte, or a length above 8, are dropped and counted as damaged. Every frame on the
/// bus is traced: kept in memory (the last 10,000), written to the candump log and the pcap
/// file when they are set, and passed to the tap.
///
/// Timing: without pacing every frame is passed on at once. With pacing, each serial line
/// carries baud / 10 bytes per second in each direction (8N1), and the bus carries one frame
/// at a time at 250 kbit/s, an extended frame taking 67 + 8 × length bits (stuff bits are
/// not counted).
///
/// A host that reads slowly is waited for: a frame for a line that has no room (the host has
/// not read what the line holds) stays queued on that line, behind the frames before it, until
/// the line takes it; nothing is dropped for it. With pacing, a frame that waited still takes
/// its time on the wire after the one before it has gone, so a backlog drains at the line's
/// rate. Frames are dropped only when a line has failed, when more than kMaxWaitingFrames wait
/// on one line, or when the simulator stops with frames still waiting; each of them is
/// counted in `frames_lost` and `bytes_lost`.
///
/// Faults, on demand from any thread, taking effect after the frames already injected or
/// on their way to the bus: drop or corrupt the next frames in one direction
/// (a corrupted frame reaches the library with one bit flipped, so its CRC fails; one from
/// the library counts as damaged), delay every frame in one direction (frames keep their
/// order on each line when the delay changes), or go silent (the
/// converter passes nothing either way). The multipacket nodes hold, abort or ignore a
/// transfer when told to (tp_peers.h).
///
/// Threads: one thread of its own moves the bytes and frames; every method may be called from
/// any thread once Start has succeeded. The tap runs on the simulator's thread and must not
/// call back into the simulator.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/codec.h"
#include "tools/buslog/bus_log.h"
#include "tools/converter_peer/converter_peer.h"
#include "tools/simulator/bus_nodes.h"
#include "tools/simulator/bus_origin.h"
#include "tools/simulator/tp_peers.h"

namespace zrccc::tools {

enum class Direction : std::uint8_t {
  kToHost,    // from the bus to the library
  kFromHost,  // from the library to the bus
};

struct SimulatorOptions {
  int ports = 1;  // pseudo-terminals, 1 to 4; ignored with `device`
  /// With several ports every host has the same address, so a transfer to it would be
  /// answered by each host that has its port open; such transfers are refused unless the
  /// user knows that only one host will answer (the others' ports stay unopened).
  bool refuse_shared_transfers = true;
  std::string device;           // play the converter on this serial device instead
  std::uint32_t baud = 115200;  // line rate of a device, and of every port when pacing
  bool pace = false;            // serial lines and bus as slow as on real hardware

  std::string candump_path;  // bus trace as a candump log; none when empty
  std::string pcap_path;     // bus trace as pcap (SocketCAN); none when empty
  std::string iface = "can0";
  std::string capture_from_host_path;  // raw bytes the library wrote to port 0
  std::string capture_to_host_path;    // raw bytes written to the library on port 0

  std::uint8_t host_address = 0x00;  // the library's own address
  std::uint8_t responder_address = 0x26;
  std::uint8_t claimer_address = 0x80;
  std::uint8_t tp_receiver_address = 0x30;
  std::uint8_t tp_sender_address = 0x90;
  /// A Proprietary A frame to the sender makes it send the host a multipacket message of
  /// this many bytes: the request's first two bytes, then 0x00, 0x01, ... (at least 9).
  std::uint16_t tp_reply_size = 20;
};

/// One frame on the bus.
struct BusEvent {
  std::uint64_t seq = 0;  // 0, 1, 2, ... in bus order
  WallTime when;
  CanFrame frame;
  std::string origin;  // "host", "host1", "responder", "claimer", "tp-receiver", "tp-sender",
                       // "injected", "converter" (an abort refusing a transfer)
};

struct SimulatorStats {
  std::uint64_t frames_from_host = 0;   // good frames read from the ports
  std::uint64_t damaged_from_host = 0;  // dropped by the converter's parser
  std::uint64_t frames_to_host = 0;     // frames written whole to the ports
  std::uint64_t dropped_by_fault = 0;   // dropped or silenced on purpose
  /// Frames due on a line and not yet written whole, now: on a paced line, waiting for their
  /// turn on the wire; on any line, waiting for room because the reader has not read.
  std::uint64_t frames_waiting = 0;
  std::uint64_t most_waiting = 0;  // the most frames that ever waited on one line at once
  std::uint64_t line_full = 0;     // times a frame found its line full and waited for room
  /// Frames dropped, and their bytes: a line that failed, more than kMaxWaitingFrames waiting
  /// on one line, or still waiting when the simulator stopped. Nothing else is dropped
  /// (faults asked for are `dropped_by_fault`).
  std::uint64_t frames_lost = 0;
  std::uint64_t bytes_lost = 0;
  /// Transfers that more than one host would have answered, refused with an abort (see
  /// Simulator).
  std::uint64_t transfers_refused = 0;
};

class Simulator {
 public:
  /// Frames that may wait on one line for a host that does not read: about 8 MiB of serial
  /// bytes, minutes of a full bus. Past it, frames for that line are dropped and counted.
  static constexpr std::size_t kMaxWaitingFrames = 262'144;

  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  /// Sets up the ports, files and nodes and starts the threads. False with `error` filled
  /// when something could not be set up; nothing is left running then.
  bool Start(std::string* error);
  /// Stops every thread and closes the ports and files. Also done by the destructor. Frames
  /// still waiting for a line are dropped and counted in `frames_lost` and `bytes_lost`;
  /// stats() keeps its counts after Stop.
  void Stop();

  /// The device each port offers the library (what a library object is constructed with), in
  /// port order.
  std::vector<std::string> device_paths() const;
  const SimulatorOptions& options() const { return options_; }

  // ---- The bus.
  /// Puts a frame on the bus as if a node outside the simulation had sent it.
  void Inject(const CanFrame& frame);
  /// Frames traced from bus position `seq` on (those still kept).
  std::vector<BusEvent> TraceSince(std::uint64_t seq) const;
  /// The position the next frame on the bus will have.
  std::uint64_t trace_position() const;
  void SetTap(std::function<void(const BusEvent&)> tap);
  /// Called, with the simulator's lock held, with a sentence about each transfer refused.
  void SetNotice(std::function<void(const std::string&)> notice);
  SimulatorStats stats() const;
  /// Flushes the trace files, so that readers see every frame so far.
  void FlushLogs();
  /// Waits until `done` holds, checking after every bus frame or finished transfer and at
  /// least every 20 ms; false after `timeout_ms`. `done` may call the simulator's methods.
  bool WaitUntil(const std::function<bool()>& done, int timeout_ms) const;

  // ---- Faults.
  void DropNext(Direction direction, int count);
  void CorruptNext(Direction direction, int count);
  void SetDelay(Direction direction, int delay_ms);
  void SetSilent(bool silent);
  void ClearFaults();

  // ---- Nodes.
  void Claim();
  std::uint8_t claimer_address() const;
  void SetTpReceiveMode(TpReceiverPeer::Mode mode, int hold_ms = 0);
  void SetTpSendAbort(bool on);
  /// The sender node sends `message` to the host.
  void TpSend(std::vector<std::uint8_t> message);
  std::vector<TpTransfer> tp_received() const;
  std::vector<TpTransfer> tp_sent() const;

 private:
  using Clock = std::chrono::steady_clock;

  /// A frame due on a line, encoded, waiting to be written.
  struct Outgoing {
    std::array<std::uint8_t, kMaxFrameSize> bytes{};
    std::uint8_t size = 0;
    bool waited_for_room = false;  // the line was full when this frame's turn came
    Clock::time_point ready{};     // when it became due on the line
  };
  /// One serial end the simulator plays: a converter port or a node's private link.
  struct Line {
    int fd = -1;
    bool owns_fd = false;
    bool paced = false;
    FrameParser parser;
    std::deque<Outgoing> out;       // due on this line, oldest first
    std::size_t out_written = 0;    // bytes of out.front() already written
    Clock::time_point wire_free{};  // pacing: when the last frame written left the wire
    Clock::time_point next_due{};   // pacing: when out.front() has crossed the wire
    Clock::time_point rx_free{};
    // The latest time a frame from this line was due on the bus, and a frame was due on this
    // line: a delay that shrinks never lets a later frame overtake an earlier one, as a
    // serial line cannot.
    Clock::time_point last_to_bus{};
    Clock::time_point last_due{};
    std::FILE* capture_in = nullptr;   // bytes read from the line
    std::FILE* capture_out = nullptr;  // bytes written to the line
    std::string name;
    bool failed = false;
  };
  struct Event {
    enum class Kind : std::uint8_t { kBus, kWrite, kChange } kind;
    CanFrame frame;
    BusOrigin origin;              // kBus: who sent the frame
    int line = 0;                  // kWrite: the line it is due on
    bool corrupt = false;          // kWrite: flip a bit on the way
    std::function<void()> change;  // kChange: run with mutex_ held
  };
  struct Fault {
    int drop = 0;
    int corrupt = 0;
    int delay_ms = 0;
  };

  // simulator.cpp: start, stop, the thread's loop and the public methods. simulator_lines.cpp:
  // the serial lines (reading, queueing, pacing, writing). simulator_bus.cpp: the bus, and
  // what each frame on it does.
  void Run();
  void Wake();
  void Notify() const;
  bool OpenLines(std::string* error);
  void CloseLines();
  /// Whether `frame`, from `origin`, opens a transfer to a host address that more than one
  /// port would pass on; answers it with an abort when so.
  bool RefuseSharedTransfer_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point now);

  // Called with mutex_ held, on the simulator's thread unless said otherwise.
  void ReadLine_locked(int line);
  void FromLine_locked(int line, const CanFrame& frame);
  void ScheduleBus_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point ready);
  void ScheduleWrite_locked(int line, const CanFrame& frame, Clock::time_point ready, bool corrupt);
  void RunDue_locked(Clock::time_point now);
  /// Runs `change` on the simulator's thread after every frame already on its way to the
  /// bus, so that faults apply in the order in which they and the frames were asked for.
  void Change(std::function<void()> change);
  /// A frame was on the bus at `on_bus`. Every frame goes through the four steps below, in
  /// their order, each given the time this thread got to it.
  void OnBus_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point on_bus);
  /// Keeps the frame in the trace, writes it to the logs and hands it to the tap and waiters.
  void Trace_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point on_bus,
                    Clock::time_point now);
  /// Each converter passes the frame to its host, through the faults asked for towards the
  /// hosts; a transfer the hosts would all answer is refused instead.
  void PassToHosts_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point now);
  /// The responder and the claimer answer at once; a request to the sender node starts its
  /// multipacket message.
  void AnswerFromNodes_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point now);
  /// Transport frames for the multipacket nodes go down their private links.
  void RouteToTpNodes_locked(const CanFrame& frame, BusOrigin origin, Clock::time_point now);
  /// Queues the frame, due on the line since `ready`, behind the frames already waiting there.
  void QueueWrite_locked(int line, const CanFrame& frame, bool corrupt, Clock::time_point ready);
  /// Writes what the line takes of its queued frames, in order; with pacing, only frames
  /// whose time on the wire has passed.
  void Pump_locked(int line, Clock::time_point now);
  /// The line failed: drops its queued frames, counting them.
  void FailLine_locked(int line);
  void DropWaiting_locked(Line& line);
  Clock::duration SerialTime(std::size_t bytes) const;
  Clock::duration BusTime(const CanFrame& frame) const;

  SimulatorOptions options_;
  std::vector<std::unique_ptr<ConverterPeer>> ptys_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t version_ = 0;  // bumped on every bus frame and finished transfer
  std::vector<Line> lines_;            // the ports, then the receiver's and the sender's links
  int port_count_ = 0;
  std::multimap<Clock::time_point, Event> events_;
  Clock::time_point bus_free_{};
  Fault faults_[2];
  bool silent_ = false;
  std::deque<BusEvent> trace_;
  std::uint64_t next_seq_ = 0;
  std::function<void(const BusEvent&)> tap_;
  std::function<void(const std::string&)> notice_;
  SimulatorStats stats_;
  std::unique_ptr<CandumpWriter> candump_;
  std::unique_ptr<PcapWriter> pcap_;
  Responder responder_;
  AddressClaimer claimer_;

  std::unique_ptr<TpReceiverPeer> tp_receiver_;
  std::unique_ptr<TpSenderPeer> tp_sender_;
  int wake_fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool started_ = false;
};

}  // namespace zrccc::tools
