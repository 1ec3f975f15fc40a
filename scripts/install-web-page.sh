#!/usr/bin/env bash
# Installs the web page's npm packages (xterm.js) exactly as package-lock.json
# pins them, into web/page/node_modules. Costs nothing when they are there
# already: npm runs only when the lock file has changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../web/page"
stamp=node_modules/.vorn-installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "npm is missing: run scripts/install-deps.sh build" >&2
  exit 1
fi
echo "Installing the web page's packages (npm ci)" >&2
npm ci --no-audit --no-fund --loglevel=error >&2
cp package-lock.json "$stamp"
