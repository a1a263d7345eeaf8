#!/usr/bin/env bash
# Install, remove and purge of the Debian packages in a throwaway root, started
# by debian.test.sh inside private mount, PID and network namespaces:
#   debian-root.sh --outside IO   lays an overlay over / (its changes go to a
#                                 tmpfs), mounts IO at /qn in it, chroots, and
#                                 runs the second half there
#   debian-root.sh --inside       the checks, with dpkg and the real maintainer
#                                 scripts; systemctl is a stub that records its
#                                 calls, and /run/systemd/system exists, so the
#                                 scripts act as on a machine that runs systemd
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

if [[ ${1:-} == --outside ]]; then
  io=$2
  top=$(mktemp -d /tmp/qn-root.XXXXXX)
  mount -t tmpfs qn-root-changes "$top"
  mkdir "$top/upper" "$top/work" "$top/root"
  mount -t overlay qn-root -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
  root=$top/root
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=0755 qn-run "$root/run"
  mount -t tmpfs -o mode=1777 qn-tmp "$root/tmp"
  mount -t tmpfs -o mode=0755 qn-dev "$root/dev"
  for device in null zero full random urandom; do
    touch "$root/dev/$device"
    mount --bind "/dev/$device" "$root/dev/$device"
  done
  ln -s /proc/self/fd "$root/dev/fd"
  mkdir -p "$root/qn" "$root/qn-changes" "$root/qn-host"
  mount --bind "$io" "$root/qn"
  # What the chroot changed (the upper layer) and what it was laid over (the
  # machine's root alone, without the mounts under it), read-only.
  mount --bind -o ro "$top/upper" "$root/qn-changes"
  mount --bind -o ro / "$root/qn-host"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 bash /qn/debian-root.sh --inside
fi
[[ ${1:-} == --inside ]] || fail "usage: debian-root.sh --outside IO | --inside"

service=kelvane-vpn-service
standin=kelvane-nimbrel-standin
unit=$service.service
calls=/qn/systemctl.calls

# A machine that runs systemd, as far as the maintainer scripts can tell; no
# policy layer that forbids starting services (container images have one).
mkdir -p /run/systemd/system
rm -f /usr/sbin/policy-rc.d
# Work on unit files (preset, enable, is-enabled) goes to the real systemctl,
# which does it offline on the files under --root; what needs a running
# manager is only recorded, and whether the unit runs is a file's presence.
cat >/usr/local/sbin/systemctl <<'STUB'
#!/bin/sh
echo "$*" >>/qn/systemctl.calls
for word in "$@"; do
  case $word in
    daemon-reload|try-restart) exit 0 ;;
    start|restart|reload-or-restart) : >/qn/unit.active; exit 0 ;;
    stop) rm -f /qn/unit.active; exit 0 ;;
    is-active) [ -e /qn/unit.active ] && exit 0; exit 3 ;;
  esac
done
case " $* " in
  *" --root="*) exec /bin/systemctl "$@" ;;
  *) exec /bin/systemctl --root=/ "$@" ;;
esac
STUB
chmod 0755 /usr/local/sbin/systemctl

