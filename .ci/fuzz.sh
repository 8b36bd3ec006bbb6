#!/usr/bin/env bash
# Short fuzzing runs: every libFuzzer target on a copy of its seed corpus (the repository's
# corpus is left as it is). Fails on any finding: a failed check, a crash, a sanitizer report,
# a leak or a slow input. The input behind a finding is kept in fuzz/artifacts/.
#
#   FUZZ_SECONDS    run time per target (default 60)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   FUZZ_JOBS       parallel compile jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=(parse_stream encode_roundtrip route_frame tp_tx_session tp_rx_session)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target zrccc_fuzz -j "${FUZZ_JOBS:-2}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p fuzz/artifacts

final_stat() {  # final_stat <log> <name>: one value of libFuzzer's final statistics
  sed -n "s/^stat::$2: *//p" "$1" | tail -n 1
}

status=0
total_execs=0
for target in "${targets[@]}"; do
  corpus="$work/$target"
  cp -r "fuzz/corpus/$target" "$corpus"
  seeds=$(find "$corpus" -type f | wc -l)
  log="$work/$target.log"
  result=ok
  if ! "$build/fuzz/fuzz_$target" "$corpus" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="fuzz/artifacts/$target-" \
      >"$log" 2>&1; then
    result=FINDING
    status=1
    tail -n 60 "$log"
  fi
  execs=$(final_stat "$log" number_of_executed_units)
  rate=$(final_stat "$log" average_exec_per_sec)
  units=$(find "$corpus" -type f | wc -l)
  printf '%-17s %-7s %12s execs %9s execs/s  corpus %d -> %d inputs\n' \
    "$target" "$result" "${execs:-?}" "${rate:-?}" "$seeds" "$units"
  total_execs=$((total_execs + ${execs:-0}))
done
echo "fuzzing: ${#targets[@]} targets, ${seconds} s each, $total_execs executions in total"
exit $status
