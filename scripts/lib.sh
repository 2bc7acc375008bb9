# Shared by the scripts: where things are and how the build is configured.
# shellcheck shell=bash
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"

# The sanitizer build the test suite runs in (scripts/test, scripts/ccache-check).
TEST_CMAKE_ARGS=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" -DVUVEDU_SANITIZE=ON
  -DVUVEDU_BENCHMARKS=OFF)

jobs() { echo "${VUVEDU_JOBS:-$(nproc)}"; }

# configure_and_build BUILD_DIR [cmake args...] -- [ninja targets...]
configure_and_build() {
  local dir="$1"; shift
  local cmake_args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
      -DCMAKE_C_COMPILER_LAUNCHER=ccache "${cmake_args[@]}" >/dev/null
  fi
  ninja -C "$dir" -j "$(jobs)" "${targets[@]}"
}
