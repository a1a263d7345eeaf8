#!/usr/bin/env bash
# ctest-labels: integration
# A burst of lines that a limit suppresses leaves its summary in the journal
# by itself, once the limit's window has ended and nothing more comes, and at
# the latest when the daemon stops inside the window. Every bad request is
# accounted for: its own entry or counted in a summary.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
source "$QN_LIB_DIR/logsink.sh"
qn_private_dev

journal="$QN_WORK/journal.json"
summary="MESSAGE^=Request dropped: suppressed "
dropped="MESSAGE^=Request dropped on $QN_ALIAS:$QN_PORT: "

# burst N: N bad requests, each on a connection of its own, as fast as the
# daemon closes them (20 lines of a window are written, the rest suppressed).
burst() {
  "$QN_PYTHON" - "$QN_ALIAS" "$QN_PORT" "$1" <<'PY'
import socket, sys
address, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for _ in range(count):
    with socket.create_connection((address, port), timeout=20) as s:
        s.sendall(b"GET /vpn HTTP/1.1\r\n\r\n")
        assert s.recv(1) == b"", "a bad request was answered"
PY
}

# accounted N: the entries and the summaries' counts make up N bad requests.
accounted() {
  local written suppressed
  written=$(qn_entries "$journal" "$dropped")
  suppressed=$("$QN_PYTHON" "$QN_LOGSINK" sum "$journal" SUPPRESSED "$summary")
  ((written + suppressed == $1)) ||
    qn_fail "$written entries + $suppressed suppressed, but $1 bad requests"
}

qn_start_logsink journal "$QN_JOURNAL_SOCKET" "$journal"
qn_start_daemon_apart journal
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"

# A burst, then silence: the summary comes when the window ends.
burst 30 || qn_fail "the first burst failed"
qn_wait_until 20 qn_has_entry "$journal" "$summary" PRIORITY=7 ||
  qn_fail "no summary after a burst and silence"
accounted 30

# A burst, then a stop within its window: the summary comes before the end.
burst 30 || qn_fail "the second burst failed"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
accounted 60
(($(qn_entries "$journal" "$summary") >= 2)) || qn_fail "no summary at the stop"
qn_assert_clean_log "$QN_DAEMON_LOG"
qn_stop_logsink "$QN_JOURNAL_SOCKET"

echo "log-summaries: passed"
