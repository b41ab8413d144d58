#!/usr/bin/env bash
# Builds the fuzz target of the server command reader with clang's libFuzzer and runs it.
# Usage: tests/fuzz/run_server_message_fuzz.sh [seconds]   (default 300).
# Seeds: the inputs of the golden corpus. Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bash "$root/tests/fuzz/setup"
seconds="${1:-300}"
out="${VIMO_FUZZ_DIR:-$root/build/fuzz}"
mkdir -p "$out/server_message_corpus" "$out/server_message_artifacts"

mapfile -t sources < <(find "$root/shared" -name '*.cpp' | sort)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$root/tests/fuzz/server_message_fuzz.cpp" "${sources[@]}" \
  $(pkg-config --cflags --libs libutf8proc) -lfmt -lcrypto -o "$out/server_message_fuzz"

# One seed file per corpus input (the "~" inputs are JSON string literals).
python3 - "$root/tests/fixtures/server_messages.txt" "$out/server_message_corpus" <<'PY'
import hashlib, json, os, sys
src, dst = sys.argv[1], sys.argv[2]
for line in open(src, encoding="utf-8"):
    line = line.rstrip("\n")
    if not line or line.startswith("#") or "\t" not in line:
        continue
    inp = line.split("\t", 1)[0]
    if inp.startswith("~"):
        inp = json.loads(inp[1:])
    data = inp.encode("utf-8")
    with open(os.path.join(dst, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)
PY

cd "$out"
./server_message_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -artifact_prefix=server_message_artifacts/ server_message_corpus
