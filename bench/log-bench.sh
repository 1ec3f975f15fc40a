#!/usr/bin/env bash
# The event log's cost: the built program (headless, BBS hidden, maxconn 1024,
# the trivial BBS) at C=50 with the log on, its standard error going to a file
# on disk, against the same with the log off. Rounds alternate the two, so
# that a noisy moment of the machine hits both alike. Prints each run, the
# lines the log wrote, and the ratio of callers served per second.
#   bench/log-bench.sh [seconds-per-run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-lib.sh
seconds=${1:-5}
rounds=${2:-1}
concurrency=50
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target VornTelSrv LoadClient TrivialBbs >/dev/null

bin=build/bench
bbs=$(realpath $bin/TrivialBbs)
# Under the build directory, which is on disk (/tmp may be a tmpfs).
work=$(mktemp -d "$PWD/build/log-bench-XXXXXX")
ulimit -n "$(ulimit -Hn)"

trap 'stop_server; rm -rf "$work"' EXIT

# start on|off port: the program with its log at that level; waits until it listens.
start() {
  local level=$1 port=$2 dir=$work/$1
  mkdir -p "$dir"
  cp build/VornTelSrv "$dir/"
  local log_level=all
  [[ $level == off ]] && log_level=off
  printf '[config]\r\nport=%s\r\nmaxconn=1024\r\nvisibility=2\r\ncommandline=%s %%H\r\n' \
    "$port" "$bbs" >"$dir/VornTelSrv.INI"
  printf '[log]\r\nlevel=%s\r\n' "$log_level" >>"$dir/VornTelSrv.INI"
  env -u DISPLAY -u WAYLAND_DISPLAY "$dir/VornTelSrv" >/dev/null 2>"$dir/stderr.log" &
  server_pid=$!
  for _ in $(seq 200); do
    [[ -n $(ss -Hltn "sport = :$port") ]] && return
    sleep 0.05
  done
  echo "server ($level) did not start" >&2
  exit 1
}

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# CPU time of the server's own threads (not its BBS processes) in clock ticks.
cpu_ticks() { sed 's/.*) //' /proc/"$server_pid"/stat | awk '{print $12 + $13}'; }
tick=$(getconf CLK_TCK)

printf '%-4s %-4s %9s %6s %7s %9s %9s %9s %12s\n' C log served/s lost failed greet-med bbs-med \
  lines cpu-us/caller
declare -A rate=() cpu=() served=()
for round in $(seq "$rounds"); do
  for level in on off; do
    port=$($bin/LoadClient --free-port)
    start $level "$port"
    before=$(cpu_ticks)
    line=$($bin/LoadClient --port "$port" --concurrency $concurrency --seconds "$seconds")
    used=$(( $(cpu_ticks) - before ))
    stop_server
    lines=$(wc -l <"$work/$level/stderr.log")
    count=$(field served "$line")
    printf '%-4s %-4s %9s %6s %7s %9s %9s %9s %12s\n' $concurrency $level "$(field rate "$line")" \
      "$(field stalled "$line")" "$(field failed "$line")" \
      "$(field greeting_median_ms "$line")" "$(field bbs_median_ms "$line")" "$lines" \
      "$(awk -v u="$used" -v t="$tick" -v n="$count" 'BEGIN{printf "%.1f", (n > 0 ? u/t*1e6/n : 0)}')"
    rate[$level]=$(awk -v a="${rate[$level]:-0}" -v b="$(field rate "$line")" 'BEGIN{print a+b}')
    cpu[$level]=$(( ${cpu[$level]:-0} + used ))
    served[$level]=$(( ${served[$level]:-0} + count ))
    rm -f "$work/$level/stderr.log"
  done
done
awk -v c=$concurrency -v on="${rate[on]}" -v off="${rate[off]}" \
  'BEGIN{printf "C=%s log on/off served/s = %.3f\n", c, (off > 0 ? on/off : 0)}'
# Less swayed by other load on the machine than the rate: the server's own CPU per caller.
awk -v c=$concurrency -v a="${cpu[on]}" -v n="${served[on]}" -v b="${cpu[off]}" \
  -v m="${served[off]}" \
  'BEGIN{printf "C=%s log on/off server CPU per caller = %.3f\n", c, (b > 0 && n > 0 ? (a/n)/(b/m) : 0)}'
