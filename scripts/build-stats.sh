#!/usr/bin/env bash
# Prints what compiling cost in each build tree: the CPU-seconds of every compile
# (object files and precompiled headers) as Ninja's log records them, and the 15
# slowest objects. The log keeps one line per output and build; only the latest counts.
#   scripts/build-stats.sh [TREE...]    (default: build build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
trees=("$@")
(( ${#trees[@]} )) || trees=(build build-sanitize)
total=0
for tree in "${trees[@]}"; do
  log="$tree/.ninja_log"
  if [[ ! -f "$log" ]]; then
    echo "$tree: no .ninja_log (not built)"
    continue
  fi
  awk -v tree="$tree" -F'\t' '
    NR > 1 && $4 ~ /\.(o|gch|pch)$/ { cost[$4] = ($2 - $1) / 1000 }
    END {
      for (out in cost) { sum += cost[out]; n++ }
      printf "%s: %d objects, %.0f compile CPU-seconds\n", tree, n, sum
      print sum > "/dev/stderr"
      cmd = "sort -rn | head -15"
      for (out in cost) printf "  %7.1f s  %s\n", cost[out], out | cmd
      close(cmd)
    }' "$log" 2>"$tree/.build-stats-sum"
  total=$(awk -v t="$total" '{ printf "%.0f", t + $1 }' "$tree/.build-stats-sum")
  rm -f "$tree/.build-stats-sum"
done
echo "all trees: $total compile CPU-seconds"
