#!/usr/bin/env bash
# Kestovar beside tar and restic on one large generated device, and the same at twice the size.
#
# For each size: a device is generated with kvdevice.exe (Wine), Kestovar is installed on it, and
# on the same files it measures Kestovar's first backup, a backup with no changes, a backup after
# 1 % of the files changed, and an automatic restore after 10 % of the files were deleted; tar
# archiving the device's fs/; restic backing up fs/ (first, with no changes, after the same 1 %
# change) and restoring it. Kestovar's peak memory is the high-water mark of the Kestovar.exe
# process, read from /proc while it runs; a start that ends at once ("KestoVarRunAfterTimeChange")
# gives its baseline, and the time every start costs.
#
# usage: bench/compare.sh [--files N] [--registry N] [--records N] [--sizes "1 2"] [--work DIR] [--keep]
# (./kestovar bench --compare ARGS... runs it.) Needs the Win32 build (./kestovar build) with
# build/win32/package/Kestovar.exe, tar, restic and GNU time. Not a test: it only measures.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${KESTOVAR_STATE:-$ROOT/.state}
BUILD=${KESTOVAR_BUILD:-$ROOT/build}
PACKAGE=$BUILD/win32/package
PROGRAM='\Storage Card\Kestovar\Kestovar.exe'
# A Wine prefix of its own: a wineserver shared with test runs would time their work too.
export WINEPREFIX=${KESTOVAR_BENCH_WINEPREFIX:-$STATE/wineprefix-bench}
export KESTOVAR_STATE=$STATE KESTOVAR_BUILD=$BUILD

FILES=20000 REGISTRY=20000 RECORDS=5000 SIZES="1 2" WORK= KEEP=0
while [ $# -gt 0 ]; do
    case "$1" in
        --files) FILES=$2; shift 2 ;;
        --registry) REGISTRY=$2; shift 2 ;;
        --records) RECORDS=$2; shift 2 ;;
        --sizes) SIZES=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'compare.sh: %s\n' "$*" >&2; exit 1; }

[ -f "$PACKAGE/Kestovar.exe" ] || die "$PACKAGE/Kestovar.exe is missing: run ./kestovar build"
[ -x /usr/bin/time ] || die "GNU time is missing: apt-get install time"
if ! command -v restic >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        say "installing restic"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends restic >/dev/null ||
            die "could not install restic"
    else
        die "restic is missing; install it with: sudo apt-get install -y --no-install-recommends restic"
    fi
fi

WORK=${WORK:-$BUILD/bench-compare}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

