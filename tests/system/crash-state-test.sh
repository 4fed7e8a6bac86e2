#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the test root booted in a VM (vm-check), with the build
# installed under /usr, the shipped unit unchanged, and kvconf-log-replay and
# kvconf-power-read in /usr/local/bin. Checks every state a crash can leave
# the disk in while the service stores a fixed script of lists:
#
#   1. A file system of the kind named by kvconf.fs= on the kernel command
#      line (ext4, f2fs or btrfs, made and mounted with their defaults) gets a
#      copy of /etc, without /etc/korvaneconf, and is put on a dm-log-writes
#      device, which records every write, flush and FUA write to it in order,
#      under a dm-linear device that a dm-flakey table replaces to fail writes.
#   2. Its etc is mounted over /etc; tmpfiles creates /etc/korvaneconf as at
#      a device's first boot, and the service, activated through the bus as
#      ever, serves the calls below. The log is marked "call-N" before call N
#      and "ack-N" (or "fail-N") once its reply is in.
#   3. The disk is then replayed (kvconf-log-replay) onto the file system as
#      it was before, one entry at a time, and at each flush, FUA write and
#      mark, a snapshot of it is checked and mounted as at boot (e2fsck -p for
#      ext4, fsck.f2fs -a for f2fs, the mount alone for btrfs, each file
#      system's recovery included) and the file read as the service reads it.
#      The file must hold the list of the last acknowledged call, or that of
#      the call in flight or failed; never an older one, never a torn one.
#      Temporary files left beside it are counted.
#   4. In the state at each acknowledgement and in the last one (in every
#      state with kvconf.serve=all on the command line) the service starts
#      over the recovered /etc and must serve what the file holds. The disk
#      replayed to the end must equal the device itself.
set -u
# shellcheck source=tests/system/check-lib.sh
. "$(dirname "$0")/check-lib.sh" || exit 1

readonly NAME=com.tevo.AddonDevMode1 OBJECT=/com/tevo/AddonDevMode1
readonly REPLAY=/usr/local/bin/kvconf-log-replay READ=/usr/local/bin/kvconf-power-read
readonly WORK=/var/tmp/kvconf-crash
readonly SIZE_MB=256

fs=
serve=acks
read -ra words </proc/cmdline
for word in "${words[@]}"; do
    case $word in
    kvconf.fs=*) fs=${word#*=} ;;
    kvconf.serve=*) serve=${word#*=} ;;
    esac
done
case $fs in
ext4 | f2fs | btrfs) ;;
*) echo "UNAVAILABLE: no file system named (kvconf.fs=ext4|f2fs|btrfs)"; exit 77 ;;
esac
started=$SECONDS

# --- the script of calls. Call N stores the list that expected_list N
# prints, one entry a line, as kvconf-power-read prints the file.
# Each entry names its call, so that no list passes for another.
entries() {
    local n=$1 count=$2 i
    for ((i = 1; i <= count; i++)); do
        echo "org.example.Crash$n.Entry$i"
    done
}
# kind and size of each call: the first write on a device without the file,
# lists growing past a block and past several, shrinking, SetAllowAll both
# ways, a short list again, and last a call whose writes fail.
readonly CALLS=("list 2" "list 300" "list 1500" "list 10" "all true" "all false" "list 3" "fail 40")
expected_list() {
    local n=$1
    ((n > 0)) || return 0
    # shellcheck disable=SC2086 # kind and size
    set -- ${CALLS[n - 1]}
    case $1 in
    list | fail) entries "$n" "$2" ;;
    all) [[ $2 == false ]] || echo '*' ;;
    esac
}

mark() {
    dmsetup message kvconf-log 0 mark "$1" || fail "cannot mark the log with $1"
}

# Replaces the table of the top device: linear, or writes failing.
set_top() {
    local table
    case $1 in
    linear) table="0 $sectors linear /dev/mapper/kvconf-log 0" ;;
    failing) table="0 $sectors flakey /dev/mapper/kvconf-log 0 0 3600 1 error_writes" ;;
    esac
    dmsetup load kvconf-top --table "$table" && dmsetup resume kvconf-top
}

