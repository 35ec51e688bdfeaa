#!/usr/bin/env bash
# test_script_test.sh TEST_SCRIPT: runs a copy of scripts/test whose set-up, cmake and ctest
# are stand-ins: it says how many build jobs it runs, and VOCRIT_JOBS sets them for the build
# and for ctest, in the ordinary and the sanitizer build.
set -uo pipefail
script="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

mkdir -p "$work/repo/scripts" "$work/stubs" "$work/build"
cp "$script" "$work/repo/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$work/repo/scripts/setup"
printf '#!/bin/sh\necho /nowhere/ggml\n' >"$work/repo/scripts/ggml-source"
for tool in cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/stubs/$tool"
done
chmod +x "$work/repo/scripts/setup" "$work/repo/scripts/ggml-source" "$work/stubs/cmake" "$work/stubs/ctest"

for mode in "" --sanitize; do
  for jobs in 3 ""; do
    what="${mode:-ordinary} build, VOCRIT_JOBS='$jobs'"
    expect="${jobs:-$(nproc)}"
    : >"$work/calls"
    rc=0
    PATH="$work/stubs:$PATH" VOCRIT_JOBS="$jobs" VOCRIT_BUILD_DIR="$work/build" \
      "$work/repo/scripts/test" $mode >"$work/out" 2>"$work/err" || rc=$?
    check "$what: exits 0 (got $rc)" test "$rc" -eq 0
    check "$what: says it builds with $expect jobs" grep -qx "test: building .* in $work/build with $expect jobs (VOCRIT_JOBS)" "$work/out"
    check "$what: the build runs $expect jobs" grep -q -- "^cmake --build .* -j $expect\$" "$work/calls"
    check "$what: ctest runs $expect jobs" grep -q -- "^ctest .* -j $expect\$" "$work/calls"
  done
done

if [ "$fail" -ne 0 ]; then
  echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; echo "--- calls"; cat "$work/calls"
fi
exit "$fail"
