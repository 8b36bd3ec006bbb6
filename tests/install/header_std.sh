#!/usr/bin/env bash
# Prints the oldest language standard the installed header compiles with: c++11 when it can,
# else c++20 with a note on standard error, so the consumers test the header as it is.
# Usage: header_std.sh CXX INCLUDE_DIR
set -euo pipefail
cxx="$1"; include="$2"
if echo '#include <zrccc/zrccc.h>' | "$cxx" -std=c++11 -I"$include" -x c++ -fsyntax-only - 2>/dev/null; then
  echo c++11
else
  echo "NOTE: the public header does not compile as C++11; the consumers use C++20" >&2
  echo c++20
fi
