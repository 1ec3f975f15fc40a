#!/usr/bin/env bash
# Address space of the built program: its virtual size (VmSize) and resident
# memory at start and with N callers online whose BBSes hold their nodes, and
# where the address space goes (thread stacks, malloc arenas, the rest), as
# /proc/PID/maps shows it. Builds nothing: run `cmake --build build` first.
#   bench/address-space-bench.sh [callers, default 1000]
set -euo pipefail
cd "$(dirname "$0")/.."
callers=${1:-1000}
bin=build/bench
for program in build/VornTelSrv $bin/LoadClient $bin/TrivialBbs; do
  [[ -x $program ]] || { echo "missing $program: build first" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
dir=$(mktemp -d)
cp build/VornTelSrv "$dir/"
port=$($bin/LoadClient --free-port)
printf '[config]\r\nport=%s\r\nmaxconn=%s\r\nvisibility=2\r\nworkingdir=%s\r\ncommandline=%s %%H 600\r\n' \
  "$port" "$((callers + 10))" "$dir" "$(realpath $bin/TrivialBbs)" >"$dir/VornTelSrv.INI"
env -u DISPLAY -u WAYLAND_DISPLAY "$dir/VornTelSrv" 2>"$dir/log" &
server_pid=$!
client_pid=
cleanup() {
  [[ -n $client_pid ]] && kill "$client_pid" 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 200); do
  grep -q listening "$dir/log" && break
  sleep 0.05
done
status() { awk -v k="$1:" '$1==k{print $2}' /proc/"$server_pid"/status; }
# Mappings by kind, in MiB: a thread stack is a mapping right above its guard
# page; an arena is one of glibc's 64 MiB heaps (aligned, mostly reserved).
breakdown() {
  python3 - /proc/"$server_pid"/maps <<'PY'
import sys
stacks = reserved = other = 0.0
count = 0
guard = False
for line in open(sys.argv[1]):
    f = line.split()
    lo, hi = (int(x, 16) for x in f[0].split("-"))
    mib = (hi - lo) / 1048576
    anonymous = len(f) < 6
    if guard and f[1].startswith("rw") and anonymous:
        stacks += mib; count += 1; guard = False; continue
    guard = f[1] == "---p" and anonymous and mib < 1
    if f[1] == "---p" and anonymous and mib >= 1:
        reserved += mib
    else:
        other += mib
print("stacks %.0f MiB in %d, reserved (arenas' unused part) %.0f MiB, other %.0f MiB" % (stacks, count, reserved, other))
PY
}
echo "start: VmSize $(( $(status VmSize) / 1024 )) MiB, RSS $(( $(status VmRSS) / 1024 )) MiB, $(status Threads) threads"
breakdown
held=$(mktemp)
$bin/LoadClient --port "$port" --hold "$callers" >"$held" &
client_pid=$!
for _ in $(seq 1200); do
  grep -q held "$held" && break
  sleep 0.1
done
sleep 0.5
echo "$callers callers online: VmSize $(( $(status VmSize) / 1024 )) MiB, RSS $(( $(status VmRSS) / 1024 )) MiB, $(status Threads) threads"
breakdown
grep -c bbs-start "$dir/log" | sed 's/^/BBS started: /'
rm -f "$held"
