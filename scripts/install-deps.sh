#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Costs nothing when they are already there: apt runs only for what is missing.
set -euo pipefail

build_packages=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core fonts-liberation
  libgtest-dev libgmock-dev libx11-dev libxcb1-dev libxau-dev
  libwslay-dev nettle-dev nodejs
)
test_packages=(
  clang libclang-rt-14-dev
  xvfb trayer openbox xdotool x11-utils imagemagick xterm xfonts-base
  telnet tmux socat bsdgames procps desktop-file-utils libcap2-bin
  chromium python3 python3-websockets nginx openssl
)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  test) wanted+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# Debian's nodejs comes without npm; a nodejs that brings its own (NodeSource's)
# conflicts with Debian's npm package.
command -v npm >/dev/null || missing+=(npm)

install_page() { "$(dirname "$0")/install-web-page.sh"; }
if [ ${#missing[@]} -eq 0 ]; then
  install_page
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_page
