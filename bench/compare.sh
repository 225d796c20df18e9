#!/usr/bin/env bash
# Kestovar beside restic on one large generated device, at several sizes, against the goals of the
# benchmark (docs/BENCHMARKS.md).
#
# For each size: a device is generated with kvdevice.exe (Wine) and Kestovar is installed on it; a copy
# of it serves the native runner (the same portable code on the POSIX backend, no Wine). On the same
# files the script times a start of Kestovar.exe that ends at once, then Kestovar.exe under Wine, the
# native runner and restic each: a first backup, a backup with no changes, a backup after 1 % of the
# files changed, a restore after 10 % of the files were deleted and a restore after every user file was
# deleted (restic restores everything into a new folder; once more followed by a sync of it). restic
# backs up again with --force too (it reads every file, as Kestovar's checksums do). Every restore is
# checked: every file of fs/ back with its content. Beside them the Wine floor (bench/wine_floor.cpp): what the host's own calls
# cost a Win32 program under Wine for each job on the same files, with nothing of Kestovar's. Peak
# memory: the high-water mark of Kestovar.exe, read from /proc while it runs; GNU time's for the native
# runner and restic. The machine's load average is noted beside every figure.
#
# usage: bench/compare.sh [--files N] [--registry N] [--records N] [--sizes "1 2 4"] [--work DIR] [--keep]
# (./kestovar bench --compare ARGS... runs it.) Needs the Win32 build (./kestovar build), the native
# Release runner (build/bench/bench/kestovar_native; ./kestovar bench --compare builds it), restic and
# GNU time. Not a test: it only measures. Each timed step starts with its data read into the page cache.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${KESTOVAR_STATE:-$ROOT/.state}
BUILD=${KESTOVAR_BUILD:-$ROOT/build}
PACKAGE=$BUILD/win32/package
NATIVE=$BUILD/bench/bench/kestovar_native
FLOOR=$BUILD/win32/bench/wine_floor.exe
PROGRAM='\Storage Card\Kestovar\Kestovar.exe'
# A Wine prefix of its own: a wineserver shared with test runs would time their work too.
export WINEPREFIX=${KESTOVAR_BENCH_WINEPREFIX:-$STATE/wineprefix-bench}
export KESTOVAR_STATE=$STATE KESTOVAR_BUILD=$BUILD

FILES=20000 REGISTRY=20000 RECORDS=5000 SIZES="1 2 4" WORK= KEEP=0
while [ $# -gt 0 ]; do
    case "$1" in
        --files) FILES=$2; shift 2 ;;
        --registry) REGISTRY=$2; shift 2 ;;
        --records) RECORDS=$2; shift 2 ;;
        --sizes) SIZES=$2; shift 2 ;;
        --work) WORK=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'compare.sh: %s\n' "$*" >&2; exit 1; }

