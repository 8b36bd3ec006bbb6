#!/usr/bin/env bash
# Runs a Windows program under wine; the Windows build's tests run through it (ctest's
# emulator). Usage: wine-run.sh --prefix DIR program.exe [args...]
#
# The wine prefix DIR is made on first use, and a wine server that outlives single runs is
# started for it; its output goes to DIR.wineserver.log. wine's own services
# are started once by a warm-up run whose output goes nowhere: started by a test, they would
# hold that test's output open and hang it. Stop the server with `wineserver -k` (the
# scripts do) or let it end by itself ZRCCC_WINESERVER_LINGER seconds after the last run.
#
# A test that needs a serial line says so in ZRCCC_WINE_LINE:
#   bridge  two COM ports joined like a null-modem cable (tests/windows/serial_bridge.py):
#           the port under test in ZRCCC_TEST_PORT, the other end in ZRCCC_TEST_PEER.
#           Closing the other end hangs up the line.
#   sim:P   the Linux converter simulator (P is the `zrccc` program of a Linux build) with
#           two converter ports: ZRCCC_COM1 and ZRCCC_COM2 name them, ZRCCC_SIM_INPUT is
#           the simulator's command input (a FIFO) and ZRCCC_SIM_OUTPUT its output, both as
#           Windows paths. ZRCCC_WINE_SIM_OPTIONS adds options of `zrccc sim` (--tp-abort).
# Ports are COM100 and up, above any that wine maps by itself.
set -euo pipefail
trap 'echo "$(basename "$0"): line $LINENO failed" >&2' ERR

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$here")"

[ "${1:-}" = "--prefix" ] || { echo "usage: $0 --prefix DIR program [args...]" >&2; exit 2; }
prefix="$(realpath -m "$2")"
shift 2

export WINEPREFIX="$prefix"
# Quiet, except that a program whose DLLs cannot be found says which.
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
# No Mono or Gecko installers: nothing here needs them, and they would ask for a display.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
wineserver=wineserver
[ -x /usr/lib/wine/wineserver ] && wineserver=/usr/lib/wine/wineserver

mkdir -p "$(dirname "$prefix")"
server_pid_file="$prefix.server-pid"
server_running() {
  local pid
  pid="$(cat "$server_pid_file" 2>/dev/null)" || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q wineserver "/proc/$pid/cmdline" 2>/dev/null
}
# Everything started under the lock closes the lock's descriptor (9>&-): the wine server
# lives on after this script and would hold the lock for good.
{
  flock 9
  if [ ! -e "$prefix/.zrccc-ready" ]; then
    rm -rf "$prefix"
    "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
    "$wineserver" -w 9>&-
    touch "$prefix/.zrccc-ready"
  fi
  if ! server_running; then
    # The server runs in a session of its own, so that nothing done to this run's process
    # group (a time-out's kill) reaches it, but in the foreground mode under a shell that
    # leads that session: never a session leader itself, it never takes a pseudo-terminal it
    # opens for its controlling terminal, and no hang-up of a line ever signals it.
    rm -f "$server_pid_file"
    setsid -f sh -c '"$0" -f -p"$1" </dev/null >>"$3" 2>&1 & echo $! >"$2"; wait
                     echo "wine server ended: $?" >>"$3"' \
      "$wineserver" "${ZRCCC_WINESERVER_LINGER:-300}" "$server_pid_file" "$prefix.wineserver.log" \
      </dev/null >/dev/null 2>&1 9>&-
    for ((i = 0; i < 500; i++)); do [ -s "$server_pid_file" ] && break; sleep 0.01; done
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
} 9>"$prefix.lock"

work=""
links=()
helper=""
cleanup() {
  if [ -n "$helper" ]; then
    kill "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
  fi
  for l in "${links[@]}"; do rm -f "$l"; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# Links the next free COMn (n >= 100) of the prefix to a device and sets `port` to COMn.
link_port() {
  local device="$1" n
  for ((n = 100; n < 256; n++)); do
    if ln -s "$device" "$prefix/dosdevices/com$n" 2>/dev/null; then
      links+=("$prefix/dosdevices/com$n")
      port="COM$n"
      return 0
    fi
  done
  echo "no free COM port in $prefix" >&2
  return 1
}

# Waits up to 10 s for a line matching $2 in file $1.
wait_for_line() {
  local i
  for ((i = 0; i < 1000; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$helper" 2>/dev/null || break
    sleep 0.01
  done
  echo "$(basename "$0"): the line's helper did not start:" >&2
  cat "$1" >&2 || true
  return 1
}

case "${ZRCCC_WINE_LINE:-}" in
  "") ;;
  bridge)
    work="$(mktemp -d)"
    "$python" "$source_dir/tests/windows/serial_bridge.py" "$work/ttys" >"$work/bridge.log" 2>&1 &
    helper=$!
    wait_for_line "$work/ttys" "^peer "
    link_port "$(awk '$1 == "port" {print $2}' "$work/ttys")"
    ZRCCC_TEST_PORT="$port"
    link_port "$(awk '$1 == "peer" {print $2}' "$work/ttys")"
    ZRCCC_TEST_PEER="$port"
    export ZRCCC_TEST_PORT ZRCCC_TEST_PEER
    ;;
  sim:*)
    simulator="${ZRCCC_WINE_LINE#sim:}"
    [ -x "$simulator" ] || { echo "no simulator program at '$simulator'" >&2; exit 1; }
    work="$(mktemp -d)"
    mkfifo "$work/input"
    # shellcheck disable=SC2086  # options, split at spaces
    "$simulator" sim --ports 2 --allow-shared-transfers --verbose ${ZRCCC_WINE_SIM_OPTIONS:-} \
      <"$work/input" >"$work/output" 2>&1 &
    helper=$!
    # Held open for writing until the end, so the simulator never reads the end of its input.
    exec 8>"$work/input"
    wait_for_line "$work/output" "^ready"
    mapfile -t devices < <(sed -n 's/^ZRCCC_COM1=//p' "$work/output")
    link_port "${devices[0]}"
    ZRCCC_COM1="$port"
    link_port "${devices[1]}"
    ZRCCC_COM2="$port"
    ZRCCC_SIM_INPUT="Z:$work/input"
    ZRCCC_SIM_OUTPUT="Z:$work/output"
    export ZRCCC_COM1 ZRCCC_COM2 ZRCCC_SIM_INPUT ZRCCC_SIM_OUTPUT
    ;;
  *)
    echo "unknown ZRCCC_WINE_LINE '$ZRCCC_WINE_LINE'" >&2
    exit 2
    ;;
esac

# The program's output goes through a file: a wine process that outlives it (one of wine's
# services, should the server have had to start them anew) could otherwise hold the
# caller's output open and keep it waiting.
output="$(mktemp)"
status=0
"$wine" "$@" >"$output" 2>&1 </dev/null || status=$?
cat "$output"
rm -f "$output"
exit "$status"
