#!/usr/bin/env bash
# Runs a Windows test program under Wine inside a virtual desktop (Wine's explorer with its
# taskbar and notification area) on a virtual X display of its own, and passes when the
# program's own report says every test passed: explorer does not hand back its exit status.
#
#   tests/testkit/win_escritorio.sh <test program.exe>
set -euo pipefail

exe=$1
scratch=$(mktemp -d /tmp/velmarin-escritorio.XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

for n in $(seq $((100 + $$ % 400)) 999); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    display=":$n"
    break
  fi
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 900); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$scratch/xvfb.log"; exit 1; }
  sleep 0.1
done

report="$scratch/report.xml"
DISPLAY=$display wine explorer "/desktop=velmarin$$,1024x768" "$exe" "--gtest_output=xml:$(winepath -w "$report")"
[ -s "$report" ] || { echo "win_escritorio: $exe left no report" >&2; exit 1; }
# The totals are on the <testsuites> element; each suite repeats its own below it.
totals=$(grep -m1 '<testsuites ' "$report" || true)
case "$totals" in
  *' tests="0"'*) ok=no ;;
  *' failures="0"'*' errors="0"'*) ok=yes ;;
  *) ok=no ;;
esac
[ "$ok" = yes ] || { cat "$report" >&2; exit 1; }
