#!/usr/bin/env bash
# Installs VornTelSrv as a headless system service on port 23:
#   sudo packaging/install-service.sh [PREFIX]      (default /opt/vorntelsrv)
# Builds if needed, installs to PREFIX, makes the service user, gives it the
# settings file (and nothing else under PREFIX), moves SSH host keys that an
# earlier version made in the state directory to root's /etc/vorntelsrv, and
# installs, enables and starts the systemd unit.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-/opt/vorntelsrv}
user=vorntelsrv

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: run this as root (sudo $0 $*)" >&2
  exit 1
fi

if [ ! -x build/VornTelSrv ] || [ ! -x build/demo-bbs ]; then
  scripts/install-deps.sh build
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target VornTelSrv demo-bbs
fi
cmake --install build --prefix "$prefix"

if ! getent passwd "$user" >/dev/null; then
  useradd --system --user-group --home-dir /var/lib/$user --no-create-home \
    --shell /usr/sbin/nologin --comment "VornTelSrv Telnet node server" "$user"
fi
# The server writes its settings back when it closes; everything else stays root's.
chown "$user:$user" "$prefix/VornTelSrv.INI"
chmod 0644 "$prefix/VornTelSrv.INI"

# The server starts as root and reads its SSH host keys from /etc/vorntelsrv
# (making them there at its first start). Keys an earlier version made in the
# state directory, where every BBS could read them, move there, so that callers'
# known_hosts still match; delete them there for new keys if a BBS was not trusted.
keys=/etc/vorntelsrv
for key in ssh_host_ed25519_key ssh_host_rsa_key; do
  old=/var/lib/$user/$key
  if [ -f "$old" ] && [ ! -L "$old" ] && [ -f "$old.pub" ] && [ ! -L "$old.pub" ] &&
    [ ! -e "$keys/$key" ]; then
    install -d -m 0755 -o root -g root "$keys"
    install -m 0600 -o root -g root "$old" "$keys/$key"
    install -m 0644 -o root -g root "$old.pub" "$keys/$key.pub"
    rm -f "$old" "$old.pub"
    echo "Moved $old to $keys/$key (BBS processes could read it where it was)"
  fi
done

unit=/etc/systemd/system/vorntelsrv.service
install -m 0644 "$prefix/share/vorntelsrv/vorntelsrv.service" "$unit"
echo "Installed $unit"
if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl enable --now vorntelsrv.service
  systemctl --no-pager status vorntelsrv.service || true
else
  echo "systemd is not running here; start it later with: systemctl enable --now vorntelsrv"
fi
