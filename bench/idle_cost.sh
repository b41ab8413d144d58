#!/usr/bin/env bash
# Idle cost of the connected agent: runs `vimo-agent run` on the simulated Mac against the test
# management server (127.0.0.1, TLS) for 60 s and reports the CPU time it used and its peak RSS.
# Targets: below 0.5 % of one core and below 20 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VIMO_BUILD_DIR:-build/release}"
seconds="${VIMO_BENCH_SECONDS:-60}"
# VIMO_BENCH_NO_BUILD=1 measures what the build directory holds as it is.
if [ -z "${VIMO_BENCH_NO_BUILD:-}" ]; then
  bash scripts/setup
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vimo-ccache}"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIMO_SANITIZE=OFF -DVIMO_TESTS=ON >/dev/null
  cmake --build "$build_dir" -j "${VIMO_JOBS:-$(nproc)}" --target vimo-agent vimo-test-server
fi

work="$(mktemp -d /tmp/vimo-bench.XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
agent="$(cd "$build_dir/src" && pwd -P)/vimo-agent"
"$build_dir/tests/vimo-test-server" --tls-dir "$work" --welcome >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
url="$(sed -n 's/^listening on //p' "$work/server.out")"

cat >"$work/inside.sh" <<INSIDE
set -euo pipefail
mkdir -p "/Library/Application Support/vimo"
chmod 0700 "/Library/Application Support/vimo"
umask 077
printf 'server_url = "%s"\ndevice_id = "bench-1"\ndevice_token = "bench-token"\nagent_version = "0.1.0"\n' "$url" \
  >"/Library/Application Support/vimo/agent.toml"
export VIMO_EXTRA_CA_CERT="$work/ca.pem"
"$agent" run >/dev/null 2>&1 &
pid=\$!
sleep 5  # start-up and greeting are not idle time
read -r -a before < "/proc/\$pid/stat"
sleep "$seconds"
read -r -a after < "/proc/\$pid/stat"
hwm=\$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/\$pid/status")
rss=\$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/\$pid/status")
anon=\$(sed -n 's/^RssAnon:[[:space:]]*//p' "/proc/\$pid/status")
threads=\$(sed -n 's/^Threads:[[:space:]]*//p' "/proc/\$pid/status")
libraries=\$(awk '\$6 ~ /\\.so/ { print \$6 }' "/proc/\$pid/maps" | sort -u | wc -l)
kill \$pid
ticks=\$(getconf CLK_TCK)
cpu=\$(( (after[13] + after[14]) - (before[13] + before[14]) ))
awk -v c="\$cpu" -v t="\$ticks" -v s="$seconds" -v h="\$hwm" -v r="\$rss" -v a="\$anon" -v l="\$libraries" \
    -v n="\$threads" 'BEGIN {
  secs = c / t
  printf "idle %d s: CPU %.3f s (%.3f %% of one core), peak RSS %s, RSS at the end %s\n", s, secs, 100 * secs / s, h, r
  printf "RssAnon %s, %d shared libraries mapped, %d threads\n", a, l, n
}'
INSIDE
VIMO_SANDBOX_KEEP="$work:$(dirname "$agent")" tests/sandbox/run bash "$work/inside.sh"
