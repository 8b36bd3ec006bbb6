#!/usr/bin/env bash
# Every name the DLL exports must belong to the exported class or be a function of the C
# interface, exported undecorated; the C names are exactly those the installed zrccc.def lists.
# Usage: check_exports_windows.sh DLL OBJDUMP DEF_FILE
set -euo pipefail
dll="$1"; objdump="$2"; def="$3"
names=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[ *[0-9]*\] //p')
# A 32-bit .def lists the names as callers ask for them (zrccc_open@24); the DLL exports those
# and the undecorated ones.
listed=$(sed -n '/^EXPORTS/,$p' "$def" |
  sed -n 's/^ *\(zrccc_[a-z_]*\)\(@[0-9]*\)\? *$/\1\n\1\2/p' | sort -u)
count=$(printf '%s\n' "$names" | grep -c '20ZURIvaDozidevidOvero' || true)
others=$(printf '%s\n' "$names" | grep -v '20ZURIvaDozidevidOvero' | grep -v '^$' | sort || true)
echo "exported class names: $count"
echo "C interface names in $(basename "$def"): $(printf '%s\n' "$listed" | wc -l)"
[ "$(printf '%s\n' "$listed" | grep -vc @)" -ge 11 ] || { echo "the .def lists too few names"; exit 1; }
if [ "$others" != "$listed" ]; then
  echo "exported beside the class:"; printf '%s\n' "$others"
  echo "listed in $def:"; printf '%s\n' "$listed"
  exit 1
fi
[ "$count" -ge 12 ] || { echo "expected two constructors, the destructor and nine methods"; exit 1; }
# The default constructor and the one that takes the device, by their mangled names.
for ctor in _ZN20ZURIvaDozidevidOveroC1Ev _ZN20ZURIvaDozidevidOveroC1EPKc; do
  printf '%s\n' "$names" | grep -qx "$ctor" || { echo "constructor not exported: $ctor"; exit 1; }
done
