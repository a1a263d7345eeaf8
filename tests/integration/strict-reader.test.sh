#!/usr/bin/env bash
# ctest-labels: integration concurrency
# A GUI client that reads each frame's marker and length bytes with one
# receive each gets every frame whole from the real daemon: under relayed
# load from 1, 8, 64 and 128 page connections, and when the answers to
# commands that arrived together go out as one batch whose 1,024-byte pieces
# would cut at every offset of a frame's first five bytes. Every call is
# answered once, and the message numbers on the connection rise strictly.
#   strict-reader.test.sh [ROUNDS [LOADS]]
#     ROUNDS batch rounds (default 3000); LOADS the page connection counts of
#     the load phases (default "1 8 64 128"; "none" for the batches alone)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
rounds=${1:-3000}
loads=${2:-1 8 64 128}
[[ $loads == none ]] && loads=""

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"

reader="$QN_SOURCE_DIR/tests/standins/strict_gui_reader.py"
mkfifo "$QN_WORK/reader.in"
"$QN_PYTHON" "$reader" "$QN_SOCKET" "$QN_WORK/reader.ready" connected \
  <"$QN_WORK/reader.in" >"$QN_WORK/reader.out" 2>"$QN_WORK/reader.log" &
qn_track $!
exec 3>"$QN_WORK/reader.in"
qn_wait_until 20 test -e "$QN_WORK/reader.ready" || qn_fail "strict reader did not connect"
# One line asked, one line answered.
ask() {
  local before
  before=$(wc -l <"$QN_WORK/reader.out")
  echo "$1" >&3
  qn_wait_until 120 bash -c "(( \$(wc -l <'$QN_WORK/reader.out') > $before ))" ||
    qn_fail "strict reader did not answer '$1'"
  tail -n 1 "$QN_WORK/reader.out"
}

# Relayed load: each connection makes keep-alive `state` calls, alternating
# between the two endpoints; every call must come back with the reader's value.
load() {  # load CONNECTIONS CALLS_EACH
  "$QN_PYTHON" - "$1" "$2" "$QN_ALIAS" "$QN_PORT" <<'PY'
import http.client, sys, threading
connections, calls, alias, port = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
body = b'<?xml version="1.0"?><methodCall><methodName>state</methodName><params></params></methodCall>'
good = [0] * connections
def page(n):
    c = http.client.HTTPConnection(alias if n % 2 == 0 else "127.0.0.1", port, timeout=30)
    for _ in range(calls):
        c.request("POST", "/vpn", body, {"Content-Type": "text/xml"})
        answer = c.getresponse().read()
        if b"<string>connected</string>" in answer:
            good[n] += 1
threads = [threading.Thread(target=page, args=(n,)) for n in range(connections)]
for t in threads: t.start()
for t in threads: t.join()
print(sum(good))
sys.exit(0 if sum(good) == connections * calls else 1)
PY
}

calls=0
for connections in $loads; do
  each=$((1280 / connections))
  answered=$(load "$connections" "$each") || qn_fail "$connections connections: only $answered of $((connections * each)) calls answered"
  calls=$((calls + connections * each))
  echo "relayed load, $connections connections: $answered calls answered"
done
stats=$(ask stats)
echo "after the load: $stats"
"$QN_PYTHON" - "$stats" "$calls" <<'PY' || qn_fail "strict reader under load: $stats"
import json, sys
s, calls = json.loads(sys.argv[1]), int(sys.argv[2])
assert s["short_reads"] == 0, "short reads of the length bytes"
assert s["decreases"] == 0, "message numbers fell"
assert s["answered"] == calls, "a command came more or less than once per call"
assert not s["ended"] and not s["errors"], "the connection ended"
PY

result=$(ask "batch $rounds")
stats=$(ask stats)
echo "batches: $result; $stats"
"$QN_PYTHON" - "$result" "$stats" <<'PY' || qn_fail "strict reader on batches: $result $stats"
import json, sys
r, s = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert "error" not in r, r.get("error")
assert all(n > 0 for n in r["covered"][1:]), "not every header offset was tried"
assert s["short_reads"] == 0, "short reads of the length bytes"
assert s["decreases"] == 0, "message numbers fell"
assert s["duplicate_replies"] == 0, "an answer came twice"
PY

exec 3>&-
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "daemon exit status"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "strict-reader: passed"
