#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the service, orb-daemon, in
# the foreground: its status report first (data directory, socket, owner), then its
# log. Ctrl+C stops it in order.
#
# The service runs on a small demo LAN of its own: two network namespaces on a bridge
# in a third, with test-only addresses (198.18.0.11 and 198.18.0.12) that exist nowhere
# else, so trying it out sends nothing onto a real network. A second service, with data
# of its own, runs on the other device of that LAN; the two find each other over mDNS
# within seconds. Clients reach the foreground service through its local socket, which
# lives in the file system. Everything the demo made is removed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${VELTRINO_SKIP_INSTALL:-0}" != "1" ]]; then
  scripts/install-deps.sh
fi
scripts/build.sh

daemon="$(pwd)/build/components/orb-daemon/orb-daemon"
prefix="vdemo-$$"
hub="$prefix-hub"
peer_dir="$(mktemp -d /tmp/veltrino-demo-peer.XXXXXX)"
peer_pid=""

cleanup() {
  if [[ -n "$peer_pid" ]]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  for ns in "$prefix-d1" "$prefix-d2" "$hub"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$peer_dir"
}
trap cleanup EXIT

ip netns add "$hub"
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge stp_state 0 forward_delay 0 mcast_snooping 0
ip -n "$hub" link set br0 up
for device in 1 2; do
  ns="$prefix-d$device"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$hub" link add "p$device" type veth peer name lan0 netns "$ns"
  ip -n "$hub" link set "p$device" master br0 up
  ip -n "$ns" addr add "198.18.0.1$device/15" dev lan0
  ip -n "$ns" addr add "fd00::1$device/64" dev lan0 nodad
  ip -n "$ns" link set lan0 up
  ip -n "$ns" route add 224.0.0.0/4 dev lan0
done

mkdir -p "$peer_dir/data" "$peer_dir/run" "$peer_dir/home"
chmod 0700 "$peer_dir/run"
ip netns exec "$prefix-d2" env VELTRINO_DATA_DIR="$peer_dir/data" XDG_RUNTIME_DIR="$peer_dir/run" \
  HOME="$peer_dir/home" ORBAPPS_UPDATER=off "$daemon" >"$peer_dir/peer.log" 2>&1 &
peer_pid=$!

echo
"$daemon" --version
"$daemon" --status
echo
echo "Starting orb-daemon on device 198.18.0.11 of the demo LAN; a second service runs on"
echo "198.18.0.12 (its log: $peer_dir/peer.log). Ctrl+C stops both. Clients send one JSON"
echo "request per line to the socket above, for example {\"cmd\":\"get_snapshot\"}: within a few"
echo "seconds its \"devices\" list the other service."
ip netns exec "$prefix-d1" env ORBAPPS_UPDATER=off "$daemon" || true
