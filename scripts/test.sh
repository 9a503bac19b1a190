#!/usr/bin/env bash
# Installs the dependencies, builds, runs every test, then builds the fuzz
# targets and runs each one briefly. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${VELTRINO_SKIP_INSTALL:-0}" != "1" ]]; then
  scripts/install-deps.sh
fi
scripts/build.sh
# shellcheck source=scripts/compiler-cache.sh
source scripts/compiler-cache.sh
ctest --preset default

# The same tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

cmake --preset fuzz
cmake --build --preset fuzz
fuzz_seconds="${VELTRINO_FUZZ_SECONDS:-10}"
while IFS= read -r fuzzer; do
  corpus="$(mktemp -d)"
  log="$(mktemp)"
  echo "fuzzing $(basename "$fuzzer") for ${fuzz_seconds}s"
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    tail -n 80 "$log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  rm -rf "$corpus" "$log"
done < <(find build-fuzz -type f -name '*_fuzz' -perm -u+x | sort)
echo "all tests passed"
