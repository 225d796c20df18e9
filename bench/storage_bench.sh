#!/usr/bin/env bash
# kvstorage beside restic on the x1 device (docs/BENCHMARKS.md): the device is generated as
# compare.sh does (kvdevice.exe create --files 20000 --registry 20000 --records 5000), Kestovar is
# installed and the native runner makes its first backup; restic backs up the same fs/. Then, each
# step with its data in the page cache first:
#   kvstorage restore of the whole session into a new folder   beside   restic restore latest
#   kvstorage check --read-data (the stored data's bytes a second)
# with the peak memory of each (GNU time) against three times the journal. Both restores are checked:
# every file of fs/ outside \Windows back with its content.
#
# usage: bench/storage_bench.sh [--files N] [--work DIR] [--keep]
# Needs the Win32 build (./kestovar build), the Release build (build/bench: kvstorage and
# kestovar_native), restic and GNU time. Not a test: it only measures.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${KESTOVAR_STATE:-$ROOT/.state}
BUILD=${KESTOVAR_BUILD:-$ROOT/build}
PACKAGE=$BUILD/win32/package
NATIVE=$BUILD/bench/bench/kestovar_native
TOOL=$BUILD/bench/tools/kvstorage/kvstorage
export WINEPREFIX=${KESTOVAR_BENCH_WINEPREFIX:-$STATE/wineprefix-bench}
export KESTOVAR_STATE=$STATE KESTOVAR_BUILD=$BUILD

FILES=20000 REGISTRY=20000 RECORDS=5000 WORK= KEEP=0
while [ $# -gt 0 ]; do
    case "$1" in
        --files) FILES=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "storage_bench.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'storage_bench.sh: %s\n' "$*" >&2; exit 1; }
[ -f "$PACKAGE/Kestovar.exe" ] || die "$PACKAGE/Kestovar.exe is missing: run ./kestovar build"
[ -x "$NATIVE" ] && [ -x "$TOOL" ] || die "the Release build is missing: cmake --build build/bench --target kvstorage kestovar_native"
command -v restic >/dev/null || die "restic is missing"
[ -x /usr/bin/time ] || die "GNU time is missing"

WORK=${WORK:-$BUILD/bench-storage}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
dev=$WORK/device repo=$WORK/restic

XVFB_PID=
cleanup() {
    [ "$KEEP" = 1 ] || rm -rf "$dev" "$repo" "$WORK"/restored-*
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
    # The device's installer shows its window: give it a display.
    n=120
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    export DISPLAY=:$n
fi

warm() { find "$@" -type f -print0 | xargs -0 -r cat >/dev/null; }
# seconds and peak KiB of a command: "S K"
timed() { /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >"$WORK/out" 2>&1 || { cat "$WORK/out" >&2; die "$1 failed"; }; cat "$WORK/time"; }
# Every file outside \Windows (the ROM's, which no backup takes) with its content's hash.
fingerprint() { (cd "$1" && find . -path ./Windows -prune -o -type f -print0 | sort -z | xargs -0 -r md5sum) | md5sum | cut -c1-32; }

if [ ! -d "$dev" ]; then
    say "a device with $FILES files, $REGISTRY registry items, $RECORDS records"
    "$ROOT/kestovar" device create "$dev" --files "$FILES" --registry "$REGISTRY" --records "$RECORDS" \
        --store-size 4294967295 >/dev/null
    "$ROOT/kestovar" --device "$dev" device install "$PACKAGE" >/dev/null
    find "$dev/cards" -iname CloseOther.exe -delete
    say "the first backup (native runner) and restic's"
    KESTOVAR_DEVICE="$dev" "$NATIVE" "AutoBackup: External" || die "the backup failed"
    export RESTIC_PASSWORD=kestovar-bench
    restic init --repo "$repo" >/dev/null
    (cd "$dev/fs" && restic backup --repo "$repo" . >/dev/null)
fi
export RESTIC_PASSWORD=kestovar-bench
storage=$(find "$dev/cards" -name 'storage0.sav' | head -1)
[ -n "$storage" ] || die "no storage on the device"
jrn=${storage%.sav}.jrn
want=$(fingerprint "$dev/fs")

say "restores of the whole session"
rm -rf "$WORK"/restored-*
warm "$storage" "$jrn"
read -r k_time k_mem < <(timed "$TOOL" restore "$storage" --target "$WORK/restored-kvstorage")
[ "$(fingerprint "$WORK/restored-kvstorage")" = "$want" ] || die "kvstorage's restore is not the device's files"
warm "$repo"
read -r r_time r_mem < <(timed restic restore latest --repo "$repo" --target "$WORK/restored-restic")
[ "$(fingerprint "$WORK/restored-restic")" = "$want" ] || die "restic's restore is not the device's files"

say "check --read-data"
warm "$storage" "$jrn"
read -r c_time c_mem < <(timed "$TOOL" check "$storage" --read-data)
data=$(grep -o '[0-9]* bytes of data checked' "$WORK/out" | cut -d' ' -f1)

# What the program holds before it reads anything: its start.
read -r _ s_mem < <(timed "$TOOL" --help)
files=$(find "$WORK/restored-kvstorage" -type f | wc -l)
bytes=$(du -sb "$WORK/restored-kvstorage" | cut -f1)
journal=$(stat -c %s "$jrn")
echo "files restored: $files ($bytes bytes); storage $(stat -c %s "$storage") bytes, journal $journal bytes"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-32s %8s %10s\n' step seconds "peak MiB"
printf '%-32s %8s %10.1f\n' "kvstorage restore" "$k_time" "$(echo "$k_mem / 1024" | bc -l)"
printf '%-32s %8s %10.1f\n' "restic restore latest" "$r_time" "$(echo "$r_mem / 1024" | bc -l)"
printf '%-32s %8s %10.1f\n' "kvstorage check --read-data" "$c_time" "$(echo "$c_mem / 1024" | bc -l)"
echo "restore kvstorage/restic: $(echo "scale=2; $k_time / $r_time" | bc -l) (goal: at most 1)"
echo "check --read-data: $(echo "scale=2; $data / $c_time / 1000000000" | bc -l) GB/s of stored data (goal: 1)"
echo "memory: restore $(echo "scale=2; $k_mem * 1024 / (3 * $journal)" | bc -l), check $(echo "scale=2; $c_mem * 1024 / (3 * $journal)" | bc -l) times three times the journal (goal: at most 1)"
echo "memory less the start's ($(echo "scale=1; $s_mem / 1024" | bc -l) MiB): restore $(echo "scale=2; ($k_mem - $s_mem) * 1024 / (3 * $journal)" | bc -l), check $(echo "scale=2; ($c_mem - $s_mem) * 1024 / (3 * $journal)" | bc -l) times three times the journal"
