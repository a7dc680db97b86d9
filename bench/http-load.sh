#!/usr/bin/env bash
# HTTP load on GET / with wrk: starts pexolin-bridge from a build directory on
# a free loopback port... The bridge always listens on 127.0.0.1:5173, so the
# port must be free. Usage: bench/http-load.sh [build-dir] [seconds] [connections]
set -euo pipefail
build=${1:-build/release}
seconds=${2:-10}
connections=${3:-64}
"$build/src/main/pexolin-bridge" &
bridge=$!
trap 'kill $bridge 2>/dev/null; wait $bridge 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    curl -s -o /dev/null http://127.0.0.1:5173/ && break
    sleep 0.1
done
wrk -t2 -c"$connections" -d"${seconds}s" --latency http://127.0.0.1:5173/
