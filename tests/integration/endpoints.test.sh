#!/usr/bin/env bash
# ctest-labels: integration
# Endpoints that cannot be had: with 127.0.0.1:986 taken the daemon serves on
# the alias until it is signalled; with both taken it ends at once with status 0
# and runs no stop sequence (an alias that was already there stays).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

qn_hold_port 127.0.0.1 "$QN_PORT"
qn_start_daemon one-taken
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "one taken: no answer on $QN_ALIAS"
# Still serving a moment later: the failed endpoint did not end the process.
for _ in 1 2 3; do
  qn_serving "$QN_ALIAS" || qn_fail "one taken: stopped serving on $QN_ALIAS"
done
qn_wait_exit "$QN_DAEMON_PID" 1; [[ $QN_STATUS == running ]] || qn_fail "one taken: exited without a signal"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
[[ $status == 0 ]] || qn_fail "one taken: exit status $status"
qn_has_alias && qn_fail "one taken: alias left on lo"
qn_assert_clean_log "$QN_DAEMON_LOG"

# Both taken: the alias must exist for anybody to listen on it, so it is ours.
ip addr add "$QN_ALIAS/32" dev lo
qn_hold_port "$QN_ALIAS" "$QN_PORT"
qn_start_daemon both-taken
qn_wait_exit "$QN_DAEMON_PID" 10; status=$QN_STATUS
[[ $status == 0 ]] || qn_fail "both taken: status $status, expected an exit with 0 at once"
qn_has_alias || qn_fail "both taken: the alias that was there before was removed"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "endpoints: passed"
