#!/usr/bin/env bash
# Usage: check_install.sh BUILD_DIR CONSUMER_SRC SCRATCH CXX CXXFLAGS LDFLAGS TOOLS NM
#                         [TOOLCHAIN_FILE EMULATOR [EMULATOR_ARGS...]]
# TOOLS is 1 when the build installs the command (ZRCCC_BUILD_TOOLS), 0 when it must not. A
# cross build names its toolchain file, with which the consumers are built too, and the
# emulator that runs the installed programs.
set -euo pipefail
build="$1"; consumer="$2"; scratch="$3"; cxx="$4"; cxxflags="$5"; ldflags="$6"; tools="$7"
nm="$8"; toolchain="${9:-}"
run=("${@:10}")  # the emulator's command line, empty natively
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/zrccc/zrccc.h"
test -f "$prefix/lib/pkgconfig/zrccc.pc"
test -f "$prefix/lib/cmake/zrccc/zrcccConfig.cmake"

if [ "$tools" = 1 ]; then
  echo "== installed command =="
  bash "$here/check_command.sh" "$prefix/bin/zrccc" "$prefix/share/man/man1/zrccc.1" "$nm"
  # Found beside it through its run path, with no LD_LIBRARY_PATH.
  "${run[@]}" "$prefix/bin/zrccc" decode 0 | grep -q "Internal Watchdog"
elif [ -e "$prefix/bin/zrccc" ]; then
  echo "the command is installed by a build without the tools" >&2
  exit 1
fi

# An interpreter without the sanitizer's runtime cannot load a sanitized library.
if [ -d "$prefix/lib/python3/dist-packages/zrccc" ] && [[ "$cxxflags" != *-fsanitize* ]]; then
  echo "== Python module =="
  # Found beside the module, with no LD_LIBRARY_PATH and whatever the prefix.
  PYTHONPATH="$prefix/lib/python3/dist-packages" PYTHONNOUSERSITE=1 python3 -c 'import zrccc
assert zrccc.decode(200002, is_api=True).error.id == 2'
fi

echo "== pkg-config file =="
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
test "$(pkg-config --variable=prefix zrccc)" = "$prefix"
test "$(pkg-config --variable=includedir zrccc)" = "$prefix/include"
test "$(pkg-config --variable=libdir zrccc)" = "$prefix/lib"
if pkg-config --cflags zrccc | grep -q -- '-std='; then
  echo "zrccc.pc forces a language standard: $(pkg-config --cflags zrccc)" >&2
  exit 1
fi

std=$(bash "$here/header_std.sh" "$cxx" "$prefix/include")
echo "consumers compile with -std=$std"
# Host programs of any standard from C++11 on include the header.
test "$std" = "c++11" || { echo "the installed header does not compile as C++11" >&2; exit 1; }

echo "== find_package consumer (C++11) =="
compiler=(-DCMAKE_CXX_COMPILER="$cxx")
[ -z "$toolchain" ] || compiler=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$consumer" -B "$scratch/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_STANDARD="${std#c++}" \
  "${compiler[@]}" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
log=$(cmake --build "$scratch/cmake-build" -v)
# The consumer's own standard holds: the package raises it only if the header needs more.
grep -q -- "-std=c++${std#c++}\|-std=gnu++${std#c++}" <<<"$log" || { echo "$log" >&2; exit 1; }
LD_LIBRARY_PATH="$prefix/lib" "${run[@]}" "$scratch/cmake-build/consumer"

echo "== pkg-config consumer (C++11) =="
flags=$(pkg-config --cflags --libs zrccc)
# shellcheck disable=SC2086
"$cxx" -std="$std" -Wall -Wextra -Wpedantic -Werror $cxxflags "$consumer/main.cpp" -o "$scratch/consumer-pc" $flags $ldflags
LD_LIBRARY_PATH="$prefix/lib" "${run[@]}" "$scratch/consumer-pc"
