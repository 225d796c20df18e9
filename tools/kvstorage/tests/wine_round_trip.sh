#!/usr/bin/env bash
# kvstorage.exe under Wine on a storage Kestovar.exe wrote: a Pocket PC device backed up twice with
# changes in between (a new Cyrillic file, a deleted one, a changed one), each session restored and
# compared with the device's files at that session (names, contents and times; outside \Windows,
# whose ROM files no backup takes), then a damaged copy restored (exit 3, the damaged file named).
# Arguments: the Wine runner, kvdevice.exe, kvstorage.exe, the device package, the device's installer.
set -uo pipefail
WINE_RUN=$1 KV=$2 TOOL=$3 CAB=$4 INSTALLER=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dev=$tmp/device
die() { echo "FAIL: $*" >&2; exit 1; }
kv() { KESTOVAR_DEVICE="$dev" "$WINE_RUN" "$KV" "$@"; }
tool() { "$WINE_RUN" "$TOOL" "$@"; }
backup() { kv run '\Storage Card\Kestovar\Kestovar.exe' "AutoBackup: External" >"$tmp/out" 2>&1 || die "backup: $(cat "$tmp/out")"; }
# Every file outside \Windows with its content's hash.
files() { (cd "$1" && find . -path ./Windows -prune -o -type f -print0 | sort -z | xargs -0 -r md5sum); }
# Every file outside \Windows with its last write time (UTC, to the 100 ns the device keeps): from the
# device's dump, or from a restored folder's host times.
device_times() {
    kv dump --no-data --no-cards | python3 -c '
import sys
for line in sys.stdin:
    if not line.startswith("file \""): continue
    end = line.index("\" attr=")
    path = line[6:end].replace("\\\\", "\\").replace("\\\"", "\"")
    if path.lower().startswith("\\windows\\"): continue
    print(path + "\t" + line.split(" time=")[1].split()[0] + " " + line.split(" time=")[1].split()[1])
' | LC_ALL=C sort
}
host_times() {
    (cd "$1" && TZ=UTC find . -path ./Windows -prune -o -type f -printf '%P\t%TY-%Tm-%Td %TH:%TM:%TS\n') | python3 -c '
import sys
for line in sys.stdin:
    path, when = line.rstrip("\n").split("\t")
    day, clock = when.split(" ")
    whole, _, frac = clock.partition(".")
    print("\\" + path.replace("/", "\\") + "\t" + day + " " + whole + "." + (frac + "0000000")[:7])
' | LC_ALL=C sort
}

"$WINE_RUN" "$KV" create "$dev" >/dev/null || die "create"
kv install "$CAB" --installer "$INSTALLER" >"$tmp/out" 2>&1 || die "install: $(cat "$tmp/out")"
backup
files "$dev/fs" >"$tmp/session1"
device_times >"$tmp/times1" || die "dump"
printf 'Купить билеты\r\n' >"$tmp/new.txt"
kv put "$tmp/new.txt" '\My Documents\Мои документы\Поездка.txt' >/dev/null || die "put"
kv put "$tmp/new.txt" '\My Documents\Notes.txt' >/dev/null || die "put"
kv rm '\My Documents\Recording1.wav' >/dev/null || die "rm"
backup
files "$dev/fs" >"$tmp/session2"
device_times >"$tmp/times2" || die "dump"

storage=$(find "$dev/cards" -name storage0.sav) || die "no storage"
for s in 1 2; do
    tool restore "$storage" --session "$s" --target "$tmp/restored$s" >"$tmp/out" 2>&1 || die "restore $s: $(cat "$tmp/out")"
    files "$tmp/restored$s" | diff "$tmp/session$s" - >&2 || die "session $s restored is not the device's files"
    [ -s "$tmp/times$s" ] || die "no file times read from the device"
    host_times "$tmp/restored$s" | diff "$tmp/times$s" - >&2 || die "session $s restored has other times than the device's"
done
tool sessions "${storage%.sav}" >"$tmp/out" 2>&1 || die "sessions: $(cat "$tmp/out")"
grep -q "      2  " "$tmp/out" || die "no session 2 in: $(cat "$tmp/out")"

# One file's stored data damaged: the rest comes back, that one is named.
mkdir "$tmp/copy"
cp "$storage" "${storage%.sav}.jrn" "$tmp/copy/"
offset=$(grep -abo 'Купить билеты' "$tmp/copy/storage0.sav" | head -1 | cut -d: -f1)
[ -n "$offset" ] || die "the new file's data is not in the storage"
printf 'X' | dd of="$tmp/copy/storage0.sav" bs=1 seek="$offset" conv=notrunc status=none
tool restore "$tmp/copy/storage0.jrn" --target "$tmp/damaged" >"$tmp/out" 2>&1
rc=$?
[ "$rc" -eq 3 ] || die "a damaged restore gave $rc, wanted 3: $(cat "$tmp/out")"
grep -q 'DAMAGED  .My Documents.*Notes.txt\|DAMAGED  .My Documents.*Поездка.txt' "$tmp/out" || die "the damaged file is not named: $(cat "$tmp/out")"
echo "kvstorage.exe round trip: sound"
