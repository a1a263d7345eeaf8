#!/usr/bin/env bash
# ctest-labels: integration
# Each way a start can fail, in the real daemon. With 127.0.0.1:986 taken it
# serves on the alias until it is signalled and says at warning why the other
# endpoint is missing. With both taken, or without root, it says what to do,
# runs its stop sequence (no socket file, no alias of its own left) and ends
# at once with a failure status (1; 4 without the right to listen), so that a
# service manager sees a failure; an alias that was there before stays.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
source "$QN_LIB_DIR/logsink.sh"
# No syslog or journal socket: every line lands in the daemon's log file.
qn_private_dev

daemon="$QN_BIN_DIR/kelvane-vpn-service"

# expect_line NAME TEXT: the daemon's log NAME.log holds the line TEXT.
expect_line() {
  grep -qxF "kelvane-vpn-service[$QN_DAEMON_PID]: $2" "$QN_WORK/$1.log" ||
    qn_fail "$1: no line \"$2\": $(cat "$QN_WORK/$1.log")"
}

# ---- One endpoint taken: serves on the other.
qn_hold_port 127.0.0.1 "$QN_PORT"
one_holder=${QN_PIDS[-1]}
qn_start_daemon one-taken
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "one taken: no answer on $QN_ALIAS"
# Still serving a moment later: the failed endpoint did not end the process.
for _ in 1 2 3; do
  qn_serving "$QN_ALIAS" || qn_fail "one taken: stopped serving on $QN_ALIAS"
done
qn_wait_exit "$QN_DAEMON_PID" 1; [[ $QN_STATUS == running ]] || qn_fail "one taken: exited without a signal"
expect_line one-taken "Cannot listen on 127.0.0.1:$QN_PORT: Address already in use"
expect_line one-taken "Serving on $QN_ALIAS:$QN_PORT only: another program holds port $QN_PORT on 127.0.0.1: \`ss -ltnp 'sport = :$QN_PORT'\` names it"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
[[ $status == 0 ]] || qn_fail "one taken: exit status $status"
qn_has_alias && qn_fail "one taken: alias left on lo"
[[ -e $QN_SOCKET ]] && qn_fail "one taken: socket file left behind"
qn_assert_clean_log "$QN_DAEMON_LOG"

# ---- Both taken, the alias this run adds: it goes again, with the socket file.
# Linux takes all of 127/8 as local, so 127.94.0.1:986 can be held without the
# alias being on lo.
qn_hold_port "$QN_ALIAS" "$QN_PORT"
alias_holder=${QN_PIDS[-1]}
qn_has_alias && qn_fail "both taken: alias present before start"
qn_start_daemon both-taken
qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
[[ $status == 1 ]] || qn_fail "both taken: status $status, expected an exit with 1 at once"
expect_line both-taken "No bridge endpoint is listening; the service ends: another program holds port $QN_PORT on $QN_ALIAS and 127.0.0.1: \`ss -ltnp 'sport = :$QN_PORT'\` names it"
qn_has_alias && qn_fail "both taken: the alias this run added was left on lo"
[[ -e $QN_SOCKET ]] && qn_fail "both taken: socket file left behind"
qn_assert_clean_log "$QN_DAEMON_LOG"

# ---- Both taken, the alias there before: it stays. (Listed with its
# broadcast address, the six-word line by which the service knows an alias it
# did not add; a four-word line it does not count, adds the alias again and
# takes it for its own, as at every stop.)
ip addr add "$QN_ALIAS/32" broadcast "$QN_ALIAS" dev lo
qn_start_daemon both-taken-alias
qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
[[ $status == 1 ]] || qn_fail "both taken, alias before: status $status"
qn_has_alias || qn_fail "both taken: the alias that was there before was removed"
[[ -e $QN_SOCKET ]] && qn_fail "both taken, alias before: socket file left behind"
qn_assert_clean_log "$QN_DAEMON_LOG"
ip addr del "$QN_ALIAS/32" dev lo
for holder in "$one_holder" "$alias_holder"; do
  kill -KILL "$holder"
  wait "$holder" 2>/dev/null || true
done

# ---- Not root: nothing can be had; the line says to run it as root.
# An account of its own, so that nothing else it owns is in the way.
nobody=65534
QN_DAEMON_LOG="$QN_WORK/no-root.log"
setpriv --reuid="$nobody" --regid="$nobody" --clear-groups -- "$daemon" >"$QN_DAEMON_LOG" 2>&1 &
QN_DAEMON_PID=$!
qn_track "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; status=$QN_STATUS
[[ $status == 4 ]] || qn_fail "no root: status $status, expected 4: $(cat "$QN_DAEMON_LOG")"
expect_line no-root "No bridge endpoint is listening; the service ends: listening on port $QN_PORT needs root (CAP_NET_BIND_SERVICE): run as root, as the unit does"
expect_line no-root "Cannot add the loopback alias $QN_ALIAS: kelvane-ifconfig: adding the address on lo0: Operation not permitted"
qn_has_alias && qn_fail "no root: alias on lo"
[[ -e $QN_SOCKET ]] && qn_fail "no root: socket file made"
ss -Htln "( sport = :$QN_PORT )" | grep -q . && qn_fail "no root: something listens on $QN_PORT"
qn_assert_clean_log "$QN_DAEMON_LOG"

# ---- The start after a failed one is a healthy start.
qn_start_daemon after
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "after: no answer on $QN_ALIAS"
qn_wait_until 5 qn_serving 127.0.0.1 || qn_fail "after: no answer on 127.0.0.1"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "after: exit status $QN_STATUS"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "endpoints: passed"
