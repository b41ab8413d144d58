#!/usr/bin/env bash
# Network discovery against the usual tools, side by side in one run on the same private network:
# two network namespaces made here and joined by a veth pair (10.78.0.0/20), 30 live hosts
# (10.78.0.2-31) answering on TCP 22, 80 and 443 through socat, and snmpd on 10.78.0.2 with a
# SHA/AES user. Nothing touches a host interface; the namespaces go when the script ends.
#
#   1. A /24 scan at concurrency 128 and a 500 ms time-out against
#      nmap -sT -Pn -n -p PORTS --max-parallelism 128 --max-retries 0 --max-rtt-timeout 500ms:
#      the responsive sets must match; wall times and peak RSS, then our RSS for a /20.
#   2. One target's SNMP enrichment against a plain net-snmp client doing the same requests in one
#      session in one process (bench/snmp_session: a GET of the five scalars, then each column
#      walked with GETBULK of 16), with the same v3 credential; then, for reference, snmpget plus
#      one snmpbulkwalk -Cr16 per column (sixteen process starts). Rounds alternate the two; with
#      VIMO_BENCH_CORES="0-1 0-3" every round runs both under `taskset -c` on each set in turn.
#      Reported: each program's own elapsed time of the requests, and its process's wall and CPU.
#      VIMO_BENCH_SNMP_ONLY=1 leaves the TCP scan out.
#
# Must run as root. Builds the driver in a Release tree (VIMO_BUILD_DIR, build/bench by default).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${VIMO_BUILD_DIR:-build/bench}"
runs="${VIMO_BENCH_RUNS:-3}"
# VIMO_BENCH_NO_BUILD=1 measures what the build directory holds as it is.
if [ -z "${VIMO_BENCH_NO_BUILD:-}" ]; then
  bash bench/setup
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVIMO_SANITIZE=OFF -DVIMO_BENCH=ON \
    -DVIMO_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target discovery_driver snmp_session >/dev/null
fi
driver="$(cd "$build_dir/bench" && pwd -P)/discovery_driver"
session="$(cd "$build_dir/bench" && pwd -P)/snmp_session"

tag="$$"
A="vimo-bench-a-$tag"
P="vimo-bench-p-$tag"
work="$(mktemp -d /tmp/vimo-discovery-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$P" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$P"
ip -n "$A" link add va type veth peer name vb netns "$P"
ip -n "$A" addr add 10.78.0.1/20 dev va
ip -n "$A" link set va up
ip -n "$A" link set lo up
for i in $(seq 2 31); do ip -n "$P" addr add "10.78.0.$i/20" dev vb; done
ip -n "$P" link set vb up
ip -n "$P" link set lo up
ports=22,80,443
for port in 22 80 443; do
  ip netns exec "$P" socat "TCP4-LISTEN:$port,fork,reuseaddr,backlog=512" /dev/null &
  pids+=($!)
done

export SNMP_PERSISTENT_DIR="$work/snmp-client" MIBS="" MIBDIRS=/nonexistent
cat >"$work/snmpd.conf" <<CONF
agentAddress udp:10.78.0.2:161
sysName bench-router
createUser bench SHA "bench-auth-secret" AES "bench-priv-secret"
rouser bench priv
CONF
SNMP_PERSISTENT_DIR="$work/snmpd" ip netns exec "$P" /usr/sbin/snmpd -f -Lf "$work/snmpd.log" -C \
  -c "$work/snmpd.conf" -p "$work/snmpd.pid" -M /nonexistent -m "" &
pids+=($!)
v3=(-v3 -l authPriv -u bench -a SHA -A bench-auth-secret -x AES -X bench-priv-secret)
for _ in $(seq 100); do
  ip netns exec "$A" snmpget "${v3[@]}" -r 0 -t 0.2 10.78.0.2 1.3.6.1.2.1.1.5.0 >/dev/null 2>&1 && break
  sleep 0.1
done

