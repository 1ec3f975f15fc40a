#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server. A first run (no
# settings file yet) serves the bundled demo BBS on port 2323.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target VornTelSrv demo-bbs

settings=build/VornTelSrv.INI
if [ ! -e "$settings" ]; then
  home="$PWD/build/demo-bbs-home"
  mkdir -p "$home"
  # The demo BBS speaks UTF-8, so the web page starts in UTF-8 too.
  printf '[config]\r\nport=2323\r\nmaxconn=255\r\nvisibility=2\r\nworkingdir=%s\r\ncommandline=demo-bbs %%N %%H\r\n[web]\r\nport=8023\r\ncharset=utf-8\r\n' \
    "$home" >"$settings"
  echo "First run: $settings now serves the demo BBS on port 2323, and in a browser on port 8023."
fi
port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$settings" | head -n1)
echo "VornTelSrv is starting. Connect with:  telnet 127.0.0.1 ${port:-23}"
web_port=$(sed -n '/^\[web\]/,/^\[/s/^port=\([0-9]*\).*/\1/p' "$settings" | head -n1)
if [ -n "$web_port" ] && [ "$web_port" != 0 ]; then
  echo "or open http://127.0.0.1:$web_port/ in a browser."
fi
echo "Stop it with Ctrl+C (or close its window)."
exec build/VornTelSrv "$@"
