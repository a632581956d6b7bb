#!/usr/bin/env bash
# The main job on a staged installation: the OPC server with two simulated
# balances, seen by an OPC XML-DA client, first as the program Ombrix.exe,
# then as the service OmbrixService.exe under the service manager, with the
# server's web page and the wizard Dorvane.exe beside it (the wizard on a
# virtual display when there is none; pictures of the page and of the
# wizard's window are saved beside the stage folder).
# Usage: demo.sh <stage folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stage=$(cd "$1" && pwd)
machine=$(mktemp -d /tmp/pelda-demo-XXXXXX)
export PELDA_MACHINE_DIR=$machine
# The server copies its libraries beside itself ("Comm_Dll"): it runs from a
# copy of the staged installation inside the demo's machine folder.
cp -r "$stage/bin" "$stage/Web" "$stage/local" "$machine/"
bin=$machine/bin
config=$machine/ProgramData/Kelvaring/PeldaOPC
pids=()
server=
stop_all() {
  "$bin/net" stop KelvaringPeldaOPCDriver >/dev/null 2>&1 || true
  for pid in $server "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  server=
}
trap 'stop_all; rm -rf "$machine"' EXIT

echo "Staged installation in $stage:"
ls "$stage/bin"

# Starts balance-sim, output to the log file named first, and waits for its
# "listening" line.
start_sim() {
  local log=$1
  shift
  "$bin/balance-sim.exe" "$@" >"$log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    grep -q listening "$log" && break
    sleep 0.1
  done
  sed 's/^/  /' "$log"
}

