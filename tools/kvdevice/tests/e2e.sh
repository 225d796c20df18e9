#!/usr/bin/env bash
# The real kvdevice.exe under Wine: both templates, the dump, and every command once.
# Arguments: the Wine runner, kvdevice.exe, kvtestprog.exe (a device program that logs its command
# line to \Temp\testprog.log and exits with the number it starts with), the device package and the
# device's installer wceload.exe.
set -uo pipefail
# Wine's own errors too: a program Wine can't start ends with 1, and with WINEDEBUG=-all says nothing.
export WINEDEBUG=err+all,fixme-all
WINE_RUN=$1
KV=$2
PROG=$3
CAB=$4
INSTALLER=$5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
dev=

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
kv() { KESTOVAR_DEVICE="$dev" "$WINE_RUN" "$KV" "$@"; }
# expect CODE ARGS...: runs kvdevice, keeps its output in $tmp/out and $tmp/err.
expect() {
    local want=$1
    shift
    kv "$@" >"$tmp/out" 2>"$tmp/err"
    local rc=$?
    # Both streams, so that a failure names whatever the command did say.
    [ "$rc" -eq "$want" ] || fail "kvdevice $* gave $rc, wanted $want: $(head -c 400 "$tmp/err") [stdout: $(head -c 200 "$tmp/out")]"
}
has() { grep -qF -- "$1" "$tmp/out" || fail "no \"$1\" in: $(head -c 600 "$tmp/out")"; }
lacks() { ! grep -qF -- "$1" "$tmp/out" || fail "\"$1\" should be gone"; }
# wait_for TEXT: the program started by a notification writes its log line a moment later.
wait_for() {
    local i
    for i in $(seq 1 40); do
        kv cat '\Temp\testprog.log' 2>/dev/null | grep -qF -- "$1" && return 0
        sleep 0.25
    done
    fail "\\Temp\\testprog.log never got \"$1\""
}

# Usage.
expect 2
grep -qF "usage: kvdevice" "$tmp/err" || fail "no usage text without arguments"
expect 0 --help
has "reg import FILE"

# Templates and the dump: the same seed gives the same dump.
dev=$tmp/p
expect 0 create "$tmp/p" --seed 3 --files 40 --registry 30 --records 12
expect 0 dump
cp "$tmp/out" "$tmp/p.dump"
has 'file "\\Windows\\wince.nls" attr=0x00000041'
has 'database "Contacts Database"'
has 'value HKLM "Ident" "OrigName" sz "Pocket_PC"'
dev=$tmp/q
expect 0 create "$tmp/q" --seed 3 --files 40 --registry 30 --records 12
expect 0 dump
cmp -s "$tmp/out" "$tmp/p.dump" || fail "the same seed gave another dump: $(diff "$tmp/p.dump" "$tmp/out" | head -5)"
dev=$tmp/e
expect 0 create "$tmp/e" --template empty
expect 0 dump --oids
has "# kvdevice dump 1"
lacks "wince.nls"
expect 1 create "$tmp/e"

# Files.
dev=$tmp/p
printf 'hello, Привет\n' >"$tmp/hello.txt"
expect 0 mkdir '\Temp\Новая\deeper'
expect 0 put "$tmp/hello.txt" '\Temp\Новая\deeper\hello.txt'
expect 0 cat '\Temp\Новая\deeper\hello.txt'
cmp -s "$tmp/out" "$tmp/hello.txt" || fail "cat gave other bytes"
expect 0 get '\Temp\Новая\deeper\hello.txt' "$tmp/back.txt"
cmp -s "$tmp/back.txt" "$tmp/hello.txt" || fail "get gave other bytes"
expect 0 ls '\Temp\Новая\deeper'
has "hello.txt"
expect 0 ls
has "My Documents\\"
has "Storage Card\\"
expect 0 touch '\Temp\Новая\deeper\hello.txt' "2021-06-07 08:09:10"
expect 0 ls '\Temp\Новая\deeper\hello.txt'
has "2021-06-07 08:09:10"
expect 0 attrib '\Temp\Новая\deeper\hello.txt' +h +r
expect 0 attrib '\Temp\Новая\deeper\hello.txt'
has "0x00000023"
expect 1 touch '\Temp\Новая\deeper\hello.txt' "2021-06-07 08:09:10" # read-only, as on CE
expect 0 attrib '\Temp\Новая\deeper\hello.txt' -r
expect 1 rm '\Temp\Новая'
expect 0 rm -r '\Temp\Новая'
expect 1 cat '\Temp\Новая\deeper\hello.txt'
expect 1 rm '\Windows\wince.nls'

