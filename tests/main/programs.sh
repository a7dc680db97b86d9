#!/usr/bin/env bash
# programs.sh VERSION BRIDGE [ADMIN]
#
# The installed programs' command line and start-up failures, each told in one
# line with a non-zero status: --help, --version, a bad option, 127.0.0.1:5173
# taken, no display. Runs in a network namespace of its own where the machine
# allows it, so the port it takes and finds taken is nobody else's.
set -euo pipefail

version=$1
bridge=$2
admin=${3:-}

if [[ -z ${PEXOLIN_IN_NETNS:-} ]] && unshare --net true 2>/dev/null; then
    exec env PEXOLIN_IN_NETNS=1 unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d "${TMPDIR:-/tmp}/pexolin-programs.XXXXXX")
holder=
cleanup() {
    if [[ -n $holder ]]; then kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# run NAME COMMAND...: runs with a bound, keeping status, stdout and stderr.
run() {
    local name=$1; shift
    set +e
    timeout 20 "$@" >"$work/$name.out" 2>"$work/$name.err"
    echo $? >"$work/$name.status"
    set -e
}
expect_status() { [[ $(cat "$work/$1.status") == "$2" ]] || fail "$1: status $(cat "$work/$1.status"), expected $2; stderr: $(cat "$work/$1.err")"; }
expect_text() { [[ $(cat "$work/$1.$2") == "$3" ]] || fail "$1: $2 is '$(cat "$work/$1.$2")', expected '$3'"; }
expect_one_line() {
    local lines
    lines=$(grep -c '' "$work/$1.err" || true)
    [[ $lines == 1 ]] || fail "$1: $lines lines on stderr, expected one: $(cat "$work/$1.err")"
    [[ -z $2 ]] || grep -qE "$2" "$work/$1.err" || fail "$1: stderr '$(cat "$work/$1.err")' does not match /$2/"
    [[ ! -s $work/$1.out ]] || fail "$1: wrote to stdout: $(cat "$work/$1.out")"
}

programs=("$bridge")
[[ -n $admin ]] && programs+=("$admin")
for program in "${programs[@]}"; do
    name=$(basename "$program")
    name=${name%-test}
    run "$name-help" "$program" --help
    expect_status "$name-help" 0
    head -n1 "$work/$name-help.out" | grep -q "^Usage: $name " || fail "$name --help: $(head -n1 "$work/$name-help.out")"
    run "$name-version" "$program" --version
    expect_status "$name-version" 0
    expect_text "$name-version" out "$name $version"
    run "$name-bad-option" "$program" --port=9000
    expect_status "$name-bad-option" 2
    expect_one_line "$name-bad-option" "^$name: unrecognised option '--port=9000'"
done

port_free() { ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:5173/; }
if port_free; then
    # A first bridge holds the port; the second says so and ends.
    "$bridge" >"$work/holder.out" 2>"$work/holder.err" &
    holder=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null --max-time 2 http://127.0.0.1:5173/ && break
        kill -0 "$holder" 2>/dev/null || break
        sleep 0.1
    done
    [[ $(curl -s --max-time 2 http://127.0.0.1:5173/) == "server is running!" ]] || fail "the first bridge does not answer GET /"
    run bridge-port-taken "$bridge"
    expect_status bridge-port-taken 1
    expect_one_line bridge-port-taken "^pexolin-bridge: error binding to 127\.0\.0\.1:5173: Address already in use"
    kill -TERM "$holder"
    set +e; wait "$holder"; status=$?; set -e
    holder=
    [[ $status == 0 ]] || fail "the bridge ends with status $status on SIGTERM"
else
    fail "127.0.0.1:5173 is taken by another program; stop it, or run where 'unshare --net' is allowed"
fi

if [[ -n $admin ]]; then
    run admin-no-display env -u DISPLAY -u WAYLAND_DISPLAY "$admin"
    [[ $(cat "$work/admin-no-display.status") != 0 ]] || fail "pexolin-admin without a display ends with status 0"
    expect_one_line admin-no-display "^error while running desktop application: cannot open display$"
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "programs: all checks passed${PEXOLIN_IN_NETNS:+ (in a private network namespace)}"
