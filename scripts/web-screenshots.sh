#!/usr/bin/env bash
# Takes the screenshots of the two pages (docs/web-index.png and
# docs/web-conntest.png) in headless Chromium, served by the staged Ombrix.exe
# of the test build (scripts/test.sh) with simulated balances: a qTAV balance
# on loopback TCP whose load moves, a TLQ balance on the pseudo-terminal
# COM4, and a device whose balance is not there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/test
cmake --build "$build" --target ombrix_program balance_sim_prog qtavlink tlqlink fendrel_standin >/dev/null
export ASAN_OPTIONS=detect_leaks=0

work=$(mktemp -d /tmp/pelda-shots-XXXXXX)
export PELDA_MACHINE_DIR=$work
cp -r "$build/stage/bin" "$build/stage/Web" "$work/"
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid"; wait "$pid" || true; done; rm -rf "$work"' EXIT

start() {  # log file, program and arguments: runs it and waits for its first line
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$log" ] && break
    sleep 0.1
  done
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start "$work/qtav.log" "$work/bin/balance-sim.exe" --protocol qtav --tcp 0 --weight 100 --vary 25 --period 1.5 \
  --decimals 3
start "$work/tlq.log" "$work/bin/balance-sim.exe" --protocol tlq --pty COM4 --weight 12.345 --decimals 3
qtav_port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/qtav.log" | cut -d: -f2)
http_port=$(free_port)
mkdir -p "$work/ProgramData/Kelvaring/PeldaOPC"
cat >"$work/ProgramData/Kelvaring/PeldaOPC/devcfg.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<configuration xmlns="http://www.kelvaring.com/Configuration/PELDA">
  <opcXmlConfig httpReceiver="/Kelvaring/PELDA" ipPort="$http_port"/>
  <addressSpace>
    <device name="Scale1" deviceType="qTAV" port="TCP IP" modus="/ip 127.0.0.1 /pt $qtav_port" annotation="" activate="true"/>
    <device name="Scale2" deviceType="TLQ" port="COM4" modus="/b 9600" annotation="" activate="true"/>
    <device name="Scale3" deviceType="qTAV" port="TCP IP" modus="/ip 127.0.0.1 /pt $(free_port)" annotation="" activate="true"/>
  </addressSpace>
</configuration>
EOF
"$work/bin/Ombrix.exe" &
pids+=($!)

url=http://127.0.0.1:$http_port/Kelvaring/PELDA
ns=http://opcfoundation.org/webservices/XMLDA/1.0/
read_weights() {
  curl -s --max-time 30 -H "SOAPAction: \"${ns}Read\"" -H 'Content-Type: text/xml; charset=utf-8' \
    --data-binary "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Read xmlns=\"$ns\"><ItemList><Items ItemName=\"Scale1.Weight.Net.Value\"/><Items ItemName=\"Scale2.Weight.Net.Value\"/><Items ItemName=\"Scale1.Info.Model\"/><Items ItemName=\"Scale1.Info.SerNo\"/></ItemList></Read></soap:Body></soap:Envelope>" \
    "$url" || true
}
# Until both balances answer with good values (an item's first value after
# the start has a bad quality).
for _ in $(seq 300); do
  reply=$(read_weights)
  if grep -q RItemList <<<"$reply" && ! grep -q QualityField <<<"$reply"; then break; fi
  sleep 0.2
done

shot() {  # file, page, height
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile-$1" --hide-scrollbars --window-size="820,$3" \
    --virtual-time-budget=3000 --screenshot="docs/$1" "$url/$2" 2>/dev/null
}
shot web-index.png "" 300
shot web-conntest.png "ConnTest.html?Scale1" 420
