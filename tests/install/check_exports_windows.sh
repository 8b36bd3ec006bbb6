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
[ "$count" -ge 12 ] || { echo "expected two constructors, the destructor and nine methods"; exit 1; }
# The default constructor and the one that takes the device, by their mangled names.
for ctor in _ZN20ZURIvaDozidevidOveroC1Ev _ZN20ZURIvaDozidevidOveroC1EPKc; do
  printf '%s\n' "$names" | grep -qx "$ctor" || { echo "constructor not exported: $ctor"; exit 1; }
done
