#!/usr/bin/env bash
# Sends one file from one device of a small demo LAN to the other with veltrino-cli and
# checks that what arrived is what was sent. The LAN is two network namespaces on a
# bridge in a third, with test-only addresses (198.18.0.11, 198.18.0.12) that exist
# nowhere else; each device runs its own orb-daemon with folders of its own. The file is
# the first argument, else 256 MiB of random data on /dev/shm. Needs root. Everything it
# made is removed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${VELTRINO_BUILD_DIR:-$(pwd)/build}"
daemon="$build/bin/orb-daemon"
cli="$build/bin/veltrino-cli"
prefix="vsend-$$"
hub="$prefix-hub"
work="$(mktemp -d /dev/shm/veltrino-send.XXXXXX)"
pids=()

# Every process the demo started is ended (asked first, then killed) before the folders
# and namespaces it runs in go, whichever way the script ends.
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  for ns in "$prefix-d1" "$prefix-d2" "$hub"; do ip netns delete "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

file="${1:-}"
if [[ -z "$file" ]]; then
  file="$work/random.bin"
  head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
fi
file="$(realpath "$file")"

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
  mkdir -p "$work/d$device/data" "$work/d$device/run" "$work/d$device/home" "$work/d$device/saved"
  chmod 0700 "$work/d$device/run"
done

# Runs a command as device N: in its namespace, with its folders, a server address
# nothing answers, no crash reports and no updater. The command replaces the shell that
# runs this (ip netns exec and env exec in turn), so a backgrounded call's pid is the
# program's own: killing a backgrounded shell function would leave its program behind.
exec_on() {
  local device="$1"; shift
  exec ip netns exec "$prefix-d$device" env VELTRINO_DATA_DIR="$work/d$device/data" \
    XDG_RUNTIME_DIR="$work/d$device/run" HOME="$work/d$device/home" \
    VELTRINO_SERVER_URL="http://127.0.0.1:9" ORBAPPS_UPDATER=off VELTRINO_NO_AUTOSPAWN=1 "$@"
}
on() { (exec_on "$@"); }
# In the background, remembered for the clean-up.
on_background() {
  exec_on "$@" &
  pids+=($!)
}

for device in 1 2; do
  on_background "$device" "$daemon" >"$work/d$device/daemon.log" 2>&1
done
for device in 1 2; do
  for _ in $(seq 100); do on "$device" "$cli" --json status >/dev/null 2>&1 && break; sleep 0.1; done
  on "$device" "$cli" config set display_name "demo-device-$device"
  on "$device" "$cli" visibility everyone
done

echo "Waiting until demo-device-1 sees demo-device-2 ..."
for _ in $(seq 300); do
  if on 1 "$cli" --json devices 2>/dev/null | grep -q '"demo-device-2"'; then break; fi
  sleep 0.2
done
on 1 "$cli" devices

on_background 2 "$cli" receive --accept-all --save-dir "$work/d2/saved" >"$work/receive.out" 2>"$work/receive.err"
receiver="${pids[-1]}"
sleep 0.5

echo "Sending $file ($(stat -c %s "$file") bytes) ..."
start=$(date +%s.%N)
on 1 "$cli" send "$file" --to demo-device-2 --timeout 600
end=$(date +%s.%N)
wait "$receiver" || { cat "$work/receive.err" >&2; exit 1; }

saved="$(find "$work/d2/saved" -type f | head -1)"
sent_hash="$(b3sum --no-names "$file")"
saved_hash="$(b3sum --no-names "$saved")"
echo "sent:  $sent_hash"
echo "saved: $saved_hash ($saved)"
awk -v bytes="$(stat -c %s "$file")" -v s="$start" -v e="$end" \
  'BEGIN { printf "%.1f MB/s\n", bytes / 1048576 / (e - s) }'
[[ "$sent_hash" == "$saved_hash" ]] || { echo "the saved file differs from the sent one" >&2; exit 1; }
