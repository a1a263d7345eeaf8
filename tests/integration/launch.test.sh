#!/usr/bin/env bash
# ctest-labels: integration concurrency
# A page call with no application connected makes the real daemon start the
# GUI stand-in for the console user through that user's service manager: on
# the user's real bus (dbus-daemon) the tests' stand-in manager gets the
# transient unit for the bundle's executable and starts it with an environment
# of its own, outside the daemon's tree, and the call is answered through the
# application. Calls that arrive together start it once.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
source "$QN_LIB_DIR/session.sh"

# The bundle in an application folder the service searches, which must be
# root's and written by nobody else: a private /usr/local for this test.
mount -t tmpfs -o mode=0755 qn-usr-local /usr/local
mkdir -p /usr/local/Applications
cp -R "$QN_BIN_DIR/Kelvane Nimbrel.app" /usr/local/Applications/
chmod -R go-w /usr/local/Applications
bundle="/usr/local/Applications/Kelvane Nimbrel.app"
executable="$bundle/Contents/MacOS/KelvaneNimbrel"
unit=app-kelvane-com.mervax.MervaxNimbrel.service

qn_fake_console_user x11 :3
qn_start_user_bus
qn_start_user_manager --env DISPLAY=:7

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"

# Several calls at once, none with an application to answer it yet.
callers=8
for i in $(seq "$callers"); do
  (qn_call "$QN_ALIAS" authorize s:vpn.example.net i:443 i:443 >"$QN_WORK/call.$i" 2>&1 || true) &
  qn_track $!
done
answered() { (($(cat "$QN_WORK"/call.* 2>/dev/null | grep -c .) == callers)); }
qn_wait_until 40 answered || qn_fail "not every call was answered: $(cat "$QN_WORK"/call.*)"
for i in $(seq "$callers"); do
  [[ $(cat "$QN_WORK/call.$i") == 1 ]] || qn_fail "call $i: '$(cat "$QN_WORK/call.$i")', not the application's answer"
done

# The manager was asked once, for the bundle's executable in app.slice.
[[ $(grep -c StartTransientUnit "$QN_WORK/user-manager.log") == 1 ]] ||
  qn_fail "manager asked more than once: $(cat "$QN_WORK/user-manager.log")"
grep -qxF "StartTransientUnit unit=$unit slice=app.slice type=exec exec=$executable argv=$executable" \
  "$QN_WORK/user-manager.log" || qn_fail "manager record: $(cat "$QN_WORK/user-manager.log")"

# One copy runs, as the console user, with the manager's environment, and
# neither the daemon nor anything under it is its ancestor.
copies=()
for exe in /proc/[0-9]*/exe; do
  [[ $(readlink "$exe" 2>/dev/null) == "$executable" ]] || continue
  pid=${exe#/proc/}
  copies+=("${pid%/exe}")
done
((${#copies[@]} == 1)) || qn_fail "${#copies[@]} copies of the application run"
gui=${copies[0]}
[[ $(awk '/^Uid:/ {print $2}' "/proc/$gui/status") == "$QN_UID" ]] || qn_fail "the application does not run as the console user"
tr '\0' '\n' <"/proc/$gui/environ" | grep -qxF DISPLAY=:7 || qn_fail "the application lacks the manager's DISPLAY"
ancestors=$(qn_ancestors "$gui")
grep -qxF "$QN_DAEMON_PID" <<<"$ancestors" && qn_fail "the application is a descendant of the daemon"
grep -qxF "$QN_USER_MANAGER_PID" <<<"$ancestors" || qn_fail "the application was not started by the manager"

# With the application connected a later call is answered at once and asks
# the manager nothing.
[[ $(qn_call 127.0.0.1 connect s:vpn.example.net s:443 i:8443) == connecting ]] || qn_fail "connect"
[[ $(grep -c StartTransientUnit "$QN_WORK/user-manager.log") == 1 ]] || qn_fail "manager asked again"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "daemon exit status $QN_STATUS"
gui_gone() { qn_not_running "$gui"; }
qn_wait_until 20 gui_gone || qn_fail "the application did not end with the service's connection"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "launch: passed"
