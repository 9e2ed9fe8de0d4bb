#!/bin/sh
# Runs a command in its own PID namespace with private copies of the fixed
# paths that the library uses: /tmp (the service endpoint, the address file), /usrdata and /appset
# (TL.INI) and /sys/kernel/debug (the serial driver's reset files). The rest
# of the file system is the host's, bound in read-write.
#
# The command runs in a new mount namespace with its own root; nothing it does
# at those paths reaches the host. KBT_SANDBOX=1 tells the test that it runs
# inside. Where no namespace can be had (not root and no user namespaces),
# the command runs as it is with KBT_SANDBOX=0, and tests that need the fixed
# paths skip themselves with a message.
#
# KBT_SANDBOX_KEEP: colon-separated paths under /tmp to keep visible (a build
# directory that lives there, for instance).
set -eu

if [ "${KBT_SANDBOX:-}" = 1 ]; then
    exec "$@"
fi

if [ "${KBT_SANDBOX_INNER:-}" != 1 ]; then
    export KBT_SANDBOX_INNER=1
    export KBT_SANDBOX_CWD="$(pwd)"
    # A PID namespace too, so that kbt_Open ending brlinkd in one test ends
    # only the processes of that test, never the host's or a parallel test's.
    ns="--mount --pid --fork --propagation private"
    # shellcheck disable=SC2086
    if [ "$(id -u)" = 0 ] && unshare $ns true 2>/dev/null; then
        exec unshare $ns "$0" "$@"
    fi
    # shellcheck disable=SC2086
    if unshare --user --map-root-user $ns true 2>/dev/null; then
        exec unshare --user --map-root-user $ns "$0" "$@"
    fi
    echo "kbt-sandbox: no private mount namespace here; tests on fixed paths will skip" >&2
    unset KBT_SANDBOX_INNER KBT_SANDBOX_CWD
    KBT_SANDBOX=0 exec "$@"
fi

# Inside the new namespace: build the private root.
root=$(mktemp -d /tmp/kbt-sandbox.XXXXXX)
mount -t tmpfs -o mode=0755 kbt-root "$root"
for entry in /* /.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry#/}
    case "$name" in
        tmp | usrdata | appset | proc | sys) continue ;;
    esac
    if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name"
        mount --rbind "$entry" "$root/$name"
    fi
done
mkdir -p "$root/tmp" "$root/usrdata" "$root/appset" "$root/proc" "$root/sys"
mount -t tmpfs -o mode=1777 kbt-tmp "$root/tmp"
mount -t tmpfs -o mode=0755 kbt-usrdata "$root/usrdata"
mount -t tmpfs -o mode=0755 kbt-appset "$root/appset"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount -t tmpfs -o mode=0755 kbt-debugfs "$root/sys/kernel/debug"

# Paths under /tmp that must stay visible: the working directory, the
# command itself and whatever the caller names.
keep="${KBT_SANDBOX_KEEP:-}:${KBT_SANDBOX_CWD}:$(dirname "$1")"
old_ifs=$IFS
IFS=:
for path in $keep; do
    case "$path" in
        /tmp/kbt-sandbox.*) ;;
        /tmp/*)
            # Keep the whole top folder under /tmp (a clone and its build
            # folders live together there), not just the one directory.
            top=/tmp/$(echo "${path#/tmp/}" | cut -d/ -f1)
            if [ -d "$top" ] && [ ! -d "$root$top" ]; then
                mkdir -p "$root$top"
                mount --rbind "$top" "$root$top"
            fi
            ;;
    esac
done
IFS=$old_ifs

export KBT_SANDBOX=1
unset KBT_SANDBOX_INNER
cwd=$KBT_SANDBOX_CWD
unset KBT_SANDBOX_CWD
# The root's mount point sits in the host's /tmp: run the command as a child
# so the empty directory can be removed again afterwards.
status=0
chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@" || status=$?
umount -l "$root" 2>/dev/null || true
rmdir "$root" 2>/dev/null || true
exit "$status"
