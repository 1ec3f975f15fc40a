#!/usr/bin/env bash
# Soak test of the built program: a mixed population of callers, every node
# held, a close request with callers online. Builds the program and the driver.
#   scripts/soak.sh [callers, default 20000] [seconds for the mixed phase, default 240]
set -euo pipefail
cd "$(dirname "$0")/.."
callers="${1:-20000}"
seconds="${2:-240}"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target VornTelSrv SoakDriver SoakBbs >/dev/null
# Each caller needs descriptors in the driver as well.
ulimit -n "$(ulimit -Hn)"
env -u DISPLAY build/tests/soak/SoakDriver build/VornTelSrv build/tests/soak/SoakBbs \
  "$callers" "$seconds"
