# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash disable=SC2154 # prog and subject come from the sourcing script
# What the scripts and checks that run on the host share: check-lib.sh
# (fail, pass, poll, finish), the skip-or-fail of a test that cannot run,
# and the parts of a booted test system (boot-system). Sourced, never run.
# A script that may skip sets `prog` (the prefix of its messages) and
# `subject` (what cannot run, as in "FAILED: the boot test cannot run") first.

# shellcheck source=tests/shell/check-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/check-lib.sh" || exit 1

# unavailable MESSAGE...: a test that cannot run here is skipped (exit 77)
# outside CI; in CI it fails, since there nothing may skip.
unavailable() {
    echo "$prog: $*" >&2
    if [[ -n ${CI:-} ]]; then
        echo "$prog: FAILED: $subject cannot run (in CI nothing may skip)" >&2
        exit 1
    fi
    echo "$prog: skipped" >&2
    exit 77
}

# need_root WHY: unavailable unless run as root.
need_root() {
    [[ $(id -u) -eq 0 ]] || unavailable "needs root ($1)"
}

# need_tools TOOL...: unavailable unless every TOOL is on the PATH.
need_tools() {
    local tool
    for tool; do
        command -v "$tool" >/dev/null ||
            unavailable "$tool is missing (scripts/install-deps installs what the system tests need)"
    done
}

# find_debs DIR PACKAGE...: sets `debs` to each PACKAGE's .deb in DIR, which
# scripts/build-packages made; unavailable when one is missing.
find_debs() {
    local dir=$1 package deb
    shift
    debs=()
    for package; do
        deb=$(compgen -G "$dir/${package}_*.deb" | head -n 1)
        [[ -n $deb ]] || unavailable "no ${package}_*.deb in $dir: run scripts/build-packages first"
        debs+=("$deb")
    done
}

# private_mounts MARK "$0" "$@": runs the script again in a mount namespace
# of its own, so that its mounts go with it however it ends. The variable
# MARK tells the second run that it is there.
private_mounts() {
    local mark=$1
    shift
    [[ -z ${!mark:-} ]] || return 0
    export "$mark=1"
    exec unshare --mount --propagation private -- "$@"
}

# enter_own_cgroup NAME: moves the calling shell (and so what it starts from
# then on) into a new child NAME of its cgroup, and sets `cgroups` to the new
# directories. On a host with the unified hierarchy that is one cgroup. On a
# legacy host it is one in the cgroup2 hierarchy (mounted for the purpose,
# without controllers), whose path nspawn takes for the cgroup it divides
# between itself and the container, and the same path in the named "systemd"
# hierarchy, where it makes those two and the container's systemd keeps its
# units. Call it from a private mount namespace (private_mounts), and not in
# a command substitution: that would move the subshell instead.
enter_own_cgroup() {
    local hierarchies=() hierarchy current
    cgroups=()
    if [[ -e /sys/fs/cgroup/cgroup.controllers ]]; then
        hierarchies=(/sys/fs/cgroup)
    else
        hierarchy=/sys/fs/cgroup/unified
        if [[ ! -e $hierarchy/cgroup.controllers ]]; then
            hierarchy=$(mktemp -d /tmp/kvconf-cgroup2.XXXXXX)
            mount -t cgroup2 none "$hierarchy"
            cgroup2_mount=$hierarchy
        fi
        hierarchies=(/sys/fs/cgroup/systemd "$hierarchy")
    fi
    for hierarchy in "${hierarchies[@]}"; do
        if [[ $hierarchy == /sys/fs/cgroup/systemd ]]; then
            current=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
        else
            current=$(sed -n 's/^0:://p' /proc/self/cgroup)
        fi
        [[ -d $hierarchy$current ]] || { echo "$prog: no cgroup $current in $hierarchy" >&2; exit 1; }
        cgroups+=("$hierarchy${current%/}/$1")
        mkdir "${cgroups[-1]}"
        echo "$BASHPID" >"${cgroups[-1]}/cgroup.procs"
    done
}

