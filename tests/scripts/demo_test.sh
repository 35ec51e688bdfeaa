#!/usr/bin/env bash
# demo_test.sh DEMO BUILD_DIR: runs scripts/demo on the programs already built in BUILD_DIR.
set -uo pipefail
demo="$1"
export VOCRIT_BUILD_DIR="$2" VOCRIT_DEMO_NO_BUILD=1
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
run_demo() {  # run_demo PROGRAM ARGS...: its output in $work/out and $work/err, its exit code in rc
  rc=0
  "$@" >"$work/out" 2>"$work/err" || rc=$?
}

# Its own sentence: espeak-ng writes 22.05 kHz, the demo converts it, the worker answers.
run_demo "$demo"
check "the demo on its own sentence exits 0 (got $rc)" test "$rc" -eq 0
check "the demo on its own sentence prints a result line" grep -q '"type":"result","request_id":"1"' "$work/out"

# A model file that is not a model: the worker fails and the demo says so with its reason.
printf 'not a model\n' >"$work/text.gguf"
run_demo "$demo" "$work/text.gguf"
check "the demo on a file that is not a model exits 70 (got $rc)" test "$rc" -eq 70
check "the worker's line is printed as it is" grep -q '^{"type":"error","code":"model_load_failed",' "$work/out"
check "the demo names the worker's reason" grep -q 'demo: the worker failed (exit 70): model_load_failed' "$work/err"

# A 22.05 kHz file as espeak-ng writes it: the client skips it, since the worker would refuse
# it and stop, and the demo says so with the client's reason.
espeak-ng -w "$work/espeak.wav" "Hello there." 2>/dev/null
run_demo "$demo" "" "$work/espeak.wav"
check "the demo on 22.05 kHz audio exits 1 (got $rc)" test "$rc" -eq 1
check "the worker closed cleanly" grep -qx '{"type":"closed","reason":"stdin_eof"}' "$work/out"
check "the demo says the file was skipped" grep -q "^demo: vocrit-send skipped $work/espeak.wav" "$work/err"
check "the client names the file's rate" grep -q 'is 22050 Hz; the worker answers 16000 Hz audio only' "$work/err"

# A stereo WAV: the client skips it and the worker closes cleanly; the demo says the file was
# skipped and why, not that the worker failed.
sox -n -r 16000 -c 2 -b 16 "$work/stereo.wav" synth 0.5 sine 440 2>/dev/null
run_demo "$demo" "" "$work/stereo.wav"
check "the demo on a stereo file exits non-zero" test "$rc" -ne 0
check "the worker closed cleanly" grep -qx '{"type":"closed","reason":"stdin_eof"}' "$work/out"
check "the demo says the file was skipped" grep -q "^demo: vocrit-send skipped $work/stereo.wav" "$work/err"
check "the demo gives the client's reason" grep -q '^vocrit-send: .*2 channels.*skipped' "$work/err"
check "the demo does not say the worker failed" test "$(grep -c 'the worker failed' "$work/err")" -eq 0

# The build step, on a copy of the script whose set-up and cmake are stand-ins (the programs
# it then runs are this build's): the build's progress reaches the user, and VOCRIT_JOBS sets
# its jobs as for scripts/test.
mkdir -p "$work/repo/scripts" "$work/stubs"
cp "$demo" "$work/repo/scripts/demo"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/setup"
printf '#!/bin/sh\necho /nowhere/ggml\n' >"$work/repo/scripts/ggml-source"
printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/cmake.calls" >"$work/stubs/cmake"
printf 'case "$1" in --build) echo "[1/2] Building CXX object stand-in.o"; echo "[2/2] Linking stand-in" ;; esac\n' \
  >>"$work/stubs/cmake"
chmod +x "$work/repo/scripts/setup" "$work/repo/scripts/ggml-source" "$work/stubs/cmake"
for jobs in 3 ""; do
  : >"$work/cmake.calls"
  PATH="$work/stubs:$PATH" VOCRIT_DEMO_NO_BUILD=0 VOCRIT_JOBS="$jobs" run_demo "$work/repo/scripts/demo"
  expect="${jobs:-$(nproc)}"
  check "the demo with its build step exits 0 (VOCRIT_JOBS='$jobs', got $rc)" test "$rc" -eq 0
  check "the build runs $expect jobs (VOCRIT_JOBS='$jobs')" grep -q -- "^--build .* -j $expect\$" "$work/cmake.calls"
  check "the build's progress is shown" grep -q '^\[2/2\] Linking stand-in' "$work/out"
  check "the demo says what it builds, with how many jobs" grep -q "^demo: building .* with $expect jobs" "$work/out"
done

if [ "$fail" -ne 0 ]; then
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
fi
exit "$fail"
