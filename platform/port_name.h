#pragma once
/// Port names as the library's callers write them. Pure: no I/O.

#include <string_view>

namespace zrccc {

/// "COMn" or "COMn:" with n from 1 to 255 (at most four digits, no sign or space) -> n;
/// anything else -> 0.
constexpr unsigned ComPortNumber(std::string_view name) {
  if (name.substr(0, 3) != "COM") return 0;
  name.remove_prefix(3);
  unsigned n = 0;
  int digits = 0;
  while (!name.empty() && name.front() >= '0' && name.front() <= '9' && digits < 4) {
    n = n * 10 + static_cast<unsigned>(name.front() - '0');
    name.remove_prefix(1);
    ++digits;
  }
  if (digits == 0 || n == 0 || n > 255) return 0;
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  return name.empty() ? n : 0;
}

}  // namespace zrccc
