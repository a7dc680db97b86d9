#!/usr/bin/env bash
# Peak resident memory of pexolin-bridge for one print request that carries a
# ~10 MB base64 picture (random noise, so the PNG hardly compresses).
# The bridge listens on 127.0.0.1:5173 and prints to 127.0.0.1:9100, where a
# discarding printer runs for the length of the measurement; both ports must
# be free. Usage: bench/memory-big-request.sh [build-dir]
set -euo pipefail
build=${1:-build/release}
work=$(mktemp -d)
trap 'kill ${printer:-} ${bridge:-} 2>/dev/null || true; rm -rf "$work"' EXIT

convert -size 2000x1250 xc: +noise Random -depth 8 "png:$work/noise.png"
{
    printf '{"ticket_data":[{"type":"image","base64_data":"data:image/png;base64,'
    base64 -w0 "$work/noise.png"
    printf '"}],"connection_type":"network","ip_address":"127.0.0.1"}'
} > "$work/body.json"

python3 - "$work" <<'PY' &
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 9100))
server.listen(8)
server.settimeout(120)
deadline = time.time() + 120
while time.time() < deadline:
    try:
        connection, _ = server.accept()
    except socket.timeout:
        break
    connection.settimeout(30)
    while connection.recv(65536):
        pass
    connection.close()
PY
printer=$!

/usr/bin/time -v "$build/src/main/pexolin-bridge" 2> "$work/time.txt" &
bridge=$!
for _ in $(seq 50); do
    curl -s -o /dev/null http://127.0.0.1:5173/ && break
    sleep 0.1
done
idle=$(ps -o rss= -C pexolin-bridge | head -1)
curl -s --max-time 60 -H 'content-type: application/json' --data-binary "@$work/body.json" http://127.0.0.1:5173/print
echo
kill -INT "$(pgrep -P $bridge pexolin-bridge || echo $bridge)" 2>/dev/null || true
wait $bridge 2>/dev/null || true

body=$(stat -c %s "$work/body.json")
picture=$((2000 * 1250 * 3))
peak=$(awk '/Maximum resident/ {print $NF}' "$work/time.txt")
echo "body: $body bytes; decoded picture: $picture bytes (RGB8)"
echo "idle RSS: ${idle} KiB; peak RSS: ${peak} KiB"
echo "budget 3 x body + 2 x picture = $(( (3 * body + 2 * picture) / 1024 )) KiB"
