#!/usr/bin/env bash
# Installs the Debian packages that are missing: those the library and its tools need, with
# --tests also those the test suite needs, plus any package named on the command line.
# Usage: scripts/deps.sh [--tests] [extra-package...]
set -euo pipefail

# dpkg-dev and file let CPack work out the Debian packages' dependencies.
packages=(cmake ninja-build g++ make pkg-config libcli11-dev dpkg-dev file)
if [ "${1:-}" = "--tests" ]; then
  shift
  # tshark and python3-can read the bus logs the tools write.
  # mypy checks the Python module's stubs and examples; mono-mcs and mono-runtime build and run
  # the C# caller of the C interface.
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3 tshark python3-can mypy mono-mcs
             mono-runtime)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether ordinary users may capture; answer no without asking.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  # Another install running at the same time (a second build, the system's own) is waited for.
  lock=(-o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" apt-get "${lock[@]}" update -qq
  "${sudo_cmd[@]}" apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