# What this root has that the machine's root has not, or has otherwise: every
# file, link and deletion (a character device) in the overlay's upper layer, and
# each folder there that is new rather than copied up. dpkg's own records, logs
# and caches are left out.
snapshot() {  # snapshot NAME
  local type path
  (cd /qn-changes && find . -mindepth 1 \( -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache \) \
    -prune -o -printf '%y %P\n') |
    while read -r type path; do
      [[ $type == d && -d /qn-host/$path ]] && continue
      echo "$type /$path -> $(readlink "/qn-changes/$path" || true)"
    done | sort >"/qn/$1.list"
}
package_paths() {  # package_paths PACKAGE: the paths the README's package table gives it
  sed -n '/^### Installing the Debian package/,/^##/p' /qn/README.md |
    sed -n 's/^| `\(\/[^`]*\)` | '"$1"' |.*/\1/p'
}
check_installed() {  # check_installed PACKAGE: its files are where the README says, and only there
  local package=$1 path file listed
  mapfile -t listed < <(package_paths "$package")
  ((${#listed[@]})) || fail "the README's package table lists nothing for $package"
  for path in "${listed[@]}"; do
    if [[ $path == */ ]]; then
      [[ -n $(find "$path" -mindepth 1 -not -type d 2>/dev/null) ]] || fail "$package: $path is empty or missing"
    else
      [[ -f $path ]] || fail "$package: $path is missing"
    fi
  done
  while IFS= read -r file; do
    [[ -d $file ]] && continue
    local found=0
    for path in "${listed[@]}"; do
      if [[ $file == "$path" || ($path == */ && $file == "$path"*) ]]; then found=1; break; fi
    done
    ((found)) || fail "$package installs $file, which the README's table does not list"
  done < <(dpkg -L "$package")
  echo "$package: every file where the README says (${#listed[@]} entries)"
}

[[ -x /bin/systemctl ]] || fail "systemctl is missing (the systemd package)"
snapshot before
: >"$calls"

# Install: files in place, the unit enabled (the link systemd reads, and
# deb-systemd-helper's record), the manager reloaded and the unit started.
dpkg -i /qn/service.deb >/qn/dpkg.log 2>&1 || { cat /qn/dpkg.log; fail "dpkg -i $service"; }
check_installed "$service"
link=/etc/systemd/system/multi-user.target.wants/$unit
[[ $(readlink "$link") == /lib/systemd/system/$unit ]] || fail "unit not enabled: $link"
[[ -f /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also ]] ||
  fail "no deb-systemd-helper record of $unit (purge could not clean up)"
systemctl is-enabled "$unit" | grep -qx enabled || fail "systemctl does not see $unit enabled"
grep -qx -- '--system daemon-reload' "$calls" || fail "no daemon-reload on install: $(cat "$calls")"
grep -qE -- "(^| )start $unit\$" "$calls" || fail "the unit was not started on install: $(cat "$calls")"
grep -q "not started\|could not be started" /qn/dpkg.log && fail "a started unit was said not to be: $(cat /qn/dpkg.log)"
# The installed README's links to files of its own must lead somewhere.
docs=/usr/share/doc/$service
while IFS= read -r target; do
  [[ -f $docs/$target ]] || fail "the installed README links $target, which is not installed"
done < <(grep -o '](\([^)#:]*\))' "$docs/README.md" | sed 's/^](\(.*\))$/\1/')
ExecStart=$(sed -n 's/^ExecStart=//p' "/lib/systemd/system/$unit")
[[ -x $ExecStart ]] || fail "the unit's ExecStart=$ExecStart is not the installed daemon"
"$ExecStart" --version | grep -q "^$service " || fail "the installed daemon does not run"

# The allow-list example's own install line names the file as installed.
example=$docs/examples/allowed-origins
line=$(sed -n 's/^#   \(install -D .*\)$/\1/p' "$example")
[[ -n $line ]] || fail "the allow-list example has no install line"
read -r _ _ _ _ source target rest <<<"$line"
[[ $source == "$example" && $target == /etc/kelvane/allowed-origins && -z $rest ]] ||
  fail "the allow-list example's install line does not copy the installed file: $line"

dpkg -i /qn/standin.deb >/qn/dpkg.log 2>&1 || { cat /qn/dpkg.log; fail "dpkg -i $standin"; }
check_installed "$standin"
bundle="/usr/lib/kelvane/Applications/Kelvane Nimbrel.app"
[[ -x $bundle/Contents/MacOS/KelvaneNimbrel && -f $bundle/Contents/Info.plist ]] ||
  fail "the stand-in bundle is incomplete"
[[ $(stat -c '%U %a' /usr/lib/kelvane/Applications) == "root 755" ]] ||
  fail "the application folder must be root's and writable by nobody else"

# Remove: every file of the packages goes, the unit is stopped first; what is
# left is the enablement record, kept for a later install, until the purge.
: >"$calls"
dpkg -r "$standin" "$service" >/qn/dpkg.log 2>&1 || { cat /qn/dpkg.log; fail "dpkg -r"; }
grep -qE -- "(^| )stop $unit\$" "$calls" || fail "the unit was not stopped on remove: $(cat "$calls")"
for package in "$service" "$standin"; do
  while IFS= read -r path; do
    [[ -e ${path%/} ]] && fail "$path still there after dpkg -r $package"
  done < <(package_paths "$package")
done
snapshot removed
if comm -13 /qn/before.list /qn/removed.list |
  grep -vE " (/etc/systemd/system/|/var/lib/systemd/deb-systemd-helper-)"; then
  fail "dpkg -r left more than the unit's enablement record behind"
fi

# Purge: nothing at all is left behind.
dpkg -P "$standin" "$service" >/qn/dpkg.log 2>&1 || { cat /qn/dpkg.log; fail "dpkg -P"; }
snapshot purged
if ! diff /qn/before.list /qn/purged.list; then
  fail "dpkg -P left the differences above"
fi
[[ -z $(dpkg-query -W -f '${db:Status-Status}' "$service" 2>/dev/null) ]] ||
  dpkg-query -W -f '${db:Status-Status}\n' "$service" | grep -qx not-installed ||
  fail "$service still known to dpkg after the purge"

# Without systemd as the service manager (a container, a chroot) the unit is
# enabled and nothing starts: the install says so in one line. So it does when
# the manager could not start the unit.
for case in no-systemd not-started; do
  if [[ $case == no-systemd ]]; then rm -rf /run/systemd/system; else mkdir -p /run/systemd/system; fi
  : >"$calls"
  if [[ $case == not-started ]]; then
    # A policy layer forbids starting services, as container images have it.
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
  fi
  dpkg -i /qn/service.deb >/qn/dpkg.log 2>&1 || { cat /qn/dpkg.log; fail "$case: dpkg -i $service"; }
  expected="kelvane-vpn-service: enabled, not started: systemd is not the service manager here"
  [[ $case == not-started ]] &&
    expected="kelvane-vpn-service: enabled, but the unit could not be started: see systemctl status kelvane-vpn-service"
  [[ $(grep -c "^kelvane-vpn-service: enabled" /qn/dpkg.log) == 1 ]] && grep -q "^$expected" /qn/dpkg.log ||
    fail "$case: the install did not say, in one line, that the unit is not running: $(cat /qn/dpkg.log)"
  [[ $(readlink "$link") == /lib/systemd/system/$unit ]] || fail "$case: unit not enabled"
  rm -f /usr/sbin/policy-rc.d /qn/unit.active
  dpkg -P "$service" >/qn/dpkg.log 2>&1 || { cat /qn/dpkg.log; fail "$case: dpkg -P"; }
done
mkdir -p /run/systemd/system
snapshot purged-again
diff /qn/before.list /qn/purged-again.list || fail "the installs without a started unit left the differences above"
echo "install, remove and purge: passed"
