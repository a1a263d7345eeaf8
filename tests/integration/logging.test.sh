#!/usr/bin/env bash
# ctest-labels: integration
# What the real daemon tells an administrator, in each place a line can go:
# native journal entries with their fields (through a stand-in for the
# journal's socket), syslog datagrams, and standard error when neither socket
# exists or when standard error is itself a journal stream. A flood of bad
# requests leaves a burst of lines and a summary that accounts for the rest,
# and nothing a page sends appears in the log.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
source "$QN_LIB_DIR/logsink.sh"
qn_private_dev

journal="$QN_WORK/journal.json"
identity=(SYSLOG_IDENTIFIER=kelvane-vpn-service SYSLOG_FACILITY=3)

# ---- Both endpoints taken, so the daemon ends at once with status 1: its reasons.
ip addr add "$QN_ALIAS/32" dev lo
qn_hold_port 127.0.0.1 "$QN_PORT"
qn_hold_port "$QN_ALIAS" "$QN_PORT"
alias_holder=${QN_PIDS[-1]}

# expect_lines FILE plain|stream: the reasons for the end, in the form of the mode.
expect_lines() {
  local file=$1 mode=$2 line
  for line in "4 Cannot listen on $QN_ALIAS:$QN_PORT: Address already in use" \
    "4 Cannot listen on 127.0.0.1:$QN_PORT: Address already in use" \
    "3 No bridge endpoint is listening; the service ends: another program holds port $QN_PORT on $QN_ALIAS and 127.0.0.1: \`ss -ltnp 'sport = :$QN_PORT'\` names it"; do
    local priority=${line%% *} text=${line#* }
    local expected="kelvane-vpn-service[$QN_DAEMON_PID]: $text"
    [[ $mode == stream ]] && expected="<$priority>$text"
    grep -qxF "$expected" "$file" || qn_fail "$(basename "$file"): no line \"$expected\": $(cat "$file")"
  done
}

# Neither journal nor syslog socket: standard error, in the terminal's form
# (a JOURNAL_STREAM that names another file does not count).
qn_start_daemon_apart fallback JOURNAL_STREAM=1:1
qn_wait_exit "$QN_DAEMON_PID" 10
[[ $QN_STATUS == 1 ]] || qn_fail "fallback: status $QN_STATUS, expected an exit with 1 at once"
expect_lines "$QN_DAEMON_LOG" plain
qn_assert_clean_log "$QN_DAEMON_LOG"

# Standard error that is a journal stream gets each line's priority as "<N>".
: >"$QN_WORK/stream.log"
stream=$(stat -c '%d:%i' "$QN_WORK/stream.log")
qn_start_daemon_apart stream "JOURNAL_STREAM=$stream"
qn_wait_exit "$QN_DAEMON_PID" 10
[[ $QN_STATUS == 1 ]] || qn_fail "stream: status $QN_STATUS"
expect_lines "$QN_DAEMON_LOG" stream
qn_assert_clean_log "$QN_DAEMON_LOG"

# A syslog socket and no journal: syslog(3), facility daemon, nothing on
# standard error.
syslog="$QN_WORK/syslog.json"
qn_start_logsink syslog "$QN_SYSLOG_SOCKET" "$syslog"
qn_start_daemon_apart syslog
qn_wait_exit "$QN_DAEMON_PID" 10
[[ $QN_STATUS == 1 ]] || qn_fail "syslog: status $QN_STATUS"
qn_wait_until 10 qn_has_entry "$syslog" "MESSAGE=No bridge endpoint is listening; the service ends: another program holds port $QN_PORT on $QN_ALIAS and 127.0.0.1: \`ss -ltnp 'sport = :$QN_PORT'\` names it" \
  PRIORITY=3 FACILITY=3 TAG=kelvane-vpn-service "PID=$QN_DAEMON_PID" || qn_fail "syslog: no reason"
qn_has_entry "$syslog" "MESSAGE=Cannot listen on 127.0.0.1:$QN_PORT: Address already in use" \
  PRIORITY=4 || qn_fail "syslog: no entry for the taken endpoint"
grep -q 'kelvane-vpn-service\[' "$QN_DAEMON_LOG" && qn_fail "syslog: lines went to standard error too"
qn_assert_clean_log "$QN_DAEMON_LOG"
qn_stop_logsink "$QN_SYSLOG_SOCKET"

# ---- The journal: 127.0.0.1 still taken, a refused IPC peer, refused requests.
qn_start_logsink journal "$QN_JOURNAL_SOCKET" "$journal"
kill -KILL "$alias_holder"
wait "$alias_holder" 2>/dev/null || true
qn_start_daemon_apart journal
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "journal: no answer on $QN_ALIAS"
qn_wait_until 10 qn_has_entry "$journal" "MESSAGE=Listening on $QN_ALIAS:$QN_PORT" PRIORITY=6 \
  "ENDPOINT=$QN_ALIAS:$QN_PORT" "${identity[@]}" || qn_fail "journal: no listening entry"
qn_has_entry "$journal" "MESSAGE=Cannot listen on 127.0.0.1:$QN_PORT: Address already in use" \
  PRIORITY=4 "ENDPOINT=127.0.0.1:$QN_PORT" ERRNO=98 "${identity[@]}" ||
  qn_fail "journal: no entry for the taken endpoint"
qn_wait_until 10 qn_has_entry "$journal" "MESSAGE=Listening on Unix socket $QN_SOCKET" PRIORITY=6 \
  "SOCKET_PATH=$QN_SOCKET" || qn_fail "journal: no IPC socket entry"
qn_has_entry "$journal" "MESSAGE=LumetraHelper started" PRIORITY=5 ||
  qn_fail "journal: the IPC server's own line changed"

"$QN_PYTHON" - "$QN_SOCKET" >"$QN_WORK/peer.out" 2>&1 <<'PY' || qn_fail "refused peer: $(cat "$QN_WORK/peer.out")"
import os, socket, sys
os.setgroups([]); os.setgid(65534); os.setuid(65534)
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(20)
assert s.recv(1) == b"", "the refused peer was sent something"
print(os.getpid())
PY
peer=$(cat "$QN_WORK/peer.out")
qn_wait_until 10 qn_has_entry "$journal" "MESSAGE=Refused IPC client uid 65534 pid $peer" \
  PRIORITY=4 PEER_UID=65534 "PEER_PID=$peer" || qn_fail "journal: no entry for the refused peer"

# A GUI client that goes away in the middle of a relayed call.
"$QN_PYTHON" - "$QN_SOCKET" "$QN_WORK/gone.ready" >"$QN_WORK/gone.out" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
open(sys.argv[2], "w").close()
s.settimeout(30)
assert len(s.recv(5, socket.MSG_WAITALL)) == 5, "no command came"
s.close()
PY
gone=$!
qn_track "$gone"
qn_wait_until 10 test -e "$QN_WORK/gone.ready" || qn_fail "the vanishing GUI client did not connect"
[[ $(qn_call "$QN_ALIAS" state) == disconnected ]] || qn_fail "state without an answer: not its default"
qn_wait_exit "$gone" 20
[[ $QN_STATUS == 0 ]] || qn_fail "vanishing GUI client: $(cat "$QN_WORK/gone.out")"
qn_wait_until 10 qn_has_entry "$journal" \
  "MESSAGE=No answer from the GUI application to state: the GUI application is gone" \
  PRIORITY=4 XMLRPC_METHOD=state || qn_fail "journal: no entry for the unanswered call"

# Requests the bridge refuses, each carrying something the log must not show.
qn_request "$QN_ALIAS" secretMethodName s:secret-parameter >/dev/null 2>&1 &&
  qn_fail "an unknown method was answered"
curl -sS --max-time 10 --data-binary \
  "<?xml version='1.0'?><methodCall><methodName>clientOS</methodName><params><param><value><string>secret-token-5678</string></value></param></params></methodCall>" \
  "http://$QN_ALIAS:$QN_PORT/vpn" >/dev/null 2>&1 && qn_fail "a single-quoted declaration was answered"
refused=2
dropped="MESSAGE^=Request dropped on $QN_ALIAS:$QN_PORT: "
qn_wait_until 10 qn_has_entry "$journal" "MESSAGE=Request dropped on $QN_ALIAS:$QN_PORT: unknown method" \
  PRIORITY=7 REASON=method-name "ENDPOINT=$QN_ALIAS:$QN_PORT" || qn_fail "journal: no unknown-method entry"
qn_has_entry "$journal" "$dropped" PRIORITY=7 REASON=declaration ||
  qn_fail "journal: no entry for the single-quoted declaration"
qn_has_entry "$journal" "MESSAGE=Client connected" PRIORITY=7 || qn_fail "journal: Client connected"

# A flood from many connections at once, then single bad requests until the
# summary of the flood's window appears. Every request is then accounted for:
# written as its own entry or counted in a summary.
flooded=$("$QN_PYTHON" - "$QN_ALIAS" "$QN_PORT" "$QN_LOGSINK" "$journal" <<'PY'
import json, socket, subprocess, sys, threading, time
address, port, sink, journal = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def bad_request():
    with socket.create_connection((address, port), timeout=20) as s:
        s.sendall(b"GET /vpn HTTP/1.1\r\n\r\n")
        assert s.recv(1) == b"", "a bad request was answered"

def summaries():
    return int(subprocess.check_output(
        [sys.executable, sink, "count", journal, "MESSAGE^=Request dropped: suppressed "]))

sent = 0
lock = threading.Lock()
def worker():
    global sent
    for _ in range(60):
        bad_request()
        with lock:
            sent += 1
threads = [threading.Thread(target=worker) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
before = summaries()
deadline = time.monotonic() + 60
while summaries() == before:
    assert time.monotonic() < deadline, "no summary line after the flood"
    bad_request()
    sent += 1
    time.sleep(0.2)
print(sent)
PY
) || qn_fail "flood failed"
total=$((refused + flooded))
written=$(qn_entries "$journal" "$dropped")
suppressed=$("$QN_PYTHON" "$QN_LOGSINK" sum "$journal" SUPPRESSED "MESSAGE^=Request dropped: suppressed ")
((written + suppressed == total)) ||
  qn_fail "flood: $written entries + $suppressed suppressed, but $total bad requests"
((written < total / 4)) || qn_fail "flood: $written entries for $total bad requests: not limited"
echo "flood: $total bad requests, $written entries, $suppressed in summaries"
qn_has_entry "$journal" "MESSAGE^=Request dropped: suppressed " PRIORITY=7 ||
  qn_fail "flood: the summary's priority"
"$QN_PYTHON" "$QN_LOGSINK" grep "$journal" secret >&2 && qn_fail "journal: a value the page sent was logged"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "journal: exit status $QN_STATUS"
grep -q 'kelvane-vpn-service\[' "$QN_DAEMON_LOG" && qn_fail "journal: lines went to standard error too"
qn_assert_clean_log "$QN_DAEMON_LOG"
qn_stop_logsink "$QN_JOURNAL_SOCKET"

echo "logging: passed"
