#!/usr/bin/env bash
# ctest-labels: integration
# Stopping the real daemon at bad moments: SIGTERM while 64 keep-alive
# connections are under load and a browser call waits for the GUI application
# ends it with status 0 within a second, leaving neither socket file nor alias
# and no sanitizer report; after kill -9 a fresh start replaces the stale
# socket file and serves browser and GUI again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
command -v wrk >/dev/null || qn_fail "wrk is missing (scripts/deps installs it)"

lua=$QN_LIB_DIR/../../bench/wrk-xmlrpc.lua

qn_start_daemon under-load
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"
pid=$QN_DAEMON_PID
QN_METHOD=clientOS wrk -t4 -c64 -d30s --timeout 5s -s "$lua" "http://$QN_ALIAS:$QN_PORT/vpn" >"$QN_WORK/wrk.log" 2>&1 &
load=$!
qn_track "$load"
# The listen backlog is small (5), so under a burst the kernel drops some
# handshakes and the clients retry them a second or more later: wait for the
# load to be established rather than for a fixed time.
established() { ss -Htn state established "( sport = :$QN_PORT )" | wc -l; }
enough_connections() { (($(established) >= 56)); }
qn_wait_until 15 enough_connections || true
connections=$(established)
# No GUI client and nobody at the console: state waits out the launcher's
# ten tests, one second apart; give it a moment to get into that wait.
( qn_call 127.0.0.1 state >"$QN_WORK/state.out" 2>&1 ) &
waiter=$!
qn_track "$waiter"
sleep 1
echo "at SIGTERM: $connections established connections to the daemon, $(awk '/^Threads:/ { print $2 }' "/proc/$pid/status") threads"
((connections >= 56)) || qn_fail "only $connections connections under load"
start_ns=$(date +%s%N)
kill -TERM "$pid"
qn_wait_exit "$pid" 5
status=$QN_STATUS
exit_ms=$((($(date +%s%N) - start_ns) / 1000000))
echo "SIGTERM under load: status $status after ${exit_ms} ms"
[[ $status == 0 ]] || qn_fail "exit status $status under load"
((exit_ms < 1000)) || qn_fail "exit took ${exit_ms} ms under load"
[[ -e $QN_SOCKET ]] && qn_fail "socket file left behind"
qn_has_alias && qn_fail "alias left behind"
qn_assert_clean_log "$QN_DAEMON_LOG"
kill -TERM "$load" 2>/dev/null || true

# kill -9 leaves the socket file (and the alias) behind; a fresh start takes over.
qn_start_daemon killed
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "second start: no answer"
kill -KILL "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 5; [[ $QN_STATUS != running ]] || qn_fail "kill -9 did not end the daemon"
[[ -S $QN_SOCKET ]] || qn_fail "no stale socket file after kill -9"
stale_inode=$(stat -c %i "$QN_SOCKET")
qn_start_daemon fresh
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "fresh start after kill -9: no answer on $QN_ALIAS"
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "fresh start after kill -9: no answer on 127.0.0.1"
qn_wait_until 10 bash -c "[[ -S '$QN_SOCKET' && \$(stat -c %i '$QN_SOCKET') != $stale_inode ]]" ||
  qn_fail "the stale socket file was not replaced"
qn_start_standin
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" ||
  qn_fail "GUI stand-in could not connect after the restart"
[[ $(qn_call "$QN_ALIAS" state) == disconnected ]] || qn_fail "relay does not work after the restart"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 5; [[ $QN_STATUS == 0 ]] || qn_fail "fresh daemon did not exit with status 0"
[[ -e $QN_SOCKET ]] && qn_fail "socket file left behind by the fresh daemon"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "PASS"
