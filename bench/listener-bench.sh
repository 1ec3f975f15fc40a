#!/usr/bin/env bash
# Listener benchmark: callers served per second and times to the greeting and
# to the BBS's first byte, for the node server (the real handler) against a
# bare accept-and-spawn server, at several concurrencies; then the node
# server's resident memory and threads with 1024 callers holding nodes. The
# node server caps its malloc arenas as the program does; a last round shows
# what that cap costs against glibc's own limit (arenas=0).
# Builds nothing: run `cmake --build build` first.
#   bench/listener-bench.sh [seconds-per-run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-lib.sh
bin=build/bench
seconds=${1:-5}
rounds=${2:-3}
need_built $bin LoadClient BareSpawnServer NodeServerBench TrivialBbs
bbs=$(realpath $bin/TrivialBbs)

trap stop_server EXIT

# start_server name port: starts it and waits until it listens.
start_server() {
  local out
  out=$(mktemp)
  case $1 in
    bare) $bin/BareSpawnServer "$2" "$bbs" >"$out" & ;;
    node) $bin/NodeServerBench "$2" "$bbs %H" 0 2 >"$out" & ;;
    node-glibc-arenas) $bin/NodeServerBench "$2" "$bbs %H" 0 0 >"$out" & ;;
    hold) $bin/NodeServerBench "$2" "$bbs %H 600" 0 2 >"$out" & ;;
  esac
  server_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$out" && { rm -f "$out"; return; }
    sleep 0.05
  done
  echo "server $1 did not start" >&2
  exit 1
}

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

printf '%-5s %-6s %9s %9s %9s %9s %9s\n' C server served/s greet-med greet-p99 bbs-med bbs-p99
for c in 1 50 500; do
  declare -A sum=()
  for _ in $(seq "$rounds"); do
    # Interleaved, so that a noisy moment of the machine hits both alike.
    for server in bare node; do
      port=$($bin/LoadClient --free-port)
      start_server $server "$port"
      line=$($bin/LoadClient --port "$port" --concurrency "$c" --seconds "$seconds")
      stop_server
      printf '%-5s %-6s %9s %9s %9s %9s %9s\n' "$c" $server "$(field rate "$line")" \
        "$(field greeting_median_ms "$line")" "$(field greeting_p99_ms "$line")" \
        "$(field bbs_median_ms "$line")" "$(field bbs_p99_ms "$line")"
      sum[$server]=$(awk -v a="${sum[$server]:-0}" -v b="$(field rate "$line")" 'BEGIN{print a+b}')
    done
  done
  awk -v c="$c" -v n="${sum[node]}" -v b="${sum[bare]}" \
    'BEGIN{printf "C=%s ratio node/bare served/s = %.2f\n", c, n/b}'
  unset sum
done

echo
echo "malloc arenas capped at 2 (node) against glibc's limit (node-glibc-arenas), C=50"
declare -A sum=()
for _ in $(seq "$rounds"); do
  for server in node node-glibc-arenas; do
    port=$($bin/LoadClient --free-port)
    start_server $server "$port"
    line=$($bin/LoadClient --port "$port" --concurrency 50 --seconds "$seconds")
    stop_server
    printf '%-5s %-18s %9s bbs-p99 %s\n' 50 $server "$(field rate "$line")" "$(field bbs_p99_ms "$line")"
    sum[$server]=$(awk -v a="${sum[$server]:-0}" -v b="$(field rate "$line")" 'BEGIN{print a+b}')
  done
done
awk -v n="${sum[node]}" -v g="${sum[node-glibc-arenas]}" \
  'BEGIN{printf "ratio capped/glibc served/s = %.3f\n", n/g}'
unset sum

echo
echo "resident memory with 1024 callers holding nodes"
port=$($bin/LoadClient --free-port)
start_server hold "$port"
sleep 0.5
status() { awk -v k="$1:" '$1==k{print $2}' /proc/"$server_pid"/status; }
idle_rss=$(status VmRSS)
idle_threads=$(status Threads)
held=$(mktemp)
$bin/LoadClient --port "$port" --hold 1024 >"$held" &
client_pid=$!
for _ in $(seq 1200); do
  grep -q held "$held" && break
  sleep 0.1
done
sleep 0.5
cat "$held"
held_rss=$(status VmRSS)
held_threads=$(status Threads)
kill "$client_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null || true
rm -f "$held"
stop_server
echo "idle:  RSS ${idle_rss} KiB, ${idle_threads} threads"
echo "held:  RSS ${held_rss} KiB, ${held_threads} threads"
awk -v h="$held_rss" -v i="$idle_rss" 'BEGIN{printf "per caller: %.1f KiB\n", (h-i)/1024}'
