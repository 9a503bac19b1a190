# Sourced by the build scripts: compiles through ccache when it is installed, with
# paths taken relative to the checkout, so a fresh clone anywhere on the machine
# reuses what an earlier build of the same sources compiled. The cache holds at most
# 12 GiB: the default and sanitizer trees together need about 9, and a smaller cache
# evicts one tree while the other builds. Precompiled headers are cached too: ccache
# takes them only with the pch_defines and time_macros sloppiness, and the mtime ones
# let it hash a header precompiled moments before the file that uses it (clang's are
# built without a time stamp, see cmake/component.cmake). A clang precompiled header
# also names the build folder it was made in, so in the sanitizer tree the objects that
# use one come from the cache only for a checkout in the same place.
compiler_cache_reset() { :; }
compiler_cache_report() { :; }
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  CCACHE_BASEDIR="$(pwd -P)"
  export CCACHE_BASEDIR
  export CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE=12G
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  # Counts from zero, so the report at the end speaks of this run alone.
  compiler_cache_reset() { ccache --zero-stats >/dev/null; }
  compiler_cache_report() {
    ccache --print-stats | awk -F'\t' '
      $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
      $1 == "cache_miss" { misses += $2 }
      END {
        total = hits + misses
        printf "compiler cache: %d hits, %d misses (%.0f %% hit rate)\n", hits, misses,
               total ? 100 * hits / total : 0
      }'
  }
fi