# Registry.
expect 0 reg set 'HKCU\Software\E2E' Name sz "Привет"
expect 0 reg set 'HKEY_CURRENT_USER\Software\E2E' Count dword 0x10
expect 0 reg set 'HKCU\Software\E2E' List multi_sz "a|b"
expect 0 reg set 'HKCU\Software\E2E' Raw binary 00ff10
expect 0 reg query 'HKCU\Software\E2E'
has '"Name" sz "Привет"'
has '"Count" dword 0x00000010'
has '"List" multi_sz ["a", "b"]'
has '"Raw" binary hex:00ff10'
expect 0 reg delete 'HKCU\Software\E2E' Raw
expect 0 reg export "$tmp/all.reg"
expect 0 reg delete 'HKCU\Software\E2E'
expect 1 reg query 'HKCU\Software\E2E'
expect 0 reg import "$tmp/all.reg"
expect 0 reg query 'HKCU\Software\E2E' -s
has '"Name" sz "Привет"'
lacks '"Raw"'
expect 0 reg query
has "HKEY_USERS"

# Databases.
expect 0 db create E2E 77 --sort 0x1001f
expect 0 db put E2E 1:string=Запись 2:i4=-5 3:filetime="2026-01-01 00:00:00" 4:blob=0102 5:bool=true 6:double=2.5 7:i2=-2 8:ui2=9 9:ui4=10
record=$(head -n1 "$tmp/out")
expect 0 db show E2E
has '0x0001001f string "Запись"'
has "0x00020003 i4 -5"
has "0x00030040 filetime 2026-01-01 00:00:00.0000000"
expect 0 db put E2E "$record" 2:i4=6
expect 0 db show E2E
has "0x00020003 i4 6"
expect 0 db list
has '"E2E" type=0x0000004d records=1'
expect 0 db delete E2E "$record"
expect 1 db delete E2E "$record"
expect 0 db delete E2E
expect 1 db show E2E

# Programs, notifications and events.
expect 0 put "$PROG" '\Windows\kvtestprog.exe'
expect 7 run '\Windows\kvtestprog.exe' 7 hello world
expect 3 run kvtestprog.exe 3
expect 0 cat '\Temp\testprog.log'
has "[7 hello world]"
has "[3]"
expect 0 run --no-wait kvtestprog.exe 4 nowait
has "started"
wait_for "[4 nowait]"
# A program killed by a signal reads as exit code 0 under Wine: run must say it was killed.
kv run kvtestprog.exe 0 sleep >"$tmp/out" 2>"$tmp/err" &
runner=$!
wait_for "[0 sleep]"
victim=
for p in $(pgrep -x kvtestprog.exe); do
    grep -qzF "$(basename "$tmp")" "/proc/$p/environ" 2>/dev/null && victim=$p
done
if [ -n "$victim" ]; then
    kill -KILL "$victim"
    wait "$runner"
    rc=$?
    [ "$rc" -eq 137 ] || fail "run of a killed program gave $rc, wanted 137"
    grep -qF "was killed" "$tmp/err" || fail "no word of the kill in: $(head -c 400 "$tmp/err")"
else
    fail "the sleeping kvtestprog.exe was not found"
    wait "$runner"
