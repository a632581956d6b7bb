#!/usr/bin/env bash
# Runs the furthest end-to-end path that works today on a staged installation.
# Usage: demo.sh <stage folder>
set -euo pipefail
stage=$(cd "$1" && pwd)
machine=$(mktemp -d /tmp/pelda-demo-XXXXXX)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$machine"
}
trap cleanup EXIT
export PELDA_MACHINE_DIR=$machine

echo "Staged installation in $stage:"
ls -l "$stage/bin"
bin=$stage/bin
if [ ! -x "$bin/scale-cli.exe" ] || [ ! -x "$bin/balance-sim.exe" ]; then
  exit 0
fi

# Two simulated balances on pseudo-terminals: qTAV on COM3, TLQ on COM4.
cd "$machine"
"$bin/balance-sim.exe" --protocol qtav --pty COM3 --weight 100.5 >qtav-sim.log 2>&1 &
sims+=($!)
"$bin/balance-sim.exe" --protocol tlq --pty COM4 --weight 12.345 >tlq-sim.log 2>&1 &
sims+=($!)
for _ in $(seq 50); do
  grep -q listening qtav-sim.log && grep -q listening tlq-sim.log && break
  sleep 0.1
done
cat qtav-sim.log tlq-sim.log

# The same commands through each library, each against its own balance,
# shown side by side; then the protocol file each library wrote.
commands=('PO;demo.pro' W WS WT 'T;D' W 'SI;D' 'SI;M' ZZ PC)
run() {  # library port protocol-file
  mkdir -p "$1" && (cd "$1" && "$bin/scale-cli.exe" "$bin/$1" --port "$2" --modus "/b 9600" "${commands[@]}")
}
run Qtavlink.dll COM3 >qtav.out 2>&1 || true
run Tlqlink.dll COM4 >tlq.out 2>&1 || true
echo
paste -d '\t' qtav.out tlq.out |
  awk -F '\t' 'BEGIN { printf "%-60s %s\n", "== Qtavlink.dll (qTAV balance on COM3)", "== Tlqlink.dll (TLQ balance on COM4)" }
                { printf "%-60s %s\n", $1, $2 }' 
for lib in Qtavlink.dll Tlqlink.dll; do
  echo
  echo "-- protocol file of $lib:"
  cat "$lib/demo.pro" 2>/dev/null || echo "(none)"
done
