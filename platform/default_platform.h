#pragma once
/// The real platform of the operating system the library is built for: `DefaultPlatform` is
/// Win32Platform on Windows and LinuxPlatform elsewhere. This is the one place outside the
/// platform implementations that knows which system it is built for.

#include <memory>
#include <new>

#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32_platform.h"
namespace zrccc {
using DefaultPlatform = Win32Platform;
}  // namespace zrccc
#else
#include "platform/linux_platform.h"
namespace zrccc {
using DefaultPlatform = LinuxPlatform;
}  // namespace zrccc
#endif

namespace zrccc {

/// A new default platform, or null when it cannot be allocated.
inline std::unique_ptr<Platform> MakeDefaultPlatform() {
#if !defined(_WIN32) && defined(ZRCCC_REAL_TIME_SERIAL_TX)
  // Built to put the serial transmit thread ahead of other processes' work (see
  // LinuxPlatform::TimeCritical for what that costs the link itself).
  return std::unique_ptr<Platform>(new (std::nothrow)
                                       LinuxPlatform(LinuxPlatform::TimeCritical::kRealTime));
#else
  return std::unique_ptr<Platform>(new (std::nothrow) DefaultPlatform);
#endif
}

}  // namespace zrccc
