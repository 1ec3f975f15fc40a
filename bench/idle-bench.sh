#!/usr/bin/env bash
# Idle cost: the program itself (headless, its log on a file) with N callers online (1000 unless told) whose
# BBSes wait for input. Prints the server's CPU time (in cores) and context
# switches per second over S seconds (10 unless told), read from /proc for the
# process and all its threads, and its resident memory idle and per caller.
# Builds nothing: run `cmake --build build` first.
#   bench/idle-bench.sh [callers] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-lib.sh
bin=build/bench
callers=${1:-1000}
seconds=${2:-10}
[[ -x build/VornTelSrv ]] || { echo "missing build/VornTelSrv: build first" >&2; exit 1; }
need_built $bin LoadClient TrivialBbs
bbs=$(realpath $bin/TrivialBbs)
work=$(mktemp -d)
server_pid=
client_pid=
finish() {
  [[ -n $client_pid ]] && { kill "$client_pid" 2>/dev/null || true; wait "$client_pid" 2>/dev/null || true; }
  [[ -n $server_pid ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap finish EXIT

port=$($bin/LoadClient --free-port)
cp build/VornTelSrv "$work/VornTelSrv"
printf '[config]\r\nport=%s\r\nmaxconn=1024\r\nvisibility=2\r\ncommandline=%s %%H 600\r\n' \
  "$port" "$bbs" >"$work/VornTelSrv.INI"
env -u DISPLAY -u WAYLAND_DISPLAY "$work/VornTelSrv" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 200); do grep -q listening "$work/server.log" && break; sleep 0.05; done
grep -q listening "$work/server.log" || { echo "the server did not start" >&2; exit 1; }
sleep 1
status() { awk -v k="$1:" '$1==k{print $2}' /proc/"$server_pid"/status; }
idle_rss=$(status VmRSS)

$bin/LoadClient --port "$port" --hold "$callers" >"$work/held" &
client_pid=$!
for _ in $(seq 1200); do grep -q held "$work/held" && break; sleep 0.1; done
grep -q "held $callers" "$work/held" || { echo "not every caller was held: $(cat "$work/held")" >&2; exit 1; }
sleep 2  # the starts settle

# utime + stime of the process (all threads, in clock ticks), and the context
# switches of every thread it has.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' /proc/"$server_pid"/stat; }
switches() {
  cat /proc/"$server_pid"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n }'
}
hz=$(getconf CLK_TCK)
ticks0=$(cpu_ticks); switches0=$(switches); start=$(date +%s.%N)
sleep "$seconds"
ticks1=$(cpu_ticks); switches1=$(switches); end=$(date +%s.%N)
held_rss=$(status VmRSS)
threads=$(status Threads)
awk -v t0="$ticks0" -v t1="$ticks1" -v s0="$switches0" -v s1="$switches1" -v a="$start" \
  -v b="$end" -v hz="$hz" -v n="$callers" -v i="$idle_rss" -v h="$held_rss" -v th="$threads" 'BEGIN {
    d = b - a
    printf "callers=%d seconds=%.1f threads=%d\n", n, d, th
    printf "cpu=%.3f cores  switches=%.0f/s\n", (t1 - t0) / hz / d, (s1 - s0) / d
    printf "rss idle=%.1f MB  held=%.1f MB  per caller=%.1f KiB\n", i / 1024, h / 1024, (h - i) / n
  }'
