#!/usr/bin/env bash
# The demo: Kestovar backs up a handheld, the handheld is damaged, Kestovar brings it back.
# `./kestovar demo` builds first and runs this; run directly, it needs the Win32 build
# ($KESTOVAR_BUILD/win32, default build/win32) and works on $KESTOVAR_DEVICE (default
# devices/default), which it creates when it isn't there.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KESTOVAR_DEVICE=$(realpath -m "${KESTOVAR_DEVICE:-$ROOT/devices/default}")
export KESTOVAR_DEVICE
BUILD=${KESTOVAR_BUILD:-$ROOT/build}
PACKAGE=$BUILD/win32/package
PROGRAM='\Storage Card\Kestovar\Kestovar.exe'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bold=$(printf '\033[1m')
plain=$(printf '\033[0m')
[ -t 1 ] || { bold=; plain=; }
step=0
heading() {
    step=$((step + 1))
    printf '\n%s== %d. %s%s\n' "$bold" "$step" "$*" "$plain"
}
say() { printf '   %s\n' "$*"; }
indent() { sed 's/^/   /'; }
die() {
    printf '\n%sdemo stopped: %s%s\n' "$bold" "$*" "$plain" >&2
    exit 1
}

# kvdevice on the demo's device; its messages go to the terminal.
kv() { "$ROOT/kestovar" device "$@"; }
# kvdevice whose output only matters when it fails.
quiet() {
    kv "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; die "kvdevice $* failed"; }
}

session_count() { kv sessions 2>/dev/null | grep -cE '^ +[0-9]+ '; }

# Kestovar.exe with a command line; says what it ended with. A run that never ends (a message box
# nobody answers) stops the demo instead of hanging it.
kestovar() {
    local rc
    timeout 300 "$ROOT/kestovar" run "$PROGRAM" "$@"
    rc=$?
    [ "$rc" -ne 124 ] || die "Kestovar.exe $* did not end within 5 minutes"
    [ "$rc" -eq 0 ] || die "Kestovar.exe $* ended with exit code $rc"
    say "Kestovar.exe \"$*\" is done (exit code 0)"
}

backup() {
    local before
    before=$(session_count)
    kestovar AutoBackup: External
    [ "$(session_count)" != "$before" ] || say "nothing had changed since the last backup, so no new session"
}

# The last four sessions and verify's verdict.
sessions_and_verdict() {
    kv sessions >"$work/sessions" 2>&1 || { indent <"$work/sessions"; die "the storage can't be read"; }
    local rows rc
    rows=$(grep -cE '^ +[0-9]+ ' "$work/sessions")
    sed -n 2p "$work/sessions" | indent
    grep -E '^ +[0-9]+ ' "$work/sessions" | tail -n 4 | indent
    [ "$rows" -le 4 ] || say "(and $((rows - 4)) earlier, not shown)"
    kv verify >"$work/verify" 2>&1
    rc=$?
    say "verify: $(tail -n 1 "$work/verify")"
    [ "$rc" -eq 0 ] || { indent <"$work/verify"; die "the storage is not sound"; }
}

[ -f "$PACKAGE/Kestovar.exe" ] || die "Kestovar.exe isn't built ($PACKAGE/Kestovar.exe); run ./kestovar build"

printf '%sKestovar demo: a handheld is backed up, damaged, and brought back.%s\n' "$bold" "$plain"

heading "The device"
if [ ! -f "$KESTOVAR_DEVICE/device.ini" ]; then
    quiet create "$KESTOVAR_DEVICE"
    say "a new Pocket PC device was created in $KESTOVAR_DEVICE"
else
    say "the device in $KESTOVAR_DEVICE"
fi
say "fs/ is its main memory, cards/Storage Card/ its memory card."

heading "Install Kestovar"
kv install "$PACKAGE" >"$work/out" 2>"$work/notes" || { cat "$work/out" "$work/notes" >&2; die "the installation failed"; }
grep '^Kestovar is installed' "$work/out" | indent
indent <"$work/notes"

