#!/usr/bin/env bash
# The node server against the tools a Linux user would otherwise pick, in one
# run: the built program (headless, BBS hidden, maxconn 1024), Debian's
# tcpserver, socat with fork, xinetd, and the bare accept-and-spawn baselines
# (four accepting threads with posix_spawn; 50 with vfork on their own stacks,
# and those again with the child in a session of its own, as ours starts a
# BBS), all serving the same trivial BBS. Then our resident memory with 1024 callers
# online and the time a close request takes then.
# Installs the peers when they are missing; builds the program and the benches.
#   bench/peers-bench.sh [seconds-per-run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/bench-lib.sh
seconds=${1:-3}
rounds=${2:-1}

missing=()
for package in ucspi-tcp xinetd socat iproute2; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target VornTelSrv LoadClient BareSpawnServer TrivialBbs >/dev/null

bin=build/bench
bbs=$(realpath $bin/TrivialBbs)
work=$(mktemp -d /tmp/peers-bench-XXXXXX)
ulimit -n "$(ulimit -Hn)"

trap 'stop_server; rm -rf "$work"' EXIT

# start name port [hold-seconds]: starts it and waits until it listens.
start() {
  local name=$1 port=$2 hold=${3:-}
  case $name in
    ours)
      mkdir -p "$work/ours"
      cp build/VornTelSrv "$work/ours/"
      printf '[config]\r\nport=%s\r\nmaxconn=1024\r\nvisibility=2\r\ncommandline=%s %%H %s\r\n' \
        "$port" "$bbs" "$hold" >"$work/ours/VornTelSrv.INI"
      # Standard error (the event log) to a file on disk, as a sysop keeps it;
      # $work is under /tmp: see bench/log-bench.sh for the log's own cost.
      env -u DISPLAY "$work/ours/VornTelSrv" >/dev/null 2>"$work/ours/stderr.log" &
      ;;
    tcpserver) tcpserver -c 1024 -R -H -l 0 127.0.0.1 "$port" "$bbs" - &;;
    socat) socat "TCP-LISTEN:$port,bind=127.0.0.1,fork,reuseaddr" EXEC:"$bbs -" 2>/dev/null &;;
    xinetd)
      cat >"$work/xinetd.conf" <<CONF
service vorn-peers-bench
{
  type        = UNLISTED
  port        = $port
  bind        = 127.0.0.1
  socket_type = stream
  protocol    = tcp
  wait        = no
  user        = root
  server      = $bbs
  server_args = -
  instances   = UNLIMITED
  per_source  = UNLIMITED
  cps         = 100000 1
  flags       = REUSE
}
CONF
      xinetd -dontfork -f "$work/xinetd.conf" -pidfile "$work/xinetd.pid" &
      ;;
    bare) $bin/BareSpawnServer "$port" "$bbs" >/dev/null &;;
    bare50) $bin/BareSpawnServer "$port" "$bbs" 50 vfork >/dev/null &;;
    bare50s) $bin/BareSpawnServer "$port" "$bbs" 50 vfork-setsid >/dev/null &;;
  esac
  server_pid=$!
  for _ in $(seq 200); do
    backlog=$(ss -Hltn "sport = :$port" | awk '{print $3; exit}')
    [[ -n $backlog ]] && return
    sleep 0.05
  done
  echo "$name did not start" >&2
  exit 1
}

status() { awk -v k="$1:" '$1==k{print $2}' /proc/"$server_pid"/status; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

echo "limits: ours maxconn 1024, no rate limit; tcpserver -c 1024 -R -H -l 0;" \
  "socat fork (no limit); xinetd instances/per_source UNLIMITED, cps 100000;" \
  "bare: 4 threads posix_spawn; bare50: 50 threads vfork; bare50s: bare50 with setsid; no limits"
printf '%-5s %-9s %7s %9s %6s %7s %8s %8s %8s %8s %8s %7s\n' C server backlog served/s lost \
  failed first-med first-p99 bbs-med bbs-p99 peakRSS threads
declare -A rate=() p99=()
for c in 1 50 500; do
  for round in $(seq "$rounds"); do
    for server in ours tcpserver socat xinetd bare bare50 bare50s; do
      port=$($bin/LoadClient --free-port)
      start $server "$port"
      greeting=0
      [[ $server == ours || $server == bare* ]] && greeting=20
      peak_threads=0
      $bin/LoadClient --port "$port" --concurrency "$c" --seconds "$seconds" \
        --greeting $greeting >"$work/line" &
      client=$!
      while kill -0 $client 2>/dev/null; do
        t=$(status Threads || echo 0)
        (( t > peak_threads )) && peak_threads=$t
        sleep 0.2
      done
      wait $client || true
      line=$(cat "$work/line")
      hwm=$(status VmHWM)
      stop_server
      # For ours the first byte is the greeting; for the others, the BBS's line.
      first_med=$(field greeting_median_ms "$line")
      first_p99=$(field greeting_p99_ms "$line")
      printf '%-5s %-9s %7s %9s %6s %7s %8s %8s %8s %8s %7sK %7s\n' "$c" $server "$backlog" \
        "$(field rate "$line")" "$(field stalled "$line")" "$(field failed "$line")" \
        "$first_med" "$first_p99" "$(field bbs_median_ms "$line")" "$(field bbs_p99_ms "$line")" \
        "$hwm" "$peak_threads"
      rate[$c,$server]=$(awk -v a="${rate[$c,$server]:-0}" -v b="$(field rate "$line")" \
        'BEGIN{print a+b}')
      p99[$c,$server]=$(awk -v a="${p99[$c,$server]:-0}" -v b="$(field bbs_p99_ms "$line")" \
        'BEGIN{print a+b}')
    done
  done
  for peer in tcpserver socat xinetd bare bare50 bare50s; do
    awk -v c="$c" -v p=$peer -v o="${rate[$c,ours]}" -v b="${rate[$c,$peer]}" \
      'BEGIN{printf "C=%s ours/%s served/s = %.2f\n", c, p, (b > 0 ? o/b : 0)}'
  done
  awk -v c="$c" -v o="${p99[$c,ours]}" -v t="${p99[$c,tcpserver]}" \
    'BEGIN{printf "C=%s ours/tcpserver time to the BBS line p99 = %.2f\n", c, (t > 0 ? o/t : 0)}'
done

echo
echo "ours with 1024 callers online"
port=$($bin/LoadClient --free-port)
start ours "$port" 600
sleep 1
idle_rss=$(status VmRSS)
$bin/LoadClient --port "$port" --hold 1024 >"$work/held" &
client=$!
for _ in $(seq 1200); do
  grep -q held "$work/held" && break
  sleep 0.1
done
sleep 0.5
held_rss=$(status VmRSS)
held_threads=$(status Threads)
echo "idle RSS ${idle_rss} KiB; $(cat "$work/held"): RSS ${held_rss} KiB, ${held_threads} threads"
awk -v h="$held_rss" -v i="$idle_rss" 'BEGIN{printf "per caller: %.1f KiB\n", (h-i)/1024}'
started=$(date +%s.%N)
kill -TERM "$server_pid"
wait "$server_pid" && code=0 || code=$?
ended=$(date +%s.%N)
server_pid=
awk -v s="$started" -v e="$ended" -v c="$code" \
  'BEGIN{printf "close request with 1024 callers online: %.3f s, exit code %s\n", e-s, c}'
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
