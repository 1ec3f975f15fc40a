#!/usr/bin/env bash
# The SSH port in one run: SSH callers served per second at C=50 by the
# program's SSH port and by OpenSSH's sshd with a forced command that runs the
# same trivial BBS (a peer's way to give a BBS SSH callers), both with Ed25519
# host keys; bytes per second through the SSH relay for one caller whose BBS
# sends 100 MB, and through vorn-door for an SSH caller against a Telnet
# caller; resident memory per live SSH caller with 1,000 online, against a
# Telnet caller's.
# Needs openssh-server for sshd (installed when missing) and libssh-dev.
#   bench/ssh-bench.sh [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}

if [ ! -x /usr/sbin/sshd ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends openssh-server >/dev/null
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target VornTelSrv vorn-door SshBenchClient LoadClient TrivialBbs FloodBbs >/dev/null

bin=build/bench
work=$(mktemp -d /tmp/ssh-bench-XXXXXX)
pids=()
ulimit -n "$(ulimit -Hn)"
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
wait_port() { for _ in $(seq 300); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

ssh-keygen -q -t ed25519 -N '' -f "$work/caller"
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd_host_key"

# The program, with an SSH port; Command is what its BBS runs.
start_server() {
  local command=$1
  port=$(free_port); ssh_port=$(free_port)
  mkdir -p "$work/server"
  printf '[config]\r\nport=%s\r\nmaxconn=1100\r\nvisibility=2\r\nworkingdir=%s\r\ncommandline=%s\r\n[ssh]\r\nport=%s\r\nmaxstartups=1100\r\nmaxstartupsperaddress=1100\r\n' \
    "$port" "$work/server" "$command" "$ssh_port" >"$work/server/VornTelSrv.INI"
  build/VornTelSrv --settings "$work/server/VornTelSrv.INI" 2>"$work/server/log" &
  server_pid=$!; pids+=("$server_pid")
  wait_port "$ssh_port"
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; }

start_server "$PWD/$bin/TrivialBbs %H"
echo "program's SSH port, C=50: $($bin/SshBenchClient "$ssh_port" "$work/caller" calls 50 "$seconds")"
stop_server

sshd_port=$(free_port)
cp "$work/caller.pub" "$work/authorized_keys"
mkdir -p /run/sshd
cat >"$work/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/sshd_host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
MaxStartups 1000
MaxSessions 10
ForceCommand $PWD/$bin/TrivialBbs -
CONF
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!; pids+=("$sshd_pid")
wait_port "$sshd_port"
echo "OpenSSH sshd, forced command, C=50: $($bin/SshBenchClient "$sshd_port" "$work/caller" calls 50 "$seconds")"
kill "$sshd_pid"; wait "$sshd_pid" 2>/dev/null || true

start_server "$PWD/$bin/FloodBbs %H 100000000"
echo "relay, one SSH caller, 100 MB: $($bin/SshBenchClient "$ssh_port" "$work/caller" relay)"
stop_server

# The door bridge's two roads: a program that writes 100 MB through vorn-door
# to an SSH caller and to a Telnet caller that refuses every option.
start_server "$PWD/build/vorn-door %H -- /usr/bin/head -c 100000000 /dev/zero"
echo "vorn-door, one SSH caller, 100 MB: $($bin/SshBenchClient "$ssh_port" "$work/caller" relay)"
echo "vorn-door, one Telnet caller, 100 MB: $(python3 -c '
import socket, sys, time
IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251
caller = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
started = time.monotonic()
total, command = 0, b""
while True:
    data = caller.recv(1 << 16)
    if not data:
        break
    total += len(data)
    # The requests come before the program output, which is all zeros.
    if total <= 4096:
        for byte in data:
            command = command + bytes([byte]) if command or byte == IAC else b""
            if len(command) == 3:
                if command[1] in (DO, WILL):
                    caller.sendall(bytes([IAC, WONT if command[1] == DO else DONT, command[2]]))
                command = b""
seconds = time.monotonic() - started
print("bytes=%d seconds=%.2f mib-per-second=%.1f" % (total, seconds, total / seconds / 1048576))
' "$port")"
stop_server

# Memory per live caller: 1,000 SSH callers online, then 1,000 Telnet callers.
start_server "$PWD/$bin/TrivialBbs %H 600"
before=$(rss_kib "$server_pid")
coproc holders { $bin/SshBenchClient "$ssh_port" "$work/caller" hold 1000; }
read -r online <&"${holders[0]}"
after=$(rss_kib "$server_pid")
echo "SSH callers $online: server $before KiB -> $after KiB, $(( (after - before) / 1000 )) KiB per caller"
eval "exec ${holders[1]}>&-"
wait "$holders_PID" 2>/dev/null || true
stop_server
start_server "$PWD/$bin/TrivialBbs %H 600"
before=$(rss_kib "$server_pid")
coproc telnets { python3 -c '
import socket, sys
callers = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.recv(100)
    callers.append(s)
print("online=%d" % len(callers), flush=True)
sys.stdin.read()
' "$port"; }
read -r online <&"${telnets[0]}"
after=$(rss_kib "$server_pid")
echo "Telnet callers $online: server $before KiB -> $after KiB, $(( (after - before) / 1000 )) KiB per caller"
eval "exec ${telnets[1]}>&-"
wait "$telnets_PID" 2>/dev/null || true
stop_server
