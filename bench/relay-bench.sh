#!/usr/bin/env bash
# Relay benchmark: callers served per second at C=50 through HAProxy with
# send-proxy-v2 against the same HAProxy without it, in one run, to one node
# server (the real handler) that trusts the first relay's source address and
# not the second's: the header's cost is the difference. Rounds interleave
# the two, so that a noisy moment of the machine hits both alike.
# Builds nothing: run `cmake --build build` first; needs haproxy.
#   bench/relay-bench.sh [seconds-per-run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-lib.sh
bin=build/bench
seconds=${1:-5}
rounds=${2:-3}
need_built $bin LoadClient NodeServerBench TrivialBbs
command -v haproxy >/dev/null || { echo "needs haproxy (scripts/install-deps.sh test)" >&2; exit 1; }
bbs=$(realpath $bin/TrivialBbs)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_listening port: until something accepts on 127.0.0.1:port.
wait_listening() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

server_port=$($bin/LoadClient --free-port)
$bin/NodeServerBench "$server_port" "$bbs %H" 1024 2 - 127.0.0.3 >"$work/server.out" &
pids+=($!)
wait_listening "$server_port"

# relay name header source: HAProxy in front of the server; prints its port.
start_relay() {
  local port
  port=$($bin/LoadClient --free-port)
  cat >"$work/$1.cfg" <<CFG
global
  maxconn 8192
defaults
  mode tcp
  timeout connect 5s
  timeout client 1m
  timeout server 1m
frontend callers
  bind 127.0.0.1:$port
  default_backend bbs
backend bbs
  server telnet 127.0.0.1:$server_port $2 source $3
CFG
  haproxy -db -f "$work/$1.cfg" >"$work/$1.out" 2>&1 &
  pids+=($!)
  wait_listening "$port"
  echo "$port"
}
proxied_port=$(start_relay proxied send-proxy-v2 127.0.0.3)
plain_port=$(start_relay plain "" 127.0.0.4)

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
declare -A sum=()
printf '%-14s %9s %9s %9s\n' relay served/s bbs-med bbs-p99
for _ in $(seq "$rounds"); do
  for relay in plain proxied; do
    port=${relay}_port
    line=$($bin/LoadClient --port "${!port}" --concurrency 50 --seconds "$seconds")
    printf '%-14s %9s %9s %9s\n' "$relay" "$(field rate "$line")" \
      "$(field bbs_median_ms "$line")" "$(field bbs_p99_ms "$line")"
    sum[$relay]=$(awk -v a="${sum[$relay]:-0}" -v b="$(field rate "$line")" 'BEGIN{print a+b}')
  done
done
awk -v p="${sum[proxied]}" -v n="${sum[plain]}" \
  'BEGIN{printf "C=50 ratio send-proxy-v2/plain served/s = %.3f\n", p/n}'
