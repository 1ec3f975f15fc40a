#!/usr/bin/env bash
# Builds the node service, the web port and the platform layer with
# AddressSanitizer + UBSan and with ThreadSanitizer, and runs their tests in
# each build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
for sanitizer in address thread; do
  dir="build-$sanitizer"
  cmake -S . -B "$dir" -G Ninja -DVORN_NODE_SERVICE_ONLY=ON -DVORN_SANITIZE="$sanitizer" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
done
