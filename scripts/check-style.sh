#!/usr/bin/env bash
# Style kept by tools: every C++ file as clang-format lays it out (.clang-format), and the naming
# of each folder (.clang-tidy files: the house names in app/, nodes/, web/, ssh/, controls/, plain C++
# in platform/, telnet/ and door/). The naming check reads build/compile_commands.json: run after ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh style
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files laid out as .clang-format says"
[ -f build/compile_commands.json ] || { echo "build/compile_commands.json is missing: run ./test.sh first" >&2; exit 1; }
mapfile -t units < <(git ls-files 'app/*.cpp' 'nodes/*.cpp' 'web/*.cpp' 'controls/*.cpp' 'platform/*.cpp' \
  'telnet/*.cpp' 'door/*.cpp' 'ssh/*.cpp' | grep -v '^web/page/')
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p build --quiet 2>/tmp/vorn-tidy.$$ |
  grep -E 'warning:|error:' | sort -u > /tmp/vorn-tidy-findings.$$ || true
rm -f /tmp/vorn-tidy.$$
if [ -s /tmp/vorn-tidy-findings.$$ ]; then
  cat /tmp/vorn-tidy-findings.$$ >&2
  rm -f /tmp/vorn-tidy-findings.$$
  echo "clang-tidy: names that break the folder's naming (see docs/ARCHITECTURE.md, Naming)" >&2
  exit 1
fi
rm -f /tmp/vorn-tidy-findings.$$
echo "clang-tidy: ${#units[@]} translation units named as their folder's .clang-tidy says"
