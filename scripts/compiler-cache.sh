# Sourced by the build scripts: compiles through ccache when it is installed, with
# paths taken relative to the checkout, so a fresh clone anywhere on the machine
# reuses what an earlier build of the same sources compiled.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  CCACHE_BASEDIR="$(pwd -P)"
  export CCACHE_BASEDIR
  export CCACHE_NOHASHDIR=true
fi