XVFB_PID=
cleanup() {
    wineserver -k 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
    # Kestovar shows its progress window: give it a display.
    n=120
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    export DISPLAY=":$n"
fi

declare -A T M # seconds and peak KiB, by "size:what"

# Runs a command, records its wall time as T[key]; its output goes to the log.
timed() {
    local key=$1 log=$WORK/log
    shift
    local start end
    start=$(date +%s.%N)
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        die "$key failed: $*"
    fi
    end=$(date +%s.%N)
    T[$key]=$(echo "$end - $start" | bc)
}

# Kestovar.exe on device $1 with command line $3..., timed as T[key $2]; its peak memory as M[$2].
kestovar() {
    local dev=$1 key=$2
    shift 2
    local peak=$WORK/peak
    echo 0 >"$peak"
    # The process is started by kvdevice.exe through Wine and isn't our child: find it by name and
    # by its device, and keep the largest high-water mark seen.
    (
        max=0
        while :; do
            for p in $(pgrep -x Kestovar.exe 2>/dev/null); do
                { tr '\0' '\n' <"/proc/$p/environ" | grep -q "^KESTOVAR_DEVICE=.*$(basename "$dev")\$"; } 2>/dev/null || continue
                hwm=$({ awk '/^VmHWM:/ {print $2}' "/proc/$p/status"; } 2>/dev/null || true)
                if [ "${hwm:-0}" -gt "$max" ]; then max=$hwm; echo "$max" >"$peak"; fi
            done
            sleep 0.02
        done
    ) &
    local sampler=$!
    timed "$key" "$ROOT/kestovar" --device "$dev" run "$PROGRAM" "$@"
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    M[$key]=$(cat "$peak")
}

# Every file of fs/ with its content's hash, in a stable order: what a restore must bring back.
fingerprint() { (cd "$1/fs" && find . -type f -print0 | sort -z | xargs -0 -r md5sum) | md5sum | cut -c1-32; }
# Every n-th file of fs/ outside \Windows (in a stable order), starting at the k-th: a person's
# documents, not the files in ROM, which no backup takes.
every_nth() {
    (cd "$1/fs" && find . -path ./Windows -prune -o -type f -print0 | sort -z | tr '\0' '\n' |
        awk -v n="$2" -v k="$3" 'NR % n == k')
}
bytes() { du -sb "$1" | cut -f1; }

export RESTIC_PASSWORD=kestovar-bench
for size in $SIZES; do
    files=$((FILES * size)) registry=$((REGISTRY * size)) records=$((RECORDS * size))
    dev=$WORK/device-x$size
    repo=$WORK/restic-x$size
    rm -rf "$dev" "$repo" "$WORK/restored-x$size" "$WORK/fs-x$size.tar"

    say "size x$size: a device with $files files, $registry registry items, $records records"
    timed "$size:generate" "$ROOT/kestovar" device create "$dev" --files "$files" --registry "$registry" --records "$records"
    # An object store of 2 GiB (free space counted from what fs/ holds): in the default 32 MiB the
    # generated files wouldn't fit, and a restore would find no room.
    sed -i 's/^store_size = .*/store_size = 2147483648/' "$dev/device.ini"
    timed "$size:install" "$ROOT/kestovar" --device "$dev" device install "$PACKAGE"
    kestovar "$dev" "$size:start" KestoVarRunAfterTimeChange
    T[$size:fs]=$(bytes "$dev/fs")
    T[$size:count]=$(find "$dev/fs" -type f | wc -l)

    say "size x$size: first backups (Kestovar, tar, restic)"
    kestovar "$dev" "$size:k-first" AutoBackup: External
    timed "$size:tar" tar -cf "$WORK/fs-x$size.tar" -C "$dev" fs
    timed "$size:r-init" restic init --repo "$repo"
    timed "$size:r-first" restic backup --repo "$repo" "$dev/fs"

    say "size x$size: backups with no changes"
    kestovar "$dev" "$size:k-same" AutoBackup: External
    timed "$size:r-same" restic backup --repo "$repo" "$dev/fs"

    say "size x$size: 1 % of the files changed"
    every_nth "$dev" 100 1 | while IFS= read -r f; do printf 'changed %s\n' "$size" >>"$dev/fs/$f"; done
    kestovar "$dev" "$size:k-changed" AutoBackup: External
    timed "$size:r-changed" restic backup --repo "$repo" "$dev/fs"

    say "size x$size: restores (Kestovar after 10 % of the files were deleted; restic of everything)"
    before=$(fingerprint "$dev")
    every_nth "$dev" 10 3 | while IFS= read -r f; do rm -f "$dev/fs/$f"; done
    kestovar "$dev" "$size:k-restore" AutoRestore: Last State
    after=$(fingerprint "$dev")
    [ "$before" = "$after" ] && T[$size:restored]=yes || T[$size:restored]=NO
    timed "$size:r-restore" restic restore latest --repo "$repo" --target "$WORK/restored-x$size"
    T[$size:storage]=$(bytes "$dev/cards/Storage Card/Kestovar/Storage")
    T[$size:tarbytes]=$(bytes "$WORK/fs-x$size.tar")
    T[$size:repo]=$(bytes "$repo")
    [ "$KEEP" = 1 ] || rm -rf "$dev" "$repo" "$WORK/restored-x$size" "$WORK/fs-x$size.tar"
done

ratio() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && echo "scale=2; $1 / $2" | bc | sed 's/^\./0./' || echo -; }
sec() { [ -n "${1:-}" ] && printf '%.2f' "$1" || echo -; }
mib() { [ -n "${1:-}" ] && [ "$1" != 0 ] && echo "scale=1; $1 / 1024" | bc | sed 's/^\./0./' || echo -; }

echo
echo "Kestovar beside tar and restic ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
for size in $SIZES; do
    echo
    echo "size x$size: ${T[$size:count]} files in fs/ ($(mib $((${T[$size:fs]} / 1024))) MiB), $((REGISTRY * size)) registry items, $((RECORDS * size)) records; generated in $(sec "${T[$size:generate]}") s"
    printf '%-34s %10s %9s %8s %9s %8s %11s %11s\n' "operation" "Kestovar s" "K - start" "tar s" "restic s" \
        "K / tar" "K / restic" "K peak MiB"
    row() { # label, kestovar key, tar key, restic key
        local k=${T[$size:$2]:-} t=${3:+${T[$size:$3]:-}} r=${4:+${T[$size:$4]:-}} net=-
        [ "$2" = start ] || net=$(sec "$(echo "$k - ${T[$size:start]}" | bc)")
        printf '%-34s %10s %9s %8s %9s %8s %11s %11s\n' "$1" "$(sec "$k")" "$net" "$(sec "$t")" "$(sec "$r")" \
            "$(ratio "$k" "$t")" "$(ratio "$k" "$r")" "$(mib "${M[$size:$2]:-}")"
    }
    row "start that ends at once" start
    row "first backup" k-first tar r-first
    row "backup, no changes" k-same "" r-same
    row "backup, 1 % of files changed" k-changed "" r-changed
    row "restore (K: 10 % deleted; r: all)" k-restore "" r-restore
    echo "restore complete: ${T[$size:restored]}; sizes: Kestovar storage $(mib $((${T[$size:storage]} / 1024))) MiB, tar $(mib $((${T[$size:tarbytes]} / 1024))) MiB, restic repository $(mib $((${T[$size:repo]} / 1024))) MiB"
done
set -- $SIZES
if [ $# -ge 2 ]; then
    a=$1 b=$2
    echo
    echo "growth from x$a to x$b (time at x$b / time at x$a):"
    for what in generate k-first k-same k-changed k-restore tar r-first r-same r-changed r-restore; do
        printf '  %-10s %s\n' "$what" "$(ratio "${T[$b:$what]:-}" "${T[$a:$what]:-}")"
    done
fi
