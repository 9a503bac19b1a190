#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the fuzz targets need.
# Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache mold
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libexpected-dev nlohmann-json3-dev
  libzstd-dev libre2-dev libicu-dev
  libsodium-dev libssl-dev zlib1g-dev libsqlite3-dev libusrsctp-dev libarchive-dev minisign
  libboost1.81-dev libcli11-dev libcurl4-openssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  b3sum iw util-linux iproute2 socat nftables conntrack vde-switch vde-wirefilter tmux
  coturn jq sqlite3
  libwebkit2gtk-4.1-dev libgtk-3-dev libdbusmenu-glib-dev libbrotli-dev libx11-dev libnautilus-extension-dev nautilus
  libsystemd-dev
  xvfb openbox dbus-daemon xdotool x11-utils imagemagick shared-mime-info
  chromium
  python3 python3-zeroconf
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
# coturn is for the tests, which run turnserver inside their own namespaces; the system
# service it ships stays off.
# The GUI's tests run their own desktop: Xvfb, openbox and a private dbus-daemon
# (never dbus-x11, whose autolaunch would start a bus the test does not own). The
# front end builds with the machine's Node 20, not Debian's.
# The front end's browser tests drive Debian's chromium through playwright-core, which
# never downloads a browser of its own. Debian's nodejs (18) is too old for the front
# end's tools and is never installed here: the machine's own Node must be 20.19 or later.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-deps: node and npm (20.19 or later) are needed for the front end" >&2
  exit 1
fi
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "install-deps: node $(node --version) is older than 20.19" >&2
  exit 1
fi
