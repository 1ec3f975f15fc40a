#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server. A first run (no
# settings file yet) serves the bundled demo BBS on port 2323.
#
#   VORNTELSRV_PORT=2424 ./run.sh   serves on another port, and keeps it in the settings file
#
# The port comes from the environment, so that every argument still goes to
# the program itself (./run.sh --check, ./run.sh -platform xcb, ...).
set -euo pipefail
cd "$(dirname "$0")"
settings=build/VornTelSrv.INI

# The value of a key in the first section of that name, as the server reads it:
# names without regard to case, blanks around names and values left out.
ini_value() {
  [ -f "$settings" ] || return 0
  awk -v section="$1" -v key="$2" '
    function trim(text) { gsub(/^[ \t]+|[ \t]+$/, "", text); return text }
    { sub(/\r$/, "") }
    /^[ \t]*\[[^]]*\]/ {
      if (inside) exit
      name = $0; sub(/^[ \t]*\[/, "", name); sub(/\].*$/, "", name)
      inside = tolower(trim(name)) == section
      next
    }
    inside && index($0, "=") > 0 && tolower(trim(substr($0, 1, index($0, "=") - 1))) == key {
      print trim(substr($0, index($0, "=") + 1)); exit
    }' "$settings"
}

# Sets port= in section [config] of the settings file, in its place, keeping
# every other line and the lines' ends as they are.
set_port() {
  local changed="$settings.run-sh.$$"
  awk -v port="$1" '
    function trim(text) { gsub(/^[ \t]+|[ \t]+$/, "", text); return text }
    {
      line = $0; cr = sub(/\r$/, "", line) ? "\r" : ""
      if (line ~ /^[ \t]*\[[^]]*\]/) {
        if (inside && !done) { print "port=" port cr; done = 1 }
        name = line; sub(/^[ \t]*\[/, "", name); sub(/\].*$/, "", name)
        inside = !seen && tolower(trim(name)) == "config"
        seen = seen || inside
      } else if (inside && !done && index(line, "=") > 0 &&
                 tolower(trim(substr(line, 1, index(line, "=") - 1))) == "port") {
        print "port=" port cr; done = 1; next
      }
      print
    }
    END {
      if (!seen) printf "[config]\r\n"
      if (!done) printf "port=%s\r\n", port
    }' "$settings" >"$changed"
  mv "$changed" "$settings"
}

# Whether something on this machine accepts calls on the port now.
port_taken() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Before anything is installed or built: a port that cannot be had is said at once.
wanted="${VORNTELSRV_PORT:-}"
if [ -n "$wanted" ]; then
  if ! [[ "$wanted" =~ ^[0-9]{1,5}$ ]] || ((10#$wanted < 1 || 10#$wanted > 65535)); then
    echo "VORNTELSRV_PORT=\"$wanted\" is no port: give a number from 1 to 65535." >&2
    exit 2
  fi
  wanted=$((10#$wanted))
fi
port="${wanted:-$(ini_value config port)}"
if [ -z "$port" ] && [ ! -e "$settings" ]; then
  port=2323
fi
if [[ "$port" =~ ^[0-9]{1,5}$ ]] && port_taken "$((10#$port))"; then
  echo "Port $port is in use on this machine (a server from an earlier ./run.sh still running?)." >&2
  if [ -n "$wanted" ]; then
    echo "Choose another one: VORNTELSRV_PORT=2424 ./run.sh" >&2
  else
    echo "Stop what holds it, or choose another port: VORNTELSRV_PORT=2424 ./run.sh" >&2
    echo "(which keeps it as port= in section [config] of $settings)." >&2
  fi
  exit 1
fi

scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target VornTelSrv demo-bbs vorn-door

if [ ! -e "$settings" ]; then
  home="$PWD/build/demo-bbs-home"
  mkdir -p "$home"
  # The demo BBS speaks UTF-8, so the web page starts in UTF-8 too.
  printf '[config]\r\nport=%s\r\nmaxconn=255\r\nvisibility=2\r\nworkingdir=%s\r\ncommandline=demo-bbs %%N %%H\r\n[web]\r\nport=8023\r\naddresses=127.0.0.1 ::1\r\ncharset=utf-8\r\n[listen]\r\naddresses=127.0.0.1 ::1\r\n' \
    "${port:-2323}" "$home" >"$settings"
  echo "First run: $settings now serves the demo BBS on port ${port:-2323} of 127.0.0.1 and ::1, and in a browser on port 8023."
elif [ -n "$wanted" ]; then
  set_port "$wanted"
fi
echo "VornTelSrv is starting. Connect with:  telnet 127.0.0.1 ${port:-23}   (or telnet ::1 ${port:-23})"
web_port="$(ini_value web port)"
if [[ "$web_port" =~ ^[0-9]+$ ]] && [ "$web_port" -ge 1 ] && [ "$web_port" -le 65535 ]; then
  echo "                   or in a browser:  http://127.0.0.1:$((10#$web_port))/"
fi
echo "Another port: VORNTELSRV_PORT=2424 ./run.sh. Stop it with Ctrl+C (or close its window)."
exec build/VornTelSrv "$@"
