# Debian 12 roots for the package and 32-bit tests; sourced by scripts/test-*.sh.
#
# A root is entered through pivot_root in a private mount namespace: every mount
# made for it (itself, /dev, /proc, /sys) lives only in that namespace and is
# gone when its last process ends, "/" inside is a mount point (so "unshare -m"
# works there), and a user that is not root may create a user namespace in it
# (the kernel refuses that inside a chroot).

ROOT_SUITE=bookworm
ROOT_PID=""

# The package archive this machine's apt uses.
root_mirror() {
    local mirror=""
    if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
        mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources)
    fi
    if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
        mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' \
            /etc/apt/sources.list)
    fi
    [ -n "$mirror" ] || { echo "no Debian mirror in this machine's apt sources" >&2; return 1; }
    echo "$mirror"
}

# root_create ARCH ROOT [DEBOOTSTRAP-OPTION...]: its log goes to ROOT.debootstrap.log,
# shown on failure. Waited for in the background, so that a signal stops it at once.
root_create() {
    local arch=$1 root=$2 mirror status=0
    shift 2
    mirror=$(root_mirror)
    setsid debootstrap --arch="$arch" --variant=minbase "$@" "$ROOT_SUITE" "$root" "$mirror" \
        >"$root.debootstrap.log" 2>&1 &
    ROOT_PID=$!
    wait "$ROOT_PID" || status=$?
    ROOT_PID=""
    if [ $status -ne 0 ]; then
        tail -20 "$root.debootstrap.log" >&2
        return $status
    fi
    rm -f "$root.debootstrap.log"
}

# root_run ROOT USER COMMAND...: runs COMMAND inside ROOT as USER (a name in the
# root's own passwd), with a private /dev that holds only what a program needs
# (no serial lines of this machine), and waits for it.
root_run() {
    local root=$1 user=$2
    shift 2
    setsid unshare -m --propagation private bash -c '
        set -e
        r=$1 user=$2
        shift 2
        mount --bind "$r" "$r"
        mount -t proc proc "$r/proc"
        mount -t sysfs sysfs "$r/sys"
        mount -t tmpfs -o mode=755,nosuid tmpfs "$r/dev"
        for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
            set -- $node "$@"
            mknod -m 666 "$r/dev/$1" "$2" "$3" "$4"
            shift 4
        done
        mkdir "$r/dev/pts" "$r/dev/shm"
        mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$r/dev/pts"
        ln -s pts/ptmx "$r/dev/ptmx"
        mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
        ln -s /proc/self/fd "$r/dev/fd"
        cd "$r"
        mkdir -p .oldroot
        pivot_root . .oldroot
        cd /
        umount -l /.oldroot
        rmdir /.oldroot
        if [ "$user" = root ]; then
            exec env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
        fi
        exec setpriv --reuid="$user" --regid="$user" --init-groups --reset-env "$@"
    ' root-run "$root" "$user" "$@" &
    ROOT_PID=$!
    local status=0
    wait "$ROOT_PID" || status=$?
    ROOT_PID=""
    return $status
}

# Ends what still runs in a root, then removes it: only once nothing is mounted
# inside it, and never across into another file system.
root_remove() {
    local root=$1
    if [ -n "$ROOT_PID" ]; then
        kill -TERM -- "-$ROOT_PID" 2>/dev/null || true
        wait "$ROOT_PID" 2>/dev/null || true
        ROOT_PID=""
    fi
    rm -f "$root.debootstrap.log"
    [ -d "$root" ] || return 0
    root=$(cd "$root" && pwd -P)
    local mounts
    mounts=$(awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r)
    for m in $mounts; do
        umount "$m" 2>/dev/null || umount -l "$m"
    done
    if awk -v r="$root" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
        echo "still mounted inside $root: left in place" >&2
        return 1
    fi
    rm -rf --one-file-system "$root"
}

# root_copy_tree SOURCE DEST: the project's files without build folders or history.
root_copy_tree() {
    mkdir -p "$2"
    tar -C "$1" --exclude='./build*' --exclude='./workspace*' --exclude=./.git -cf - . | tar -C "$2" -xf -
}
