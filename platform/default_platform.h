#pragma once
/// The real platform of the operating system the library is built for: `DefaultPlatform` is
/// Win32Platform on Windows and LinuxPlatform elsewhere, and `kDefaultSerialDevice` is the
/// system's usual first serial port. This is the one place outside the platform
/// implementations that knows which system it is built for.

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/platform.h"

#if defined(_WIN32)
#include "platform/win32_platform.h"
namespace zrccc {
using DefaultPlatform = Win32Platform;
/// The converter's port when the user names none.
inline constexpr char kDefaultSerialDevice[] = "COM1";
}  // namespace zrccc
#else
#include "platform/linux_platform.h"
namespace zrccc {
using DefaultPlatform = LinuxPlatform;
/// The converter's device when the user names none.
inline constexpr char kDefaultSerialDevice[] = "/dev/ttyS0";
}  // namespace zrccc
#endif

namespace zrccc {

/// The value of the process's environment variable `name`; empty when it is not set. Only
/// the library's edge calls this, once, when the exported class is constructed: the
/// platforms themselves never consult the environment. Defined by the platform
/// implementation the library is built with.
std::string EnvironmentValue(const char* name);

/// A new default platform whose port "COM1:" opens `device`, or null when it cannot be
/// allocated.
inline std::unique_ptr<Platform> MakeDefaultPlatform(std::string device) {
#if !defined(_WIN32) && defined(ZRCCC_REAL_TIME_SERIAL_TX)
  // Built to put the serial transmit thread ahead of other processes' work (see
  // LinuxPlatform::TimeCritical for what that costs the link itself).
  return std::unique_ptr<Platform>(
      new (std::nothrow) LinuxPlatform(std::move(device), LinuxPlatform::TimeCritical::kRealTime));
#else
  return std::unique_ptr<Platform>(new (std::nothrow) DefaultPlatform(std::move(device)));
#endif
}

}  // namespace zrccc
