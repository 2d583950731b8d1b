#!/usr/bin/env bash
# Benchmarks the rotating log writer against its floors, measured in the same
# run: lines through the logger vs a plain write(2) loop, and compressing a
# 20 MiB backup vs `gzip -6`. Needs hyperfine, gzip and jq.
# Usage: bench/rotatelog/run.sh [BUILD_DIR]   (default build/rotatelog)
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$src_dir/build/rotatelog}
for tool in hyperfine gzip jq; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

cmake -S "$src_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BENCH=ON >/dev/null
cmake --build "$build_dir" --target ostrel_rotatelog_bench -j2 >/dev/null
bench=$build_dir/bench/rotatelog/ostrel_rotatelog_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-rotatelog-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== 100-byte lines: logger + rotating writer vs plain write(2) loop"
"$bench" lines "$work" "${LINES_COUNT:-1000000}" "${ROUNDS:-5}"

echo
echo "== compressing a 20 MiB backup vs gzip -6"
"$bench" genlog "$work/source.log" 20
hyperfine --style basic --warmup 1 --runs "${RUNS:-7}" \
  --prepare "cp '$work/source.log' '$work/app-2025-05-21T14-03-07.250.log'; rm -f '$work/out.gz' '$work/app-2025-05-21T14-03-07.250.log.gz'" \
  --export-json "$work/compress.json" \
  -n writer "'$bench' compress '$work/app-2025-05-21T14-03-07.250.log'" \
  -n gzip-6 "gzip -6 -c '$work/app-2025-05-21T14-03-07.250.log' > '$work/out.gz'" >&2
jq -r '
  (.results[] | select(.command == "writer") | .median) as $w |
  (.results[] | select(.command == "gzip-6") | .median) as $g |
  "writer compress: \($w * 1000 | floor) ms (median)\ngzip -6:         \($g * 1000 | floor) ms (median)\nratio writer/gzip: \(($w / $g) * 1000 | round / 1000) (target <= 1.1)"
' "$work/compress.json"
