#!/usr/bin/env bash
# Throughput and latency of the HTTP endpoint against nginx, in one run on
# loopback: wrk with 2 threads at 64 and 256 connections, DURATION seconds
# each (default 10), against ostrel-serve and against Debian's nginx with 2
# worker processes, access log off, answering the same 13 bytes.
# Each measurement runs twice (order ostrel, nginx, nginx, ostrel) and the
# two are averaged. Prints requests per second, p99 latency and the ratios
# ostrel/nginx.
# Targets: req/s ratio >= 1 and p99 ratio <= 1 at both connection counts.
# Usage: bench/http/bench.sh [BUILD_DIR] [--strict]   (strict: exit 1 on a miss)
set -euo pipefail

BUILD=${1:-build/default}
STRICT=0
[[ ${2:-} == --strict ]] && STRICT=1
DURATION=${DURATION:-10}
SERVE=$BUILD/bench/http/ostrel-serve
PROBE=$BUILD/bench/http/ostrel-http-probe
NGINX=${NGINX:-/usr/sbin/nginx}

fail() { echo "bench: $*" >&2; exit 1; }
for f in "$SERVE" "$PROBE"; do [[ -x $f ]] || fail "$f not built"; done
command -v wrk >/dev/null || fail "wrk not installed (apt-get install wrk)"
[[ -x $NGINX ]] || fail "nginx not installed (apt-get install nginx-light)"

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

OPORT=$("$PROBE" port)
"$SERVE" "127.0.0.1:$OPORT" 2>"$WORK/ostrel.log" &
PIDS+=($!)
"$PROBE" get "$OPORT" 100 >/dev/null || fail "ostrel-serve did not come up"

NPORT=$("$PROBE" port)
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  # Neither side closes busy connections, so both serve the same load.
  keepalive_requests 1000000000;
  server {
    listen 127.0.0.1:$NPORT;
    location / {
      default_type "text/plain; charset=utf-8";
      return 200 "Hello, World!";
    }
  }
}
CONF
"$NGINX" -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
"$PROBE" get "$NPORT" 100 >/dev/null 2>&1 || true   # nginx answers the probe too
curl -fs "http://127.0.0.1:$NPORT/" | grep -qx 'Hello, World!' || fail "nginx did not come up"

# wrk's latency text (e.g. 812.00us, 1.20ms, 1.01s) in microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") m = 1; else if (u == "ms") m = 1000; else if (u == "s") m = 1000000; else m = -1;
    printf "%.0f", (m < 0 ? -1 : n * m) }'
}

# run PORT CONNS -> "REQ_PER_SEC P99_US"
run() {
  local out rps p99
  out=$(wrk -t2 -c"$2" -d"${DURATION}s" --latency "http://127.0.0.1:$1/")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then echo "warning: $(grep -E 'Socket errors|Non-2xx' <<<"$out")" >&2; fi
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  echo "$rps $(to_us "$p99")"
}

echo "warming up"
wrk -t2 -c64 -d2s "http://127.0.0.1:$OPORT/" >/dev/null
wrk -t2 -c64 -d2s "http://127.0.0.1:$NPORT/" >/dev/null

missed=0
# Background load drifts, so each server runs twice in the order
# ostrel, nginx, nginx, ostrel and the two runs are averaged.
declare -A RPS P99
for conns in 64 256; do
  for who in ostrel nginx nginx ostrel; do
    port=$OPORT
    [[ $who == nginx ]] && port=$NPORT
    read -r rps p99 < <(run "$port" "$conns")
    echo "  $who c=$conns: $rps req/s, p99 ${p99}us"
    RPS[$who$conns]="${RPS[$who$conns]:-} $rps"
    P99[$who$conns]="${P99[$who$conns]:-} $p99"
  done
done
mean() { awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.0f", s / NF }' <<<"$1"; }
printf '%-6s %14s %14s %9s %12s %12s %9s\n' conns ostrel_req/s nginx_req/s ratio ostrel_p99 nginx_p99 ratio
for conns in 64 256; do
  orps=$(mean "${RPS[ostrel$conns]}"); nrps=$(mean "${RPS[nginx$conns]}")
  op99=$(mean "${P99[ostrel$conns]}"); np99=$(mean "${P99[nginx$conns]}")
  rr=$(awk -v a="$orps" -v b="$nrps" 'BEGIN { printf "%.2f", a / b }')
  pr=$(awk -v a="$op99" -v b="$np99" 'BEGIN { printf "%.2f", a / b }')
  printf '%-6s %14s %14s %9s %10sus %10sus %9s\n' "$conns" "$orps" "$nrps" "$rr" "$op99" "$np99" "$pr"
  awk -v r="$rr" 'BEGIN { exit !(r >= 1.0) }' || { echo "  target missed: req/s below nginx at $conns connections"; missed=1; }
  awk -v r="$pr" 'BEGIN { exit !(r <= 1.0) }' || { echo "  target missed: p99 above nginx at $conns connections"; missed=1; }
done
(( missed == 0 )) && echo "targets met"
(( STRICT == 1 && missed == 1 )) && exit 1
exit 0
