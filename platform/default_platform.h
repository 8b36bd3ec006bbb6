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
  return std::unique_ptr<Platform>(new (std::nothrow) DefaultPlatform);
}

}  // namespace zrccc
