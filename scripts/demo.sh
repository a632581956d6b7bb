#!/usr/bin/env bash
# Runs the furthest end-to-end path that works today on a staged installation.
# Usage: demo.sh <stage folder>
set -euo pipefail
stage=$(cd "$1" && pwd)
machine=$(mktemp -d /tmp/pelda-demo-XXXXXX)
trap 'rm -rf "$machine"' EXIT
export PELDA_MACHINE_DIR=$machine

echo "Staged installation in $stage:"
ls -l "$stage/bin"
# Each scale library opens a session and answers commands through its engine
# (a stand-in engine until the protocol engines are built); the protocol log
# it writes in its working folder is shown after each run.
cd "$machine"
for lib in Qtavlink.dll Tlqlink.dll; do
  if [ -x "$stage/bin/scale-cli.exe" ] && [ -f "$stage/bin/$lib" ]; then
    echo
    echo "== $lib"
    "$stage/bin/scale-cli.exe" "$stage/bin/$lib" --port COM1 --modus "/b 19200 /r 5" \
      'PO;demo.pro' ZS 'ze;"hello \x41"' 'ZN;12.375;2' 'ZA;x' W PC
    echo "-- protocol file demo.pro:"
    cat demo.pro
    rm -f demo.pro
  fi
done
