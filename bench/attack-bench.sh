#!/usr/bin/env bash
# The program under attack, with its defences on: one address (127.0.0.1)
# floods, connecting and resetting 20,000 times as fast as it can, while honest
# callers from other loopback addresses call at C=10; limit 2 per address, a
# ban after 10 connects within 10 s for 60 s. Measures the honest callers' time
# to the BBS's line against the same load without the flood (each run on a
# fresh server), the server's CPU over the flood, and that every node is free
# afterwards. Then 2,000 idle connections from one address, limit 2, and the
# time of a caller from another address.
# Builds nothing: run `cmake --build build` first.
#   bench/attack-bench.sh [rounds] [flood-connects] [flooding-threads]
# One flooding thread is one attacker's loop; more make a harsher attacker.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
flood=${2:-20000}
flood_threads=${3:-1}
bin=build/bench
for program in build/VornTelSrv $bin/LoadClient $bin/TrivialBbs; do
  [[ -x $program ]] || { echo "missing $program: build first" >&2; exit 1; }
done
bbs=$(realpath $bin/TrivialBbs)
# The BBS sends its line with TCP_NODELAY: without it, about one caller in a
# hundred waits 40 ms for its line (Nagle holds it until the caller's delayed
# acknowledgement of the greeting), flood or not, and p99 jumps between about
# 3 ms and 40 ms from run to run.
nodes=100
# Every honest caller from an address of its own in turn: an address calls
# again only after the others, far less often than the ban's 10 in 10 s.
honest="--from 127.1.0.1/60000"
ulimit -n "$(ulimit -Hn)"

dir=
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
  [[ -n $dir ]] && rm -rf "$dir"
  dir=
}
trap stop_server EXIT

listening() {  # port: whether a socket listens on it (without calling it)
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" {found=1} END {exit !found}' /proc/net/tcp
}

# start_server port defence-lines...
start_server() {
  local port=$1
  shift
  dir=$(mktemp -d /tmp/vorntelsrv-attack-XXXXXX)
  cp build/VornTelSrv "$dir/"
  {
    printf '[config]\r\nport=%s\r\nmaxconn=%s\r\nvisibility=2\r\ncommandline=%s %%H 600 nodelay\r\n' \
      "$port" "$nodes" "$bbs"
    printf '[defences]\r\n'
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$dir/VornTelSrv.INI"
  (cd "$dir" && exec env -u DISPLAY ./VornTelSrv 2>stderr.txt) &
  server_pid=$!
  for _ in $(seq 300); do
    listening "$port" && return
    sleep 0.02
  done
  echo "the server did not start: $(cat "$dir/stderr.txt")" >&2
  exit 1
}

field() { sed -n "s/.*[ ^]$1=\([0-9.]*\).*/\1/p" <<<" $2"; }
threads() { awk '$1=="Threads:"{print $2}' /proc/"$server_pid"/status; }

# Every node can be taken at once, by callers of as many addresses.
every_node_free() {
  local port=$1 held pid
  held=$(mktemp)
  $bin/LoadClient --port "$port" --hold "$nodes" --from 127.3.0.1/"$nodes" >"$held" &
  pid=$!
  for _ in $(seq 600); do
    grep -q held "$held" && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sed -n 's/held \([0-9]*\)/\1/p' "$held"
  rm -f "$held"
}

defences=(peraddress=2 banconnects=10 banwithin=10 banfor=60)
row() { printf '%-6s %-9s %7s %5s %6s %8s %8s %8s %10s %7s %6s\n' "$@"; }
row round load served busy failed bbs-med bbs-p99 seconds flood/s cores nodes
declare -a flood_p99 base_p99 flood_cores base_cores
for round in $(seq "$rounds"); do
  port=$($bin/LoadClient --free-port)
  start_server "$port" "${defences[@]}"
  # Warm: the first callers of a fresh server pay for its first threads.
  $bin/LoadClient --port "$port" --concurrency 10 --hang-up $honest --seconds 1 >/dev/null
  line=$($bin/LoadClient --port "$port" --concurrency 10 --hang-up $honest --flood "$flood" \
           --flood-threads "$flood_threads" --flood-from 127.0.0.1 --server-pid "$server_pid")
  seconds=$(field seconds "$line")
  row "$round" flood "$(field served "$line")" "$(field busy "$line")" "$(field failed "$line")" \
    "$(field bbs_median_ms "$line")" "$(field bbs_p99_ms "$line")" "$seconds" \
    "$(field flood_rate "$line")" "$(field server_cores "$line")" -
  flood_p99+=("$(field bbs_p99_ms "$line")")
  flood_cores+=("$(field server_cores "$line")")
  grep -q ' ban from=127\.0\.0\.1 connects=10 ' "$dir/stderr.txt" ||
    echo "round $round: the flood was not banned" >&2
  # The same load for as long, on the same server, with the flood's address banned.
  line=$($bin/LoadClient --port "$port" --concurrency 10 --hang-up $honest --seconds "$seconds" \
           --server-pid "$server_pid")
  sleep 1  # the last callers' BBS processes end
  free=$(every_node_free "$port")
  stop_server
  row "$round" no-flood "$(field served "$line")" "$(field busy "$line")" "$(field failed "$line")" \
    "$(field bbs_median_ms "$line")" "$(field bbs_p99_ms "$line")" "$(field seconds "$line")" - \
    "$(field server_cores "$line")" "$free/$nodes"
  base_p99+=("$(field bbs_p99_ms "$line")")
  base_cores+=("$(field server_cores "$line")")
done
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
fp=$(median "${flood_p99[@]}")
bp=$(median "${base_p99[@]}")
fc=$(median "${flood_cores[@]}")
bc=$(median "${base_cores[@]}")
awk -v fp="$fp" -v bp="$bp" -v fc="$fc" -v bc="$bc" -v n="$rounds" 'BEGIN {
  printf "medians of %d rounds: bbs p99 %.2f ms with the flood, %.2f ms without: ratio %.2f\n", n, fp, bp, fp / bp
  printf "server cores %.2f with the flood, %.2f without: the flood adds %.2f\n", fc, bc, fc - bc
}'

