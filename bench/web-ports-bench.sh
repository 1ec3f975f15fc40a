#!/usr/bin/env bash
# Web callers served per second in back-to-back runs of the same server
# (WebBenchClient load PORT 50 SECONDS, six runs), with the sockets left in
# TIME_WAIT after each run and where they are: a rate that falls from run to
# run is a server that runs out of loopback ports. Runs in a network namespace
# of its own (root), so that neither its ports nor its TIME_WAITs touch
# anything else on the machine.
#   bench/web-ports-bench.sh [seconds-per-run] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
runs=${2:-6}

if [[ ${WEB_PORTS_BENCH_INSIDE:-} != 1 ]]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target VornTelSrv LoadClient WebBenchClient TrivialBbs >/dev/null
  exec env WEB_PORTS_BENCH_INSIDE=1 unshare --net "$0" "$seconds" "$runs"
fi

ip link set lo up
bin=build/bench
work=$(mktemp -d /tmp/web-ports-bench-XXXXXX)
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; wait; rm -rf "$work"' EXIT
ulimit -n "$(ulimit -Hn)"
telnet_port=$($bin/LoadClient --free-port)
web_port=$($bin/LoadClient --free-port)
cp build/VornTelSrv "$work/"
printf '[config]\r\nport=%s\r\nmaxconn=1024\r\nvisibility=2\r\nworkingdir=%s\r\ncommandline=%s\r\n[web]\r\nport=%s\r\n' \
  "$telnet_port" "$work" "$(realpath $bin/TrivialBbs) %H" "$web_port" >"$work/VornTelSrv.INI"
env -u DISPLAY "$work/VornTelSrv" >/dev/null 2>"$work/log" &
server_pid=$!
for _ in $(seq 300); do
  [[ -n $(ss -Hltn "sport = :$web_port") ]] && break
  sleep 0.05
done

echo "== $runs runs of ${seconds} s, C=50, web port $web_port"
for run in $(seq "$runs"); do
  result=$($bin/WebBenchClient load "$web_port" 50 "$seconds")
  # The server's own TIME_WAITs: on the web port, and on loopback ports of
  # the relay (what the browsers' side of this benchmark leaves is its own).
  ss -Htan state time-wait >"$work/tw"
  web=$(awk -v p=":$web_port" '$3 ~ p"$"' "$work/tw" | wc -l)
  relay=$(awk '$3 ~ /^127\.0\.0\.1:/ && $4 ~ /^127\.0\.0\.1:/' "$work/tw" | wc -l)
  ports=$(awk '$3 ~ /^127\.0\.0\.1:/ && $4 ~ /^127\.0\.0\.1:/ {sub(/.*:/, "", $3); print $3}' "$work/tw" |
    sort -u | wc -l)
  echo "run $run: $result  time-wait: web port $web, relay $relay on $ports local port(s)"
done
echo "busy lines in the log: $(grep -c ' busy ' "$work/log" || true)"
