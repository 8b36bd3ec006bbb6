#!/usr/bin/env bash
# Style and static checks: every tracked C++ file is formatted as .clang-format says, and
# clang-tidy (.clang-tidy) finds nothing in the library. Needs the compile database of a
# configured build (dev by default).
# Usage: scripts/lint.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"

scripts/deps.sh clang-format clang-tidy

echo "-- clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "-- clang-tidy (library)"
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: configure first"; exit 1; }
status=0
# The library's sources this build compiles (the Win32 platform only in a Windows build).
sources=$(python3 - "$build/compile_commands.json" <<'PY'
import json, os, sys
root = os.getcwd()
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in ("api", "contracts", "comms_core", "queue", "host", "serial",
                                 "transport", "platform"):
        seen.add(path)
print("\n".join(sorted(seen)))
PY
)
out=$(xargs -P 2 -n 4 clang-tidy -p "$build" --quiet <<<"$sources" 2>&1) || status=$?
# clang-tidy counts the warnings it suppressed in system headers on every file; only findings
# matter.
grep -v -E "^[0-9]+ warnings? generated\.$" <<<"$out" || true
[ "$status" -eq 0 ] || { echo "lint: clang-tidy found problems"; exit 1; }
echo "lint: clean"
