#!/usr/bin/env bash
# readme_test.sh README SOURCE_DIR BUILD_DIR CMAKE CC
#
# The README's shell blocks, run as written and in order from a stand-in clone: the source
# tree's entries and this build under the name a clone's build has (build/), with a home
# folder of its own, so that an install lands in a temporary prefix. The blocks that start a
# whole build (scripts/demo, scripts/test, a second build tree) are left to their own tests.
# Then what the README says about their results, and the source paths it names.
set -uo pipefail
readme="$1" src="$2" build="$3" cmake="$4" cc="$5"
source "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

clone="$work/clone"
mkdir -p "$clone" "$work/home" "$work/tools" "$work/tmp"
for entry in "$src"/*; do ln -s "$entry" "$clone/$(basename "$entry")"; done
ln -sfn "$build" "$clone/build"
# The build's own compiler and cmake stand for the user's cc and cmake (a sanitized build's
# library needs its programs built with the sanitizers too).
printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$cc" "${VOCRIT_EXAMPLE_CFLAGS:-}" >"$work/tools/cc"
printf '#!/bin/sh\nexec "%s" "$@"\n' "$cmake" >"$work/tools/cmake"
chmod +x "$work/tools/cc" "$work/tools/cmake"

# Every ```sh block, one file each.
awk -v dir="$work" '
  /^```sh$/ { n++; out = sprintf("%s/block-%02d.sh", dir, n); inside = 1; next }
  /^```/    { inside = 0; next }
  inside    { print > out }
' "$readme"

ran=0
: >"$work/all.out"
for block in "$work"/block-*.sh; do
  if grep -qE '(^|[[:space:]])(scripts/demo|scripts/test)([[:space:]]|$)|cmake -S|cmake --build' "$block"; then
    continue
  fi
  ran=$((ran + 1))
  rc=0
  (cd "$clone" && HOME="$work/home" TMPDIR="$work/tmp" PATH="$work/tools:$PATH" \
     bash -euo pipefail "$block") >"$block.out" 2>&1 </dev/null || rc=$?
  cat "$block.out" >>"$work/all.out"
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: README block $(basename "$block") exits $rc:"
    sed 's/^/    /' "$block"
    echo "  its output:"
    sed 's/^/    /' "$block.out"
    fail=1
  fi
done
# The worker, the C example built two ways and the sweep agent.
check "the README's blocks were found (ran $ran)" test "$ran" -ge 4

# What the README says the blocks print.
check "the worker answers ready" grep -q '^{"type":"ready",' "$work/all.out"
check "the worker closes at the end of its input" grep -qx '{"type":"closed","reason":"stdin_eof"}' "$work/all.out"
check "both builds of the example print the text" test "$(grep -c '^text: ' "$work/all.out")" -eq 2
check "the rnnt-streaming model streams" grep -q '^stream (revision [0-9]*): ' "$work/all.out"
check "the sweep agent keeps new.tba" grep -qx 'new.tba' "$work/all.out"
check "the sweep agent keeps notes.txt" grep -qx 'notes.txt' "$work/all.out"
check "the sweep agent deletes old.tba and old.tmp" test "$(grep -cE '^old\.(tba|tmp)$' "$work/all.out")" -eq 0
# (espeak-ng leaves a sound-server folder there; the agent's store is mktemp's tmp.*)
check "the sweep agent's temporary store is removed" test -z "$(find "$work/tmp" -maxdepth 1 -name 'tmp.*')"

# The flags the README says pkg-config gives for the installed copy.
said="$(grep -o '`-I<prefix>[^`]*`' "$readme" | tr -d '`')"
export PKG_CONFIG_PATH="$work/home/.local/vocrit/lib/pkgconfig"
got="$(pkg-config --cflags --libs vocrit 2>&1)"
check "pkg-config gives what the README says (README: '$said', pkg-config: '$got')" \
  test "${said//<prefix>/$work/home/.local/vocrit}" = "$(echo $got)"

# Source paths the README names exist; an architecture's folder is its name unless the README's
# table of folders says otherwise.
for path in $(grep -oE '`(src|tests|include|examples|scripts|tools|agent|worker|bench|docs|cmake|third_party)/[^`<>* ]*`' "$readme" |
              tr -d '`' | sort -u); do
  check "the README's $path exists" test -e "$src/$path"
done
archs="$(sed -n 's/^| `\([a-z0-9_]*\)` | \(recognition\|diarization\|language identification\|voice activity\) |.*/\1/p' "$readme")"
check "the README's architecture table was found" test "$(echo "$archs" | wc -w)" -eq 21
for arch in $archs; do
  folder="$(sed -n "s/^| \`$arch\` | \`\\(src\\/arch\\/[a-z0-9_]*\\/\\)\` |\$/\\1/p" "$readme")"
  check "$arch's folder ${folder:-src/arch/$arch/} exists" test -d "$src/${folder:-src/arch/$arch/}"
done

exit "$fail"
