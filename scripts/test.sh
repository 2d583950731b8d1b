#!/bin/bash
# The whole test suite: unit tests in a normal build, under AddressSanitizer
# and UndefinedBehaviorSanitizer, the concurrent ones under ThreadSanitizer,
# the command-line fuzzer, the HTTP load check and the end-to-end tests on
# real init systems in containers. Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh || exit 1

passed=0
failed=0
failures=()
stage() {
  local name=$1
  shift
  echo "=== ${name}"
  local start=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
    echo "=== ${name}: ok ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== ${name}: FAILED ($((SECONDS - start)) s)"
  fi
}

build_and_test() {
  local preset=$1
  shift
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j"$jobs" "${targets[@]}" &&
    ctest --preset "$preset" --timeout 600
}

# Suites labelled "concurrent"; the ThreadSanitizer build needs nothing else.
concurrent_targets=(ostrel_logging_test ostrel_rotatelog_test ostrel_rotatelog_stress_test ostrel_server_test)

stage "unit tests" build_and_test default
stage "unit tests under ASan+UBSan" build_and_test asan
stage "concurrent tests under TSan" build_and_test tsan "${concurrent_targets[@]}"
if [[ -x cmdline/fuzz/run.sh ]]; then
  stage "command-line fuzzer" cmdline/fuzz/run.sh "${OSTREL_FUZZ_SECONDS:-60}"
fi
if [[ -x bench/http/loadcheck.sh ]]; then
  stage "HTTP load check" bench/http/loadcheck.sh build/default
fi
if [[ -x tests/e2e/run.sh ]]; then
  stage "end-to-end on real init systems" tests/e2e/run.sh
fi

((failed)) && printf 'failed stage: %s\n' "${failures[@]}"
echo "stages: ${passed} passed, ${failed} failed"
((failed == 0))
