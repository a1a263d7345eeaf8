#!/usr/bin/env bash
# ctest-labels: integration concurrency
# The real daemon's life: it serves on both endpoints with its socket file at
# mode 0776 and the alias on lo, and each stop signal ends it with status 0,
# leaving neither the socket file nor the alias behind.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

for signal in TERM INT; do
  qn_has_alias && qn_fail "alias present before start"
  qn_start_daemon "daemon-$signal"
  qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "SIG$signal: no answer on $QN_ALIAS"
  qn_wait_until 5 qn_serving 127.0.0.1 || qn_fail "SIG$signal: no answer on 127.0.0.1"

  [[ -S $QN_SOCKET ]] || qn_fail "SIG$signal: no socket file while running"
  mode=$(stat -c %a "$QN_SOCKET")
  [[ $mode == 776 ]] || qn_fail "SIG$signal: socket mode $mode, expected 776"
  qn_has_alias || qn_fail "SIG$signal: alias missing while running"

  kill "-$signal" "$QN_DAEMON_PID"
  qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
  [[ $status == 0 ]] || qn_fail "SIG$signal: exit status $status, expected 0"
  [[ -e $QN_SOCKET ]] && qn_fail "SIG$signal: socket file left behind"
  qn_has_alias && qn_fail "SIG$signal: alias left on lo"
  qn_serving 127.0.0.1 && qn_fail "SIG$signal: still answering after exit"
  qn_assert_clean_log "$QN_DAEMON_LOG"
done

# Signals that arrive in a burst each run the stop again; the process still
# ends once, with status 0, after the last stop has finished.
qn_start_daemon daemon-burst
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "burst: no answer"
kill -TERM "$QN_DAEMON_PID"; kill -INT "$QN_DAEMON_PID" 2>/dev/null || true
kill -TERM "$QN_DAEMON_PID" 2>/dev/null || true
qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
[[ $status == 0 ]] || qn_fail "burst: exit status $status, expected 0"
qn_has_alias && qn_fail "burst: alias left on lo"
qn_assert_clean_log "$QN_DAEMON_LOG"

# A stop while connections are still open and threads still run (a browser
# connection idle between requests, one waiting for an answer from a GUI client
# that never answers, that client's receive thread) ends cleanly, without any
# sanitizer report.
qn_start_daemon daemon-busy
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "busy: no answer"
"$QN_PYTHON" - <<'PY' &
import socket, time
idle = socket.create_connection(("127.0.0.1", 986))
gui = socket.socket(socket.AF_UNIX); gui.connect("/var/run/com.mervax.NimbrelService.socket")
time.sleep(60)
PY
qn_track $!
# No GUI client answers this: the request keeps its connection thread waiting.
(qn_request 127.0.0.1 state >/dev/null 2>&1 || true) &
qn_track $!
qn_wait_until 10 bash -c "ss -Htn state established '( sport = :986 )' | grep -q ." || qn_fail "busy: no connection"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
[[ $status == 0 ]] || qn_fail "busy: exit status $status, expected 0"
[[ -e $QN_SOCKET ]] && qn_fail "busy: socket file left behind"
qn_assert_clean_log "$QN_DAEMON_LOG"
# Without its interface helper (a copy of the daemon alone in a folder) the
# alias never appears and the stop has no command to run: the exit follows the
# IPC shutdown at once, and must still come only after the socket file is gone.
mkdir "$QN_WORK/alone"
cp "$QN_BIN_DIR/kelvane-vpn-service" "$QN_WORK/alone/"
for run in 1 2 3; do
  QN_BIN_DIR="$QN_WORK/alone" qn_start_daemon "daemon-alone-$run"
  qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "alone: no answer on 127.0.0.1"
  qn_has_alias && qn_fail "alone: alias added without the helper"
  kill -TERM "$QN_DAEMON_PID"
  qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
  [[ $status == 0 ]] || qn_fail "alone: exit status $status, expected 0"
  [[ -e $QN_SOCKET ]] && qn_fail "alone: socket file left behind (run $run)"
  qn_assert_clean_log "$QN_DAEMON_LOG"
done
echo "lifecycle: passed"
