#!/usr/bin/env bash
# The Windows package as a host program sees it: installs the build into a scratch prefix,
# builds a C++11 program outside the tree against it with find_package and mingw-w64, and
# runs that program under wine against the Linux converter simulator.
# Usage: check_install_windows.sh BUILD_DIR CONSUMER_SRC SCRATCH TOOLCHAIN WINE_RUN SIMULATOR
set -euo pipefail
build="$1"; consumer="$2"; scratch="$3"; toolchain="$4"; wine_run="$5"; simulator="$6"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/zrccc.dll lib/libzrccc.dll.a include/zrccc/zrccc.h include/zrccc/zrccc_c.h lib/zrccc.def \
         lib/cmake/zrccc/zrcccConfig.cmake lib/pkgconfig/zrccc.pc; do
  test -f "$prefix/$f" || { echo "not installed: $f"; exit 1; }
done

echo "== find_package consumer (C++11, mingw-w64) =="
cmake -S "$consumer" -B "$scratch/cmake-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
grep -q -- '-std=c++11' "$scratch/cmake-build/build.ninja" ||
  { echo "the consumer was not compiled as C++11"; exit 1; }
# As a host program ships it: the DLL beside the program.
cp "$prefix/bin/zrccc.dll" "$scratch/cmake-build/"

echo "== the consumer under wine, against the Linux simulator =="
ZRCCC_WINE_LINE="sim:$simulator" "$wine_run" "$scratch/cmake-build/consumer.exe"
