// Serial receive thread and router (thread 4): the port's only reader. Bytes go one at a time
// through the frame parser; every good frame becomes a record that the router sends to the
// CAN receive queue, the transport transmit control queue or the transport receive queue.

#include <cstdint>
#include <span>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"
#include "host/records.h"
#include "serial/codec.h"
#include "serial/router.h"

namespace zrccc {
namespace {

/// The shared bytes the router needs and their locks, as copied from ThreadArgs.
struct RouteSources {
  Platform& platform;
  LockHandle filter_lock;
  const SharedPair* address;
  LockHandle session_lock;
  const SharedPair* session;
};

/// Copies only the bytes the decision reads, each pair under its own lock and never both
/// locks at once, then decides.
RouteTarget Decide(const RouteSources& s, const CanRecord& record) {
  RouteBytes bytes{0, 0, kNoSessionPeer, kNoSessionPeer};
  if (RouteNeedsAddress(record.header)) {
    LockGuard hold(s.platform, s.filter_lock);
    bytes.own_address = s.address->first;
    bytes.rx_filter = s.address->second;
  }
  if (RouteNeedsSession(record.header, bytes.own_address)) {
    LockGuard hold(s.platform, s.session_lock);
    bytes.tx_session_peer = s.session->first;
    bytes.rx_session_peer = s.session->second;
  }
  return RouteFrame(record.header,
                    std::span<const std::uint8_t>(record.data, record.header.length.get()), bytes);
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
  if (OsError e = platform.SetEvent(args.startup_event)) {
    return StartUpFailureCode(kThreadSerialRx, e);
  }

  FrameParser parser;
  // The record being routed, or the last one decoded; before the first frame, an empty one.
  CanRecord record{};
  record.header.tag.set(kTagReceived);
  std::uint32_t error = kErrNone;
  std::uint32_t detail = 0;
  while (error == kErrNone) {
    const StopPollResult poll = PollStop(platform, stop_event);
    if (poll.what == StopPoll::kStop) break;
    if (poll.what == StopPoll::kFailed) {
      error = kErrUnknown;
      detail = poll.error;
      break;
    }

    std::uint8_t byte = 0;
    std::uint32_t got = 0;
    if (OsError e = platform.ReadSerial(port, &byte, 1, &got)) {
      error = kErrComPort;
      detail = e;
      break;
    }
    // On an idle line the platform's read waits in poll for the first byte, so this loop
    // neither spins nor delays a byte, and sees its stop event within that wait.
    if (got == 0) continue;

    const FrameParser::Result result = parser.Feed(byte);
    if (result == FrameParser::Result::kNone) continue;
    // A frame whose length byte exceeds 8 is dropped like a bad one: it is not accepted, so
    // it neither sets the frame event nor replaces the last record decoded.
    if (result == FrameParser::Result::kDiscarded || !RecordFromPayload(parser.payload(), record)) {
      (void)platform.Sleep(0);
      continue;
    }

    if (OsError e = platform.SetEvent(frame_event)) {
      error = kErrUnknown;
      detail = e;
      break;
    }
    record.header.tag.set(kTagReceived);
    for (int attempt = 1;; ++attempt) {
      // Asked afresh every attempt: a filter change or a transfer starting or ending between
      // two attempts decides where, or whether, the record goes.
      const RouteTarget target = Decide(sources, record);
      if (target == RouteTarget::kDrop) break;
      OsError write_error = 0;
      const std::uint32_t status = queues[QueueFor(target)]->Write(
          record.bytes(), static_cast<std::uint32_t>(record.wire_size()), kWriteTimeoutMs,
          &write_error);
      if (status == kQueueOk) break;
      if (status == kQueueTimeout && attempt < kWriteAttempts) continue;
      error = kErrQueueWrite;
      detail = status == kQueueTimeout ? kQueueTimeout : status == kQueueClosed ? 0 : write_error;
      break;
    }
    if (error != kErrNone) break;
    (void)platform.Sleep(0);
  }

  if (error == kErrNone) return StoppedCode(kThreadSerialRx);
  const std::uint32_t exit_code = FailureCode(kThreadSerialRx, error, detail);
  record.header.code.set(exit_code);
  record.header.tag.set(kTagReceived);
  if (error == kErrUnknown) {
    record.header.length.set(0);
    record.data[0] = 0;
    record.data[1] = 0;
  }
  PostFinalStatus(status_queue, record.bytes(), static_cast<std::uint32_t>(record.wire_size()));
  return exit_code;
}

}  // namespace zrccc
