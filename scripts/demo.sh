#!/usr/bin/env bash
# Builds the library and its tools, then runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release
cmake --build --preset release
exec build/release/examples/host/zrccc_example_host "$@"
