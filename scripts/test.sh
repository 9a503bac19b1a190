#!/usr/bin/env bash
# Installs the dependencies, checks the layer folders' includes, builds, runs every
# test, then runs them again in the sanitizer tree (clang with AddressSanitizer and
# UBSan) and runs each fuzz target built there briefly. Exits non-zero on any failure;
# prints the wall time of each phase, the ten slowest tests of each run and the
# compiler cache's hit rate.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=()
phase_start=$(date +%s)
# Ends the phase that started at phase_start and starts the next one.
phase_done() {
  local now
  now=$(date +%s)
  phases+=("$1 $((now - phase_start))s")
  echo "== $1: $((now - phase_start)) s"
  phase_start=$now
}

# Runs one ctest preset and prints its ten slowest tests.
run_tests() {
  local log
  log=$(mktemp)
  local status=0
  ctest --preset "$1" 2>&1 | tee "$log" || status=$?
  echo "slowest tests ($1):"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+.* ([0-9.]+) sec$/\2 \1/p' "$log" |
    sort -rn | awk 'NR <= 10 { printf "  %7.2f s  %s\n", $1, $2 }'
  rm -f "$log"
  return "$status"
}

if [[ "${VELTRINO_SKIP_INSTALL:-0}" != "1" ]]; then
  scripts/install-deps.sh
fi
phase_done install

# shellcheck source=scripts/compiler-cache.sh
source scripts/compiler-cache.sh
# shellcheck source=scripts/machine.sh
source scripts/machine.sh
compiler_cache_reset
echo "machine: $veltrino_cores cores, $((veltrino_mib / 1024)) GiB available:" \
     "$veltrino_compile_jobs compile jobs, $veltrino_link_jobs link jobs, $veltrino_test_jobs test jobs"

# The layer folders of the large components: no include reaches a sibling or higher folder.
python3 scripts/layer-includes.py

veltrino_configure default
phase_done configure
veltrino_build default
phase_done build
run_tests default
phase_done tests

veltrino_configure sanitize
veltrino_build sanitize
phase_done "sanitizer build"
run_tests sanitize
phase_done "sanitizer tests"

fuzz_seconds="${VELTRINO_FUZZ_SECONDS:-10}"
while IFS= read -r fuzzer; do
  corpus="$(mktemp -d)"
  log="$(mktemp)"
  echo "fuzzing $(basename "$fuzzer") for ${fuzz_seconds}s"
  # No single allocation above 64 MiB: a reader that sizes a buffer by what its input
  # declares fails here rather than in the field.
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -malloc_limit_mb=64 -print_final_stats=1 \
    "$corpus" >"$log" 2>&1; then
    tail -n 80 "$log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  rm -rf "$corpus" "$log"
done < <(find build-sanitize -type f -name '*_fuzz' -perm -u+x | sort)
phase_done fuzz

compiler_cache_report
echo "all tests passed; ${phases[*]}"
