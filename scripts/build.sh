#!/usr/bin/env bash
# Configures and builds everything (programs, tests, benchmarks) in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/compiler-cache.sh
source scripts/compiler-cache.sh
cmake --preset default
cmake --build --preset default
