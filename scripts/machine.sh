# Sourced by the build scripts: sizes the build and the test run from this machine, so a
# 2-core machine and a 16-core one both build without the kernel killing a compiler.
# A compile job may take up to 2.5 GiB and a link 4 GiB; the cores are the ones this
# process may run on (taskset and cgroup limits included).

# Memory this build may still use, in MiB: what the kernel calls available, capped by
# what the memory cgroup this shell runs in (v2 or v1) still allows.
veltrino_available_mib() {
  local available limit="" usage=0 v1
  available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  v1=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
  if [[ -r /sys/fs/cgroup/memory.max ]]; then
    limit=$(cat /sys/fs/cgroup/memory.max)
    usage=$(cat /sys/fs/cgroup/memory.current 2>/dev/null || echo 0)
  elif [[ -n "$v1" && -r "/sys/fs/cgroup/memory$v1/memory.limit_in_bytes" ]]; then
    limit=$(cat "/sys/fs/cgroup/memory$v1/memory.limit_in_bytes")
    usage=$(cat "/sys/fs/cgroup/memory$v1/memory.usage_in_bytes" 2>/dev/null || echo 0)
  fi
  # No limit reads as "max" (v2) or as a number near 2^63 (v1).
  if [[ "$limit" =~ ^[0-9]+$ ]] && (( limit < (1 << 50) )); then
    limit=$(( (limit - usage) / 1048576 ))
    (( limit < available )) && available=$limit
  fi
  echo "$available"
}

veltrino_cores=$(nproc)
veltrino_mib=$(veltrino_available_mib)
veltrino_compile_jobs=$(( veltrino_mib * 2 / 5120 ))
(( veltrino_compile_jobs > veltrino_cores )) && veltrino_compile_jobs=$veltrino_cores
(( veltrino_compile_jobs < 1 )) && veltrino_compile_jobs=1
veltrino_link_jobs=$(( veltrino_mib / 4096 ))
(( veltrino_link_jobs > veltrino_cores )) && veltrino_link_jobs=$veltrino_cores
(( veltrino_link_jobs < 1 )) && veltrino_link_jobs=1
# Tests mostly wait on sockets, timers and child services, so two run per core; past
# eight at once the LAN tests' services start to crowd each other out.
veltrino_test_jobs=$(( veltrino_cores * 2 ))
(( veltrino_test_jobs > 8 )) && veltrino_test_jobs=8
export CTEST_PARALLEL_LEVEL=$veltrino_test_jobs

# Configures a preset with the job pools of this machine.
veltrino_configure() {
  cmake --preset "$1" -DVELTRINO_COMPILE_JOBS="$veltrino_compile_jobs" \
        -DVELTRINO_LINK_JOBS="$veltrino_link_jobs"
}

# Builds a configured preset; the pools, not -j, bound what runs at once.
veltrino_build() {
  cmake --build --preset "$1" --parallel "$veltrino_cores"
}
