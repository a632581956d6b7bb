#!/usr/bin/env bash
# Runs a test program on a virtual display of its own. Xvfb picks a free
# display number itself (-displayfd), so test programs started side by side
# never race for one (as "xvfb-run -a" does); a random cookie guards the display.
set -euo pipefail
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
# An authority record for any display of this machine (family "wild", no
# number), holding a fresh MIT-MAGIC-COOKIE-1.
{ printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'; head -c 16 /dev/urandom; } > "$work/auth"
mkfifo "$work/display"
Xvfb -displayfd 3 -auth "$work/auth" -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
read -r number < "$work/display" || { cat "$work/xvfb.log" >&2; exit 1; }
DISPLAY=":$number" XAUTHORITY="$work/auth" "$@"