in_a() { ip netns exec "$A" "$@"; }
# Wall seconds, peak RSS (KiB), CPU seconds (user + system) and context switches (voluntary +
# involuntary) of a command: "SECONDS KIB CPU SWITCHES" in $work/time.
timed() {
  /usr/bin/time -f "%e %M %U %S %w %c" -o "$work/time.raw" "$@"
  awk '{ printf "%s %s %.2f %d\n", $1, $2, $3 + $4, $5 + $6 }' "$work/time.raw" >"$work/time"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if [ -z "${VIMO_BENCH_SNMP_ONLY:-}" ]; then
echo "== TCP scan of 10.78.0.0/24, ports $ports, concurrency 128, 500 ms"
ours_t=() nmap_t=() ours_rss=() nmap_rss=() ours_cpu=() nmap_cpu=() ours_cs=() nmap_cs=()
for run in $(seq "$runs"); do
  in_a "$driver" scan 10.78.0.0/24 "$ports" 128 500 >"$work/ours.out"
  timed ip netns exec "$A" "$driver" scan 10.78.0.0/24 "$ports" 128 500 >"$work/ours.out"
  read -r s k u w <"$work/time"; ours_t+=("$s"); ours_rss+=("$k"); ours_cpu+=("$u"); ours_cs+=("$w")
  timed ip netns exec "$A" nmap -sT -Pn -n -p "$ports" --max-parallelism 128 --max-retries 0 \
    --max-rtt-timeout 500ms -oG "$work/nmap.out" 10.78.0.0/24 >/dev/null
  read -r s k u w <"$work/time"; nmap_t+=("$s"); nmap_rss+=("$k"); nmap_cpu+=("$u"); nmap_cs+=("$w")
done
grep -E '^10\.' "$work/ours.out" | sort -V >"$work/ours.set"
grep -E 'Ports: .*open' "$work/nmap.out" | awk '{print $2}' | sort -V >"$work/nmap.set"
if cmp -s "$work/ours.set" "$work/nmap.set"; then same=yes; else same=NO; fi
ot=$(printf '%s\n' "${ours_t[@]}" | median); nt=$(printf '%s\n' "${nmap_t[@]}" | median)
orss=$(printf '%s\n' "${ours_rss[@]}" | median); nrss=$(printf '%s\n' "${nmap_rss[@]}" | median)
echo "responsive: ours $(wc -l <"$work/ours.set"), nmap $(wc -l <"$work/nmap.set"), same set: $same"
echo "wall s (median of $runs): ours $ot, nmap $nt, ratio $(awk -v a="$ot" -v b="$nt" 'BEGIN{printf "%.2f", a/b}')"
echo "peak RSS KiB: ours $orss, nmap $nrss"
oc=$(printf '%s\n' "${ours_cpu[@]}" | median); nc=$(printf '%s\n' "${nmap_cpu[@]}" | median)
ocs=$(printf '%s\n' "${ours_cs[@]}" | median); ncs=$(printf '%s\n' "${nmap_cs[@]}" | median)
echo "CPU s, user + system (median of $runs): ours $oc, nmap $nc, ratio $(awk -v a="$oc" -v b="$nc" 'BEGIN{if (b > 0) printf "%.2f", a/b; else print "n/a"}')"
echo "context switches (median of $runs): ours $ocs, nmap $ncs"
# nmap held to the agent's rule of a fixed time-out for every port that gets no answer.
fixed_t=() fixed_cpu=()
for run in $(seq "$runs"); do
  timed ip netns exec "$A" nmap -sT -Pn -n -p "$ports" --max-parallelism 128 --max-retries 0 \
    --min-rtt-timeout 500ms --initial-rtt-timeout 500ms --max-rtt-timeout 500ms -oG "$work/fixed.out" \
    10.78.0.0/24 >/dev/null
  read -r s k u w <"$work/time"; fixed_t+=("$s"); fixed_cpu+=("$u")
done
grep -E 'Ports: .*open' "$work/fixed.out" | awk '{print $2}' | sort -V >"$work/fixed.set"
if cmp -s "$work/ours.set" "$work/fixed.set"; then same=yes; else same=NO; fi
echo "nmap at a fixed 500 ms (median of $runs): wall $(printf '%s\n' "${fixed_t[@]}" | median) s," \
  "CPU $(printf '%s\n' "${fixed_cpu[@]}" | median) s, same set: $same"
timed ip netns exec "$A" "$driver" scan 10.78.0.0/20 "$ports" 128 500 >/dev/null
read -r s k _ <"$work/time"
echo "ours /20: wall $s s, peak RSS $k KiB (delta from /24: $((k - orss)) KiB)"

fi

echo "== SNMP enrichment of 10.78.0.2 (v3 SHA/AES)"
columns="1.3.6.1.2.1.2.2.1.2 1.3.6.1.2.1.2.2.1.6 1.3.6.1.2.1.2.2.1.8 1.3.6.1.2.1.31.1.1.1.15 1.3.6.1.2.1.4.34.1.3
1.3.6.1.2.1.47.1.1.1.1.2 1.3.6.1.2.1.47.1.1.1.1.11 1.0.8802.1.1.2.1.4.1.1.5 1.0.8802.1.1.2.1.4.1.1.7
1.0.8802.1.1.2.1.4.1.1.9 1.3.6.1.2.1.17.4.3.1.2 1.3.6.1.4.1.9.9.23.1.2.1.1.4 1.3.6.1.4.1.9.9.23.1.2.1.1.6
1.3.6.1.4.1.9.9.23.1.2.1.1.7 1.3.6.1.4.1.9.9.23.1.2.1.1.8"
tools() {
  snmpget "${v3[@]}" -r 1 -t 1 10.78.0.2 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.2.0 1.3.6.1.2.1.1.3.0 \
    1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.6.0 >/dev/null
  for c in $columns; do snmpbulkwalk "${v3[@]}" -r 1 -t 1 -Cr16 10.78.0.2 "$c" >/dev/null || true; done
}
export -f tools
export columns
read -r -a core_sets <<<"${VIMO_BENCH_CORES:-all}"
declare -A ours_s=() session_s=() tools_s=() ours_c=() session_c=() ours_ms=() session_ms=()
for _ in $(seq "$runs"); do
  for set in "${core_sets[@]}"; do
    pin=()
    [ "$set" = all ] || pin=(taskset -c "$set")
    timed "${pin[@]}" ip netns exec "$A" "$driver" snmp 10.78.0.2 bench SHA bench-auth-secret AES \
      bench-priv-secret 1000 >"$work/snmp.out"
    read -r s k u _ <"$work/time"; ours_s[$set]+="$s "; ours_c[$set]+="$u "
    ours_ms[$set]+="$(awk '/^elapsed_ms/ {print $2}' "$work/snmp.out") "
    timed "${pin[@]}" ip netns exec "$A" "$session" 10.78.0.2 bench bench-auth-secret bench-priv-secret 1000 \
      >"$work/session.out"
    read -r s k u _ <"$work/time"; session_s[$set]+="$s "; session_c[$set]+="$u "
    session_ms[$set]+="$(awk '/^elapsed_ms/ {print $2}' "$work/session.out") "
    timed "${pin[@]}" ip netns exec "$A" bash -c "v3=(${v3[*]}); $(declare -f tools); tools"
    read -r s k _ <"$work/time"; tools_s[$set]+="$s "
  done
done
echo "$(grep facts_bytes "$work/snmp.out"); net-snmp session: $(grep varbinds "$work/session.out")"
spread() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {printf "%s (%s to %s)", a[int((NR+1)/2)], a[1], a[NR]}'; }
ratios() { paste -d' ' <(tr ' ' '\n' <<<"$1" | grep .) <(tr ' ' '\n' <<<"$2" | grep .) | awk '{printf "%.2f ", $1 / $2}'; }
for set in "${core_sets[@]}"; do
  echo "cores $set, requests' elapsed ms (median of $runs, min to max): ours $(spread <<<"${ours_ms[$set]}")," \
    "net-snmp session $(spread <<<"${session_ms[$set]}"), ratio $(ratios "${ours_ms[$set]}" "${session_ms[$set]}" | spread)"
  echo "cores $set, process wall s (median of $runs, min to max): ours $(spread <<<"${ours_s[$set]}")," \
    "net-snmp session $(spread <<<"${session_s[$set]}"), ratio $(ratios "${ours_s[$set]}" "${session_s[$set]}" | spread);" \
    "snmpget+snmpbulkwalk $(spread <<<"${tools_s[$set]}")"
  echo "cores $set, CPU s, user + system: ours $(spread <<<"${ours_c[$set]}"), net-snmp session $(spread <<<"${session_c[$set]}")"
done
