#!/usr/bin/env bash
# The server's memory when many callers each send a long first input without a
# line feed and then hold their node: its resident memory idle, with every
# caller held, and its peak. With a commit, the same for the program built from
# that commit (in a git worktree under /tmp, only VornTelSrv), with this tree's
# load client and BBS.
#   bench/drain-memory-bench.sh [callers, 1000] [bytes, 70000] [commit]
set -euo pipefail
cd "$(dirname "$0")/.."
callers=${1:-1000}
bytes=${2:-70000}
compare=${3:-}
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target VornTelSrv LoadClient TrivialBbs >/dev/null

bin=build/bench
bbs=$(realpath $bin/TrivialBbs)
work=$(mktemp -d /tmp/drain-memory-XXXXXX)
worktree=
server_pid=
client_pid=
ulimit -n "$(ulimit -Hn)"

cleanup() {
  [[ -n $client_pid ]] && kill "$client_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ -n $worktree ]]; then
    git worktree remove --force "$worktree" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k * 1024 / 1e6 }'; }

# measure NAME PROGRAM: prints the three figures for that program.
measure() {
  local name=$1 program=$2 port
  port=$($bin/LoadClient --free-port)
  mkdir -p "$work/$name"
  cp "$program" "$work/$name/VornTelSrv"
  # The BBS holds its caller for ten minutes, or until the caller hangs up.
  printf '[config]\r\nport=%s\r\nmaxconn=1024\r\nvisibility=2\r\ncommandline=%s %%H 600\r\n' \
    "$port" "$bbs" >"$work/$name/VornTelSrv.INI"
  env -u DISPLAY "$work/$name/VornTelSrv" >/dev/null 2>&1 &
  server_pid=$!
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do sleep 0.05; done
  sleep 1
  local idle
  idle=$(kib "$server_pid" VmRSS)
  $bin/LoadClient --port "$port" --hold "$callers" --first-bytes "$bytes" >"$work/$name/held" &
  client_pid=$!
  until grep -q '^held' "$work/$name/held"; do
    kill -0 "$client_pid" 2>/dev/null || { echo "$name: the callers could not all be held"; exit 1; }
    sleep 0.1
  done
  sleep 1
  local held peak
  held=$(kib "$server_pid" VmRSS)
  peak=$(kib "$server_pid" VmHWM)
  printf '%-10s %s callers x %s bytes: idle %s, all held %s, peak %s\n' "$name" "$callers" \
    "$bytes" "$(mb "$idle")" "$(mb "$held")" "$(mb "$peak")"
  kill "$client_pid"
  wait "$client_pid" 2>/dev/null || true
  client_pid=
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

measure "this tree" build/VornTelSrv
if [[ -n $compare ]]; then
  worktree=$(mktemp -d /tmp/vorn-compare-XXXXXX)
  rmdir "$worktree"
  git worktree add --detach "$worktree" "$compare" >/dev/null 2>&1
  cmake -S "$worktree" -B "$worktree/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$worktree/build" --target VornTelSrv >/dev/null
  measure "$(git rev-parse --short "$compare")" "$worktree/build/VornTelSrv"
fi
