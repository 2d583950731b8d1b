#!/usr/bin/env bash
# Load check of the HTTP endpoint over loopback, bounded in time and count:
#  1. wrk over 256 connections until at least 1,000,000 requests were
#     answered, with no socket error and no answer other than 200;
#  2. 10,000 idle connections held open while a fresh client is served;
#  3. with the descriptor limit lowered so accepts fail, the back-off lines
#     appear and the server serves again once descriptors free up.
# Usage: bench/http/loadcheck.sh [BUILD_DIR]   (default build/default)
# Exits non-zero on the first failed check.
set -euo pipefail

BUILD=${1:-build/default}
SERVE=$BUILD/bench/http/ostrel-serve
PROBE=$BUILD/bench/http/ostrel-http-probe
WANT_REQUESTS=1000000
MAX_ROUNDS=12        # rounds of ROUND_SECS each: the first check ends within 3 minutes
ROUND_SECS=15
IDLE=10000

fail() { echo "loadcheck: FAIL: $*" >&2; exit 1; }
for f in "$SERVE" "$PROBE"; do [[ -x $f ]] || fail "$f not built"; done
command -v wrk >/dev/null || fail "wrk not installed (apt-get install wrk)"

WORK=$(mktemp -d)
SERVER_PID=
stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    local rc=0
    wait "$SERVER_PID" || rc=$?
    SERVER_PID=
    return $rc
  fi
}
cleanup() { stop_server || true; rm -rf "$WORK"; }
trap cleanup EXIT

# start_server PORT NOFILE LOG
start_server() {
  (ulimit -n "$2" && exec "$SERVE" "127.0.0.1:$1") 2>"$3" &
  SERVER_PID=$!
  "$PROBE" get "$1" 100 >/dev/null || fail "server on port $1 did not come up: $(cat "$3")"
}

hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && (( hard < IDLE + 200 )); then
  fail "descriptor hard limit $hard is below $((IDLE + 200)); raise it for this check"
fi
big=$(( IDLE + 1000 ))
if [[ $hard != unlimited ]] && (( big > hard )); then big=$hard; fi

echo "== 1. wrk, 256 connections, until $WANT_REQUESTS requests"
port=$("$PROBE" port)
start_server "$port" "$big" "$WORK/serve1.log"
total=0
rounds=0
while (( total < WANT_REQUESTS )); do
  (( rounds < MAX_ROUNDS )) || fail "only $total requests after $MAX_ROUNDS rounds"
  rounds=$(( rounds + 1 ))
  out=$(wrk -t2 -c256 -d${ROUND_SECS}s "http://127.0.0.1:$port/")
  n=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' <<<"$out")
  [[ -n $n ]] || fail "unreadable wrk output: $out"
  if grep -q 'Socket errors' <<<"$out"; then fail "socket errors: $(grep 'Socket errors' <<<"$out")"; fi
  if grep -q 'Non-2xx' <<<"$out"; then fail "non-200 answers: $(grep 'Non-2xx' <<<"$out")"; fi
  total=$(( total + n ))
  echo "round $rounds: $n requests ($(sed -n 's/^Requests\/sec: *//p' <<<"$out") req/s), $total in all"
done
stop_server || fail "server did not stop cleanly"
echo "ok: $total requests, no socket errors, every answer 200"

echo "== 2. $IDLE idle connections held open while a fresh client is served"
port=$("$PROBE" port)
start_server "$port" "$big" "$WORK/serve2.log"
"$PROBE" hold "$port" "$IDLE" || fail "idle connections: see above"
stop_server || fail "server did not stop cleanly"
echo "ok"

echo "== 3. descriptors run out: accept back-off, then recovery"
port=$("$PROBE" port)
log=$WORK/serve3.log
start_server "$port" 64 "$log"
"$PROBE" flood "$port" 300 3
"$PROBE" get "$port" 100 || fail "not served after descriptors freed up"
line="http: Accept error: accept tcp 127.0.0.1:$port: accept4: too many open files; retrying in"
for pause in 5ms 10ms 20ms; do
  grep -qF "$line $pause" "$log" || fail "no back-off line \"$line $pause\" in: $(head -c 2000 "$log")"
done
out=$(wrk -t2 -c16 -d2s "http://127.0.0.1:$port/")
if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then fail "errors after recovery: $out"; fi
stop_server || fail "server did not stop cleanly"
echo "ok: $(grep -cF "$line" "$log") back-off lines, served again afterwards"

echo "loadcheck: PASS"