heading "Back up the device (an automatic backup, as the daily schedule starts it)"
backup
sessions_and_verdict

heading "Change files, registry values and contacts"
stamp=$(date '+%Y-%m-%d %H:%M:%S')
printf 'Bread, milk, apples (written %s)\r\n' "$stamp" >"$work/list.txt"
quiet put "$work/list.txt" '\My Documents\Shopping list.txt'
say "+ \\My Documents\\Shopping list.txt (a new document)"
{ kv cat '\My Documents\Notes.txt'; printf 'One more line, %s\r\n' "$stamp"; } >"$work/notes.txt"
quiet put "$work/notes.txt" '\My Documents\Notes.txt'
say "~ \\My Documents\\Notes.txt (a line added)"
quiet reg set 'HKCU\ControlPanel\Owner' Name sz "Anna Smirnova"
say "~ HKCU\\ControlPanel\\Owner \"Name\" = \"Anna Smirnova\" (the owner's name)"
quiet reg set 'HKCU\ControlPanel\Backlight' BatteryTimeout dword 120
say "~ HKCU\\ControlPanel\\Backlight \"BatteryTimeout\" = 120"
quiet db put "Contacts Database" "0x4013:string=Smirnova, Anna" "0x3a06:string=Anna" "0x3a11:string=Smirnova" \
    "0x3a08:string=+7 812 5550199"
say "+ contact \"Smirnova, Anna\", +7 812 5550199"

heading "Back up again: only what changed is stored"
backup
sessions_and_verdict
quiet dump --no-cards
cp "$work/out" "$work/backed-up.dump"

heading "Damage the device"
quiet rm -r '\My Documents\Business'
say "- \\My Documents\\Business deleted, with its documents"
quiet rm '\My Documents\Shopping list.txt'
say "- \\My Documents\\Shopping list.txt deleted"
quiet reg set 'HKCU\ControlPanel\Owner' Name sz "nobody"
say "~ HKCU\\ControlPanel\\Owner \"Name\" = \"nobody\""
quiet reg delete 'HKCU\ControlPanel\Backlight'
say "- HKCU\\ControlPanel\\Backlight deleted, with its values"
quiet reg set 'HKCU\ControlPanel\International' sShortDate sz "yy/M/d"
say "~ HKCU\\ControlPanel\\International \"sShortDate\" = \"yy/M/d\" (the date format)"
quiet dump --no-cards
diff "$work/backed-up.dump" "$work/out" >"$work/diff"
say "$(grep -c '^[<>]' "$work/diff") lines of the device's dump now differ from the backed-up state"

heading "Restore the last backed-up state"
kestovar AutoRestore: Last State

heading "Compare the device with the backed-up state"
quiet dump --no-cards
if diff "$work/backed-up.dump" "$work/out" >"$work/diff"; then
    say "no differences: files, registry and databases are as they were at the last backup"
    say "(kvdevice dump --no-cards; the program and its storage live on the card)"
else
    say "differences remain (< backed up, > now):"
    head -n 20 "$work/diff" | indent
    die "the restore did not bring everything back"
fi

heading "Where to look"
kvcmd="./kestovar device"
[ "$KESTOVAR_DEVICE" = "$ROOT/devices/default" ] || kvcmd="./kestovar --device '$KESTOVAR_DEVICE' device"
say "device:  $KESTOVAR_DEVICE"
say "storage: $KESTOVAR_DEVICE/cards/Storage Card/Kestovar/Storage/storage0.sav and .jrn"
say "         (on the device: \\Storage Card\\Kestovar\\Storage\\storage0)"
say "try:     $kvcmd sessions"
say "         $kvcmd verify"
say "         $kvcmd ls '\\My Documents'"
say "         $kvcmd trace      (what the device ran)"
