#!/usr/bin/env bash
# ctest-labels: integration
# The application opener against a real bus (Debian's dbus-daemon) in the
# test's own namespaces, run as a user runs it and as the service runs it
# (root, naming the user): the hand-over to the user's service manager (here
# the tests' stand-in), also while the bus is still activating it; a unit
# that is active already; a manager that refuses, whose job fails or that
# never answers (no fallback then); the fallback through the system's manager
# into the user's slice on a definite "no manager"; and the direct start with
# the session's display only where there is no manager at all.
set -euo pipefail
source "$(dirname "$0")/../integration/lib.sh"
qn_enter_namespace "$@"
qn_setup
source "$QN_LIB_DIR/session.sh"

open="$QN_BIN_DIR/kelvane-open"
unit=app-kelvane-com.example.Probe.service

# A bundle whose program writes its environment and parent into a file named
# after its process id, then stays until the test ends.
out=$QN_WORK/out
mkdir -p "$out" "$QN_WORK/Probe.app/Contents/MacOS"
chown "$QN_UID:$QN_GID" "$out"
cat >"$QN_WORK/Probe.app/Contents/Info.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
<key>CFBundleExecutable</key><string>probe</string>
<key>CFBundleIdentifier</key><string>com.example.Probe</string>
<key>CFBundleName</key><string>Probe</string>
</dict>
</plist>
EOF
executable=$QN_WORK/Probe.app/Contents/MacOS/probe
cat >"$executable" <<EOF
#!/bin/sh
env >"$out/env.\$\$.tmp" && mv "$out/env.\$\$.tmp" "$out/env.\$\$"
exec sleep 600
EOF
chmod 0755 "$executable"

runs() { find "$out" -name 'env.*' ! -name '*.tmp' | wc -l; }
has_runs() { [[ $(runs) == "$1" ]]; }
# The environment of the one run so far.
run_env() { cat "$out"/env.[0-9]*; }
# Ends the runs so far (each named by its process id) and forgets them.
reset_runs() {
  local file
  for file in "$out"/env.*; do
    [[ -e $file ]] || continue
    file=${file%.tmp}
    kill -KILL "${file##*.}" 2>/dev/null || true
  done
  rm -f "$out"/env.*
}

# open_as_user: runs the opener as the console user with what the service
# gives it, its exit status in OPEN_STATUS and its standard error in open.log.
open_as_user() {
  OPEN_STATUS=0
  qn_as_user env -i PATH=/usr/bin:/bin HOME=/nonexistent USER="$QN_USER" LOGNAME="$QN_USER" \
    XDG_RUNTIME_DIR="$QN_RUNTIME" "$open" "$QN_WORK/Probe.app" 2>"$QN_WORK/open.log" ||
    OPEN_STATUS=$?
}
says() { grep -qF -- "$1" "$QN_WORK/open.log" || qn_fail "open.log lacks '$1': $(cat "$QN_WORK/open.log")"; }

# --- No manager reachable: the direct start, with the session's display ---
# Table: session type, X11 display, whether wayland-0 exists, whether the
# user's bus runs; the variables the program must get ("-" for absent).
while read -r type display wayland bus want_display want_wayland want_bus; do
  reset_runs
  qn_fake_console_user "$type" "${display/-/}"
  rm -f "$QN_RUNTIME/wayland-0"
  [[ $wayland == yes ]] && "$QN_PYTHON" -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$QN_RUNTIME/wayland-0"
  [[ $bus == yes ]] && qn_start_user_bus
  what="$type session, display '$display', wayland-0 $wayland, bus $bus"
  open_as_user
  [[ $OPEN_STATUS == 0 ]] || qn_fail "$what: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
  qn_wait_until 20 has_runs 1 || qn_fail "$what: the program did not run"
  says "started $executable directly ("
  env_of_run=$(run_env)
  check_var() {  # NAME EXPECTED ("-": absent)
    local got
    got=$(sed -n "s/^$1=//p" <<<"$env_of_run")
    if [[ $2 == - ]]; then
      [[ -z $got ]] || qn_fail "$what: $1 is '$got', expected none"
    else
      [[ $got == "$2" ]] || qn_fail "$what: $1 is '$got', expected '$2'"
    fi
  }
  check_var DISPLAY "$want_display"
  check_var WAYLAND_DISPLAY "$want_wayland"
  check_var DBUS_SESSION_BUS_ADDRESS "$want_bus"
  check_var XDG_RUNTIME_DIR "$QN_RUNTIME"
  if [[ $type == tty ]]; then
    says "no active graphical session"
    check_var XDG_SESSION_TYPE -
  else
    check_var XDG_SESSION_TYPE "$type"
  fi
  if [[ $bus == yes ]]; then
    says "no service manager answers on the user bus at $QN_BUS"
    qn_stop_user_bus
  else
    says "no user bus at $QN_BUS"
  fi
