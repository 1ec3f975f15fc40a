#!/usr/bin/env bash
# The web port in one run: web callers served per second at C=50 against
# Telnet callers of the same server and BBS, with the server's CPU time per
# served caller of each, and the times of one web call (to the BBS's line and
# from it to the close frame); web callers served per second at C=50 by the
# program's own web port and by websockify in front of its Telnet port; bytes
# per second through the relay for one caller whose BBS sends 100 MB, against
# a plain Telnet caller; resident memory per live web caller with 1,000
# online (and Telnet callers, to compare); and how much the server grows while a web caller that stops reading
# has a BBS that sends 100 MB.
# Installs websockify when it is missing; builds the program and the benches.
#   bench/web-bench.sh [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

if ! dpkg-query -W -f='${Status}' websockify 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends websockify >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target VornTelSrv LoadClient WebBenchClient TrivialBbs FloodBbs >/dev/null

bin=build/bench
work=$(mktemp -d /tmp/web-bench-XXXXXX)
server_pid=
proxy_pid=
ulimit -n "$(ulimit -Hn)"

stop() {
  for pid in $proxy_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  server_pid=
  proxy_pid=
}
trap 'stop; rm -rf "$work"' EXIT

listening() {
  for _ in $(seq 300); do
    [[ -n $(ss -Hltn "sport = :$1") ]] && return
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

# serve "COMMAND LINE": the program with a Telnet and a web port.
serve() {
  telnet_port=$($bin/LoadClient --free-port)
  web_port=$($bin/LoadClient --free-port)
  mkdir -p "$work/ours"
  cp build/VornTelSrv "$work/ours/"
  printf '[config]\r\nport=%s\r\nmaxconn=1024\r\nvisibility=2\r\nworkingdir=%s\r\ncommandline=%s\r\n[web]\r\nport=%s\r\n' \
    "$telnet_port" "$work/ours" "$1" "$web_port" >"$work/ours/VornTelSrv.INI"
  env -u DISPLAY "$work/ours/VornTelSrv" >/dev/null 2>"$work/ours/log" &
  server_pid=$!
  listening "$telnet_port"
  listening "$web_port"
}

rss() { awk '$1=="VmRSS:"{print $2}' /proc/"$server_pid"/status; }
# The server's CPU time so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' /proc/"$server_pid"/stat; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

trivial=$(realpath $bin/TrivialBbs)
flood=$(realpath $bin/FloodBbs)

echo "== web callers against Telnet callers, C=50, ${seconds} s each"
serve "$trivial %H"
# First, while no earlier call's port waits out its TIME_WAIT.
times=$($bin/WebBenchClient times "$web_port" 200)
ticks=$(getconf CLK_TCK)
before=$(cpu_ticks)
web=$($bin/WebBenchClient load "$web_port" 50 "$seconds")
web_ticks=$(( $(cpu_ticks) - before ))
before=$(cpu_ticks)
telnet=$($bin/LoadClient --port "$telnet_port" --concurrency 50 --seconds "$seconds" --from 127.0.1.1/50)
telnet_ticks=$(( $(cpu_ticks) - before ))
failed_pairs=$(grep -c 'transport=web error=' "$work/ours/log" || true)
stop
echo "web callers:    $web"
echo "Telnet callers: $telnet"
echo "one web call after another: $times"
echo "web calls that found no relay pair (busy ... transport=web error=...): $failed_pairs"
awk -v w="$(field rate "$web")" -v t="$(field rate "$telnet")" \
    -v ws="$(field served "$web")" -v ts="$(field served "$telnet")" \
    -v wt="$web_ticks" -v tt="$telnet_ticks" -v hz="$ticks" \
  'BEGIN{printf "web/Telnet served/s = %.2f; CPU per served caller: web %.0f us, Telnet %.0f us\n",
         (t > 0 ? w/t : 0), (ws > 0 ? wt/hz/ws*1e6 : 0), (ts > 0 ? tt/hz/ts*1e6 : 0)}'

