#!/usr/bin/env bash
# Prints what compiling cost in each build tree: the CPU-seconds of every compile
# (object files and precompiled headers) as Ninja's log records them, and the 15
# slowest objects. The log keeps one line per output and build; only the latest counts.
#   scripts/build-stats.sh [TREE...]    (default: build build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
trees=("$@")
(( ${#trees[@]} )) || trees=(build build-sanitize)
logs=()
for tree in "${trees[@]}"; do
  if [[ -f "$tree/.ninja_log" ]]; then
    logs+=("$tree/.ninja_log")
  else
    echo "$tree: no .ninja_log (not built)"
  fi
done
(( ${#logs[@]} )) || exit 0
awk -F'\t' '
  function report(tree,    out, sum, n, cmd) {
    for (out in cost) { sum += cost[out]; n++ }
    printf "%s: %d objects, %.0f compile CPU-seconds\n", tree, n, sum
    cmd = "sort -rn | head -15"
    for (out in cost) printf "  %7.1f s  %s\n", cost[out], out | cmd
    close(cmd)
    total += sum
    delete cost
  }
  FNR == 1 && NR > 1 { report(tree) }
  FNR == 1 { tree = FILENAME; sub("/[.]ninja_log$", "", tree); next }
  $4 ~ /\.(o|gch|pch)$/ { cost[$4] = ($2 - $1) / 1000 }
  END { report(tree); printf "all trees: %.0f compile CPU-seconds\n", total }
' "${logs[@]}"
