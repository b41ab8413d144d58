#!/usr/bin/env bash
# The agent's terminal against the same shell (bash) on a plain pseudo-terminal, in one run:
# keystroke round trip over 2000 keys, `cat` of 256 MiB, and the agent's RSS while that output
# flows. Builds the benchmark in a Release build (VIMO_BUILD_DIR, build/bench by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VIMO_BUILD_DIR:-build/bench}"
# VIMO_BENCH_NO_BUILD=1 measures what the build directory holds as it is.
if [ -z "${VIMO_BENCH_NO_BUILD:-}" ]; then
  bash bench/setup
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vimo-ccache}"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIMO_SANITIZE=OFF -DVIMO_TESTS=OFF -DVIMO_BENCH=ON \
    >/dev/null
  cmake --build "$build_dir" -j "${VIMO_JOBS:-$(nproc)}" --target terminal_bench
fi
"$build_dir/bench/terminal_bench" --keys "${VIMO_BENCH_KEYS:-2000}" --mib "${VIMO_BENCH_MIB:-256}"
