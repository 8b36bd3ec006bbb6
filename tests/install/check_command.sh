#!/usr/bin/env bash
# The installed command runs against the shared library (it does not carry its own copy of the
# exported class) and has a man page covering every subcommand.
# Usage: check_command.sh COMMAND MAN_PAGE [NM]   (NM: the nm for the command's target)
set -euo pipefail
tool="$1"; man="$2"; nm="${3:-nm}"
readelf -d "$tool" | grep -q 'NEEDED.*\[libzrccc\.so\.0\]' ||
  { echo "$tool does not load libzrccc.so.0" >&2; exit 1; }
if "$nm" -C --defined-only "$tool" | grep -q 'ZURIvaDozidevidOvero::'; then
  echo "$tool defines the library's class itself:" >&2
  "$nm" -C --defined-only "$tool" | grep 'ZURIvaDozidevidOvero::' >&2
  exit 1
fi
test -s "$man"
head -1 "$man" | grep -q '^\.TH ZRCCC 1'
for sub in sim send listen decode frames; do
  grep -q "^\.SH \"zrccc $sub\"" "$man" || { echo "$man lacks zrccc $sub" >&2; exit 1; }
done