port=$($bin/LoadClient --free-port)
start_server "$port" "${defences[@]}"
line=$($bin/LoadClient --port "$port" --concurrency 0 --flood "$flood" --flood-threads "$flood_threads" \
         --flood-from 127.0.0.1 --server-pid "$server_pid")
stop_server
echo "the flood alone: $(field flood_connects "$line") connects in $(field flood_seconds "$line") s ($(field flood_rate "$line")/s), server $(field server_cores "$line") cores"

echo
echo "2,000 idle connections from 127.0.0.5, limit 2 per address"
port=$($bin/LoadClient --free-port)
start_server "$port" peraddress=2
# One caller at a time, each from an address of its own.
alone=$($bin/LoadClient --port "$port" --concurrency 1 --seconds 2 --hang-up --from 127.2.0.1/60000)
idle_out=$(mktemp)
$bin/LoadClient --port "$port" --idle 2000 --from 127.0.0.5 >"$idle_out" &
idle_pid=$!
for _ in $(seq 600); do
  grep -q open "$idle_out" && break
  sleep 0.1
done
cat "$idle_out"
line=$($bin/LoadClient --port "$port" --concurrency 1 --seconds 2 --hang-up --from 127.2.0.1/60000)
busy_lines=$(grep -c 'refused from=127\.0\.0\.5:[0-9]* reason=over-limit' "$dir/stderr.txt" || true)
echo "server threads with them open: $(threads)"
kill "$idle_pid" 2>/dev/null || true
wait "$idle_pid" 2>/dev/null || true
rm -f "$idle_out"
stop_server
echo "callers from other addresses alone:      bbs median $(field bbs_median_ms "$alone") ms, p99 $(field bbs_p99_ms "$alone") ms, served $(field served "$alone")"
echo "with the 2,000 idle connections:  bbs median $(field bbs_median_ms "$line") ms, p99 $(field bbs_p99_ms "$line") ms, served $(field served "$line") busy $(field busy "$line")"
echo "over-limit refusals logged for 127.0.0.5 (first of each second, the rest summarised): $busy_lines"
