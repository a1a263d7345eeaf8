#!/usr/bin/env bash
# ctest-labels: system
# The package on a real systemd: the machine's own systemd booted as PID 1 of
# private PID, mount, network, UTS, IPC and cgroup namespaces on an overlay
# of the machine's root (boot-root.sh), with real journald, logind and D-Bus.
# It installs what the build made, logs a throwaway user in on seat0 through
# PAM (su's stack, with pam_systemd), which starts the user's real
# `systemd --user`, and checks:
# - the unit active and enabled, its journal fields, its sandbox's exposure;
# - a page call that launches the application through the user's manager
#   into the user's app.slice, with the DISPLAY the user's manager has and
#   none of the service's seccomp filter or privileges taken away;
# - right after `systemctl restart user@UID.service`, when the user's bus is
#   started by the opener's own connection, the launch still goes through
#   the user's manager, 20 times of 20;
# - with the user's bus gone, the launch through the system's manager into
#   user-UID.slice, with no process of the user's in the service's unit;
# - stop and uninstall leave no process, socket, alias or unit behind.
# Every cgroup, mount and process it makes goes with it. About a minute.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $EUID == 0 ]] || skip "booting systemd in namespaces needs root"
[[ -x /lib/systemd/systemd ]] || skip "systemd is not installed"
for tool in unshare nsenter setsid su useradd curl ss systemd-analyze; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
# The booted systemd gets hierarchies of its own below ours; a host with only
# a unified hierarchy would need another layout.
[[ -d /sys/fs/cgroup/systemd && -d /sys/fs/cgroup/unified ]] ||
  skip "no name=systemd and cgroup2 hierarchies here"
: "${QN_BINARY_DIR:?QN_BINARY_DIR must name the build tree}"
bundle_source="$QN_BINARY_DIR/bin/Kelvane Nimbrel.app"
[[ -d $bundle_source ]] || skip "the build made no GUI stand-in bundle"
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d /tmp/qn-system.XXXXXX)
mkdir "$work/base"
cgroup=qn-system-$$
cgroups=("/sys/fs/cgroup/systemd/$cgroup" "/sys/fs/cgroup/unified/$cgroup")
machine=""

fail() {
  echo "FAIL: $*" >&2
  if [[ -n $machine ]]; then
    echo "---- journal (last 60 lines)" >&2
    in_machine journalctl --no-pager -n 60 -o short-monotonic >&2 2>&1 || true
  fi
  exit 1
}

