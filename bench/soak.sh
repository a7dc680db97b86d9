#!/usr/bin/env bash
# Soak: SECONDS (default 600) of mixed traffic from several processes at once
# against one pexolin-bridge, all on loopback:
#   4 x good tickets (text, and pictures by base64) to a printer on 127.0.0.1:9100 that checks each
#       connection holds exactly one whole ticket, byte for byte as the bridge renders it
#   1 x picture tickets to a printer on 127.0.0.3:9100 that never reads
#   1 x hostile: malformed JSON, a 70 MB declared body, a refused origin, a refused Host, a picture
#       bomb (23170 x 23170 at 1 bit), clients that drop mid-body
#   1 x slow-loris (16 connections dribbling a header), 1 x idle connections (400 held, and once
#       enough more to pass the 512 bound), 1 x GET / every 20 ms for its latency
# and the bridge's RSS, anonymous memory, threads and descriptors at start, peak, and 30 s after the
# load ends.
# Ports 5173 and 9100 on loopback must be free. The bridge program may be given (an ASan build).
# Usage: bench/soak.sh BUILD_DIR [SECONDS] [BRIDGE_PROGRAM]
set -euo pipefail
build=${1:?usage: bench/soak.sh BUILD_DIR [SECONDS] [BRIDGE_PROGRAM]}
seconds=${2:-600}
bridge_program=${3:-$build/src/main/pexolin-bridge}
soak=$build/bench/pexolin-soak
for port in 5173 9100; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "127.0.0.1:$port is taken; the soak needs it free" >&2
        exit 1
    fi
done
results=$(mktemp -d /tmp/pexolin-soak.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# The printers outlive the load by the longest request (the bomb, 120 s) plus the settling time.
"$soak" printer $((seconds + 240)) > "$results/printer.txt" &
printer=$!
pids+=("$printer")
"$bridge_program" 2> "$results/bridge.err" &
bridge=$!
pids+=("$bridge")
for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:5173/ && break
    sleep 0.1
done
# The bridge and the printers must be ours, not a program that held the ports first.
if ! kill -0 "$bridge" 2>/dev/null || ! kill -0 "$printer" 2>/dev/null; then
    echo "the bridge or the printers did not start:" >&2
    cat "$results/bridge.err" >&2
    exit 1
fi
"$soak" monitor "$bridge" $((seconds + 300)) > "$results/monitor.txt" &
monitor=$!
pids+=("$monitor")
# The starting figures are taken before any load.
for _ in $(seq 100); do
    [ -s "$results/monitor.txt" ] && break
    sleep 0.1
done

loads=()
for id in 1 2 3 4; do
    "$soak" load tickets "$id" "$seconds" > "$results/tickets-$id.txt" &
    loads+=($!)
done
for kind in stall hostile loris idle probe; do
    "$soak" load "$kind" 1 "$seconds" > "$results/$kind.txt" &
    loads+=($!)
done
pids+=("${loads[@]}")
for pid in "${loads[@]}"; do wait "$pid"; done

sleep 30
kill -TERM "$monitor" 2>/dev/null || true; wait "$monitor" || true
kill -TERM "$printer" 2>/dev/null || true; wait "$printer" || true
kill -TERM "$bridge" 2>/dev/null || true; wait "$bridge" || true

echo "soak of ${seconds} s, $(basename "$bridge_program") from $(dirname "$bridge_program"); results in $results"
cat "$results"/tickets-*.txt "$results"/stall.txt "$results"/hostile.txt "$results"/loris.txt "$results"/idle.txt \
    "$results"/probe.txt "$results"/printer.txt "$results"/monitor.txt
sent=$({ grep -ho 'tickets_sent=[0-9]*' "$results"/tickets-*.txt || true; } | cut -d= -f2 | awk '{ n += $1 } END { print n + 0 }')
whole=$({ grep -ho 'tickets_whole=[0-9]*' "$results"/printer.txt || true; } | cut -d= -f2)
unexpected=$({ grep -ho 'unexpected=[0-9]*' "$results"/*.txt || true; } | cut -d= -f2 | awk '{ n += $1 } END { print n + 0 }')
echo "tickets sent ${sent:-0}, received whole ${whole:-0}; unexpected outcomes: ${unexpected:-0}"
if [ -s "$results/bridge.err" ]; then echo "bridge stderr:"; head -50 "$results/bridge.err"; fi
