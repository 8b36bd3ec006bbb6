#!/usr/bin/env bash
# Every symbol the shared object defines must belong to the exported class or be a function of
# the C interface, and every function the C header declares must be exported unmangled.
# Usage: check_exports.sh LIBRARY C_HEADER
set -euo pipefail
lib="$1"; header="$2"
symbols=$(nm -D --defined-only -C "$lib" | awk '$2 ~ /^[TtDdBbRrVvWw]$/ {$1=""; $2=""; print substr($0, 3)}')
declared=$(grep -o 'ZRCCC_CALL zrccc_[a-z_]*(' "$header" | sed 's/ZRCCC_CALL //; s/($//' | sort)
count=$(printf '%s\n' "$symbols" | grep -c 'ZURIvaDozidevidOvero::' || true)
others=$(printf '%s\n' "$symbols" | grep -v 'ZURIvaDozidevidOvero::' | grep -v '^$' | sort || true)
echo "exported class symbols: $count"
echo "C interface: $(printf '%s\n' "$declared" | wc -l) functions declared"
[ "$(printf '%s\n' "$declared" | wc -l)" -ge 11 ] || { echo "the header declares too few"; exit 1; }
if [ "$others" != "$declared" ]; then
  echo "exported beside the class:"; printf '%s\n' "$others"
  echo "declared by $header:"; printf '%s\n' "$declared"
  exit 1
fi
# Unmangled: the raw dynamic symbol table holds the plain names, as C callers link them.
for name in $declared; do
  nm -D --defined-only "$lib" | grep -q " T $name\$" || { echo "not a plain function: $name"; exit 1; }
done
[ "$count" -ge 12 ] || { echo "expected two constructors, the destructor and nine methods"; exit 1; }
for ctor in 'ZURIvaDozidevidOvero()' 'ZURIvaDozidevidOvero(char const\*)'; do
  printf '%s\n' "$symbols" | grep -q "^ZURIvaDozidevidOvero::$ctor\$" ||
    { echo "constructor not exported: $ctor"; exit 1; }
done