[ -f "$PACKAGE/Kestovar.exe" ] || die "$PACKAGE/Kestovar.exe is missing: run ./kestovar build"
[ -x "$NATIVE" ] || die "$NATIVE is missing: run ./kestovar bench --compare"
[ -f "$FLOOR" ] || die "$FLOOR is missing: run ./kestovar build"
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
    wineserver -k 2>/dev/null || true # the benchmark's own prefix
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
    # Kestovar shows its progress window: give it a display.
    started=$("$(dirname "${BASH_SOURCE[0]}")/../cmake/start-xvfb") || die "can't start Xvfb"
    XVFB_PID=${started#* }
    export DISPLAY=":${started%% *}"
fi

declare -A T M L N F # seconds, peak KiB, load average at the start, objects restored, Wine floor; by "size:what"

load() { cut -d' ' -f1 /proc/loadavg; }
# Reads every file under the folders given, so that each timed step starts with its data in the page
# cache: machines that page out memory left alone for a while (a DAMON pageout scheme, as on the
# virtual machines these figures come from) would otherwise time the disk for whichever copy waited
# longest.
warm() { find "$@" -type f -print0 2>/dev/null | xargs -0 -r cat >/dev/null 2>&1 || true; }

# Runs a command under GNU time; its wall time as T[key], its peak memory as M[key].
timed() {
    local key=$1 log=$WORK/log
    shift
    L[$key]=$(load)
    if ! /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >"$log" 2>&1; then
        cat "$log" >&2
        die "$key failed: $*"
    fi
    read -r "T[$key]" "M[$key]" <"$WORK/time"
}

# Kestovar.exe on device $1 with command line $3..., timed as T[key $2]; its peak memory as M[$2].
kestovar() {
    local dev=$1 key=$2
    shift 2
    local peak=$WORK/peak interval=${SAMPLE_EVERY:-0.02}
    echo 0 >"$peak"
    warm "$dev"
    # The process is started by kvdevice.exe through Wine and isn't our child: find it by name and
    # by its device, and keep the largest high-water mark seen.
    (
        max=0
        while :; do
            for p in $(pgrep -x Kestovar.exe 2>/dev/null); do
                grep -qzE "^KESTOVAR_DEVICE=.*$(basename "$dev")\$" "/proc/$p/environ" 2>/dev/null || continue
                hwm=$({ awk '/^VmHWM:/ {print $2}' "/proc/$p/status"; } 2>/dev/null || true)
                if [ "${hwm:-0}" -gt "$max" ]; then max=$hwm; echo "$max" >"$peak"; fi
            done
            sleep "$interval"
        done
    ) 2>/dev/null &
    local sampler=$!
    L[$key]=$(load)
    local start end
    start=$(date +%s.%N)
    if ! "$ROOT/kestovar" --device "$dev" run "$PROGRAM" "$@" >"$WORK/log" 2>&1; then
        cat "$WORK/log" >&2
        die "$key failed: Kestovar.exe $*"
    fi
    end=$(date +%s.%N)
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    T[$key]=$(echo "$end - $start" | bc)
    M[$key]=$(cat "$peak")
}
# The native runner on device $1.
native() {
    local dev=$1 key=$2
    shift 2
    warm "$dev"
    timed "$key" env KESTOVAR_DEVICE="$dev" "$NATIVE" "$@"
}

# Every file of fs/ with its content's hash, in a stable order: what a restore must bring back.
fingerprint() { (cd "$1/fs" && find . -type f -print0 | sort -z | xargs -0 -r md5sum) | md5sum | cut -c1-32; }
# Every n-th file of fs/ outside \Windows (in a stable order), starting at the k-th: a person's
# documents, not the files in ROM, which no backup takes. n 1: all of them.
every_nth() {
    (cd "$1/fs" && find . -path ./Windows -prune -o -type f -print0 | sort -z | tr '\0' '\n' |
        awk -v n="$2" -v k="$3" 'n == 1 || NR % n == k')
}
# The restore's deliberate pause: half a second for every whole MiB of each file written back.
pause_for() { # device, list of files (relative to fs/)
    (cd "$1/fs" && while IFS= read -r f; do stat -c %s "$f"; done) <"$2" |
        awk '{ s += int($1 / 1048576) * 0.5 } END { printf "%.1f", s + 0.1 }'
}
bytes() { du -sb "$1" | cut -f1; }
# A host path as Wine's programs see it (Z: is the host's root).
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# One rm for many files: a process per file took minutes at x4 (the generated names hold no newline).
remove_listed() { (cd "$1/fs" && tr '\n' '\0' | xargs -0 -r rm -f --) <"$2"; }

export RESTIC_PASSWORD=kestovar-bench
for size in $SIZES; do
    files=$((FILES * size)) registry=$((REGISTRY * size)) records=$((RECORDS * size))
    dev=$WORK/device-x$size ndev=$WORK/native-x$size repo=$WORK/restic-x$size
    rm -rf "$dev" "$ndev" "$repo" "$WORK/restored-x$size"

    say "size x$size: a device with $files files, $registry registry items, $records records"
    # An object store the files fit in twice over: in the default 32 MiB the generated files wouldn't
    # fit. The size is 32 bits, as on the handheld: the largest, 4 GiB less a byte, holds x4 twice over.
    timed "$size:generate" "$ROOT/kestovar" device create "$dev" --files "$files" --registry "$registry" \
        --records "$records" --store-size 4294967295
    timed "$size:install" "$ROOT/kestovar" --device "$dev" device install "$PACKAGE"
    # The host calls the Win32 programs take here (kvdevice.exe chooses as Kestovar.exe does).
    T[$size:calls]=$("$ROOT/kestovar" --device "$dev" device info 2>/dev/null | awk '$1 == "host" { print $2 }')
    cp -a "$dev" "$ndev"
    # Kestovar starts CloseOther.exe, a Win32 program, before each run: natively that would start Wine
    # beside the runner and time Wine's start with it. The runner goes on without it, as Kestovar does.
    find "$ndev/cards" -iname CloseOther.exe -delete
    T[$size:fs]=$(bytes "$dev/fs")
    T[$size:count]=$(find "$dev/fs" -type f | wc -l)
    # A start that ends at once, three times: the middle time counts.
    # It lives a tenth of a second: sampled every 2 ms (the operations every 20 ms, to leave them the CPU).
    for i in 1 2 3; do SAMPLE_EVERY=0.002 kestovar "$dev" "$size:start$i" KestoVarRunAfterTimeChange; done
    mid=$(for i in 1 2 3; do echo "${T[$size:start$i]} $i"; done | sort -n | sed -n 2p | cut -d' ' -f2)
    T[$size:start]=${T[$size:start$mid]} L[$size:start]=${L[$size:start$mid]}
    # Its memory: the largest of the three samples, since a run the sampler missed reads 0 and would
    # count an operation's whole peak as its own below.
    M[$size:start]=$(printf '%s\n' "${M[$size:start1]:-0}" "${M[$size:start2]:-0}" "${M[$size:start3]:-0}" | sort -n | tail -1)

    say "size x$size: the Wine floor on the same files"
    # A start: a program that starts another, which ends at once (as kvdevice.exe starts Kestovar.exe),
    # through wine-run as the root script's run goes; the middle time of three.
    for i in 1 2 3; do
        s0=$(date +%s.%N)
        "$ROOT/cmake/wine-run" "$FLOOR" start >/dev/null 2>&1 || die "the floor's start failed"
        echo "$(echo "$(date +%s.%N) - $s0" | bc)"
    done >"$WORK/floor-start"
    F[$size:start]=$(sort -n "$WORK/floor-start" | sed -n 2p)
    rm -rf "$WORK/floor-x$size"
    warm "$dev/fs"
    "$ROOT/cmake/wine-run" "$FLOOR" "$(winpath "$dev/fs")" "$(winpath "$WORK/floor-x$size")" 2>"$WORK/log" | tr -d '\r' >"$WORK/floor" ||
        { cat "$WORK/log" >&2; die "the Wine floor failed"; }
    while read -r step seconds _; do F[$size:$step]=$seconds; done <"$WORK/floor"
    T[$size:floor-files]=$(awk '$1 == "read" {print $3}' "$WORK/floor")

    say "size x$size: first backups"
    kestovar "$dev" "$size:k-first" AutoBackup: External
    native "$ndev" "$size:n-first" "AutoBackup: External"
    timed "$size:r-init" restic init --repo "$repo"
    warm "$dev/fs" "$repo"
    timed "$size:r-first" restic backup --repo "$repo" "$dev/fs"
    # The journal lies where the installed storage is (its folder and name are settings).
    journal=$(find "$dev/cards" -name '*.jrn' -print -quit)
    T[$size:journal]=$(stat -c %s "$journal" 2>/dev/null || echo 0)

    say "size x$size: backups with no changes"
    kestovar "$dev" "$size:k-same" AutoBackup: External
    native "$ndev" "$size:n-same" "AutoBackup: External"
    warm "$dev/fs" "$repo"
    timed "$size:r-same" restic backup --repo "$repo" "$dev/fs"
    # restic reads every file again only when forced: Kestovar checksums every file each time.
    warm "$dev/fs" "$repo"
    timed "$size:r-same-force" restic backup --force --repo "$repo" "$dev/fs"

    say "size x$size: 1 % of the files changed"
    every_nth "$dev" 100 1 >"$WORK/changed"
    for d in "$dev" "$ndev"; do
        (cd "$d/fs" && while IFS= read -r f; do printf 'changed %s\n' "$size" >>"$f"; done) <"$WORK/changed"
    done
    kestovar "$dev" "$size:k-changed" AutoBackup: External
    native "$ndev" "$size:n-changed" "AutoBackup: External"
    warm "$dev/fs" "$repo"
    timed "$size:r-changed" restic backup --repo "$repo" "$dev/fs"
    warm "$dev/fs" "$repo"
    timed "$size:r-changed-force" restic backup --force --repo "$repo" "$dev/fs"

    say "size x$size: restores after 10 % of the files were deleted"
    before=$(fingerprint "$dev")
    every_nth "$dev" 10 3 >"$WORK/gone"
    N[$size:part]=$(wc -l <"$WORK/gone")
    T[$size:pause-part]=$(pause_for "$dev" "$WORK/gone")
    remove_listed "$dev" "$WORK/gone"
    remove_listed "$ndev" "$WORK/gone"
    kestovar "$dev" "$size:k-part" AutoRestore: Last State
    native "$ndev" "$size:n-part" "AutoRestore: Last State"
    [ "$(fingerprint "$dev")" = "$before" ] && T[$size:k-part-ok]=yes || T[$size:k-part-ok]=NO
    [ "$(fingerprint "$ndev")" = "$before" ] && T[$size:n-part-ok]=yes || T[$size:n-part-ok]=NO

    say "size x$size: restores after every user file was deleted (restic: of everything)"
    every_nth "$dev" 1 0 >"$WORK/gone"
    N[$size:full]=$(wc -l <"$WORK/gone")
    T[$size:pause-full]=$(pause_for "$dev" "$WORK/gone")
    remove_listed "$dev" "$WORK/gone"
    remove_listed "$ndev" "$WORK/gone"
    kestovar "$dev" "$size:k-full" AutoRestore: Last State
    native "$ndev" "$size:n-full" "AutoRestore: Last State"
    [ "$(fingerprint "$dev")" = "$before" ] && T[$size:k-full-ok]=yes || T[$size:k-full-ok]=NO
    [ "$(fingerprint "$ndev")" = "$before" ] && T[$size:n-full-ok]=yes || T[$size:n-full-ok]=NO
    warm "$repo"
    timed "$size:r-full" restic restore latest --repo "$repo" --target "$WORK/restored-x$size"
    # The same with its files on disk at the end, as each of Kestovar's restored files is.
    rm -rf "$WORK/restored-flush-x$size"
    warm "$repo"
    timed "$size:r-full-flush" sh -c 'restic restore latest --repo "$1" --target "$2" && sync -f "$2"' - "$repo" "$WORK/restored-flush-x$size"
    rm -rf "$WORK/restored-flush-x$size"
    N[$size:all]=$(find "$WORK/restored-x$size" -type f | wc -l)
    T[$size:storage]=$(bytes "$dev/cards/Storage Card/Kestovar/Storage")
    T[$size:repo]=$(bytes "$repo")
    [ "$KEEP" = 1 ] || rm -rf "$dev" "$ndev" "$repo" "$WORK/restored-x$size"
done

div() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && [ "$2" != 0 ] && echo "scale=6; $1 / $2" | bc | sed 's/^\./0./' || echo -; }
fix() { [ -n "${1:-}" ] && [ "$1" != - ] && printf "%.${2:-2}f" "$1" || echo -; }
sum() { echo "$*" | sed 's/ / + /g' | bc; }
mib() { [ -n "${1:-}" ] && [ "$1" != 0 ] && echo "scale=1; $1 / 1024" | bc | sed 's/^\./0./' || echo -; }

