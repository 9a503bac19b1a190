#!/usr/bin/env bash
# Configures and builds everything (programs, tests, benchmarks) in build/, with job
# pools sized from this machine's cores and memory.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/compiler-cache.sh
source scripts/compiler-cache.sh
# shellcheck source=scripts/machine.sh
source scripts/machine.sh
veltrino_configure default
veltrino_build default
