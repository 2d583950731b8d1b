#!/bin/sh
# Start-up cost of the shipped binary: `ostrel --help` against /bin/true,
# measured in one hyperfine run so both see the same machine load. Prints
# both medians and their ratio; exits 1 when the ratio exceeds the target.
#
#   bench/startup/run.sh [path/to/ostrel] [runs]
#
# Environment: OSTREL_STARTUP_TARGET (default 1.1), OSTREL_BENCH_OUT (JSON
# export path, default a temporary file).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-"$root/build/default/cmd/ostrel/ostrel"}
runs=${2:-1000}
target=${OSTREL_STARTUP_TARGET:-1.1}
out=${OSTREL_BENCH_OUT:-$(mktemp)}

if [ ! -x "$bin" ]; then
  echo "no executable at $bin; build the ostrel target first" >&2
  exit 2
fi
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 2; }

# -N: no intermediate shell, so only the programs' own start-up is timed.
# Both programs write to /dev/null (hyperfine's default), so terminal speed
# does not count.
hyperfine -N --warmup 100 --runs "$runs" --export-json "$out" \
  --command-name "ostrel --help" "$bin --help" \
  --command-name "/bin/true" "/bin/true"

python3 - "$out" "$target" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
target = float(sys.argv[2])
ostrel = results["ostrel --help"]["median"]
true = results["/bin/true"]["median"]
ratio = ostrel / true
print(f"median ostrel --help: {ostrel * 1e3:.3f} ms")
print(f"median /bin/true:     {true * 1e3:.3f} ms")
print(f"ratio:                {ratio:.3f} (target <= {target})")
sys.exit(0 if ratio <= target else 1)
PY
