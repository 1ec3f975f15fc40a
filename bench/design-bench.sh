#!/usr/bin/env bash
# Starts at the design's limit: callers served per second and the time to the
# BBS's first byte (median, p99) for the node server (the real handler, its
# log on a file on disk) against the bare design loop (BareSpawnServer design:
# one accepting thread, a detached 256 KiB thread per caller that vforks the
# BBS with setsid, waits and closes) and tcpserver (ucspi-tcp), interleaved,
# at C=1, 50 and 500; then how long the node server's close takes with 1024
# callers online. Builds nothing: run `cmake --build build` first.
#   bench/design-bench.sh [seconds-per-run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-lib.sh
bin=build/bench
seconds=${1:-5}
rounds=${2:-3}
need_built $bin LoadClient BareSpawnServer NodeServerBench TrivialBbs
command -v tcpserver >/dev/null || { echo "tcpserver is missing (package ucspi-tcp)" >&2; exit 1; }
bbs=$(realpath $bin/TrivialBbs)
work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT

listens() { ss -Hltn "sport = :$1" | grep -q LISTEN; }
start_server() {
  case $1 in
    design) $bin/BareSpawnServer "$2" "$bbs" 1 design >/dev/null & ;;
    node) $bin/NodeServerBench "$2" "$bbs %H" 1024 2 "$work/node.log" >/dev/null & ;;
    tcpserver) tcpserver -q -H -R -l 0 -c 1024 127.0.0.1 "$2" "$bbs" - & ;;
  esac
  server_pid=$!
  for _ in $(seq 200); do listens "$2" && return; sleep 0.05; done
  echo "server $1 did not start" >&2
  exit 1
}

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

printf '%-5s %-10s %9s %9s %9s %8s\n' C server served/s bbs-med bbs-p99 failed
for c in 1 50 500; do
  for round in $(seq "$rounds"); do
    declare -A rate=()
    for server in design node tcpserver; do
      port=$($bin/LoadClient --free-port)
      start_server $server "$port"
      greeting=20
      [[ $server == tcpserver ]] && greeting=0
      line=$($bin/LoadClient --port "$port" --concurrency "$c" --seconds "$seconds" \
        --greeting $greeting)
      stop_server
      rate[$server]=$(field rate "$line")
      printf '%-5s %-10s %9s %9s %9s %8s\n' "$c" $server "${rate[$server]}" \
        "$(field bbs_median_ms "$line")" "$(field bbs_p99_ms "$line")" "$(field failed "$line")"
    done
    awk -v c="$c" -v r="$round" -v n="${rate[node]}" -v d="${rate[design]}" -v t="${rate[tcpserver]}" \
      'BEGIN{printf "C=%s round %s: node/design %.2f  node/tcpserver %.2f\n", c, r, n/d, n/t}'
    unset rate
  done
done

echo
echo "close with 1024 callers online"
port=$($bin/LoadClient --free-port)
$bin/NodeServerBench "$port" "$bbs %H 600" 1024 2 "$work/node.log" >/dev/null &
server_pid=$!
for _ in $(seq 200); do listens "$port" && break; sleep 0.05; done
$bin/LoadClient --port "$port" --hold 1024 >"$work/held" &
client_pid=$!
for _ in $(seq 1200); do grep -q held "$work/held" && break; sleep 0.1; done
cat "$work/held"
start=$(date +%s.%N)
kill -TERM "$server_pid"
wait "$server_pid" || true
end=$(date +%s.%N)
server_pid=
kill "$client_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null || true
awk -v a="$start" -v b="$end" 'BEGIN{printf "close: %.3f s\n", b - a}'
