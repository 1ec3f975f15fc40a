#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server. A first run (no
# settings file yet) serves the bundled demo BBS on port 2323.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target VornTelSrv demo-bbs vorn-door

settings=build/VornTelSrv.INI
if [ ! -e "$settings" ]; then
  home="$PWD/build/demo-bbs-home"
  mkdir -p "$home"
  printf '[config]\r\nport=2323\r\nmaxconn=255\r\nvisibility=2\r\nworkingdir=%s\r\ncommandline=demo-bbs %%N %%H\r\n' \
    "$home" >"$settings"
  echo "First run: $settings now serves the demo BBS on port 2323."
fi
port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' "$settings" | head -n1)
echo "VornTelSrv is starting. Connect with:  telnet 127.0.0.1 ${port:-23}"
echo "Stop it with Ctrl+C (or close its window)."
exec build/VornTelSrv "$@"
