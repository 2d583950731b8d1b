#!/bin/sh
# Builds the argument-grammar fuzzer with clang into build/fuzz and runs it
# for a bounded time (seconds, default 60). Exits non-zero on any crash,
# leak, sanitizer report or broken invariant; the input that caused it is
# left in build/fuzz/ as crash-* / leak-*.
set -eu
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/build/fuzz"
cxx=${CXX_FUZZ:-clang++}
mkdir -p "$out/corpus"

"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror \
  -I"$root" \
  "$root/cmdline/fuzz/args_fuzzer.cpp" "$root/cmdline/cmdline.cpp" "$root/cmdline/io.cpp" \
  "$root/common/strings.cpp" \
  -o "$out/cmdline_args_fuzzer"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$out/cmdline_args_fuzzer" \
  -max_total_time="$seconds" -max_len=1024 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 \
  "$out/corpus" "$root/cmdline/fuzz/seeds"
