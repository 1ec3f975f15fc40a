#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need:
#   scripts/install-deps.sh [build|run|test|style]  (run: build and what ./run.sh's next step uses;
#                                                     test: all of them; style: build and the
#                                                     format and naming checkers)
# Costs nothing when they are already there: apt runs only for what is missing. When another apt
# or dpkg holds its locks (an unattended upgrade on a fresh machine), it waits for them, up to
# VORN_APT_LOCK_WAIT seconds (default 600).
set -euo pipefail

build_packages=(
  cmake g++ ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core fonts-liberation
  libgtest-dev libgmock-dev libx11-dev libxcb1-dev libxau-dev
  libcap2-bin libwslay-dev nettle-dev zlib1g-dev nodejs libssh-dev
)
run_packages=(
  telnet
)
test_packages=(
  clang libclang-rt-14-dev
  xvfb trayer openbox xdotool x11-utils imagemagick xterm xfonts-base
  tmux socat bsdgames procps desktop-file-utils fail2ban
  putty-tools netcat-openbsd nethack-console inetutils-telnetd
  chromium python3 python3-websockets nginx openssl haproxy libnginx-mod-stream
  openssh-client python3-paramiko
  iproute2 nftables ucspi-tcp
)
style_packages=(
  clang-format clang-tidy
)

wanted=("${build_packages[@]}")
case "${1:-build}" in
  build) ;;
  run) wanted+=("${run_packages[@]}") ;;
  test) wanted+=("${run_packages[@]}" "${test_packages[@]}") ;;
  style) wanted+=("${style_packages[@]}") ;;
  *) echo "usage: $0 [build|run|test|style]" >&2; exit 2 ;;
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

# The web page's npm packages, once the Debian ones are there.
install_page() { "$(dirname "$0")/install-web-page.sh"; }
if [ ${#missing[@]} -eq 0 ]; then
  install_page
  exit 0
fi

lock_wait=${VORN_APT_LOCK_WAIT:-600}
dpkg_frontend_lock=/var/lib/dpkg/lock-frontend
lists_lock=/var/lib/apt/lists/lock

# The process that holds a lock on the file, as "PID (name)"; nothing if none does. apt and dpkg
# take fcntl locks, and /proc/locks lists every holder by device and inode (waiters are marked
# "->"), so this needs no tool beyond coreutils and awk.
lock_holder() {
  local file=$1 id pid name
  [ -e "$file" ] || return 0
  id=$(stat -c '%Hd %Ld %i' "$file" | awk '{ printf "%02x:%02x:%s", $1, $2, $3 }')
  pid=$(awk -v id="$id" '$2 != "->" && $6 == id { print $5; exit }' /proc/locks)
  [ -n "$pid" ] || return 0
  name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "gone")
  echo "$pid ($name)"
}

# Waits until neither lock that `apt-get update` needs is held, telling once what it waits for;
# gives up at the deadline.
wait_for_apt_locks() {
  local deadline=$1 told="" file holder
  for file in "$dpkg_frontend_lock" "$lists_lock"; do
    while holder=$(lock_holder "$file") && [ -n "$holder" ]; do
      if [ "$SECONDS" -ge "$deadline" ]; then
        echo "Gave up waiting for $file after ${lock_wait} s: still held by process $holder." >&2
        echo "Run this script again once that apt or dpkg has finished." >&2
        exit 1
      fi
      if [ "$told" != "$file $holder" ]; then
        echo "Waiting for $file, held by process $holder (another apt or dpkg is at work;" \
          "up to ${lock_wait} s in all)..." >&2
        told="$file $holder"
      fi
      sleep 2
    done
  done
}

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
deadline=$((SECONDS + lock_wait))
# This apt (2.6) has no lock time-out for `update`: it fails at once on a held lock. So it waits
# here, and once more should another apt take the lock between the look and the start.
until wait_for_apt_locks "$deadline"; "${sudo_cmd[@]}" apt-get update -qq; do
  if [ -z "$(lock_holder "$lists_lock")$(lock_holder "$dpkg_frontend_lock")" ] ||
    [ "$SECONDS" -ge "$deadline" ]; then
    echo "apt-get update failed." >&2
    exit 1
  fi
done
# apt-get install waits for the dpkg lock itself, but silently with -qq; so the wait is told here.
wait_for_apt_locks "$deadline"
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout="$((deadline > SECONDS ? deadline - SECONDS : 1))" "${missing[@]}" >/dev/null
install_page