done <<EOF
x11     :3  no  no  :3 - -
x11     :3  no  yes :3 - unix:path=$QN_BUS
wayland -   yes no  -  wayland-0 -
wayland -   no  no  -  - -
tty     -   no  no  -  - -
EOF

# --- The user's service manager ---
reset_runs
qn_fake_console_user x11 :3
qn_start_user_bus
qn_start_user_manager --env DISPLAY=:7 --env XDG_SESSION_TYPE=x11
open_as_user
[[ $OPEN_STATUS == 0 ]] || qn_fail "manager: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
says "started $executable as $unit through the user's service manager"
grep -qxF "StartTransientUnit unit=$unit slice=app.slice type=exec exec=$executable argv=$executable" \
  "$QN_WORK/user-manager.log" || qn_fail "manager record: $(cat "$QN_WORK/user-manager.log")"
qn_wait_until 20 has_runs 1 || qn_fail "manager: the program did not run"
# The program has the manager's environment, not the opener's.
[[ $(run_env | grep -v '^PWD=' | sort) == $'DISPLAY=:7\nXDG_SESSION_TYPE=x11' ]] ||
  qn_fail "manager: program environment: $(run_env)"

# Already active: the manager refuses a second unit of the name, and the
# opener takes that for started without starting a second copy.
open_as_user
[[ $OPEN_STATUS == 0 ]] || qn_fail "already active: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
says "not starting $executable again: $unit is active already"
[[ $(grep -c StartTransientUnit "$QN_WORK/user-manager.log") == 2 ]] || qn_fail "already active: not asked"
[[ $(runs) == 1 ]] || qn_fail "already active: $(runs) copies run"
qn_stop_user_manager

# A manager that refuses, one whose start job fails and one that never
# answers: exit 1 with the reason, and no direct start behind the manager's
# back.
while read -r option reason; do
  reset_runs
  qn_start_user_manager "$option"
  open_as_user
  [[ $OPEN_STATUS == 1 ]] || qn_fail "$option: exit $OPEN_STATUS, expected 1"
  says "cannot start $executable: "
  says "$reason"
  grep -q StartTransientUnit "$QN_WORK/user-manager.log" || qn_fail "$option: the manager was not asked"
  [[ $(runs) == 0 ]] || qn_fail "$option: the program was started anyway"
  qn_stop_user_manager
done <<'EOF'
--refuse transient units are not allowed for this user
--fail-jobs ended with "failed"
--silent the user's service manager did not answer in time
EOF
qn_stop_user_bus

# --- The decision table at the bus: what the bus answers decides the way ---
# A bus whose org.freedesktop.systemd1 the bus activates itself by running $1
# (a script), as the user's bus has the user's manager started.
start_activating_bus() {
  mkdir -p "$QN_WORK/services"
  cat >"$QN_WORK/services/org.freedesktop.systemd1.service" <<EOF
[D-BUS Service]
Name=org.freedesktop.systemd1
Exec=$1
EOF
  cat >"$QN_WORK/activating-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$QN_BUS</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$QN_WORK/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  "${QN_AS_USER[@]}" dbus-daemon --config-file="$QN_WORK/activating-bus.conf" --nofork \
    --nopidfile >"$QN_WORK/activating-bus.log" 2>&1 &
  QN_USER_BUS_PID=$!
  qn_track "$QN_USER_BUS_PID"
  qn_wait_until 20 qn_bus_call GetId || qn_fail "the activating bus does not answer"
}
chmod 0755 "$QN_WORK"
# The manager takes a second to come up and takes its name only then: asked
# in that second, "is the name owned?" says no, but a call is held for it.
cat >"$QN_WORK/late-manager" <<EOF
#!/bin/sh
sleep 1
exec "$QN_BIN_DIR/qn-standin-user-manager" --bus "$QN_BUS" --env DISPLAY=:7 >"$out/late-manager.log" 2>&1
EOF
printf '#!/bin/sh\nexit 1\n' >"$QN_WORK/failing-manager"
chmod 0755 "$QN_WORK/late-manager" "$QN_WORK/failing-manager"

reset_runs
start_activating_bus "$QN_WORK/late-manager"
open_as_user
[[ $OPEN_STATUS == 0 ]] || qn_fail "activation pending: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
says "started $executable as $unit through the user's service manager"
qn_wait_until 20 has_runs 1 || qn_fail "activation pending: the program did not run"
[[ $(run_env | grep '^DISPLAY=') == DISPLAY=:7 ]] ||
  qn_fail "activation pending: not the manager's run: $(run_env)"
qn_stop_user_bus

# An activation that fails is a definite "no manager": the direct start.
reset_runs
start_activating_bus "$QN_WORK/failing-manager"
open_as_user
[[ $OPEN_STATUS == 0 ]] || qn_fail "activation failed: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
says "no service manager answers on the user bus at $QN_BUS: "
says "started $executable directly ("
qn_wait_until 20 has_runs 1 || qn_fail "activation failed: the program did not run"
qn_stop_user_bus

