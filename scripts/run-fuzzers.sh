#!/usr/bin/env bash
# Builds every libFuzzer target in tests/fuzz with clang (node service and
# platform and web, under ASan and UBSan) and runs each for the given number of
# seconds, default 60, printing its executions and corpus size.
# The corpus grows in build-fuzz/corpus/<target>, seeded from tests/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh test
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVORN_FUZZERS=ON \
      -DVORN_NODE_SERVICE_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target fuzzers

status=0
for source in tests/fuzz/*Fuzzer.cpp; do
  name="$(basename "$source" .cpp)"
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  log="$dir/$name.log"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$dir/tests/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$dir/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    verdict=ok
  else
    verdict=FAILED
    status=1
    tail -n 40 "$log" >&2
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  files="$(find "$corpus" -type f | wc -l)"
  echo "$name: $verdict, ${runs:-?} executions in ${seconds} s, corpus $files inputs"
done
exit "$status"
