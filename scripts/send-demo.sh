#!/usr/bin/env bash
# Sends one file from one device of a small demo LAN to the other with veltrino-cli and
# checks that what arrived is what was sent. The LAN is two network namespaces on a
# bridge in a third, with test-only addresses (198.18.0.11, 198.18.0.12) that exist
# nowhere else; each device runs its own orb-daemon with folders of its own. The file is
# the first argument, else 256 MiB of random data on /dev/shm. Needs root. Everything it
# made is removed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo-lib.sh

prefix="vsend-$$"
hub="$prefix-hub"
file="$(demo_file "${1:-}")"

demo_namespace "$hub"
ip -n "$hub" link add br0 type bridge stp_state 0 forward_delay 0 mcast_snooping 0
ip -n "$hub" link set br0 up
for device in 1 2; do
  ns="$prefix-d$device"
  device_ns[$device]="$ns"
  demo_namespace "$ns"
  ip -n "$hub" link add "p$device" type veth peer name lan0 netns "$ns"
  ip -n "$hub" link set "p$device" master br0 up
  ip -n "$ns" addr add "198.18.0.1$device/15" dev lan0
  ip -n "$ns" addr add "fd00::1$device/64" dev lan0 nodad
  ip -n "$ns" link set lan0 up
  ip -n "$ns" route add 224.0.0.0/4 dev lan0
  demo_device_folders "$device"
done

demo_start_devices 1 2
demo_wait_until_listed 1 2
demo_receive 2
demo_send_and_compare "$file" 1 2
