#!/usr/bin/env bash
# Each fast path against its plain path (bench/fast_paths.cpp), in one run of the program, and the
# copies once more with the C library's string-move copy held back to sizes above the largest
# copy the program makes (GLIBC_TUNABLES, glibc's own remedy for its slow copies at some
# distances): the figure the pieced copies are weighed against. Builds the benchmark in a Release
# build (VIMO_BUILD_DIR, build/bench by default); extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VIMO_BUILD_DIR:-build/bench}"
# VIMO_BENCH_NO_BUILD=1 measures what the build directory holds as it is.
if [ -z "${VIMO_BENCH_NO_BUILD:-}" ]; then
  bash bench/setup
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vimo-ccache}"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIMO_SANITIZE=OFF -DVIMO_TESTS=OFF -DVIMO_BENCH=ON \
    >/dev/null
  cmake --build "$build_dir" -j "${VIMO_JOBS:-$(nproc)}" --target fast_paths
fi
program="$build_dir/bench/fast_paths"
echo "== as the machine runs it"
"$program" --benchmark_repetitions="${VIMO_BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true "$@"
echo "== copies with the string-move copy held back (GLIBC_TUNABLES)"
GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=4294967295 \
  "$program" --benchmark_filter='^Copy/' --benchmark_repetitions="${VIMO_BENCH_REPETITIONS:-5}" \
  --benchmark_report_aggregates_only=true "$@"
