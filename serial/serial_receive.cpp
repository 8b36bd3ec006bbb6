// Serial receive thread and router (thread 4): the port's only reader. Every byte a read
// returns goes through the frame parser in one pass; every good frame becomes a record that the
// router sends to the CAN receive queue, the transport transmit control queue or the transport
// receive queue.

#include <array>
#include <cstdint>
#include <span>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "serial/codec.h"
#include "serial/router.h"

namespace zrccc {
namespace {

/// Bytes taken from the port by one read: a burst of about 120 frames.
constexpr std::size_t kSerialReadChunk = 4096;

/// The shared bytes the router needs and their locks, as copied from ThreadArgs.
struct RouteSources {
  Platform& platform;
  LockHandle filter_lock;
  const AddressBytes* address;
  LockHandle session_lock;
  const SessionBytes* session;
};

/// Copies only the bytes the decision reads, each pair under its own lock and never both
/// locks at once, then decides.
RouteTarget Decide(const RouteSources& s, const CanRecord& record) {
  RouteBytes bytes{0, 0, kNoSessionPeer, kNoSessionPeer};
  if (RouteNeedsAddress(record.header)) {
    LockGuard hold(s.platform, s.filter_lock);
    bytes.own_address = s.address->own_address;
    bytes.rx_filter = s.address->rx_filter;
  }
  if (RouteNeedsSession(record.header, bytes.own_address)) {
    LockGuard hold(s.platform, s.session_lock);
    bytes.tx_session_peer = s.session->tx_session_peer;
    bytes.rx_session_peer = s.session->rx_session_peer;
  }
  return RouteFrame(record.header,
                    std::span<const std::uint8_t>(record.data, record.header.length.get()), bytes);
}

/// Routes one record with retries, deciding afresh before every attempt: a filter change or
/// a transfer starting or ending between two attempts decides where, or whether, it goes.
QueueFailure Route(const RouteSources& sources, const std::array<MsgQueue*, kQueueCount>& queues,
                   const CanRecord& record) {
  auto pick = [&]() -> MsgQueue* {
    const RouteTarget target = Decide(sources, record);
    return target == RouteTarget::kDrop ? nullptr : queues[QueueFor(target)];
  };
  return WriteWithRetriesTo(pick, record.bytes(), static_cast<std::uint32_t>(record.wire_size()));
}

}  // namespace

std::uint32_t SerialReceiveThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  const EventHandle frame_event = args.frame_event;
  const PortHandle port = args.port;
  MsgQueue& status_queue = *args.queues[kStatusQueue];
  const auto queues = args.queues;
  const RouteSources sources{platform, args.filter_lock, args.address, args.session_lock,
                             args.session};

  FrameParser parser;
  // The record being routed, or the last one decoded; before the first frame, an empty one.
  CanRecord record{};
  record.header.tag.set(kTagReceived);
  std::array<std::uint8_t, kSerialReadChunk> bytes{};

  auto receive = [&]() -> WorkerEnd {
    for (;;) {
      const StopPollResult poll = PollStop(platform, stop_event);
      if (poll.what == StopPoll::kStop) return {};
      if (poll.what == StopPoll::kFailed) return {kErrUnknown, poll.error};

      // On an idle line the read waits for the first byte or the stop event, so this loop
      // neither spins nor delays a byte; a burst is taken whole and parsed in one pass.
      std::uint32_t got = 0;
      if (OsError e = platform.ReadSerial(
              port, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got, stop_event)) {
        return {kErrComPort, e};
      }

      for (std::uint32_t i = 0; i < got; ++i) {
        const FrameParser::Result result = parser.Feed(bytes[i]);
        if (result == FrameParser::Result::kNone) continue;
        // A frame whose length byte exceeds 8 is dropped like a bad one: it is not accepted,
        // so it neither sets the frame event nor replaces the last record decoded.
        if (result == FrameParser::Result::kDiscarded ||
            !RecordFromPayload(parser.payload(), record)) {
          continue;
        }
        if (OsError e = platform.SetEvent(frame_event)) return {kErrUnknown, e};
        record.header.tag.set(kTagReceived);
        if (const WorkerEnd end = EndIfFailed(Route(sources, queues, record));
            end.error != kErrNone) {
          return end;
        }
      }
    }
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd end) {
    // The record being routed (error 11) or the last one decoded (error 2).
    const auto final_status = FinalStatus(record, exit_code, end.error != kErrUnknown);
    record.header.tag.set(kTagReceived);
    PostFinalStatus(status_queue, final_status);
  };
  return RunWorker(platform, args.startup_event, kThreadSerialRx, receive, finish);
}

}  // namespace zrccc
