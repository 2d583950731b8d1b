#!/bin/bash
# Installs the build dependencies, builds ostrel and runs it with the given
# arguments (its help screen when none are given).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ostrel -j"$(nproc)"
if (($# == 0)); then set -- --help; fi
exec build/default/cmd/ostrel/ostrel "$@"
