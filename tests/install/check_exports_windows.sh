#!/usr/bin/env bash
# Every name the DLL exports must belong to the exported class.
set -euo pipefail
dll="$1"; objdump="$2"
names=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[ *[0-9]*\] //p')
count=$(printf '%s\n' "$names" | grep -c '20ZURIvaDozidevidOvero' || true)
others=$(printf '%s\n' "$names" | grep -v '20ZURIvaDozidevidOvero' | grep -v '^$' || true)
echo "exported class names: $count"
if [ -n "$others" ]; then
  echo "unexpected exported names:"
  printf '%s\n' "$others"
  exit 1
fi
[ "$count" -ge 11 ] || { echo "expected the constructor, destructor and nine methods"; exit 1; }
