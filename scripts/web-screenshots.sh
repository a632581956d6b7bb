#!/usr/bin/env bash
# Takes the README's screenshots of the two pages (docs/web-index.png and
# docs/web-conntest.png) in headless Chromium. The pages are served with
# three fake balances by web-test-server of the test build (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/test
cmake --build "$build" --target web_test_server >/dev/null

work=$(mktemp -d)
"$build/server/tests/web-test-server" --web "$build/stage/Web" >"$work/server.txt" &
server=$!
trap 'kill "$server"; wait "$server" || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q "^listening on " "$work/server.txt" && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$work/server.txt")

shot() {  # file, page, height
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile-$1" --hide-scrollbars --window-size="820,$3" \
    --virtual-time-budget=3000 --screenshot="docs/$1" "$url/$2" 2>/dev/null
}
shot web-index.png "" 300
shot web-conntest.png "ConnTest.html?Balance2" 420
