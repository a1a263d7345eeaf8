#!/usr/bin/env bash
# ctest-labels: integration
# The application opener, run as the console user exactly as the service runs
# it, against a real bus (Debian's dbus-daemon) in the test's own namespaces:
# the hand-over to the user's service manager (here the tests' stand-in), a
# unit that is active already, a manager that refuses or whose job fails, and
# the direct start with the session's display when no manager is reachable.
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
    says "no org.freedesktop.systemd1 on the user bus at $QN_BUS"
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
--silent the user's service manager did not answer within 5 s
EOF
qn_stop_user_bus

qn_assert_clean_log "$QN_WORK/open.log"
echo "kelvane-open: passed"
