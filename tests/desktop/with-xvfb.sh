#!/usr/bin/env bash
# with-xvfb.sh COMMAND [ARGS...]
#
# Runs COMMAND against a private X server with a window manager: Xvfb picks a
# free display number itself (-displayfd), openbox lets GTK windows go full
# screen. Both are stopped by their process ids when COMMAND ends.
set -euo pipefail

workdir=$(mktemp -d "${TMPDIR:-/tmp}/pexolin-xvfb.XXXXXX")
xvfb_pid=
wm_pid=
cleanup() {
    [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    [[ -n $wm_pid ]] && wait "$wm_pid" 2>/dev/null || true
    [[ -n $xvfb_pid ]] && wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$workdir"
}
trap cleanup EXIT

exec {displayfd}>"$workdir/display"
Xvfb -displayfd "$displayfd" -screen 0 1280x800x24 -nolisten tcp -noreset >"$workdir/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {displayfd}>&-

for _ in $(seq 100); do
    [[ -s $workdir/display ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { cat "$workdir/xvfb.log" >&2; echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
    sleep 0.05
done
display=":$(head -n1 "$workdir/display" | tr -d '[:space:]')"
[[ $display != ":" ]] || { echo "with-xvfb: Xvfb reported no display" >&2; exit 1; }
export DISPLAY=$display

openbox --sm-disable >"$workdir/openbox.log" 2>&1 &
wm_pid=$!
# Full screen needs the window manager to own the screen before the window maps.
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
done

export NO_AT_BRIDGE=1 GTK_A11Y=none
"$@"
