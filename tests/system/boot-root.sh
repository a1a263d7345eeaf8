#!/usr/bin/env bash
# Run by boot.test.sh as the first process of fresh PID, mount, network, UTS,
# IPC and cgroup namespaces: builds the machine's own root as an overlay with
# a throwaway upper layer, gives it its own /proc, a read-only /sys, cgroup
# hierarchies of its own, a private /dev, /run and /tmp, masks the units that
# would reach beyond the namespaces, and becomes the machine's systemd.
#   QN_SYSTEM_TREES=DIR:DIR... boot-root.sh BASE MASK...
# QN_SYSTEM_TREES: folders of the host that the machine sees at the same paths.
set -euo pipefail
base=$1
shift
root=$base/root

mount --make-rprivate /
mount -t tmpfs -o mode=0755 qn-system "$base"
mkdir -p "$base/upper" "$base/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$root"

mount -t proc proc "$root/proc"
# The kernel's settings stay the host's: read-only here.
for path in sys sysrq-trigger; do
  [[ -e $root/proc/$path ]] || continue
  mount --bind "$root/proc/$path" "$root/proc/$path"
  mount -o remount,bind,ro "$root/proc/$path"
done
mount -t sysfs -o ro sysfs "$root/sys"
mount -t tmpfs -o mode=0755 qn-cgroup "$root/sys/fs/cgroup"
mkdir "$root/sys/fs/cgroup/systemd" "$root/sys/fs/cgroup/unified"
mount -t cgroup -o none,name=systemd,xattr cgroup "$root/sys/fs/cgroup/systemd"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup/unified"
mount -o remount,ro "$root/sys/fs/cgroup"

mount -t tmpfs -o mode=0755 qn-dev "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o mode=1777 qn-shm "$root/dev/shm"
mount -t tmpfs -o mode=0755 qn-run "$root/run"
mount -t tmpfs -o mode=1777 qn-tmp "$root/tmp"
# The trees the test installs from, at their own paths, wherever they are: one
# under /tmp would be hidden by the private /tmp, one on another file system
# is not in the overlay at all. Each is an overlay of its own, so that what the
# machine writes there (the install's manifest) stays in the machine, as
# other tests install from the same build tree at the same time.
IFS=: read -r -a trees <<<"${QN_SYSTEM_TREES:-}"
layer=0
for tree in "${trees[@]}"; do
  [[ -n $tree ]] || continue
  layer=$((layer + 1))
  mkdir -p "$root$tree" "$base/tree-upper-$layer" "$base/tree-work-$layer"
  mount -t overlay overlay \
    -o "lowerdir=$tree,upperdir=$base/tree-upper-$layer,workdir=$base/tree-work-$layer" "$root$tree"
done

for unit in "$@"; do ln -sf /dev/null "$root/etc/systemd/system/$unit"; done

mkdir "$root/oldroot"
cd "$root"
pivot_root . oldroot
umount -l /oldroot
rmdir /oldroot
# So that a mount the user's login makes on /run/user reaches the service's
# own mount namespace.
mount --make-rshared /
exec env -i container=qn-system-test /lib/systemd/systemd --system --log-target=console \
  --log-level=notice </dev/null