call() {
    local n=$1 kind=$2 arg=$3 out
    mark "call-$n"
    case $kind in
    list | fail)
        out=$(gdbus call --system --dest "$NAME" --object-path "$OBJECT" \
            --method "$NAME.SetAllowed" "[$(expected_list "$n" | sed "s/.*/'&'/" | paste -sd,)]" 2>&1)
        ;;
    all)
        out=$(gdbus call --system --dest "$NAME" --object-path "$OBJECT" \
            --method "$NAME.SetAllowAll" "$arg" 2>&1)
        ;;
    esac
    local status=$?
    if [[ $kind == fail ]]; then
        mark "fail-$n"
        if ((status == 0)); then
            fail "call $n succeeded though its writes failed"
        else
            pass "call $n failed with its writes: ${out//$'\n'/ }"
        fi
    elif ((status == 0)); then
        mark "ack-$n"
        pass "call $n ($kind $arg) acknowledged"
    else
        fail "call $n ($kind $arg): $out"
    fi
}

cleanup() {
    systemctl stop korvaneconf.service 2>/dev/null
    mountpoint -q /etc && umount /etc
    umount /mnt/kvconf-state /mnt/kvconf-fs 2>/dev/null
    dmsetup remove kvconf-state 2>/dev/null
    dmsetup remove kvconf-top 2>/dev/null
    dmsetup remove kvconf-log 2>/dev/null
    losetup -D
}

echo "--- $fs: record the calls"
modprobe -a loop dm-log-writes dm-flakey dm-snapshot "$fs" || { echo "UNAVAILABLE: modules for $fs"; exit 77; }
rm -rf "$WORK"
mkdir -p "$WORK" /mnt/kvconf-fs /mnt/kvconf-state
truncate -s "${SIZE_MB}M" "$WORK/data.img" "$WORK/cow.img"
truncate -s 2G "$WORK/log.img"
data=$(losetup --show -f "$WORK/data.img")
logdev=$(losetup --show -f "$WORK/log.img")
case $fs in
# Inode tables written at mkfs: their lazy zeroing would fill the log.
ext4) mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 "$data" ;;
f2fs) mkfs.f2fs -q "$data" >/dev/null ;;
btrfs) mkfs.btrfs -q "$data" ;;
esac || { fail "mkfs.$fs"; finish; }
mount "$data" /mnt/kvconf-fs
cp -a /etc /mnt/kvconf-fs/etc
rm -rf /mnt/kvconf-fs/etc/korvaneconf
umount /mnt/kvconf-fs
cp --sparse=always "$WORK/data.img" "$WORK/replay.img"

sectors=$(blockdev --getsz "$data")
dmsetup create kvconf-log --table "0 $sectors log-writes $data $logdev" || { fail "dm-log-writes"; cleanup; finish; }
dmsetup create kvconf-top --table "0 $sectors linear /dev/mapper/kvconf-log 0"
mount /dev/mapper/kvconf-top /mnt/kvconf-fs
echo "mounted: $(findmnt -no FSTYPE,OPTIONS /mnt/kvconf-fs)"
systemctl stop korvaneconf.service
mount --bind /mnt/kvconf-fs/etc /etc
mark mounted
systemd-tmpfiles --create /usr/lib/tmpfiles.d/korvaneconf.conf || fail "systemd-tmpfiles"
mark tmpfiles
# Activates the service; it finds no file and writes nothing.
gdbus call --system --dest "$NAME" --object-path "$OBJECT" --method "$NAME.GetAllowed" >/dev/null ||
    fail "GetAllowed"
