#!/usr/bin/env bash
# Builds the Debian packages from the source tree as a fresh machine would, checks their
# dependencies, unpacks them into a scratch root and builds consumers against its /usr with
# find_package and with pkg-config; runs the packaged command and, when packaged, the module.
# Usage: check_packages.sh SOURCE_DIR WORK_DIR CXX [TOOLCHAIN_FILE EMULATOR [EMULATOR_ARGS...]]
# A cross build names its toolchain file, with which the packages and the consumers are built,
# and the emulator that runs the packaged programs.
set -euo pipefail
src="$1"; work="$2"; cxx="$3"; toolchain="${4:-}"
run=("${@:5}")  # the emulator's command line, empty natively
compiler=(-DCMAKE_CXX_COMPILER="$cxx")
[ -z "$toolchain" ] || compiler=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
here="$(cd "$(dirname "$0")" && pwd)"
build="$work/build"  # kept between runs: only what changed is rebuilt
root="$work/root"
rm -rf "$root" "$work/consumer-cmake" "$build"/*.deb
mkdir -p "$root"

# A tree configured with another compiler or toolchain cannot be reconfigured: start afresh.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_TOOLCHAIN_FILE:[A-Z]*=$toolchain" "$build/CMakeCache.txt" &&
   { [ -n "$toolchain" ] || grep -q "^CMAKE_TOOLCHAIN_FILE:" "$build/CMakeCache.txt"; }; then
  rm -rf "$build"
fi

echo "== packages =="
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr "${compiler[@]}" \
  -DZRCCC_BUILD_TESTS=OFF -DZRCCC_BUILD_BENCH=OFF -DZRCCC_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j2 >/dev/null
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || (cd "$build" && cpack -G DEB)
ma=$("$cxx" -print-multiarch)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# Every package is for the architecture the compiler builds for.
arch=$(dpkg-architecture -t "$ma" -qDEB_HOST_ARCH 2>/dev/null)
for deb in "$build"/*.deb; do
  got=$(dpkg-deb -f "$deb" Architecture)
  [ "$got" = "$arch" ] || { echo "$(basename "$deb") is for $got, not $arch" >&2; exit 1; }
done

depends() { dpkg-deb -f "$build/$1_${version}_"*.deb Depends; }
expect_depends() {  # package, expected dependency (a fixed string)
  grep -qF -- "$2" <<<"$(depends "$1")" || { echo "$1 lacks '$2': $(depends "$1")" >&2; exit 1; }
}
expect_depends libzrccc0 "libstdc++6"
expect_depends libzrccc0 "libc6"
expect_depends libzrccc-dev "libzrccc0 (= $version)"
expect_depends zrccc-tools "libzrccc0 (= $version)"
expect_depends zrccc-tools "libstdc++6"
# The Python module is not built when cross-compiling.
python_packaged=false
if ls "$build"/python3-zrccc_*.deb >/dev/null 2>&1; then
  python_packaged=true
  expect_depends python3-zrccc "libzrccc0 (= $version)"
  expect_depends python3-zrccc "python3"
fi
dpkg-deb -I "$build/libzrccc0_${version}_"*.deb shlibs | grep -qx "libzrccc 0 libzrccc0 (>= $version)"
dpkg-deb -I "$build/libzrccc0_${version}_"*.deb triggers | grep -qx "activate-noawait ldconfig"
for deb in "$build"/*.deb; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -x "$deb" "$root"
done

echo "== unpacked files =="
lib="$root/usr/lib/$ma"
for f in "$lib/libzrccc.so.0" "$lib/libzrccc.so" "$root/usr/include/zrccc/zrccc.h" \
         "$root/usr/include/zrccc/zrccc_c.h" "$lib/pkgconfig/zrccc.pc" \
         "$lib/cmake/zrccc/zrcccConfig.cmake" "$root/usr/bin/zrccc" \
         "$root/usr/share/man/man1/zrccc.1"; do
  test -e "$f" || { echo "missing: $f" >&2; exit 1; }
done
bash "$here/check_command.sh" "$root/usr/bin/zrccc" "$root/usr/share/man/man1/zrccc.1"
LD_LIBRARY_PATH="$lib" "${run[@]}" "$root/usr/bin/zrccc" decode 0 | grep -q "Internal Watchdog"

echo "== pkg-config file =="
pc() {  # pkg-config on the unpacked /usr, reporting paths inside the scratch root
  PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
    PKG_CONFIG_SYSTEM_INCLUDE_PATH=/nonexistent PKG_CONFIG_SYSTEM_LIBRARY_PATH=/nonexistent \
    pkg-config "$@" zrccc
}
# The file names /usr's own folders (pkg-config puts the scratch root before them).
grep -qx "prefix=/usr" "$lib/pkgconfig/zrccc.pc"
test "$(pc --variable=includedir)" = "$root/usr/include"
test "$(pc --variable=libdir)" = "$root/usr/lib/$ma"
if pc --cflags | grep -q -- '-std='; then
  echo "zrccc.pc forces a language standard: $(pc --cflags)" >&2
  exit 1
fi

std=$(bash "$here/header_std.sh" "$cxx" "$root/usr/include")
echo "consumers compile with -std=$std"

echo "== pkg-config consumer =="
# shellcheck disable=SC2046
"$cxx" -std="$std" -Wall -Wextra -Werror "$here/consumer/main.cpp" -o "$work/consumer-pc" \
  $(pc --cflags --libs)
LD_LIBRARY_PATH="$lib" "${run[@]}" "$work/consumer-pc"

echo "== C99 program on the C interface (pkg-config) =="
cc="${CC:-cc}"
[ -z "$toolchain" ] || cc="${cxx%g++}gcc"  # the cross C compiler beside the cross g++
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$src/tests/callers/caller.c" \
  -o "$work/c-caller" $(pc --cflags --libs)

echo "== find_package consumer =="
cmake -S "$here/consumer" -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" \
  "${compiler[@]}" -DCMAKE_CXX_STANDARD="${std#c++}" >/dev/null
grep -q "^zrccc_DIR:PATH=$lib/cmake/zrccc$" "$work/consumer-cmake/CMakeCache.txt"
cmake --build "$work/consumer-cmake" >/dev/null
LD_LIBRARY_PATH="$lib" "${run[@]}" "$work/consumer-cmake/consumer"

if $python_packaged; then
  echo "== Python module =="
  site="$root/usr/lib/python3/dist-packages"
  for f in __init__.py __init__.pyi py.typed _clib.py _location.py; do
    test -f "$site/zrccc/$f" || { echo "missing: $site/zrccc/$f" >&2; exit 1; }
  done
  # The module loads the library installed beside it, found from its own folder.
  PYTHONPATH="$site" PYTHONNOUSERSITE=1 /usr/bin/python3 -c 'import zrccc, sys
sys.exit(zrccc.decode(0).thread.text != "Internal Watchdog for monitoring COMMs layer")'
  PYTHONPATH="$site" /usr/bin/python3 -c 'import zrccc; print(zrccc.__file__)' |
    grep -q "^$site/"
elif [ -z "$toolchain" ]; then
  echo "no python3-zrccc package from a native build" >&2
  exit 1
fi
echo "packages: ok"
