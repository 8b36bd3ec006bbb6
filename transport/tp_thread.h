#pragma once
/// The loop both multipacket threads share. Each drives its session (TpTxSession or
/// TpRxSession) the same way: start with the session byte it claims free, then perform the
/// action the session returns and feed the result back, for ever. What is common is done
/// here: the stop poll while idle (never inside a transfer, which runs to its end first), the
/// release of the claim, and the thread's end with the final status record the session
/// prepares. `perform(action)` does everything else, including the idle read, and returns the
/// session's next action.

#include <cstdint>

#include "contracts/codes.h"
#include "contracts/records.h"
#include "contracts/shared_bytes.h"
#include "contracts/thread_args.h"
#include "contracts/worker.h"
#include "queue/msg_queue.h"

namespace zrccc {

template <typename Session, typename Perform>
std::uint32_t DriveSession(const ThreadArgs& args, std::uint32_t thread,
                           std::uint8_t SessionBytes::*own_peer, Session& session,
                           Perform&& perform) {
  using Step = typename Session::Step;
  using Action = typename Session::Action;
  Platform& platform = *args.platform;
  const EventHandle stop_event = args.stop_event;
  const LockHandle session_lock = args.session_lock;
  SessionBytes& bytes = *args.session;
  MsgQueue& status_queue = *args.queues[kStatusQueue];

  auto release = [&] {
    LockGuard hold(platform, session_lock);
    bytes.*own_peer = kNoSessionPeer;
  };
  auto loop = [&]() -> WorkerEnd {
    release();
    for (Action action{Step::kIdle};;) {
      switch (action.step) {
        case Step::kIdle: {
          const StopPollResult stop = PollStop(platform, stop_event);
          if (stop.what == StopPoll::kStop) return {};
          if (stop.what == StopPoll::kFailed) return {kErrUnknown, stop.error};
          action = perform(action);
          break;
        }
        case Step::kRelease:
          release();
          action = Action{Step::kIdle};
          break;
        case Step::kEndThread:
          // The other direction must not wait for a transfer that nobody will finish.
          if (session.claimed()) release();
          return {action.error, action.detail};
        default:
          action = perform(action);
          break;
      }
    }
  };
  auto finish = [&](std::uint32_t exit_code, WorkerEnd end) {
    const CanRecord& final_status = session.PrepareFinalStatus(exit_code, end.error);
    PostFinalStatus(status_queue, {final_status.bytes(), final_status.wire_size()});
  };
  return RunWorker(platform, args.startup_event, thread, loop, finish);
}

}  // namespace zrccc
