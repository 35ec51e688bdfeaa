#!/usr/bin/env bash
# example_test.sh EXAMPLE FIXTURE SOURCE BUILD_DIR CMAKE CC PKG_CONFIG
set -uo pipefail
example="$1" fixture="$2" source="$3" build="$4" cmake="$5" cc="$6" pkgconfig="$7"
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

"$fixture" "$work/tdt.gguf" tdt && "$fixture" "$work/rnnt.gguf" rnnt-streaming || { echo "FAILED: fixture models"; exit 1; }
# 0.75 s of a quiet ramp as raw 16 kHz f32 samples (printf writes the bytes of 0.25f).
for _ in $(seq 12000); do printf '\x00\x00\x80\x3e'; done >"$work/audio.f32"

# The build's own target: offline on a TDT model (which does not stream), offline and streamed
# on a streaming RNN-T model.
check "example on tdt" "$example" "$work/tdt.gguf" "$work/audio.f32" >"$work/tdt.out" 2>"$work/tdt.err"
check "example prints the text" grep -q '^text: ' "$work/tdt.out"
check "a model that does not stream is not streamed" test "$(grep -c '^stream' "$work/tdt.out")" -eq 0
check "example on rnnt (default tone)" "$example" "$work/rnnt.gguf" >"$work/rnnt.out" 2>"$work/rnnt.err"
check "example prints the text" grep -q '^text: ' "$work/rnnt.out"
check "example streams" grep -q '^stream (revision [0-9]*): ' "$work/rnnt.out"
check "a missing model is refused" test "$("$example" "$work/none.gguf" >/dev/null 2>&1; echo $?)" -eq 1

# Output that cannot be written is a failure, said on standard error: a full disk, and a pipe
# whose only reader has ended before the example starts (a reader gone away: exit 74 with a
# word, not an end by SIGPIPE without one).
exec {full}>/dev/full {gone}> >(:)
wait $!
for c in "full:$full:No space left on device" "gone:$gone:Broken pipe"; do
  IFS=: read -r name fd message <<<"$c"
  rc=0; "$example" "$work/rnnt.gguf" "$work/audio.f32" >&"$fd" 2>"$work/$name.err" || rc=$?
  check "example with output it cannot write ($name) exits 74 (got $rc)" test "$rc" -eq 74
  check "example says why ($name)" grep -qx "cannot write the output: $message" "$work/$name.err"
done
exec {full}>&- {gone}>&-

# The compile line the README gives for the build tree.
check "compile against the build tree" \
  "$cc" -Wall -Wextra -Werror ${VOCRIT_EXAMPLE_CFLAGS:-} "$source" -o "$work/transcribe-tree" -I"$(dirname "$source")/../include" \
  -L"$build/lib" -lvocrit -lm -Wl,-rpath,"$build/lib"
check "the build-tree example runs" "$work/transcribe-tree" "$work/tdt.gguf" "$work/audio.f32" >"$work/tree.out"
check "the build-tree example prints the text" grep -q '^text: ' "$work/tree.out"

# The install rule and the flags its pkg-config file gives, as a program outside the tree uses them.
if [ -n "$pkgconfig" ]; then
  check "install" "$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log"
  export PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name vocrit.pc)")"
  flags="$("$pkgconfig" --cflags --libs vocrit) -Wl,-rpath,$("$pkgconfig" --variable=libdir vocrit)"
  check "compile against the installed library ($flags)" \
    "$cc" -Wall -Wextra -Werror ${VOCRIT_EXAMPLE_CFLAGS:-} "$source" -o "$work/transcribe" $flags -lm
  check "the installed example runs" "$work/transcribe" "$work/tdt.gguf" "$work/audio.f32" >"$work/inst.out"
  check "the installed example prints the text" grep -q '^text: ' "$work/inst.out"
  rc=0; "$work/prefix/bin/vocrit-worker" >"$work/worker.out" 2>/dev/null || rc=$?
  check "the installed worker runs and answers a bad command line with 64 (got $rc)" test "$rc" -eq 64
fi

if [ "$fail" -ne 0 ]; then
  for f in "$work"/*.out "$work"/*.err "$work"/install.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
fi
exit "$fail"
