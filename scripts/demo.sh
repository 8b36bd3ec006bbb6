#!/usr/bin/env bash
# The main job: builds the zrccc command and runs its demonstration, the library talking to
# the converter simulator on a pseudo-terminal. Exits 0 when everything went as expected.
# The bus log (candump and pcap) lands in build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset app
cmake --build --preset app --target zrccc_command
exec build/app/tools/zrccc/zrccc demo --out-dir build/demo "$@"
