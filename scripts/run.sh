#!/usr/bin/env bash
# Installs the dependencies, builds everything and sends a file between two devices
# with veltrino-cli (scripts/send-demo.sh): a file given as the first argument, else
# 256 MiB of random data, checked by its BLAKE3 on arrival.
#
# The devices are a small demo LAN of their own: two network namespaces on a bridge in
# a third, with test-only addresses (198.18.0.11 and 198.18.0.12) that exist nowhere
# else, so trying it out sends nothing onto a real network. Each runs its own orb-daemon
# with folders of its own. Everything the demo made is removed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${VELTRINO_SKIP_INSTALL:-0}" != "1" ]]; then
  scripts/install-deps.sh
fi
scripts/build.sh

exec scripts/send-demo.sh "$@"
