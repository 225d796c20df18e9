#!/usr/bin/env bash
# The interactive Kestovar's start on the large generated device of the comparison (compare.sh, x1):
# the time from its start to its main dialog on the device's screen, with the journal of a first
# backup loaded, and the peak memory of Kestovar.exe until then; beside it, the automatic start
# that ends at once ("KestoVarRunAfterTimeChange"). kv_start_time.exe starts the program, waits for
# the main dialog, and closes it with Ctrl+Q as a person would.
#
# usage: bench/start_time.sh [--files N] [--registry N] [--records N] [--work DIR] [--runs N]
# Needs the Win32 build (./kestovar build, with the target kv_start_time) and a display (DISPLAY, or
# Xvfb on the machine). Not a test: it only measures.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${KESTOVAR_STATE:-$ROOT/.state}
BUILD=${KESTOVAR_BUILD:-$ROOT/build}
PACKAGE=$BUILD/win32/package
PROGRAM='\Storage Card\Kestovar\Kestovar.exe'
START_TIME=$BUILD/win32/tests/e2e/kv_start_time.exe
# A Wine prefix of its own, as compare.sh: a wineserver shared with test runs would time their work.
export WINEPREFIX=${KESTOVAR_BENCH_WINEPREFIX:-$STATE/wineprefix-bench}
export KESTOVAR_STATE=$STATE KESTOVAR_BUILD=$BUILD WINEDEBUG=-all

FILES=20000 REGISTRY=20000 RECORDS=5000 WORK= RUNS=3
while [ $# -gt 0 ]; do
    case "$1" in
        --files) FILES=$2; shift 2 ;;
        --registry) REGISTRY=$2; shift 2 ;;
        --records) RECORDS=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --runs) RUNS=$2; shift 2 ;;
        -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "start_time.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'start_time.sh: %s\n' "$*" >&2; exit 1; }

[ -f "$PACKAGE/Kestovar.exe" ] || die "$PACKAGE/Kestovar.exe is missing: run ./kestovar build"
[ -f "$START_TIME" ] || die "$START_TIME is missing: cmake --build build/win32 --target kv_start_time"
if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || die "no DISPLAY and no Xvfb"
    started=$("$(dirname "${BASH_SOURCE[0]}")/../cmake/start-xvfb") || die "can't start Xvfb"
    XVFB=${started#* }
    export DISPLAY=":${started%% *}"
fi
[ -n "$WORK" ] || WORK=$(mktemp -d)
mkdir -p "$WORK"
cleanup() {
    [ -n "${XVFB:-}" ] && kill "$XVFB" 2>/dev/null
    return 0
}
trap cleanup EXIT
wine=$ROOT/cmake/wine-run # without address randomisation, as every Wine program here

# The peak memory of Kestovar.exe on device $1 while the command after it runs, in KiB, into $WORK/peak.
# The program is started through Wine and isn't our child: found by name and by its device.
with_peak() {
    local dev=$1
    shift
    echo 0 >"$WORK/peak"
    (
        max=0
        while :; do
            for p in $(pgrep -x Kestovar.exe 2>/dev/null); do
                { tr '\0' '\n' <"/proc/$p/environ" | grep -q "^KESTOVAR_DEVICE=.*$(basename "$dev")\$"; } 2>/dev/null || continue
                hwm=$({ awk '/^VmHWM:/ {print $2}' "/proc/$p/status"; } 2>/dev/null || true)
                if [ "${hwm:-0}" -gt "$max" ]; then max=$hwm; echo "$max" >"$WORK/peak"; fi
            done
            sleep 0.02
        done
    ) &
    local sampler=$!
    local rc=0
    "$@" || rc=$?
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    return $rc
}

dev=$WORK/device-x1
rm -rf "$dev"
say "a device with $FILES files, $REGISTRY registry items, $RECORDS records"
# As compare.sh: room in the object store for the generated files.
"$ROOT/kestovar" device create "$dev" --files "$FILES" --registry "$REGISTRY" --records "$RECORDS" \
    --store-size 2147483648 >/dev/null
"$ROOT/kestovar" --device "$dev" device install "$PACKAGE" >/dev/null
say "the first backup, so that the start loads a full journal"
"$ROOT/kestovar" --device "$dev" run "$PROGRAM" AutoBackup: External >/dev/null

for run in $(seq 1 "$RUNS"); do
    start=$(date +%s.%N)
    with_peak "$dev" "$ROOT/kestovar" --device "$dev" run "$PROGRAM" KestoVarRunAfterTimeChange >/dev/null
    end=$(date +%s.%N)
    printf 'automatic start that ends at once: %.2f s, peak %d MiB\n' "$(echo "$end - $start" | bc)" \
        "$(($(cat "$WORK/peak") / 1024))"
    if ! with_peak "$dev" env KESTOVAR_DEVICE="$dev" "$wine" "$START_TIME" >"$WORK/shown" 2>"$WORK/log"; then
        cat "$WORK/log" >&2
        die "the interactive start failed"
    fi
    printf 'interactive start to the main dialog: %.2f s, peak %d MiB (journal loaded, dialog shown)\n' \
        "$(tail -1 "$WORK/shown" | tr -d '\r')" "$(($(cat "$WORK/peak") / 1024))"
done
