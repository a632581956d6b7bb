#!/usr/bin/env bash
# Runs the furthest end-to-end path that works today on a staged installation.
# Usage: demo.sh <stage folder>
set -euo pipefail
stage=$1
machine=$(mktemp -d /tmp/pelda-demo-XXXXXX)
trap 'rm -rf "$machine"' EXIT
export PELDA_MACHINE_DIR=$machine

echo "Staged installation in $stage:"
ls -l "$stage/bin"
for lib in Qtavlink.dll Tlqlink.dll; do
  if [ -x "$stage/bin/scale-cli.exe" ] && [ -f "$stage/bin/$lib" ]; then
    "$stage/bin/scale-cli.exe" "$stage/bin/$lib"
  fi
done
