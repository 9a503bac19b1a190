#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the service, orb-daemon, in
# the foreground: its status report first (data directory, socket, owner), then its
# log. Ctrl+C stops it in order. The service runs in a network namespace of its own
# (loopback only), so trying it out sends nothing onto the network; its clients reach
# it through the local socket, which lives in the file system.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${VELTRINO_SKIP_INSTALL:-0}" != "1" ]]; then
  scripts/install-deps.sh
fi
scripts/build.sh

daemon=build/components/orb-daemon/orb-daemon
echo
"$daemon" --version
"$daemon" --status
echo
echo "Starting orb-daemon; Ctrl+C stops it. Clients send one JSON request per line to the"
echo "socket above, for example {\"cmd\":\"get_snapshot\"}."
exec unshare --net "$daemon"
