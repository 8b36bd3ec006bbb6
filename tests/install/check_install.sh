#!/usr/bin/env bash
# Usage: check_install.sh BUILD_DIR CONSUMER_SRC SCRATCH CXX CXXFLAGS LDFLAGS
set -euo pipefail
build="$1"; consumer="$2"; scratch="$3"; cxx="$4"; cxxflags="$5"; ldflags="$6"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/zrccc/zrccc.h"
test -f "$prefix/lib/pkgconfig/zrccc.pc"
test -f "$prefix/lib/cmake/zrccc/zrcccConfig.cmake"

echo "== find_package consumer (C++11) =="
cmake -S "$consumer" -B "$scratch/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$scratch/cmake-build/consumer"

grep -q -- '-std=c++11' "$scratch/cmake-build/build.ninja" ||
  { echo "the consumer was not compiled as C++11"; exit 1; }

echo "== pkg-config consumer (C++11) =="
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zrccc)
# shellcheck disable=SC2086
"$cxx" -std=c++11 -Wall -Wextra -Wpedantic -Werror $cxxflags "$consumer/main.cpp" \
  -o "$scratch/consumer-pc" $flags $ldflags
LD_LIBRARY_PATH="$prefix/lib" "$scratch/consumer-pc"
