#!/usr/bin/env bash
# ctest-labels: integration
# A second daemon started while one runs leaves it alone: it says the service
# is already running and ends, and the first one keeps its socket file, its
# alias and its ports, so a GUI still reaches it. (A second instance used to
# unlink the live socket file, find both ports taken and end, leaving a file
# nobody listened on.)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

qn_start_daemon first
first=$QN_DAEMON_PID
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "first: no answer"
qn_wait_until 5 qn_serving "$QN_ALIAS" || qn_fail "first: no answer on the alias"
qn_wait_until 10 test -S "$QN_SOCKET" || qn_fail "first: no socket file"
inode=$(stat -c %i "$QN_SOCKET")

qn_start_daemon second
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "second: exit status $QN_STATUS"
grep -q "The service is already running ($QN_SOCKET answers); this instance leaves it alone" \
  "$QN_WORK/second.log" || qn_fail "second: did not say the service is already running"

kill -0 "$first" || qn_fail "first: ended"
[[ -S $QN_SOCKET && $(stat -c %i "$QN_SOCKET") == "$inode" ]] || qn_fail "socket file replaced"
qn_has_alias || qn_fail "alias gone"
qn_serving 127.0.0.1 || qn_fail "first: no longer answers"
qn_serving "$QN_ALIAS" || qn_fail "first: no longer answers on the alias"

# A GUI still connects to the first one and gets its commands.
qn_start_standin
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" ||
  qn_fail "the GUI could not connect"
[[ $(qn_call 127.0.0.1 state) == disconnected ]] || qn_fail "state did not reach the GUI"

kill -TERM "$first"
qn_wait_exit "$first" 20; [[ $QN_STATUS == 0 ]] || qn_fail "first: exit status $QN_STATUS"
[[ ! -e $QN_SOCKET ]] || qn_fail "first: left its socket file"
qn_has_alias && qn_fail "first: left the alias"
qn_assert_clean_log "$QN_WORK/first.log"
qn_assert_clean_log "$QN_WORK/second.log"
echo "second-instance: passed"