# A TCP port of the loopback that nothing listens on.
free_port() {
  local port
  for port in $(seq 18087 18187); do
    if ! (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  return 1
}

echo
echo "== Simulated balances: qTAV on loopback TCP, TLQ on the pseudo-terminal COM4"
start_sim "$machine/qtav-sim.log" --protocol qtav --tcp 0 --weight 100 --vary 25 --period 1.5
qtav_port=$(grep -o '127\.0\.0\.1:[0-9]*' "$machine/qtav-sim.log" | cut -d: -f2)
start_sim "$machine/tlq-sim.log" --protocol tlq --pty COM4 --weight 12.345 --vary 0.5 --period 2
http_port=$(free_port)

mkdir -p "$config"
cat >"$config/devcfg.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<configuration xmlns="http://www.kelvaring.com/Configuration/PELDA" xmlns:cmn="http://www.kelvaring.com/Configuration/Common">
  <common>
    <cmn:trace traceError="0xffffffff" traceWarning="0xffffffff" traceInfo="0xf0000000" traceDebug="0">
      <cmn:tracefile traceFileEnable="true" traceFile1="KvrOPC1.trc" traceFile2="KvrOPC2.trc" traceFileMaxSize="1000000"/>
    </cmn:trace>
  </common>
  <opcXmlConfig httpReceiver="/Kelvaring/PELDA" ipPort="$http_port"/>
  <addressSpace>
    <device name="Scale1" deviceType="qTAV" port="TCP IP" modus="/ip 127.0.0.1 /pt $qtav_port" annotation="qTAV balance on loopback TCP" activate="true"/>
    <device name="Scale2" deviceType="TLQ" port="COM4" modus="/b 9600" annotation="TLQ balance on COM4" activate="true"/>
    <device name="Spare" deviceType="qTAV" port="COM9" modus="/b 9600" annotation="not connected" activate="false"/>
  </addressSpace>
</configuration>
EOF
echo
echo "== The configuration $config/devcfg.xml"
cat "$config/devcfg.xml"

url=http://127.0.0.1:$http_port/Kelvaring/PELDA
ns=http://opcfoundation.org/webservices/XMLDA/1.0/

# Sends one OPC XML-DA operation (its element) and prints the response.
soap() {
  local operation=${1#<}
  operation=${operation%%[ />]*}
  curl -s --max-time 60 -H "SOAPAction: \"$ns$operation\"" -H 'Content-Type: text/xml; charset=utf-8' \
    --data-binary "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>$1</soap:Body></soap:Envelope>" \
    "$url"
}

# The items of a response, one a line: name, value, and the quality when it
# is not good ("(no change)" when there is none).
show_items() {
  sed -e 's/<\/RItemList>.*//' -e 's/<Items[ >]/\n&/g' -e 's/<ItemValue /\n&/g' | { grep 'ItemName="' || echo '(no change)'; } |
    sed -E -e 's/^[^>]*ItemName="([^"]*)"[^>]*>/\1\t/' \
      -e 's/<Value[^>]*\/>//' -e 's/<Value[^>]*>([^<]*)<\/Value>/\1/' \
      -e 's/<Quality QualityField="([^"]*)"[^>]*\/>/  (quality \1)/' -e 's/<[^>]*>//g' |
    awk -F '\t' '{ printf "  %-34s %s\n", $1, $2 }'
}

# The Items elements of an item list.
item_list() {
  local name
  for name in "$@"; do printf '<Items ItemName="%s"/>' "$name"; done
}

read_items() {  # item names
  soap "<Read xmlns=\"$ns\"><Options ReturnItemName=\"true\"/><ItemList MaxAge=\"0\">$(item_list "$@")</ItemList></Read>" |
    show_items
}

write_item() {  # item value
  local result
  result=$(soap "<Write xmlns=\"$ns\" ReturnValuesOnReply=\"false\"><Options ReturnItemName=\"true\"/><ItemList><Items ItemName=\"$1\"><Value xsi:type=\"xsd:string\">$2</Value></Items></ItemList></Write>" |
    grep -o 'ResultID="[^"]*"' | head -1 || true)
  echo "  $1 = $2: ${result:-written}"
}

wait_for_server() {
  for _ in $(seq 300); do
    if soap "<GetStatus xmlns=\"$ns\"/>" | grep -q StatusInfo; then return 0; fi
    sleep 0.1
  done
  echo "the server does not answer" >&2
  return 1
}

# Waits until both balances answer, then reads the items once: an item's
# first value after the start carries a bad quality.
wait_for_balances() {
  for _ in $(seq 100); do
    if ! read_items Scale1.Weight.Net.Value Scale2.Weight.Net.Value | grep -q quality; then break; fi
    sleep 0.2
  done
  read_items "${demo_items[@]}" >/dev/null
}
demo_items=(Scale1.Info.Model Scale1.Info.SerNo Scale1.Info.Version Scale1.Status.PowerFail Scale1.Status.ErrorCode
  Scale1.Status.ErrorString Scale1.Weight.Net.Value Scale1.Weight.Net.Unit Scale1.Weight.Net.FlagStandStill
  Scale1.Weight.Net.Display Scale1.Weight.Tare1.Value Scale1.Weight.Gross.Value Scale2.Status.PowerFail
  Scale2.Status.ErrorString Scale2.Weight.Net.Value Scale2.Weight.Net.Unit Scale2.Weight.Net.TLQDisplay)

show_status() {
  local status
  status=$(soap "<GetStatus xmlns=\"$ns\"/>")
  echo "$status" |
    sed -E 's/.*ProductVersion="([^"]*)".*<StatusInfo>([^<]*)<.*<VendorInfo>([^<]*)<.*/  GetStatus: vendor \3, version \1, state \2/'
}

echo
echo "== Ombrix.exe, started by hand"
"$bin/Ombrix.exe" &
server=$!
wait_for_server
show_status
wait_for_balances

echo
echo "== Browse: the devices, and the branches of Scale1 (the inactive device 'Spare' has none)"
browse() {  # item name
  soap "<Browse xmlns=\"$ns\" ItemName=\"$1\"/>" | grep -o 'Elements Name="[^"]*"' | cut -d'"' -f2 | paste -sd ' '
}
echo "  devices:            $(browse '')"
echo "  Scale1:             $(browse Scale1)"
echo "  Scale1.Weight:      $(browse Scale1.Weight)"
echo "  Scale1.Weight.Net:  $(browse Scale1.Weight.Net)"
echo "  Scale1.Cmd:         $(browse Scale1.Cmd)"

echo
echo "== Read: information and status"
read_items Scale1.Info.Model Scale1.Info.SerNo Scale1.Info.Version Scale1.Status.PowerFail \
  Scale1.Status.ErrorCode Scale1.Status.ErrorString Scale2.Status.PowerFail Scale2.Status.ErrorString
echo
echo "== Read: the net weights while the qTAV balance's weight moves"
for round in 1 2 3 4 5; do
  echo "-- read $round"
  read_items Scale1.Weight.Net.Value Scale1.Weight.Net.Unit Scale1.Weight.Net.FlagStandStill \
    Scale1.Weight.Net.Display Scale2.Weight.Net.Value Scale2.Weight.Net.Unit Scale2.Weight.Net.TLQDisplay
  sleep 0.4
done

echo
echo "== Write: Scale1.Cmd.Tare = 1 (tare), then the weights"
write_item Scale1.Cmd.Tare 1
read_items Scale1.Weight.Net.Value Scale1.Weight.Tare1.Value Scale1.Weight.Gross.Value Scale1.Cmd.Tare

echo
echo "== Raw request: 'SI;M' to Scale1.System.Config.Request, the reply in Scale1.System.Config.Response"
write_item Scale1.System.Config.Request 'SI;M'
sleep 0.5
read_items Scale1.System.Config.Response

echo
echo "== Subscription on the net weights, sampled every 500 ms; a polled refresh every second"
handle=$(soap "<Subscribe xmlns=\"$ns\" ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"10000\"><Options ReturnItemName=\"true\"/><ItemList RequestedSamplingRate=\"500\">$(item_list Scale1.Weight.Net.Value Scale2.Weight.Net.Value)</ItemList></Subscribe>" |
  grep -o 'ServerSubHandle="[^"]*"' | cut -d'"' -f2)
echo "  subscription $handle"
for round in 1 2 3 4 5; do
  sleep 1
  echo "-- refresh $round"
  soap "<SubscriptionPolledRefresh xmlns=\"$ns\" WaitTime=\"1000\"><Options ReturnItemName=\"true\"/><ServerSubHandles>$handle</ServerSubHandles></SubscriptionPolledRefresh>" |
    show_items
done
soap "<SubscriptionCancel xmlns=\"$ns\" ServerSubHandle=\"$handle\"/>" >/dev/null

echo
echo "== SIGTERM ends Ombrix.exe"
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
echo "  exit code $status"

echo
echo "== OmbrixService.exe: registered by ServiceReg.bat, started with net start"
"$bin/ServiceReg.bat"
"$bin/net" start KelvaringPeldaOPCDriver
wait_for_server
show_status
wait_for_balances
read_items Scale1.Weight.Net.Value Scale1.Weight.Net.Unit Scale2.Weight.Net.Value Scale2.Weight.Net.Unit

echo
echo "== The server's web page $url/, in headless Chromium"
page=$(dirname "$stage")/web-page.png
if chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$machine/chromium" --hide-scrollbars \
  --window-size=820,300 --virtual-time-budget=3000 --screenshot="$page" "$url/" >/dev/null 2>&1; then
  echo "  a picture of the page: $page"
else
  echo "  chromium could not load the page"
fi

echo
echo "== Dorvane.exe, the configuration wizard, beside the running service"
shot=$(dirname "$stage")/dorvane-window.png
if [ -n "${DISPLAY:-}" ]; then
  "$here/wizard-window.sh" "$bin" "$shot"
else
  PELDA_VIRTUAL_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x768x24" "$here/wizard-window.sh" "$bin" "$shot"
fi
echo "  a picture of its window: $shot"
"$bin/net" stop KelvaringPeldaOPCDriver
"$bin/OmbrixService.exe" /unregserver

echo
echo "== The server's trace (first lines of KvrOPC1.trc)"
head -n 12 "$config/KvrOPC1.trc" | cut -c 1-150
