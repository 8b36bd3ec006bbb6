#!/usr/bin/env bash
# A Linux cross build and its tests under qemu-user: installs what it needs (Debian's cross
# compiler for the target, qemu-user, GoogleTest's sources), configures with tests on, builds,
# and runs ctest, every program of the build running under the emulator.
# Usage: scripts/test-cross.sh armhf|arm64|s390x [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-}"
case "$target" in
  armhf) compiler=g++-arm-linux-gnueabihf ;;
  arm64) compiler=g++-aarch64-linux-gnu ;;
  s390x) compiler=g++-s390x-linux-gnu ;;
  *) echo "usage: scripts/test-cross.sh armhf|arm64|s390x [ctest arguments...]" >&2; exit 2 ;;
esac
shift

# What the suite needs besides (tshark and python3-can read the command's bus logs, python3
# runs the framing cross-check), then the cross compiler and the emulator.
scripts/deps.sh --tests "$compiler" qemu-user googletest

cmake --preset "$target"
cmake --build --preset "$target" -j 2
ctest --preset "$target" "$@"
