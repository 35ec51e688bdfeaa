#!/usr/bin/env bash
# demo_test.sh DEMO BUILD_DIR: runs scripts/demo on the programs already built in BUILD_DIR.
set -uo pipefail
demo="$1"
export VOCRIT_BUILD_DIR="$2" VOCRIT_DEMO_NO_BUILD=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # check WHAT CONDITION...
  local what="$1"; shift
  if ! "$@"; then echo "FAILED: $what"; fail=1; fi
}

# Its own sentence: espeak-ng writes 22.05 kHz, the demo converts it, the worker answers.
rc=0
"$demo" >"$work/out" 2>"$work/err" || rc=$?
check "the demo on its own sentence exits 0 (got $rc)" test "$rc" -eq 0
check "the demo on its own sentence prints a result line" grep -q '"type":"result","request_id":"1"' "$work/out"

# A 22.05 kHz file as espeak-ng writes it: the worker refuses it and the demo fails with its reason.
espeak-ng -w "$work/espeak.wav" "Hello there." 2>/dev/null
rc=0
"$demo" "" "$work/espeak.wav" >"$work/out" 2>"$work/err" || rc=$?
check "the demo on 22.05 kHz audio exits 65 (got $rc)" test "$rc" -eq 65
check "the worker's line is printed as it is" grep -qx '{"type":"error","code":"unsupported_sample_rate"}' "$work/out"
check "the demo names the worker's reason" grep -q 'demo: the worker failed (exit 65): unsupported_sample_rate' "$work/err"
check "the client names the file's rate" grep -q 'is 22050 Hz; the worker answers 16000 Hz audio only' "$work/err"

if [ "$fail" -ne 0 ]; then
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
fi
exit "$fail"
