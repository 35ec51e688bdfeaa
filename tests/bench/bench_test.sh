#!/usr/bin/env bash
# The benches as a user runs them, each with an empty temporary directory of its own ($TMPDIR):
#
#   bench_test.sh exits BENCH...        --help exits 0 with the usage on standard output; an
#                                       unknown option, a missing value, a stray argument and
#                                       values that are not the option's kind exit 64 with the
#                                       usage on standard error, before anything is written
#   bench_test.sh interrupted BENCH     bench_steps ended by SIGTERM while a case runs in its
#                                       child (and a spinner holds a core), and by SIGINT while
#                                       it writes its first model: the signal ends it, no
#                                       child of it is left running and its files are gone
#
# Nothing here times anything; the interrupted runs wait for a stage, not for a moment.
set -uo pipefail
mode="$1"
shift
failures=0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What is left in a temporary directory, one path a line.
leftovers() { find "$1" -mindepth 1 2>/dev/null; }

# The bad command lines every bench with a --threads option refuses.
common_bad=(
  "--no-such-option 1"
  "--threads"
  "--threads abc"
  "--threads 0"
  "--threads -3"
  "--threads 1,,8"
  "--threads 99999999999"
  "--threads 1 stray"
)

# Each bench's own bad values (counts that are not positive, names not in its lists, values
# that do not go together).
bench_bad() {
  case "$1" in
    bench_parakeet) printf '%s\n' "--seconds -5" "--seconds abc" "--reps 0" "--rounds -1" "--types f64" "--busy 65" ;;
    bench_parakeet_stream) printf '%s\n' "--seconds 0" "--rights 2" "--verbose yes" ;;
    bench_silero_vad) printf '%s\n' "--seconds 0" "--reps -1" ;;
    bench_whisper_batch) printf '%s\n' "--sizes 2,0" "--heads 5" "--seconds 31" "--width x" ;;
    bench_whisper) printf '%s\n' "--geometry large" "--types q8_0" "--tokens 0" "--rounds 0" "--split 2" ;;
    bench_steps) printf '%s\n' "--arch nope" "--steps 0" "--reps 0" "--types q4" "--write-only 1 --models" ;;
    bench_decoder) printf '%s\n' "--prompt 0" "--steps -1" "--fused 2" "--busy -1" ;;
    bench_products) printf '%s\n' "--shapes 10x10" "--shapes 0x8x8" "--types q8_0 --shapes 40x8x8" "--reps 0" ;;
  esac
}

run_exits() {
  local bin="$1" name
  name="$(basename "$bin")"
  local -a lines=()
  if [ "$name" = bench_mel ]; then
    lines=("--no-such-option" "stray" "--benchmark_repetitions=abc" "--benchmark_filter=no_such_bench")
  else
    lines=("${common_bad[@]}")
    mapfile -t -O "${#lines[@]}" lines < <(bench_bad "$name")
  fi
  local tmp="$work/$name"
  mkdir -p "$tmp"

  # --help: the usage on standard output, status 0, nothing written.
  local out
  out="$(TMPDIR="$tmp" timeout -s TERM 60 "$bin" --help 2>"$work/err")"
  local st=$?
  [ "$st" -eq 0 ] || fail "$name --help: exit $st (want 0)"
  grep -qi "usage" <<<"$out" || fail "$name --help: no usage on standard output"
  [ -z "$(leftovers "$tmp")" ] || fail "$name --help left $(leftovers "$tmp")"

  local line
  for line in "${lines[@]}"; do
    # shellcheck disable=SC2086  # the line is the argument list
    TMPDIR="$tmp" timeout -s TERM 60 "$bin" $line >"$work/out" 2>"$work/err"
    st=$?
    [ "$st" -eq 64 ] || fail "$name $line: exit $st (want 64); stderr: $(head -c 300 "$work/err")"
    grep -q "usage" "$work/err" || fail "$name $line: no usage on standard error"
    [ -s "$work/out" ] && fail "$name $line: printed on standard output: $(head -c 200 "$work/out")"
    [ -z "$(leftovers "$tmp")" ] || fail "$name $line left $(leftovers "$tmp")"
    rm -rf "${tmp:?}"/*
  done
}

# The direct children of a process (every thread's).
children_of() { cat /proc/"$1"/task/*/children 2>/dev/null || pgrep -P "$1"; }

# Starts bench_steps in `tmp`, waits until `ready PID TMP` holds, sends `sig` and checks that
# the signal ended it, that its children are gone and that `tmp` is empty.
interrupt_steps() {
  local bin="$1" sig="$2" ready="$3" tmp="$work/$2"
  mkdir -p "$tmp"
  set -m  # a job of its own, so that SIGINT is not ignored as in a background job
  TMPDIR="$tmp" "$bin" --arch moonshine --types f32 --threads 1 --busy 1 --steps 40 --reps 2 \
    >"$work/$sig.out" 2>"$work/$sig.err" &
  local pid=$!
  set +m
  local waited=0
  until "$ready" "$pid" "$tmp"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      fail "bench_steps ended (status $?) before the stage to interrupt; stderr: $(head -c 300 "$work/$sig.err")"
      return
    fi
    sleep 0.05
    waited=$((waited + 1))
    if [ "$waited" -gt 6000 ]; then
      kill -KILL "$pid"
      wait "$pid"
      fail "bench_steps never reached the stage to interrupt"
      return
    fi
  done
  local kids
  kids="$(children_of "$pid")"
  echo "bench_steps: SIG$sig once $ready holds; children:" $kids "; files:" $(leftovers "$tmp")
  kill -s "$sig" "$pid"
  wait "$pid"
  local st=$?
  local want=$((128 + $(kill -l "$sig")))
  [ "$st" -eq "$want" ] || fail "bench_steps after SIG$sig: status $st (want $want, the signal's own)"
  local k
  for k in $kids; do
    if [ -e "/proc/$k" ] && ! grep -q '^[^)]*) Z' "/proc/$k/stat" 2>/dev/null; then
      fail "bench_steps after SIG$sig: its child $k still runs"
      kill -KILL "$k" 2>/dev/null
    fi
  done
  [ -z "$(leftovers "$tmp")" ] || fail "bench_steps after SIG$sig left: $(leftovers "$tmp" | tr '\n' ' ')"
}

# A model file exists and a case runs in a child process (beside the spinner).
case_running() {
  local pid="$1" tmp="$2"
  [ -n "$(find "$tmp" -name '*.gguf' 2>/dev/null)" ] || return 1
  [ "$(children_of "$pid" | wc -w)" -ge 2 ]
}

# The bench's folder exists (its first model is about to be written, or being written).
folder_made() { [ -n "$(leftovers "$2")" ]; }

case "$mode" in
  exits)
    for bin in "$@"; do run_exits "$bin"; done
    ;;
  interrupted)
    interrupt_steps "$1" TERM case_running
    interrupt_steps "$1" INT folder_made
    ;;
  *)
    echo "usage: bench_test.sh exits BENCH... | interrupted BENCH_STEPS" >&2
    exit 2
    ;;
esac

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"