fi
expect 0 notify set time "2020-01-01 00:00:00" '\Windows\kvtestprog.exe' 0 due-now
handle=$(head -n1 "$tmp/out")
expect 0 notify list
has "app=\"\\\\Windows\\\\kvtestprog.exe\" args=\"0 due-now\""
expect 0 due
has "1 programs started"
wait_for "[0 due-now]"
expect 0 due
has "0 programs started"
expect 0 notify clear "$handle"
expect 0 notify list
lacks "due-now"
expect 0 notify set event wakeup kvtestprog.exe 0 woke
expect 0 event wakeup
has "1 programs started"
wait_for "[0 woke]"
expect 0 notify set event device-change kvtestprog.exe 0 card-changed
expect 0 card eject "Storage Card"
expect 0 ls
lacks "Storage Card"
wait_for "[0 card-changed]"
expect 0 card insert "Storage Card"
expect 0 ls
has "Storage Card\\"
expect 0 card size "Storage Card" 5000000
expect 0 info
has "card      Storage Card (5000000 bytes, "
expect 0 card size "Storage Card" auto
expect 0 info
lacks "(5000000 bytes"
expect 2 card size "Storage Card" lots
expect 0 clock set "2030-01-02 03:04:05"
expect 0 clock
has "local 2030-01-02 03:04:05"
has "clock stopped"
# A running clock from a set time goes on from it.
expect 0 clock set "2030-01-02 03:04:05" --running
sleep 2
expect 0 clock
has "local 2030-01-02 03:04"
lacks "03:04:05"
has "clock running"
expect 0 clock offset -60
expect 0 clock host
# A notification two seconds ahead of the device clock: serve fires it when the clock gets there.
expect 0 clock
now=$(sed -n 's/^local //p' "$tmp/out")
soon=$(TZ=UTC date -d "$now UTC + 2 seconds" '+%Y-%m-%d %H:%M:%S')
expect 0 notify set time "$soon" kvtestprog.exe 0 served
expect 0 serve --for 6
has "1 programs started"
wait_for "[0 served]"
expect 0 event time
expect 0 event tz
expect 0 event acpower-off
expect 0 trace
has "kvtestprog"

# Hardware.
expect 0 power --ac off --battery 15
expect 0 power
has "ac=off battery=15 flag=2"
expect 0 power --ac on --battery 100 --flag 1
expect 0 power
has "ac=on battery=100 flag=1"
expect 0 memory --available 1000000 --store-free 500000
expect 0 memory
has "available 1000000"
has "free 500000"
# Room again for Kestovar's installation below (its agent and help files go into the object store).
expect 0 memory --available 33554432 --store-free 16000000
expect 0 info
has "processor 2577"

# Kestovar through the device's installer, from the built package named by its Linux path; then its
# (still missing) storage is refused clearly; the removal takes the program and its settings away.
expect 0 install "$CAB" --installer "$INSTALLER"
has "Kestovar is installed in \Storage Card\Kestovar"
expect 0 ls '\Storage Card\Kestovar\Kestovar.exe'
expect 0 reg query 'HKCU\Software\Norvane2\Kestovar'
has '"InstDir" sz "\\Storage Card\\Kestovar"'
expect 0 reg query 'HKLM\Software\Apps\Norvane Kestovar'
has '"Instl" dword 0x00000001'
expect 1 sessions
grep -qF "no storage at \Storage Card\Kestovar\Storage\storage0" "$tmp/err" || fail "sessions without a storage: $(cat "$tmp/err")"
expect 0 uninstall --installer "$INSTALLER"
has "Norvane Kestovar was removed."
expect 1 ls '\Storage Card\Kestovar\Kestovar.exe'
expect 0 reg query 'HKCU\Software'
lacks "Norvane2"
expect 1 uninstall --installer "$INSTALLER"
has "Norvane Kestovar is not installed."
expect 1 install "$tmp/nothing-here" --installer "$INSTALLER"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "kvdevice end-to-end: all passed"
