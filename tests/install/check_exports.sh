#!/usr/bin/env bash
# Every symbol the shared object defines must belong to the exported class.
set -euo pipefail
lib="$1"
symbols=$(nm -D --defined-only -C "$lib" | awk '$2 ~ /^[TtDdBbRrVvWw]$/ {$1=""; $2=""; print substr($0, 3)}')
count=$(printf '%s\n' "$symbols" | grep -c 'ZURIvaDozidevidOvero::' || true)
others=$(printf '%s\n' "$symbols" | grep -v 'ZURIvaDozidevidOvero::' | grep -v '^$' || true)
echo "exported class symbols: $count"
if [ -n "$others" ]; then
  echo "unexpected exported symbols:"
  printf '%s\n' "$others"
  exit 1
fi
[ "$count" -ge 12 ] || { echo "expected two constructors, the destructor and nine methods"; exit 1; }
for ctor in 'ZURIvaDozidevidOvero()' 'ZURIvaDozidevidOvero(char const\*)'; do
  printf '%s\n' "$symbols" | grep -q "^ZURIvaDozidevidOvero::$ctor\$" ||
    { echo "constructor not exported: $ctor"; exit 1; }
done