echo
echo "Kestovar beside restic ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r), Wine $(wine --version 2>/dev/null | sed 's/wine-//; s/ .*//'), restic $(restic version | cut -d' ' -f2))"
for size in $SIZES; do
    echo
    echo "size x$size: ${T[$size:count]} files in fs/ ($(mib $((${T[$size:fs]} / 1024))) MiB), $((REGISTRY * size)) registry items, $((RECORDS * size)) records; generated in $(fix "${T[$size:generate]}") s"
    # The Wine floor of each row: its host calls alone (bench/wine_floor.cpp). A first backup lists and
    # stores every file, a backup after no or few changes lists and reads every file (its checksum), a
    # restore writes each file back through a flushed copy; a 10 % restore also reads the files kept.
    files=${T[$size:floor-files]:-0}
    f_first=$(sum "${F[$size:list]}" "${F[$size:store]}") f_read=$(sum "${F[$size:list]}" "${F[$size:read]}")
    f_part=$(echo "scale=6; (${F[$size:list]} + ${F[$size:read]} * ($files - ${N[$size:part]}) / $files + ${F[$size:flush]} * ${N[$size:part]} / $files) / ${N[$size:part]}" | bc)
    line='| %-28s | %6s | %9s | %9s | %7s | %9s | %8s | %9s | %8s | %7s | %7s | %5s |\n'
    printf "$line" operation goal Kestovar restic ratio floor "f/restic" native "n/restic" "K MiB" "n MiB" load
    printf '|%s|\n' "------------------------------|--------|-----------|-----------|---------|-----------|----------|-----------|----------|---------|---------|-------"
    row() { # label, goal, kestovar key, restic key, native key, floor
        local k=${T[$size:$3]:-} r=${4:+${T[$size:$4]:-}} n=${5:+${T[$size:$5]:-}} f=$6
        printf "$line" "$1" "$2" "$(fix "$k")" "$(fix "$r")" "$(fix "$(div "$k" "$r")")" "$(fix "$f")" "$(fix "$(div "$f" "$r")")" \
            "$(fix "$n")" "$(fix "$(div "$n" "$r")")" "$(mib "${M[$size:$3]:-}")" "$(mib "${5:+${M[$size:$5]:-}}")" "${L[$size:$3]:-}"
    }
    printf "$line" "start that ends at once" "0.4 s" "$(fix "${T[$size:start]}")" "" "$(fix "$(div "${T[$size:start]}" 0.4)")" \
        "$(fix "${F[$size:start]}")" "" "" "" "$(mib "${M[$size:start]}")" "" "${L[$size:start]}"
    row "first backup" "1.2" k-first r-first n-first "$f_first"
    row "backup, no changes" "1.5" k-same r-same n-same "$f_read"
    row "backup, 1 % changed" "1.5" k-changed r-changed n-changed "$f_read"
    row "no changes, restic --force" "1.5" k-same r-same-force n-same "$f_read"
    row "1 % changed, restic --force" "1.5" k-changed r-changed-force n-changed "$f_read"
    row "full restore" "1.2" k-full r-full n-full "${F[$size:flush]}"
    row "full restore, restic + sync" "1.5" k-full r-full-flush n-full "${F[$size:flush]}"
    # The 10 % restore per restored object against restic's full restore per object, the pause taken off.
    kp=$(echo "${T[$size:k-part]} - ${T[$size:pause-part]}" | bc) np=$(echo "${T[$size:n-part]} - ${T[$size:pause-part]}" | bc)
    kf=$(echo "${T[$size:k-full]} - ${T[$size:pause-full]}" | bc) nf=$(echo "${T[$size:n-full]} - ${T[$size:pause-full]}" | bc)
    per_r=$(div "${T[$size:r-full]}" "${N[$size:all]}")
    printf "$line" "restore 10 %, per object" "1.2" \
        "$(fix "$(div "$kp" "${N[$size:part]}")" 4)" "$(fix "$per_r" 6)" "$(fix "$(div "$(div "$kp" "${N[$size:part]}")" "$per_r")")" \
        "$(fix "$f_part" 4)" "$(fix "$(div "$f_part" "$per_r")")" \
        "$(fix "$(div "$np" "${N[$size:part]}")" 4)" "$(fix "$(div "$(div "$np" "${N[$size:part]}")" "$per_r")")" \
        "$(mib "${M[$size:k-part]}")" "$(mib "${M[$size:n-part]}")" "${L[$size:k-part]}"
    printf "$line" "full restore, pause taken off" "1.2" \
        "$(fix "$kf")" "$(fix "${T[$size:r-full]}")" "$(fix "$(div "$kf" "${T[$size:r-full]}")")" \
        "$(fix "${F[$size:flush]}")" "$(fix "$(div "${F[$size:flush]}" "${T[$size:r-full]}")")" "$(fix "$nf")" \
        "$(fix "$(div "$nf" "${T[$size:r-full]}")")" "" "" "${L[$size:k-full]}"
    echo "Wine floor of $files files (seconds): list $(fix "${F[$size:list]}"), read $(fix "${F[$size:read]}"), store $(fix "${F[$size:store]}"); written anew: created $(fix "${F[$size:create]}") ($(fix "$(div "${F[$size:create]}" "${T[$size:r-full]}")") times restic's full restore), through a copy $(fix "${F[$size:replace]}"), through a flushed copy $(fix "${F[$size:flush]}")"
    echo "Kestovar.exe's host calls: ${T[$size:calls]:-unknown} (direct: the kernel's own calls; win32: Wine's)"
    echo "restores complete: Kestovar 10 % ${T[$size:k-part-ok]}, full ${T[$size:k-full-ok]}; native 10 % ${T[$size:n-part-ok]}, full ${T[$size:n-full-ok]}"
    echo "objects restored: 10 % ${N[$size:part]} files, full ${N[$size:full]} files; restic restored ${N[$size:all]} files"
    echo "the restore's deliberate pause (0.5 s a MiB of each file, 0.1 s once): 10 % $(fix "${T[$size:pause-part]}" 1) s, full $(fix "${T[$size:pause-full]}" 1) s"
    jrn=${T[$size:journal]}
    echo "memory: journal $(mib $((${T[$size:journal]} / 1024))) MiB; a backup's or restore's own (peak less the start's) against the journal file: $(for k in k-first k-same k-changed k-part k-full; do printf '%s %s  ' "$k" "$(fix "$(div "$(( (${M[$size:$k]:-0} - ${M[$size:start]:-0}) * 1024 ))" "$jrn")")"; done)(goal 2)"
    echo "sizes: Kestovar storage $(mib $((${T[$size:storage]} / 1024))) MiB, restic repository $(mib $((${T[$size:repo]} / 1024))) MiB"
done
set -- $SIZES
if [ $# -ge 2 ]; then
    echo
    echo "growth (time at the larger size over time at the smaller; goal at twice the size: 2.2):"
    header="| operation          "
    line="|--------------------"
    prev=
    for s in "$@"; do
        [ -n "$prev" ] && header+="| x$s / x$prev " && line+="|---------"
        prev=$s
    done
    echo "$header|"
    echo "$line|"
    for what in start k-first k-same k-changed k-part k-full n-first n-same n-changed n-part n-full r-first r-same r-changed r-full; do
        out="| $(printf '%-18s' "$what")"
        prev=
        for s in "$@"; do
            [ -n "$prev" ] && out+="| $(printf '%7s' "$(fix "$(div "${T[$s:$what]:-}" "${T[$prev:$what]:-}")")") "
            prev=$s
        done
        echo "$out|"
    done
fi
