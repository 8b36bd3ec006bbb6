#include <cstdint>

#include "core/codes.h"
#include "core/thread_args.h"
#include "core/worker.h"

namespace zrccc {

// Placeholder loop: confirms its start and ends on its stop event.
std::uint32_t TpTransmitThread(void* arg) {
  const auto& args = *static_cast<const ThreadArgs*>(arg);
  Platform& platform = *args.platform;
  EventHandle stop_event = args.stop_event;
  if (OsError e = platform.SetEvent(args.startup_event)) return StartUpFailureCode(kThreadTpTx, e);
  for (;;) {
    WaitResult r = platform.WaitEvent(stop_event, kIdleReadTimeoutMs);
    if (r.status == kWaitSignalled) return StoppedCode(kThreadTpTx);
    if (r.status == kWaitFailed) return FailureCode(kThreadTpTx, kErrUnknown, r.error);
  }
}

}  // namespace zrccc
