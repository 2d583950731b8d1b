#!/bin/bash
# Installs what building and testing ostrel needs on Debian 12. Safe to rerun.
set -euo pipefail

packages=(
  # build
  cmake g++ make git pkg-config libboost1.81-dev zlib1g-dev
  # unit tests, sanitizers and the fuzzer
  libgtest-dev libgmock-dev clang libclang-rt-14-dev
  # tools the tests drive for real
  systemd devscripts dash procps util-linux
  # load checks and container tests
  wrk debootstrap systemd-container dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
