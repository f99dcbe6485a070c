#!/usr/bin/env bash
# The Windows program with no route to the drone: run under Wine in a
# network namespace of its own that holds nothing but a loopback device
# (no 192.168.10.1, no route anywhere), with a fresh wineserver started in
# it. The start must fail as a connect would: the error alone on standard
# output, the error list on standard error, exit status 1.
#
#   wine_no_route_test.sh WINDOWS_BUILD_DIR
set -u
if [ "${DRONE_NO_ROUTE_INNER:-}" != 1 ]; then
  exec unshare --net -- env DRONE_NO_ROUTE_INNER=1 "$0" "$@"
fi
build=$1
exe="$build/src/app/drone-video.exe"
[ -f "$exe" ] || { echo "FAIL: $exe is not built (cmake --build --preset windows)"; exit 1; }
ip link set lo up
if ip route get 192.168.10.1 >/dev/null 2>&1; then
  echo "FAIL: the namespace has a route to 192.168.10.1; refusing"
  exit 1
fi

work=$(mktemp -d /tmp/drone-no-route.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Wine's helper processes inherit and hold open whatever output they get.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1

cd "$work"
timeout 120 wine "$exe" </dev/null >out.txt 2>err.txt
status=$?
failed=0
fail() { echo "FAIL: $*"; failed=1; }

[ "$status" = 1 ] || fail "exit status $status, expected 1"
mapfile -t out <out.txt
mapfile -t err <err.txt
want="dial udp :8890->192.168.10.1:8889: connect: "
[ "${#out[@]}" = 1 ] || fail "standard output holds ${#out[@]} lines, expected the error alone"
[[ "${out[0]:-}" == "$want"?* ]] || fail "the error line reads \"${out[0]:-}\""
[ "${#err[@]}" = 11 ] || fail "standard error holds ${#err[@]} lines, expected records 1-8 and the error list"
[[ "${err[8]:-}" == *" 1 error occurred:" ]] || fail "no error list: \"${err[8]:-}\""
[ "${err[10]:-}" = "* ${out[0]:-}" ] || fail "the error list holds \"${err[10]:-}\""
if [ $failed = 0 ]; then
  echo "PASS: ${out[0]}"
else
  echo "--- stdout"; cat out.txt; echo "--- stderr"; cat err.txt
fi
exit $failed