echo
echo "== web callers served per second, C=50, ${seconds} s each"
serve "$trivial %H"
ours=$($bin/WebBenchClient load "$web_port" 50 "$seconds")
proxy_port=$($bin/LoadClient --free-port)
websockify "127.0.0.1:$proxy_port" "127.0.0.1:$telnet_port" >/dev/null 2>&1 &
proxy_pid=$!
listening "$proxy_port"
theirs=$($bin/WebBenchClient load "$proxy_port" 50 "$seconds")
stop
echo "ours (web port):                 $ours"
echo "websockify in front of Telnet:   $theirs"
awk -v o="$(field rate "$ours")" -v t="$(field rate "$theirs")" \
  'BEGIN{printf "ours/websockify served/s = %.2f\n", (t > 0 ? o/t : 0)}'

echo
echo "== one caller, a BBS that sends 100 MB"
serve "$flood %H 100000000"
web=$($bin/WebBenchClient drain "$web_port")
telnet=$($bin/WebBenchClient telnet "$telnet_port")
stop
echo "web caller:    $web"
echo "Telnet caller: $telnet"
awk -v w="$(field mbps "$web")" -v t="$(field mbps "$telnet")" \
  'BEGIN{printf "web/Telnet bytes per second = %.2f\n", (t > 0 ? w/t : 0)}'

echo
echo "== 1,000 web callers online"
serve "$trivial %H 600"
sleep 1
idle=$(rss)
mkfifo "$work/hold-in"
$bin/WebBenchClient hold "$web_port" 1000 <"$work/hold-in" >"$work/held" &
client=$!
exec 7>"$work/hold-in"
for _ in $(seq 1200); do
  grep -q 'held\|failed' "$work/held" && break
  sleep 0.1
done
sleep 1
held=$(rss)
threads=$(awk '$1=="Threads:"{print $2}' /proc/"$server_pid"/status)
fds=$(ls /proc/"$server_pid"/fd | wc -l)
echo "idle RSS ${idle} KiB; $(cat "$work/held"): RSS ${held} KiB, ${threads} threads, ${fds} descriptors"
awk -v h="$held" -v i="$idle" 'BEGIN{printf "per web caller: %.1f KiB\n", (h-i)/1000}'
exec 7>&-
wait "$client" || true
stop
# The same for Telnet callers, to compare.
serve "$trivial %H 600"
sleep 1
idle=$(rss)
$bin/LoadClient --port "$telnet_port" --hold 1000 >"$work/held-telnet" &
client=$!
for _ in $(seq 1200); do
  grep -q held "$work/held-telnet" && break
  sleep 0.1
done
sleep 1
held=$(rss)
echo "Telnet: idle RSS ${idle} KiB; $(cat "$work/held-telnet"): RSS ${held} KiB"
awk -v h="$held" -v i="$idle" 'BEGIN{printf "per Telnet caller: %.1f KiB\n", (h-i)/1000}'
kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
stop

echo
echo "== a web caller that stops reading while its BBS sends 100 MB"
serve "$flood %H 100000000"
sleep 1
before=$(rss)
mkfifo "$work/stall-in"
$bin/WebBenchClient stall "$web_port" <"$work/stall-in" >"$work/stalled" &
client=$!
exec 8>"$work/stall-in"
for _ in $(seq 100); do
  grep -q stalled "$work/stalled" && break
  sleep 0.1
done
peak=$before
for _ in $(seq 50); do
  now=$(rss)
  (( now > peak )) && peak=$now
  sleep 0.1
done
bbs_alive=$(pgrep -c -P "$server_pid" FloodBbs || true)
echo "RSS before ${before} KiB, highest in 5 s of stall ${peak} KiB; BBS still sending: ${bbs_alive}"
awk -v p="$peak" -v b="$before" 'BEGIN{printf "growth: %.2f MiB (limit 2 MiB)\n", (p-b)/1024}'
exec 8>&-
wait "$client" || true
stop
