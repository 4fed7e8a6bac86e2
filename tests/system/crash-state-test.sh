#!/bin/bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs as root inside the test root booted in a VM (boot-system --under qemu), with the build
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
#
# kvconf.fs=ubifs: UBIFS on UBI on a simulated NAND chip (nandsim). No block
# device lies under UBI to log, so UBI's own power-cut emulation stands in
# for the replay: the script runs again from the same image for each cut,
# which stops every write from the header write of an erase block (after its
# erase, or as it is mapped to the volume) that follows k others on (a cut
# between two NAND program operations), k = 1, 1 + s, 1 + 2s, ... with s
# from kvconf.stride= (default 1), until the script ends uncut. UBI is then
# attached again and UBIFS mounted (its recovery), and the state checked and
# served as above. The call whose writes fail is the cut itself. Only those
# header writes can be cut at: a few in the whole script, not every write.
set -u
# shellcheck source=tests/shell/guest-lib.sh
. "$(dirname "$0")/guest-lib.sh" || exit 1

readonly NAME=com.tevo.AddonDevMode1 OBJECT=/com/tevo/AddonDevMode1
readonly REPLAY=/usr/local/bin/kvconf-log-replay READ=/usr/local/bin/kvconf-power-read
readonly WORK=/var/tmp/kvconf-crash
readonly SIZE_MB=256

fs=
serve=acks
stride=1
read -ra words </proc/cmdline
for word in "${words[@]}"; do
    case $word in
    kvconf.fs=*) fs=${word#*=} ;;
    kvconf.serve=*) serve=${word#*=} ;;
    kvconf.stride=*) stride=${word#*=} ;;
    esac
done
case $fs in
ext4 | f2fs | btrfs | ubifs) ;;
*) echo "UNAVAILABLE: no file system named (kvconf.fs=ext4|f2fs|btrfs|ubifs)"; exit 77 ;;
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
    [[ $fs == ubifs ]] || dmsetup message kvconf-log 0 mark "$1" || fail "cannot mark the log with $1"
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
        call_error=$out
        return 1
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

