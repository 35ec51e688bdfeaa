# Sourced by the shell tests: a work folder removed at exit, and `check WHAT COMMAND...`, which
# runs COMMAND and, when it fails, prints "FAILED: WHAT" and sets `fail` (the script's exit code).
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
check() {
  local what="$1"; shift
  if ! "$@"; then echo "FAILED: $what"; fail=1; fi
}
