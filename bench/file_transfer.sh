#!/usr/bin/env bash
# File transfer throughput and peak memory of `vimo-agent run` on the simulated Mac against the
# test management server (127.0.0.1, TLS), beside curl fetching the same 256 MiB from the same
# server: uploads of 2 x 128 MiB, downloads of the same bytes as 8 x 32 MiB, and VmHWM after
# uploads of 16 and 128 MiB and downloads of 4.5 and 48 MiB, each in a fresh agent. Each build
# runs VIMO_BENCH_ROUNDS times (5), interleaved with curl; VIMO_BENCH_AGENTS="label=path,..."
# compares several builds of the agent in one run (default: this build's).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VIMO_BUILD_DIR:-build/release}"
# VIMO_BENCH_NO_BUILD=1 measures what the build directory holds as it is.
if [ -z "${VIMO_BENCH_NO_BUILD:-}" ]; then
  bash bench/setup
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vimo-ccache}"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIMO_SANITIZE=OFF -DVIMO_TESTS=ON -DVIMO_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j "${VIMO_JOBS:-$(nproc)}" --target vimo-agent file_transfer_bench
fi
bench="$(cd "$build_dir/bench" && pwd -P)/file_transfer_bench"
agent_dir="$(cd "$build_dir/src" && pwd -P)"
keep="$(dirname "$bench"):$agent_dir"
IFS=',' read -r -a listed <<<"${VIMO_BENCH_AGENTS:-}"
for item in "${listed[@]}"; do
  keep="$keep:$(cd "$(dirname "${item#*=}")" && pwd -P)"
done
VIMO_SANDBOX_KEEP="$keep" tests/sandbox/run "$bench"