# remove_cgroups DIR...: moves the calling shell back out of each cgroup DIR,
# then removes it and whatever its processes made below it (they are gone).
remove_cgroups() {
    local cgroup
    for cgroup; do
        echo "$BASHPID" >"$(dirname "$cgroup")/cgroup.procs" 2>/dev/null || true
        find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
    [[ -z ${cgroup2_mount:-} ]] || { umount "$cgroup2_mount" && rmdir "$cgroup2_mount"; }
}

# find_kernel ROOT: sets `kernel` and `initrd` to the newest kernel in
# ROOT/boot and its initramfs.
find_kernel() {
    kernel=$(printf '%s\n' "$1"/boot/vmlinuz-* | sort -V | tail -n 1)
    initrd=$1/boot/initrd.img-${kernel##*/vmlinuz-}
    [[ -r $kernel && -r $initrd ]] || { echo "$prog: no kernel and initrd in $1/boot" >&2; exit 1; }
}

# install_stage BUILD STAGE: installs the build tree BUILD into STAGE as a
# packager does (DESTDIR, prefix /usr); exits on failure, with cmake's output.
install_stage() {
    if ! DESTDIR=$2 cmake --install "$1" --prefix /usr >"$2.install.log" 2>&1; then
        cat "$2.install.log" >&2
        echo "$prog: FAILED: cmake --install $1" >&2
        exit 1
    fi
}

# mount_overlay LOWER WORK: mounts a writable overlay over the directory
# LOWER on WORK/merged, its changes in WORK/upper; LOWER is never written.
mount_overlay() {
    mkdir "$2/upper" "$2/ovl" "$2/merged"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/ovl" "$2/merged"
}

# lay_stage STAGE TARGET: copies the tree STAGE over the root TARGET as an
# install with DESTDIR=STAGE would lay it. The root's /lib is a link to
# usr/lib (merged /usr), where a stage has a directory (Debian 12's units go
# to /lib/systemd/system): the link must stay.
lay_stage() {
    tar -C "$1" -cf - . | tar -C "$2" -xf - --keep-directory-symlink
}

# copy_files TARGET SRC DEST [SRC DEST]...: copies each file SRC to the path
# DEST in the root TARGET.
copy_files() {
    local target=$1
    shift
    while [[ $# -ge 2 ]]; do
        mkdir -p "$(dirname "$target/$2")"
        cp -a "$1" "$target/$2"
        shift 2
    done
}

# make_image DIR IMAGE: writes a 2 GB raw ext4 image IMAGE holding the tree
# DIR, the root file system of a VM; exits on failure, with mkfs's output.
make_image() {
    if ! mkfs.ext4 -q -F -L kvconf-root -d "$1" "$2" 2G >"$2.mkfs.log" 2>&1; then
        cat "$2.mkfs.log"
        exit 1
    fi
}

# vm_console ARCH: the serial console of the VM of the Debian architecture
# ARCH (vm_command), as the kernel names it.
vm_console() {
    case $1 in
    arm64) echo ttyAMA0 ;;
    *) echo ttyS0 ;;
    esac
}

# vm_command IMAGE [KERNEL_ARG]...: sets the array `vm` to the qemu command
# that boots the raw image IMAGE with `kernel` and `initrd` (find_kernel),
# the serial console on stdout; `vm_arch` (default amd64) names the Debian
# architecture: arm64 is qemu's virt board with a Cortex-A57. TCG: KVM
# guests hung at kernel start on the machines this was made on, and an ARM
# guest has no other choice here. With panic=-1 and -no-reboot a kernel
# panic ends qemu at once instead of leaving the caller to its time limit.
vm_command() {
    local image=$1 arch=${vm_arch:-amd64} machine
    shift
    case $arch in
    amd64) machine=(qemu-system-x86_64) ;;
    arm64) machine=(qemu-system-aarch64 -machine virt -cpu cortex-a57) ;;
    *) echo "$prog: no VM for the architecture $arch" >&2; exit 1 ;;
    esac
    # shellcheck disable=SC2034 # run by the caller
    vm=("${machine[@]}" -accel tcg -m 1024 -smp 2 -nodefaults -no-user-config
        -display none -monitor none -serial stdio -net none -no-reboot
        -kernel "$kernel" -initrd "$initrd"
        -append "root=/dev/vda rw console=$(vm_console "$arch") quiet panic=-1${*:+ $*}"
        -drive "file=$image,format=raw,if=virtio,cache=writeback")
}