# A socket left behind by a bus that has gone: no manager, and the program
# is not pointed at that bus either.
reset_runs
qn_start_user_bus
kill -KILL "$QN_USER_BUS_PID"
wait "$QN_USER_BUS_PID" 2>/dev/null || true
[[ -S $QN_BUS ]] || qn_fail "the killed bus took its socket along"
open_as_user
[[ $OPEN_STATUS == 0 ]] || qn_fail "stale bus: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
says "cannot connect to the user bus at $QN_BUS"
qn_wait_until 20 has_runs 1 || qn_fail "stale bus: the program did not run"
if run_env | grep -q '^DBUS_SESSION_BUS_ADDRESS='; then
  qn_fail "stale bus: handed to the program: $(run_env)"
fi
rm -f "$QN_BUS"

# --- Run by root for the user, as the service runs it ---
open_as_root() {
  OPEN_STATUS=0
  env -i PATH=/usr/bin:/bin "$open" --user "$QN_UID:$QN_GID" "$QN_WORK/Probe.app" \
    2>"$QN_WORK/open.log" || OPEN_STATUS=$?
}
# No manager of the user's and no system bus: started directly, as the user,
# with the user's basics and the session's display.
reset_runs
open_as_root
[[ $OPEN_STATUS == 0 ]] || qn_fail "root, direct: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
says "started $executable directly (no user bus at $QN_BUS; no system bus at /run/dbus/system_bus_socket)"
qn_wait_until 20 has_runs 1 || qn_fail "root, direct: the program did not run"
[[ $(stat -c %u "$out"/env.[0-9]*) == "$QN_UID" ]] || qn_fail "root, direct: not run as the user"
run_env | grep -qx "USER=$QN_USER" || qn_fail "root, direct: environment: $(run_env)"
run_env | grep -qx "DISPLAY=:3" || qn_fail "root, direct: no session display: $(run_env)"

# No manager of the user's, but the system has one: a unit of the user's in
# the user's slice, with the session's display, from the system's manager.
reset_runs
mkdir -p /run/dbus
cat >"$QN_WORK/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$QN_WORK/system-bus.conf" --nofork --nopidfile \
  >"$QN_WORK/system-bus.log" 2>&1 &
system_bus=$!
qn_track "$system_bus"
system_call() {
  busctl --address=unix:path=/run/dbus/system_bus_socket call org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus "$@"
}
qn_wait_until 20 system_call GetId || qn_fail "the system bus does not answer"
"$QN_BIN_DIR/qn-standin-user-manager" --bus /run/dbus/system_bus_socket \
  >"$QN_WORK/system-manager.log" 2>&1 &
system_manager=$!
qn_track "$system_manager"
system_manager_up() { [[ $(system_call NameHasOwner s org.freedesktop.systemd1 2>/dev/null) == "b true" ]]; }
qn_wait_until 20 system_manager_up || qn_fail "the system's stand-in manager did not take its name"
open_as_root
[[ $OPEN_STATUS == 0 ]] || qn_fail "root, system manager: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
system_unit=app-kelvane-com.example.Probe-$QN_UID.service
says "started $executable as $system_unit in user-$QN_UID.slice through the system's service manager (no user bus at $QN_BUS)"
grep -qxF "StartTransientUnit unit=$system_unit slice=user-$QN_UID.slice type=exec exec=$executable argv=$executable" \
  "$QN_WORK/system-manager.log" || qn_fail "system manager record: $(cat "$QN_WORK/system-manager.log")"
grep -q "^Properties user=$QN_UID group=$QN_GID cwd=/.* env=.*DISPLAY=:3" "$QN_WORK/system-manager.log" ||
  qn_fail "system manager properties: $(cat "$QN_WORK/system-manager.log")"
qn_wait_until 20 has_runs 1 || qn_fail "root, system manager: the program did not run"
[[ $(runs) == 1 ]] || qn_fail "root, system manager: $(runs) copies"

# The user's manager, where there is one, still comes first.
reset_runs
qn_start_user_bus
qn_start_user_manager --env DISPLAY=:7
open_as_root
[[ $OPEN_STATUS == 0 ]] || qn_fail "root, user manager: exit $OPEN_STATUS: $(cat "$QN_WORK/open.log")"
says "started $executable as $unit through the user's service manager"
qn_wait_until 20 has_runs 1 || qn_fail "root, user manager: the program did not run"
[[ $(grep -c StartTransientUnit "$QN_WORK/system-manager.log") == 1 ]] ||
  qn_fail "root, user manager: the system's manager was asked too"
qn_stop_user_manager
qn_stop_user_bus
kill -TERM "$system_manager" "$system_bus" 2>/dev/null || true
wait "$system_manager" "$system_bus" 2>/dev/null || true
rm -f /run/dbus/system_bus_socket

qn_assert_clean_log "$QN_WORK/open.log"
echo "kelvane-open: passed"
