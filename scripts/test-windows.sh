#!/usr/bin/env bash
# The Windows build and its tests: installs what it needs (mingw-w64, wine, GoogleTest's
# sources), builds the Linux simulator that the tests talk to (app preset), cross-builds
# zrccc.dll and its tests (windows preset, or windows-i686 for 32-bit Windows) and runs them
# under wine in a fresh wine prefix.
# Usage: scripts/test-windows.sh [x86_64|i686] [ctest arguments...]   (x86_64 by default)
set -euo pipefail
cd "$(dirname "$0")/.."

target=x86_64
case "${1:-}" in
  x86_64|i686) target="$1"; shift ;;
esac

if [ "$target" = i686 ]; then
  preset=windows-i686
  # 32-bit programs need Debian's 32-bit wine, which comes from the i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" dpkg --add-architecture i386
  fi
  scripts/deps.sh g++-mingw-w64-i686-posix wine wine64 wine32:i386 googletest python3
else
  preset=windows
  scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest python3
fi

cmake --preset app
cmake --build --preset app --target zrccc_command -j 2

cmake --preset "$preset"
cmake --build --preset "$preset" -j 2

# A fresh prefix for every run; its server is stopped at the end whatever happens.
prefix="$PWD/build/$preset/wineprefix"
rm -rf "$prefix" "$prefix".*
stop_server() {
  if [ -d "$prefix" ]; then WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; fi
}
trap stop_server EXIT
ctest --preset "$preset" "$@"
