#!/usr/bin/env bash
# A long run of uploads and downloads (1 to 20 MiB each, one to three at once) through `vimo-agent
# run` on the simulated Mac against the test management server, printing the agent's resident set
# and its allocator's figures every VIMO_SOAK_SAMPLE_SECONDS (15); then a heap trim, the arenas of
# malloc_info and, for an agent of the sanitizer build, a leak check. VIMO_SOAK_MINUTES (60) is the
# run's length; VIMO_SOAK_AGENT another build's agent (e.g. build/test/src/vimo-agent for the leak
# check); VIMO_SOAK_AGENT_ENV="NAME=VALUE ..." is set for the agent only.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VIMO_BUILD_DIR:-build/release}"
# VIMO_BENCH_NO_BUILD=1 measures what the build directory holds as it is.
if [ -z "${VIMO_BENCH_NO_BUILD:-}" ]; then
  bash bench/setup
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vimo-ccache}"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIMO_SANITIZE=OFF -DVIMO_TESTS=ON -DVIMO_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j "${VIMO_JOBS:-$(nproc)}" --target vimo-agent file_soak
fi
bench="$(cd "$build_dir/bench" && pwd -P)/file_soak"
keep="$(dirname "$bench"):$(cd "$build_dir/src" && pwd -P)"
if [ -n "${VIMO_SOAK_AGENT:-}" ]; then
  VIMO_SOAK_AGENT="$(cd "$(dirname "$VIMO_SOAK_AGENT")" && pwd -P)/$(basename "$VIMO_SOAK_AGENT")"
  export VIMO_SOAK_AGENT
  keep="$keep:$(dirname "$VIMO_SOAK_AGENT")"
fi
VIMO_SANDBOX_KEEP="$keep" tests/sandbox/run "$bench"
