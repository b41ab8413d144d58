# Shared by the fake macOS tools of the simulated Mac (sourced, installed at
# /usr/lib/vimo-sandbox/tool-lib.sh inside the sandbox).
#
# Every call is logged, one line per call, as the tool's name followed by its arguments quoted the
# way bash's `printf %q` quotes them:
#   /var/lib/vimo-standin/tool-calls/<tool>.log   that tool's calls (without the name)
#   /var/lib/vimo-standin/tool-calls/all.log      every tool's calls, in order
# Tests read these logs to see what the agent ran.

VIMO_STANDIN_DIR=/var/lib/vimo-standin
VIMO_TOOL_CALLS_DIR="$VIMO_STANDIN_DIR/tool-calls"

# log_call NAME ARG...
log_call() {
  local name="$1" line=""
  shift
  mkdir -p "$VIMO_TOOL_CALLS_DIR" 2>/dev/null || true
  if [ $# -gt 0 ]; then
    printf -v line '%q ' "$@"
    line="${line% }"
  fi
  # A tool run by a user other than root may find the logs not writable for it; its call then
  # goes unlogged rather than failing.
  { printf '%s\n' "$line" >>"$VIMO_TOOL_CALLS_DIR/$name.log"; } 2>/dev/null || true
  { printf '%s%s\n' "$name" "${line:+ $line}" >>"$VIMO_TOOL_CALLS_DIR/all.log"; } 2>/dev/null || true
}