# Ends the machine (every process of its PID namespace goes with its first),
# then removes its cgroups; its mounts went with its mount namespace.
cleanup() {
  set +e
  [[ -n ${booter:-} ]] && kill -KILL "$booter" 2>/dev/null && wait "$booter" 2>/dev/null
  local group pids _
  for group in "${cgroups[@]}"; do
    [[ -d $group ]] || continue
    for _ in $(seq 100); do
      pids=$(find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null)
      [[ -z $pids ]] && break
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null
      sleep 0.1
    done
    find "$group" -depth -type d -exec rmdir {} \; 2>/dev/null
    [[ -d $group ]] && echo "WARNING: could not remove $group" >&2
  done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds; false when
# it has not within SECONDS.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

in_machine() { nsenter -t "$machine" -m -p -n -u -i -C -- "$@"; }

# Units that would reach past the namespaces (devices, kernel settings,
# clocks, consoles, file systems of the host) or are the host's own
# services, none of which the test needs.
masks=(systemd-udevd.service systemd-udevd-control.socket systemd-udevd-kernel.socket
  systemd-udev-trigger.service systemd-udev-settle.service systemd-timesyncd.service
  getty@tty1.service console-getty.service serial-getty@.service systemd-modules-load.service
  systemd-sysctl.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount
  proc-sys-fs-binfmt_misc.mount systemd-journald-audit.socket systemd-remount-fs.service
  systemd-random-seed.service systemd-hwdb-update.service systemd-pstore.service
  systemd-firstboot.service kmod-static-nodes.service sys-kernel-config.mount
  sys-kernel-debug.mount sys-kernel-tracing.mount sys-fs-fuse-connections.mount
  dev-hugepages.mount remote-fs.target e2scrub_reap.service e2scrub_all.timer fstrim.timer
  apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer man-db.timer cron.service
  ssh.service nginx.service postgresql.service)

for group in "${cgroups[@]}"; do mkdir "$group"; done
# What the machine installs from: the build tree, and the source tree its
# install rules read.
QN_SYSTEM_TREES="$(cd "$here/../.." && pwd):$(cd "$QN_BINARY_DIR" && pwd)"
export QN_SYSTEM_TREES
# The booter moves itself into the new cgroups before it makes the cgroup
# namespace, so that they are the machine's root.
# shellcheck disable=SC2016 # expanded by the booter
setsid bash -c 'for group in "$1" "$2"; do echo $$ >"$group/cgroup.procs"; done
  shift 2
  exec unshare --pid --mount --net --uts --ipc --cgroup --fork --kill-child "$@"' \
  booter "${cgroups[@]}" "$here/boot-root.sh" "$work/base" "${masks[@]}" \
  >"$work/boot.log" 2>&1 &
booter=$!
first_of_machine() {
  machine=$(head -1 "${cgroups[0]}/init.scope/cgroup.procs" 2>/dev/null)
  [[ -n $machine ]]
}
wait_until 30 first_of_machine || fail "systemd did not start: $(cat "$work/boot.log")"
manager_listens() { in_machine test -S /run/systemd/private; }
wait_until 30 manager_listens || fail "systemd does not listen: $(cat "$work/boot.log")"
boot_state=$(in_machine timeout 60 systemctl is-system-running --wait 2>&1) || true
[[ $boot_state == running ]] ||
  fail "the machine is $boot_state: $(in_machine systemctl --failed --no-legend 2>&1)"

# --- Install what the build made, and the GUI stand-in as the bundle ---
in_machine cmake --install "$QN_BINARY_DIR" --prefix /usr/local >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(tail -5 "$work/install.log")"
in_machine mkdir -p /usr/local/Applications
in_machine cp -R "$bundle_source" /usr/local/Applications/
in_machine chmod -R go-w /usr/local/Applications
# A sanitizer build's leak check stops the world with ptrace at exit, which
# the unit's sandbox forbids: it would fail every helper's exit status. Leaks
# are the unit tests' business; here the checks stay off.
in_machine mkdir -p /etc/systemd/system/kelvane-vpn-service.service.d
in_machine bash -c 'printf "[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n" \
  >/etc/systemd/system/kelvane-vpn-service.service.d/sanitizer.conf'
in_machine systemctl daemon-reload
in_machine systemctl enable --now kelvane-vpn-service.service >"$work/enable.log" 2>&1 ||
  fail "enable --now: $(cat "$work/enable.log")"
unit=kelvane-vpn-service.service
[[ $(in_machine systemctl is-enabled "$unit") == enabled ]] || fail "the unit is not enabled"
request() {  # METHOD: the bridge's answer to METHOD without parameters
  in_machine curl -s -m 30 -X POST -H 'Content-Type: text/xml' --data \
    "<?xml version=\"1.0\"?><methodCall><methodName>$1</methodName><params></params></methodCall>" \
    http://127.0.0.1:986/vpn
}
serving() { request clientOS 2>/dev/null | grep -q '<string>Mac OS '; }
wait_until 30 serving || fail "the bridge does not answer"
[[ $(in_machine systemctl is-active "$unit") == active ]] || fail "the unit is not active"

# The journal has the lines with their fields.
journal_json=$(in_machine journalctl -u "$unit" -o json --no-pager)
for field in '"SYSLOG_IDENTIFIER":"kelvane-vpn-service"' '"ENDPOINT":"127.0.0.1:986"' \
  '"ENDPOINT":"127.94.0.1:986"' '"SOCKET_PATH":"/var/run/com.mervax.NimbrelService.socket"'; do
  grep -qF "$field" <<<"$journal_json" || fail "no journal entry with $field"
done

# A clean start says nothing at warning or worse.
warnings=$(in_machine journalctl -u "$unit" -p warning -o cat --no-pager)
[[ -z $warnings ]] || fail "the start warns: $warnings"

exposure=$(in_machine systemd-analyze security "$unit" 2>&1 |
  sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
[[ -n $exposure ]] || fail "no exposure figure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "exposure $exposure is above 2.5"
echo "exposure $exposure"

# --- A user logs in on seat0 ---
user=qn-system-user
uid=4242
in_machine useradd -m -u "$uid" "$user"
in_machine bash -c "XDG_SEAT=seat0 XDG_SESSION_TYPE=x11 XDG_SESSION_CLASS=user \
  setsid su -l $user -c 'exec sleep infinity' </dev/null >/dev/null 2>&1 &"
logged_in() { [[ $(in_machine loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null) == c* ]]; }
wait_until 30 logged_in || fail "no active session on seat0"
manager_up() { [[ $(in_machine systemctl is-active "user@$uid.service") == active ]]; }
wait_until 30 manager_up || fail "the user's manager did not start"
in_machine systemctl --user -M "$user@" set-environment DISPLAY=:99

app="app-kelvane-com.mervax.MervaxNimbrel.service"
executable="/usr/local/Applications/Kelvane Nimbrel.app/Contents/MacOS/KelvaneNimbrel"
app_pid() { in_machine pgrep -u "$uid" -f -x "$executable" | head -1; }
app_runs() { [[ -n $(app_pid) ]]; }
# No GUI client left at the service: the socket has no connection.
no_client() { ! in_machine ss -xH state connected | grep -q NimbrelService; }
opener_lines() { in_machine journalctl -t kelvane-open -o cat --no-pager; }

# --- The launch through the user's manager ---
request state >/dev/null || fail "the state call failed"
wait_until 20 app_runs || fail "the application did not start: $(opener_lines)"
pid=$(app_pid)
in_machine grep -q "user@$uid.service/app.slice/$app" "/proc/$pid/cgroup" ||
  fail "the application is not in the user's app.slice: $(in_machine cat "/proc/$pid/cgroup")"
in_machine cat "/proc/$pid/environ" | tr '\0' '\n' >"$work/app.env"
grep -qx 'DISPLAY=:99' "$work/app.env" || fail "the application lacks the session's DISPLAY"
status=$(in_machine cat "/proc/$pid/status")
grep -qP '^Seccomp:\t0' <<<"$status" || fail "the application runs under a seccomp filter"
grep -qP '^NoNewPrivs:\t0' <<<"$status" || fail "the application runs with no_new_privs"

# --- Right after the user's manager restarts, 20 times ---
for run in $(seq 20); do
  # Twenty restarts in a row are more than the unit's start limit allows.
  in_machine systemctl reset-failed "user@$uid.service"
  in_machine systemctl restart "user@$uid.service" || fail "run $run: the restart failed"
  wait_until 20 no_client || fail "run $run: the old application's connection stays"
  before=$(opener_lines | wc -l)
  request state >/dev/null || fail "run $run: the state call failed"
  wait_until 20 app_runs || fail "run $run: the application did not start: $(opener_lines | tail -3)"
  line=$(opener_lines | tail -n +$((before + 1)) | head -1)
  [[ $line == *"as $app through the user's service manager"* ]] ||
    fail "run $run of 20 did not go through the user's manager: $line"
done
echo "20 of 20 launches after a restart of the user's manager went through it"

# --- No user manager: the system's manager, into the user's slice ---
in_machine systemctl --user -M "$user@" stop "$app"
wait_until 20 no_client || fail "the application's connection stays"
in_machine su -s /bin/sh "$user" -c "rm -f /run/user/$uid/bus"
request state >/dev/null || fail "the state call failed"
wait_until 20 app_runs || fail "the fallback did not start the application: $(opener_lines | tail -3)"
pid=$(app_pid)
system_app="app-kelvane-com.mervax.MervaxNimbrel-$uid.service"
in_machine grep -q "/user.slice/user-$uid.slice/$system_app" "/proc/$pid/cgroup" ||
  fail "the fallback's application is not in user-$uid.slice: $(in_machine cat "/proc/$pid/cgroup")"
opener_lines | tail -1 | grep -qF "through the system's service manager" ||
  fail "the fallback was not the system's manager: $(opener_lines | tail -1)"
service_group="${cgroups[0]}/system.slice/$unit"
while read -r task; do
  [[ $(stat -c %u "/proc/$task") == 0 ]] || fail "a process of another user runs in the service's unit"
done <"$service_group/cgroup.procs"

# --- Stop and uninstall ---
in_machine systemctl disable --now "$unit" >/dev/null 2>&1 || fail "disable --now failed"
[[ -z $(cat "$service_group/cgroup.procs" 2>/dev/null) ]] || fail "processes outlive the stop"
in_machine test ! -e /run/com.mervax.NimbrelService.socket || fail "the IPC socket stays"
in_machine ip -4 -o addr show dev lo | grep -q 127.94.0.1 && fail "the alias stays"
in_machine bash -c "xargs -d '\n' rm -f <'$QN_BINARY_DIR/install_manifest.txt'"
in_machine systemctl daemon-reload
in_machine systemctl cat "$unit" >/dev/null 2>&1 && fail "the unit is still known"
echo "system boot: passed"