# The calls, on a file system mounted at /mnt/kvconf-fs whose etc goes over
# /etc: tmpfiles makes /etc/korvaneconf as at a device's first boot, then the
# service, activated through the bus, serves the script. With a cut (ubifs)
# the first call that fails ends it, in flight; else a failure fails the test.
run_calls() {
    systemctl stop korvaneconf.service
    mount --bind /mnt/kvconf-fs/etc /etc
    mark mounted
    systemd-tmpfiles --create /usr/lib/tmpfiles.d/korvaneconf.conf || [[ $fs == ubifs ]] || fail "systemd-tmpfiles"
    mark tmpfiles
    # Activates the service; it finds no file and writes nothing.
    gdbus call --system --dest "$NAME" --object-path "$OBJECT" --method "$NAME.GetAllowed" >/dev/null ||
        fail "GetAllowed"
    acked=0 current=0 failed=0
    for ((n = 1; n <= ${#CALLS[@]}; n++)); do
        # shellcheck disable=SC2086
        set -- ${CALLS[n - 1]}
        if [[ $1 == fail ]]; then
            [[ $fs != ubifs ]] || break
            set_top failing
            call "$n" "$1" "$2"
            set_top linear
            failed=$n
        elif call "$n" "$1" "$2"; then
            acked=$n
        elif [[ $fs == ubifs ]] && cut_happened; then
            current=$n
            break
        else
            fail "call $n ($1 $2): $call_error"
        fi
    done
    systemctl stop korvaneconf.service
    umount /etc
}

# judge_state WHAT SERVE: the state mounted at /mnt/kvconf-state must hold
# the list of call $acked, $current or $failed; with SERVE yes the service
# must then serve it.
judge_state() {
    local what=$1 file=/mnt/kvconf-state/etc/korvaneconf/devmode.conf got='' verdict='' stray n why
    stray=$(find /mnt/kvconf-state/etc/korvaneconf -maxdepth 1 -name 'devmode.conf.*' 2>/dev/null | wc -l)
    leftovers=$((leftovers + stray))
    states=$((states + 1))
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
    if [[ $verdict != kept && $verdict != "holds call"* ]]; then
        fail "$what: LOST: $verdict, $stray leftover(s)"
        lost=$((lost + 1))
        return
    fi
    echo "ok: $what: $verdict, $stray leftover(s)"
    [[ $serve == all || $2 == yes ]] || return 0
    if why=$(serve_state "$got"); then
        served=$((served + 1))
    else
        fail "$what: the service over it: $why"
    fi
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
rm -rf "$WORK"
mkdir -p "$WORK" /mnt/kvconf-fs /mnt/kvconf-state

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

block_states() {
    echo "--- $fs: record the calls"
    modprobe -a loop dm-log-writes dm-flakey dm-snapshot "$fs" || { echo "UNAVAILABLE: modules for $fs"; exit 77; }
    truncate -s "${SIZE_MB}M" "$WORK/data.img" "$WORK/cow.img"
    truncate -s 2G "$WORK/log.img"
    data=$(losetup --show -f "$WORK/data.img")
    logdev=$(losetup --show -f "$WORK/log.img")
    case $fs in
    # Inode tables written at mkfs: their lazy zeroing would fill the log.
    ext4) mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 "$data" ;;
    f2fs) mkfs.f2fs -q "$data" >/dev/null ;;
    btrfs) mkfs.btrfs -q "$data" ;;
    esac || { fail "mkfs.$fs"; return; }
    mount "$data" /mnt/kvconf-fs
    cp -a /etc /mnt/kvconf-fs/etc
    rm -rf /mnt/kvconf-fs/etc/korvaneconf
    umount /mnt/kvconf-fs
    cp --sparse=always "$WORK/data.img" "$WORK/replay.img"

    sectors=$(blockdev --getsz "$data")
    dmsetup create kvconf-log --table "0 $sectors log-writes $data $logdev" || { fail "dm-log-writes"; return; }
    dmsetup create kvconf-top --table "0 $sectors linear /dev/mapper/kvconf-log 0"
    mount /dev/mapper/kvconf-top /mnt/kvconf-fs
    echo "mounted: $(findmnt -no FSTYPE,OPTIONS /mnt/kvconf-fs)"
    run_calls
    # Everything written reaches the log with a flush.
    blockdev --flushbufs /dev/mapper/kvconf-top
    umount /mnt/kvconf-fs || umount -l /mnt/kvconf-fs
    dmsetup remove kvconf-top
    dmsetup remove kvconf-log
    losetup -d "$logdev"
    echo "recorded in $((SECONDS - started)) s"

    echo "--- $fs: every crash state"
    "$REPLAY" list "$WORK/log.img" >"$WORK/entries" || { fail "kvconf-log-replay list"; return; }
    echo "$(wc -l <"$WORK/entries") entries: $(grep -c ' flush' "$WORK/entries") flush," \
        "$(grep -c 'fua' "$WORK/entries") FUA, $(grep -c ' mark ' "$WORK/entries") marks"
    replay=$(losetup --show -f "$WORK/replay.img")
    cow=$(losetup --show -f "$WORK/cow.img")
    local index flags name applied=0 last what why
    last=$(tail -n 1 "$WORK/entries" | cut -d' ' -f1)
    acked=0 current=0 failed=0
    while read -r index flags _ _ name <&3; do
        case $name in
        call-*) current=${name#call-} ;;
        ack-*) acked=${name#ack-} current=0 ;;
        fail-*) failed=${name#fail-} current=0 ;;
        esac
        [[ $flags =~ flush|fua|mark ]] || continue
        "$REPLAY" apply "$WORK/log.img" "$replay" "$applied" $((index + 1)) || { fail "replay to entry $index"; break; }
        applied=$((index + 1))
        what="state $((states + 1)) (entry $index, $flags${name:+ $name}; call $acked acknowledged"
        ((current == 0)) || what+=", call $current in flight"
        ((failed == 0)) || what+=", call $failed failed"
        what+=")"
        if ! why=$(mount_state); then
            fail "$what: $why"
            states=$((states + 1)) lost=$((lost + 1))
            dmsetup remove kvconf-state 2>/dev/null
            continue
        fi
        if [[ $name == ack-* || $index == "$last" ]]; then
            judge_state "$what" yes
        else
            judge_state "$what" no
        fi
        umount /mnt/kvconf-state
        dmsetup remove kvconf-state
    done 3<"$WORK/entries"

    # What the replay leaves must be the device: the log holds every write.
    "$REPLAY" apply "$WORK/log.img" "$replay" "$applied" $((last + 1))
    if cmp -s "$replay" "$data"; then
        pass "the log replayed to its end is the device"
    else
        fail "the log replayed to its end differs from the device: $(cmp "$replay" "$data" 2>&1 | head -n 1)"
    fi
}

# UBI has switched to read-only mode since the last look: the cut came.
cut_happened() {
    local count
    count=$(dmesg | grep -c 'switch to read-only mode')
    ((count > cuts_seen)) || return 1
    cuts_seen=$count
}

ubi_attach() {
    ubiattach -m "$mtd_number" -d 0 >/dev/null
}

ubifs_states() {
    modprobe -a ubi ubifs || { echo "UNAVAILABLE: modules for UBIFS"; exit 77; }
    # 16 MiB, 512-byte pages, 16 KiB erase blocks.
    modprobe nandsim first_id_byte=0x20 second_id_byte=0x33 || { echo "UNAVAILABLE: nandsim"; exit 77; }
    mtd_number=$(sed -n 's/^mtd\([0-9]*\):.*"NAND simulator.*/\1/p' /proc/mtd | head -n 1)
    mtd=/dev/mtd$mtd_number
    mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
    # The image made as for a device, from a tree: with the smallest journal,
    # so that the script's writes fill it, and UBIFS commits and UBI erases
    # (each erase a point where the emulated cut can come) several times.
    mkdir "$WORK/tree"
    cp -a /etc "$WORK/tree/etc"
    rm -rf "$WORK/tree/etc/korvaneconf"
    if ! { ubiformat -y -q "$mtd" && ubi_attach && ubimkvol /dev/ubi0 -N etc -m >/dev/null &&
        mkfs.ubifs -q -r "$WORK/tree" -m 512 -e 15872 -c 1000 -j 64KiB "$WORK/ubifs.img" &&
        ubiupdatevol /dev/ubi0_0 "$WORK/ubifs.img" && mount -t ubifs ubi0:etc /mnt/kvconf-fs; }; then
        fail "cannot make UBIFS on $mtd"
        return
    fi
    echo "mounted: $(findmnt -no FSTYPE,OPTIONS /mnt/kvconf-fs)"
    umount /mnt/kvconf-fs
    ubidetach -d 0
    dd if="$mtd" of="$WORK/nand.img" bs=16k status=none
    cuts_seen=$(dmesg | grep -c 'switch to read-only mode')

    local k cut what
    for ((k = 1; ; k += stride)); do
        if ! { flash_erase -q "$mtd" 0 0 && nandwrite -q -k "$mtd" "$WORK/nand.img" && ubi_attach; }; then
            fail "cannot restore the image"
            return
        fi
        echo "$k" >/sys/kernel/debug/ubi/ubi0/tst_emulate_power_cut_min
        echo "$k" >/sys/kernel/debug/ubi/ubi0/tst_emulate_power_cut_max
        # 1: at erase-counter header writes (after an erase), 2: at volume
        # header writes (each time an erase block is mapped to the volume).
        echo 3 >/sys/kernel/debug/ubi/ubi0/tst_emulate_power_cut
        cut=no
        if mount -t ubifs ubi0:etc /mnt/kvconf-fs; then
            run_calls
            ((current == 0)) || cut=yes
            [[ $cut == yes ]] || ! cut_happened || cut=yes
            umount /mnt/kvconf-fs
        elif cut_happened; then
            # Cut while mounting: not a call was made.
            acked=0 current=0 failed=0 cut=yes
        else
            fail "cut $k: the mount failed with no cut"
            return
        fi
        ubidetach -d 0
        # Power back: UBI scans the chip again, UBIFS recovers at the mount.
        what="cut $k (call $acked acknowledged"
        ((current == 0)) || what+=", call $current in flight"
        [[ $cut == yes ]] || what+=", no cut"
        what+=")"
        if ! ubi_attach || ! mount -t ubifs ubi0:etc /mnt/kvconf-state; then
            fail "$what: UBI or UBIFS did not come back: $(dmesg | tail -n 5)"
            states=$((states + 1)) lost=$((lost + 1))
            ubidetach -d 0 2>/dev/null
            if [[ $cut == yes ]]; then continue; fi
            break
        fi
        judge_state "$what" yes
        umount /mnt/kvconf-state
        ubidetach -d 0
        [[ $cut == yes ]] || break
    done
}

if [[ $fs == ubifs ]]; then
    ubifs_states
else
    block_states
fi
echo "CRASH-STATES $fs: $states states, $kept kept the last acknowledged list, $later a later one," \
    "$lost lost; $leftovers leftover temporary file(s); served $served; $((SECONDS - started)) s"
cleanup
finish
echo "every crash state on $fs passed"
