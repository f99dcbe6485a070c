#!/usr/bin/env bash
# Ctrl-C for the Windows build, under Wine: SIGINT to the wine process runs
# the console control handler with CTRL_C_EVENT (a Windows process cannot
# send itself one there). Every wait is on the helper's output, bounded.
#
#   win32_interrupt_test.sh WINE HELPER.exe
set -u
wine=$1
helper=$2
patience=30
failed=0

fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Reads the helper's next line into $line; false on end of output or when
# none has come within the bound.
next_line() {
  line=""
  read -r -t "$patience" -u "${HELPER[0]}" line
}

# The rest of the helper's output, up to its end (bounded).
rest_of_output() {
  local all="" one
  while read -r -t "$patience" -u "${HELPER[0]}" one; do all+="$one;"; done
  printf '%s' "$all"
}

# --- early: an interrupt before the trap ends the process with status 2.
coproc HELPER { exec "$wine" "$helper" early 2>&1; }
pid=$HELPER_PID
if next_line && [ "$line" = ready ]; then
  kill -INT "$pid"
  rest=$(rest_of_output)
  [ -z "$rest" ] || fail "early: printed after the interrupt: $rest"
else
  fail "early: expected \"ready\", got \"$line\""
  kill -KILL "$pid" 2>/dev/null
fi
wait "$pid"
rc=$?
[ "$rc" = 2 ] || fail "early: exit status $rc, expected 2"

# --- armed: the first interrupt wakes the waiter and is taken by the trap
# (never passed on to the handler behind it, nor to the system's, which
# would end the process); a wait after it returns at once; the next
# interrupt ends the process with status 2 from the handler, while the
# helper's own thread sits in a read. The handlers of one interrupt run
# before those of the next, so once "interrupt 2" is out, anything the
# first one caused is out as well.
coproc HELPER { exec "$wine" "$helper" armed 2>&1; }
pid=$HELPER_PID
exec {to_helper}>&"${HELPER[1]}"
expect_line() {
  next_line
  [ "$line" = "$1" ] || { fail "armed: expected \"$1\", got \"$line\""; return 1; }
}
if expect_line armed; then
  kill -INT "$pid"
  if expect_line "interrupt 1" && expect_line woken; then
    echo go >&"$to_helper"
    if expect_line "still here"; then
      kill -INT "$pid"
      if expect_line "interrupt 2"; then
        rest=$(rest_of_output)
        [ -z "$rest" ] || fail "armed: printed after the second interrupt: $rest"
      fi
    fi
  fi
fi
exec {to_helper}>&-
kill -KILL "$pid" 2>/dev/null
wait "$pid"
rc=$?
[ "$rc" = 2 ] || fail "armed: exit status $rc, expected 2"

# --- Ctrl-Break and the window's close, which Wine cannot deliver from
# outside: the helper raises them itself through the system's control
# routine (see win32_interrupt_helper.cpp). Each row: the steps, the lines
# the helper prints (joined by ";"), its exit status. Before the first
# interrupt a close goes on to the handlers behind the trap, as to the
# system's default; after it, a close or a Ctrl-Break ends the process with
# status 2 inside the handler ("raised" never comes).
cases=(
  "close|event close;passed on close;raised close;end|0"
  "break|event break|2"
  "arm close|armed;event close;passed on close;raised close;end|0"
  "arm break wait|armed;event break;raised break;woken;end|0"
  "arm break wait break|armed;event break;raised break;woken;event break|2"
  "arm break wait close|armed;event break;raised break;woken;event close|2"
)
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for row in "${cases[@]}"; do
  IFS='|' read -r steps want want_rc <<<"$row"
  # shellcheck disable=SC2086 # the steps are words
  timeout -s KILL "$patience" "$wine" "$helper" steps $steps >"$output" 2>&1
  rc=$?
  got=$(tr -d '\r' <"$output" | paste -sd ';')
  [ "$got" = "$want" ] || fail "steps \"$steps\": printed \"$got\", expected \"$want\""
  [ "$rc" = "$want_rc" ] || fail "steps \"$steps\": exit status $rc, expected $want_rc"
done

[ "$failed" = 0 ] && echo "interrupt trap: ok"
exit "$failed"
