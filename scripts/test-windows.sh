#!/usr/bin/env bash
# The Windows build and its tests: installs what it needs (mingw-w64, wine, GoogleTest's
# sources), builds the Linux simulator that the tests talk to (app preset), cross-builds
# zrccc.dll and its tests (windows preset) and runs them under wine in a fresh wine prefix.
# Usage: scripts/test-windows.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest python3

cmake --preset app
cmake --build --preset app --target zrccc_command -j 2

cmake --preset windows
cmake --build --preset windows -j 2

# A fresh prefix for every run; its server is stopped at the end whatever happens.
prefix="$PWD/build/windows/wineprefix"
rm -rf "$prefix" "$prefix".*
stop_server() {
  if [ -d "$prefix" ]; then WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; fi
}
trap stop_server EXIT
ctest --preset windows "$@"
