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

# --- armed: the first interrupt wakes the waiter; later ones are taken by
# the trap too (never passed on to the handler behind it, nor to the
# system's, which would end the process). The handlers of one interrupt
# run before those of the next, so once "interrupt 3" is out, anything the
# second one caused is out as well.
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
    kill -INT "$pid"
    if expect_line "interrupt 2"; then
      kill -INT "$pid"
      if expect_line "interrupt 3"; then
        echo go >&"$to_helper"
        expect_line "still here"
      fi
    fi
  fi
fi
exec {to_helper}>&-
rest=$(rest_of_output)
[ -z "$rest" ] || fail "armed: unexpected output: $rest"
kill -KILL "$pid" 2>/dev/null
wait "$pid"
rc=$?
[ "$rc" = 0 ] || fail "armed: exit status $rc, expected 0"

[ "$failed" = 0 ] && echo "interrupt trap: ok"
exit "$failed"
