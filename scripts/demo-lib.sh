# What the demos share, sourced by them from the repository's root: the programs, a work
# folder on /dev/shm, the clean-up of everything a demo made, and running a command as a
# device of the demo (in its namespace, with its own folders). Needs root.
#
# A demo adds each namespace with demo_namespace, maps its devices to namespaces in
# device_ns (device number -> namespace name) and starts what runs in the background
# with demo_background or on_background, so the clean-up finds all of it.

build="${VELTRINO_BUILD_DIR:-$(pwd)/build}"
daemon="$build/bin/orb-daemon"
cli="$build/bin/veltrino-cli"
test_server="$build/bin/veltrino-test-server"
work="$(mktemp -d /dev/shm/veltrino-demo.XXXXXX)"
pids=()
namespaces=()
declare -A device_ns=()
# What every device's programs get besides their folders; a demo may change it before it
# starts them. The default server address is one nothing answers.
device_env=(VELTRINO_SERVER_URL="http://127.0.0.1:9")

# Every process the demo started is ended (asked first, then killed) before the folders
# and namespaces it runs in go, whichever way the script ends. What still runs in a
# namespace the demo made (a child one of them left) goes too, and then the namespaces,
# the last made first.
demo_cleanup() {
  trap - EXIT INT TERM
  local pid ns i
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for ((i = ${#namespaces[@]} - 1; i >= 0; i--)); do ip netns delete "${namespaces[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap demo_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A new namespace with lo up, deleted by the clean-up.
demo_namespace() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}

# The folders of device N under the work folder.
demo_device_folders() {
  mkdir -p "$work/d$1/data" "$work/d$1/run" "$work/d$1/home" "$work/d$1/saved"
  chmod 0700 "$work/d$1/run"
}

# Runs a command in the background in namespace NS, remembered for the clean-up. ip netns
# exec replaces the shell that runs it, so the pid is the program's own: killing a
# backgrounded shell would leave its program behind.
demo_background() {
  local ns="$1"; shift
  exec ip netns exec "$ns" "$@" &
  pids+=($!)
}

# Runs a command as device N: in its namespace, with its folders, no crash reports, no
# updater and no service started by the command line itself. The command replaces the
# shell that runs this (ip netns exec and env exec in turn).
exec_on() {
  local device="$1"; shift
  exec ip netns exec "${device_ns[$device]}" env VELTRINO_DATA_DIR="$work/d$device/data" \
    XDG_RUNTIME_DIR="$work/d$device/run" HOME="$work/d$device/home" "${device_env[@]}" \
    ORBAPPS_UPDATER=off VELTRINO_NO_AUTOSPAWN=1 "$@"
}
on() { (exec_on "$@"); }
# In the background, remembered for the clean-up.
on_background() {
  exec_on "$@" &
  pids+=($!)
}

# Starts the service of each device given, waits until it answers and names it
# demo-device-N, visible to everyone. The service's log is $work/dN/daemon.log.
demo_start_devices() {
  local device
  for device in "$@"; do
    on_background "$device" "$daemon" >"$work/d$device/daemon.log" 2>&1
  done
  for device in "$@"; do
    for _ in $(seq 100); do on "$device" "$cli" --json status >/dev/null 2>&1 && break; sleep 0.1; done
    on "$device" "$cli" config set display_name "demo-device-$device"
    on "$device" "$cli" visibility everyone
  done
}

# Waits (a minute at most) until device FROM lists demo-device-TO.
demo_wait_until_listed() {
  local from="$1" to="$2"
  echo "Waiting until demo-device-$from sees demo-device-$to ..."
  for _ in $(seq 300); do
    if on "$from" "$cli" --json devices 2>/dev/null | grep -q "\"demo-device-$to\""; then break; fi
    sleep 0.2
  done
  on "$from" "$cli" devices
}

# The file to send: the given one, else 256 MiB of random data in the work folder.
demo_file() {
  local file="${1:-}"
  if [[ -z "$file" ]]; then
    file="$work/random.bin"
    head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
  fi
  realpath "$file"
}

# Device N saves every offer in its save folder until one transfer has ended; its pid is
# receiver_pid.
demo_receive() {
  on_background "$1" "$cli" receive --accept-all --save-dir "$work/d$1/saved" \
    >"$work/receive.out" 2>"$work/receive.err"
  receiver_pid="${pids[-1]}"
  sleep 0.5
}

# Sends FILE from device FROM to demo-device-TO, waits for the receiver started by
# demo_receive, prints both files' BLAKE3 and the rate, and fails unless they match.
demo_send_and_compare() {
  local file="$1" from="$2" to="$3"
  echo "Sending $file ($(stat -c %s "$file") bytes) ..."
  local start end
  start=$(date +%s.%N)
  on "$from" "$cli" send "$file" --to "demo-device-$to" --timeout 600
  end=$(date +%s.%N)
  wait "$receiver_pid" || { cat "$work/receive.err" >&2; exit 1; }

  local saved sent_hash saved_hash
  saved="$(find "$work/d$to/saved" -type f | head -1)"
  sent_hash="$(b3sum --no-names "$file")"
  saved_hash="$(b3sum --no-names "$saved")"
  echo "sent:  $sent_hash"
  echo "saved: $saved_hash ($saved)"
  awk -v bytes="$(stat -c %s "$file")" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.1f MB/s\n", bytes / 1048576 / (e - s) }'
  [[ "$sent_hash" == "$saved_hash" ]] || { echo "the saved file differs from the sent one" >&2; exit 1; }
}
