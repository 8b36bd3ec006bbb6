#!/usr/bin/env bash
# The Windows package as a host program sees it: installs the build into a scratch prefix,
# builds a C++11 program outside the tree against it with find_package and mingw-w64, and
# runs that program under wine against the Linux converter simulator. Then builds the C99 caller
# of the C interface against an import library made from the installed zrccc.def alone, as
# Microsoft's `lib /def:` makes one, and runs it the same way.
# Usage: check_install_windows.sh BUILD_DIR CONSUMER_SRC SCRATCH TOOLCHAIN WINE_RUN SIMULATOR
#                                 CC DLLTOOL C_CALLER_SRC
set -euo pipefail
build="$1"; consumer="$2"; scratch="$3"; toolchain="$4"; wine_run="$5"; simulator="$6"
cc="$7"; dlltool="$8"; c_caller="$9"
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

echo "== a C99 caller through an import library made from zrccc.def =="
mkdir -p "$scratch/def-build"
"$dlltool" --kill-at --input-def "$prefix/lib/zrccc.def" --dllname zrccc.dll \
  --output-lib "$scratch/def-build/zrccc-from-def.a"
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" "$c_caller" \
  "$scratch/def-build/zrccc-from-def.a" -static -o "$scratch/def-build/caller.exe"
cp "$prefix/bin/zrccc.dll" "$scratch/def-build/"
ZRCCC_WINE_LINE="sim:$simulator" ZRCCC_WINE_SIM_OPTIONS=--tp-abort \
  "$wine_run" "$scratch/def-build/caller.exe"
