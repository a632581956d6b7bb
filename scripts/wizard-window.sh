#!/usr/bin/env bash
# Runs the wizard Dorvane.exe of an installation on the display in $DISPLAY,
# saves its window as a PNG file once it shows the server's state, and ends
# it with SIGTERM (as closing its window would). On a terminal with a display
# of its own the wizard stays open until its window is closed.
# Usage: wizard-window.sh <bin folder> <png file>
set -euo pipefail
bin=$1
png=$2

"$bin/Dorvane.exe" &
wizard=$!
trap 'kill "$wizard" 2>/dev/null || true' EXIT

for _ in $(seq 200); do
  xwd -name Dorvane -silent >/dev/null 2>&1 && break
  kill -0 "$wizard" 2>/dev/null || { echo "the wizard ended early" >&2; exit 1; }
  sleep 0.1
done
# The server page asks for the server's state twice a second.
sleep 2
xwd -name Dorvane -silent | xwdtopnm 2>/dev/null | pnmtopng >"$png"

if [ -t 0 ] && [ -z "${PELDA_VIRTUAL_DISPLAY:-}" ]; then
  echo "  the wizard is open on your display: close its window to go on"
else
  kill -TERM "$wizard"
fi
status=0
wait "$wizard" || status=$?
trap - EXIT
echo "  Dorvane.exe ended with exit code $status"
