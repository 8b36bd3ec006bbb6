#!/usr/bin/env bash
# The C interface from C: installs the package into a scratch prefix, checks that its headers
# compile as C99, C11, C++98 and C++11 with every warning an error, builds the C99 caller
# (tests/callers/caller.c) against it with find_package and with pkg-config, and runs each
# against the simulator.
# FLAGS and LDFLAGS are the build's own (a sanitizer's runtime must come first in a program
# that loads a sanitized library).
# A cross build names its emulator last: the simulator and the callers run under it.
# Usage: check_c_caller.sh BUILD_DIR CALLERS_DIR SCRATCH CC CXX ZRCCC_TOOL FLAGS LDFLAGS
#        [EMULATOR [EMULATOR_ARGS...]]
set -euo pipefail
build="$1"; callers="$2"; scratch="$3"; cc="$4"; cxx="$5"; tool="$6"; flags="$7"; ldflags="$8"
run=("${@:9}")  # the emulator's command line, empty natively
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/zrccc/zrccc_c.h"

echo "== the C header alone, and the C++ header that builds on it =="
strict=(-Wall -Wextra -Wpedantic -Werror -I"$prefix/include" -fsyntax-only)
for std in c99 c11; do
  echo '#include <zrccc/zrccc_c.h>' | "$cc" -std=$std "${strict[@]}" -x c -
done
for std in c++98 c++11; do
  echo '#include <zrccc/zrccc_c.h>' | "$cxx" -std=$std "${strict[@]}" -x c++ -
done
echo '#include <zrccc/zrccc.h>' | "$cxx" -std=c++11 "${strict[@]}" -x c++ -
# One definition of each record: the C++ header takes them from the C header.
grep -q '#include "zrccc_c.h"' "$prefix/include/zrccc/zrccc.h"
if grep -q 'struct zrccc_host_comms_object *{' "$prefix/include/zrccc/zrccc.h"; then
  echo "zrccc.h defines the host record again" >&2
  exit 1
fi

echo "== find_package caller (C99) =="
cmake -S "$here/c_consumer" -B "$scratch/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCALLER_SOURCE="$callers/caller.c" >/dev/null
log=$(cmake --build "$scratch/cmake-build" -v)
grep -q -- "-std=c99" <<<"$log" || { echo "$log" >&2; exit 1; }

echo "== pkg-config caller (C99) =="
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror $flags "$callers/caller.c" -o "$scratch/caller-pc" \
  $(pkg-config --cflags --libs zrccc) $ldflags

export LD_LIBRARY_PATH="$prefix/lib"
echo "== both against the simulator =="
# The device comes from ZRCCC_COM1 for one, from the command line for the other.
tool_line=$(printf '%q ' "${run[@]}" "$tool")
python3 "$callers/with_simulator.py" "$tool_line" --tp-abort -- \
  "${run[@]}" "$scratch/cmake-build/caller"
# shellcheck disable=SC2016  # expanded by the inner shell, where the runner set ZRCCC_COM1
python3 "$callers/with_simulator.py" "$tool_line" --tp-abort -- \
  sh -c 'exec "$@" "$ZRCCC_COM1"' sh "${run[@]}" "$scratch/caller-pc"
