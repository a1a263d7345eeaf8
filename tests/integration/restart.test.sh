#!/usr/bin/env bash
# ctest-labels: integration
# A stop right after the service closed a connection first (a rejected request
# leaves TIME_WAIT on its side) does not keep an immediate restart from
# listening on both endpoints.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

qn_start_daemon first
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "first run: no answer"
qn_wait_until 5 qn_serving "$QN_ALIAS" || qn_fail "first run: no answer on the alias"
for address in 127.0.0.1 "$QN_ALIAS"; do
  # GET is refused: the service closes the connection without a reply.
  if curl -sS --max-time 10 -o /dev/null "http://$address:$QN_PORT/vpn" 2>/dev/null; then
    qn_fail "GET was answered on $address"
  fi
done
ss -Htn state time-wait | grep -q ":$QN_PORT" || qn_fail "expected TIME_WAIT entries on port $QN_PORT"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "first run: exit status"

qn_start_daemon second
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "restart: no answer on 127.0.0.1"
qn_wait_until 5 qn_serving "$QN_ALIAS" || qn_fail "restart: no answer on the alias"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "restart: exit status"
qn_assert_clean_log "$QN_WORK/first.log"
qn_assert_clean_log "$QN_WORK/second.log"
echo "restart: passed"