for ((n = 1; n <= ${#CALLS[@]}; n++)); do
    # shellcheck disable=SC2086
    set -- ${CALLS[n - 1]}
    [[ $1 != fail ]] || set_top failing
    call "$n" "$1" "$2"
    [[ $1 != fail ]] || set_top linear
done
systemctl stop korvaneconf.service
umount /etc
# Everything written reaches the log with a flush.
blockdev --flushbufs /dev/mapper/kvconf-top
umount /mnt/kvconf-fs || umount -l /mnt/kvconf-fs
dmsetup remove kvconf-top
dmsetup remove kvconf-log
losetup -d "$logdev"
echo "recorded in $((SECONDS - started)) s"

echo "--- $fs: every crash state"
"$REPLAY" list "$WORK/log.img" >"$WORK/entries" || { fail "kvconf-log-replay list"; cleanup; finish; }
echo "$(wc -l <"$WORK/entries") entries: $(grep -c ' flush' "$WORK/entries") flush," \
    "$(grep -c 'fua' "$WORK/entries") FUA, $(grep -c ' mark ' "$WORK/entries") marks"
replay=$(losetup --show -f "$WORK/replay.img")
cow=$(losetup --show -f "$WORK/cow.img")

# The state's file system, checked and mounted as at boot; 1 if it cannot be.
mount_state() {
    local out status=0
    dmsetup create kvconf-state --table "0 $sectors snapshot $replay $cow N 8" || return 1
    case $fs in
    ext4) out=$(e2fsck -p /dev/mapper/kvconf-state 2>&1) || status=$? ;;
    f2fs) out=$(fsck.f2fs -a /dev/mapper/kvconf-state 2>&1) || status=$? ;;
    esac
    # e2fsck: 1 corrected, 2 corrected and the system should reboot; 4 and up
    # would stop a boot for a manual check.
    if ((status >= 4)) || [[ $fs == f2fs && $status -ne 0 ]]; then
        echo "fsck exited $status: $out"
        return 1
    fi
    if ! out=$(mount /dev/mapper/kvconf-state /mnt/kvconf-state 2>&1); then
        echo "mount: $out; $(dmesg | tail -n 5)"
        return 1
    fi
}
unmount_state() {
    umount /mnt/kvconf-state
    dmsetup remove kvconf-state
}

# The service started over the state's /etc serves what its file holds.
serve_state() {
    local got
    mount --bind /mnt/kvconf-state/etc /etc
    got=$(korvaneconfctl get 2>&1)
    systemctl stop korvaneconf.service
    umount /etc
    [[ $got == "$1" ]] || { echo "korvaneconfctl get printed '${got//$'\n'/, }'"; return 1; }
}

states=0 kept=0 later=0 lost=0 leftovers=0 served=0
acked=0 current=0 failed=0 applied=0
last=$(tail -n 1 "$WORK/entries" | cut -d' ' -f1)
while read -r index flags _ _ name <&3; do
    case $name in
    call-*) current=${name#call-} ;;
    ack-*) acked=${name#ack-} current=0 ;;
    fail-*) failed=${name#fail-} current=0 ;;
    esac
    [[ $flags =~ flush|fua|mark ]] || continue
    "$REPLAY" apply "$WORK/log.img" "$replay" "$applied" $((index + 1)) || { fail "replay to entry $index"; break; }
    applied=$((index + 1))
    states=$((states + 1))
    what="state $states (entry $index, $flags${name:+ $name}; call $acked acknowledged"
    ((current == 0)) || what+=", call $current in flight"
    ((failed == 0)) || what+=", call $failed failed"
    what+=")"
    if ! why=$(mount_state); then
        fail "$what: $why"
        lost=$((lost + 1))
        dmsetup remove kvconf-state 2>/dev/null
        continue
    fi
    file=/mnt/kvconf-state/etc/korvaneconf/devmode.conf
    stray=$(find /mnt/kvconf-state/etc/korvaneconf -maxdepth 1 -name 'devmode.conf.*' 2>/dev/null | wc -l)
    leftovers=$((leftovers + stray))
    got=
    verdict=
    if [[ -e $file ]] && ! got=$("$READ" "$file" 2>&1); then
        verdict="unreadable ($got; $(stat -c %s "$file") bytes)"
    elif [[ $got == "$(expected_list "$acked")" ]]; then
        verdict=kept kept=$((kept + 1))
    else
        for n in $current $failed; do
            if ((n > 0)) && [[ $got == "$(expected_list "$n")" ]]; then
                verdict="holds call $n" later=$((later + 1))
            fi
        done
    fi
    if [[ -z $verdict ]]; then
        verdict="holds $(wc -l <<<"$got") entries, first '$(head -n 1 <<<"$got")'"
        for ((n = 1; n <= ${#CALLS[@]}; n++)); do
            [[ $got != "$(expected_list "$n")" ]] || verdict="holds the list of call $n"
        done
        [[ -n $got ]] || verdict="holds no list (no file, or no entries in it)"
    fi
    if [[ $verdict == kept || $verdict == "holds call"* ]]; then
        echo "ok: $what: $verdict, $stray leftover(s)"
        if [[ $serve == all || $name == ack-* || $index == "$last" ]]; then
            if why=$(serve_state "$got"); then
                served=$((served + 1))
            else
                fail "$what: the service over it: $why"
            fi
        fi
    else
        fail "$what: LOST: $verdict, $stray leftover(s)"
        lost=$((lost + 1))
    fi
    unmount_state
done 3<"$WORK/entries"

# What the replay leaves must be the device: the log holds every write.
"$REPLAY" apply "$WORK/log.img" "$replay" "$applied" $((last + 1))
if cmp -s "$replay" "$data"; then
    pass "the log replayed to its end is the device"
else
    fail "the log replayed to its end differs from the device: $(cmp "$replay" "$data" 2>&1 | head -n 1)"
fi
echo "CRASH-STATES $fs: $states states, $kept kept the last acknowledged list, $later a later one," \
    "$lost lost; $leftovers leftover temporary file(s); served $served; $((SECONDS - started)) s"
cleanup
finish
echo "every crash state on $fs passed"
