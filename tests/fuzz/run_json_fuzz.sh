#!/usr/bin/env bash
# Builds the JSON readers' fuzz target with clang (libFuzzer + AddressSanitizer) and runs it.
# Usage: tests/fuzz/run_json_fuzz.sh [seconds]   (default 300). Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tests/fuzz/setup
seconds="${1:-300}"
out="build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts"
cp -n tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. shared/base/*.cpp shared/json/*.cpp shared/json/describe/*.cpp \
  shared/records/patch_queue_record.cpp shared/records/adhoc_session_info.cpp \
  tests/fuzz/json_fuzz.cpp -o "$out/json_fuzz"
"$out/json_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix="$out/artifacts/" "$out/corpus"
