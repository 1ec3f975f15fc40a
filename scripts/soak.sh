#!/usr/bin/env bash
# Soak test of the built program: a mixed population of callers, every node
# held, a close request with callers online; then the same program under
# attack with its defences on. Builds the program and the drivers.
#   scripts/soak.sh [callers, default 20000] [seconds for the mixed phase, default 240]
set -euo pipefail
cd "$(dirname "$0")/.."
callers="${1:-20000}"
seconds="${2:-240}"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target VornTelSrv SoakDriver SoakBbs SoakAttack >/dev/null
# Each caller needs descriptors in the driver as well.
ulimit -n "$(ulimit -Hn)"
status=0
env -u DISPLAY build/tests/soak/SoakDriver build/VornTelSrv build/tests/soak/SoakBbs \
  "$callers" "$seconds" || status=1
env -u DISPLAY build/tests/soak/SoakAttack build/VornTelSrv build/tests/soak/SoakBbs || status=1
exit "$status"
