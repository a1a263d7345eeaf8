#!/usr/bin/env bash
# ctest-labels: integration concurrency
# A browser-style call travels through the real daemon to a GUI client and
# back, and the IPC socket serves only root and the console user.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"

# A peer of another user (nobody is logged in at the console here) is closed at
# once and never sent a command, even while a page asks for the GUI.
"$QN_PYTHON" - "$QN_SOCKET" >"$QN_WORK/peer.log" 2>&1 <<'PY' &
import os, socket, sys
os.setgroups([]); os.setgid(65534); os.setuid(65534)
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(20)
data = s.recv(1)
print("closed" if data == b"" else "received")
PY
peer=$!
qn_track "$peer"
# clientVersion neither launches nor waits: with only the refused peer around it
# answers from the (absent) bundle.
[[ $(qn_call 127.0.0.1 clientVersion) == "0.0.0,0" ]] || qn_fail "refused peer was used as GUI client"
qn_wait_exit "$peer" 20; [[ $QN_STATUS == 0 ]] || qn_fail "refused peer: script failed"
[[ $(cat "$QN_WORK/peer.log") == closed ]] || qn_fail "refused peer: $(cat "$QN_WORK/peer.log")"

# The GUI stand-in as root is a client the bridge uses.
qn_start_standin --connect-delay-ms 300
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" ||
  qn_fail "stand-in did not connect"

check() {  # check EXPECTED ADDRESS METHOD [PARAMS...]
  local expected=$1
  shift
  local got
  got=$(qn_call "$@") || qn_fail "$*: no reply"
  [[ $got == "$expected" ]] || qn_fail "$*: got '$got', expected '$expected'"
}
check 1.0.0,100 127.0.0.1 clientVersion
check disconnected "$QN_ALIAS" state
check 1 "$QN_ALIAS" authorize s:vpn.example.net i:443 i:443
check 0 "$QN_ALIAS" authorize s:vpn.example.net i:443 i:0
check connecting "$QN_ALIAS" connect s:vpn.example.net s:443 i:8443
state_is() { [[ $(qn_call 127.0.0.1 state) == "$1" ]]; }
timer_running() { (($(qn_call 127.0.0.1 connectionTime) >= 1)); }
qn_wait_until 10 state_is connected || qn_fail "never connected"
qn_wait_until 10 timer_running || qn_fail "timer does not run"
[[ $(qn_call 127.0.0.1 connectionTimeDisplayable) =~ ^00:00:0[0-9]$ ]] || qn_fail "displayable time"
[[ $(qn_call 127.0.0.1 trafficRates) =~ ^[1-9][0-9]*,[1-9][0-9]*$ ]] || qn_fail "traffic rates"
[[ $(qn_call 127.0.0.1 trafficTotals) =~ ^[1-9][0-9]*,[1-9][0-9]*$ ]] || qn_fail "traffic totals"
check "" 127.0.0.1 suspend
check suspended 127.0.0.1 state
check "" 127.0.0.1 resume
check connected 127.0.0.1 state
check "" 127.0.0.1 disconnect
check disconnected 127.0.0.1 state
check 0 127.0.0.1 connectionTime

# The pre-flight a browser sends before its cross-origin POST.
headers=$(curl -sS --max-time 10 -X OPTIONS -D - -o /dev/null \
  -H 'Origin: http://127.0.0.1:8000' -H 'Access-Control-Request-Method: POST' \
  "http://$QN_ALIAS:$QN_PORT/vpn" | tr -d '\r')
grep -q '^HTTP/1.1 200 OK$' <<<"$headers" || qn_fail "pre-flight status"
grep -q '^Access-Control-Allow-Methods: POST, OPTIONS$' <<<"$headers" || qn_fail "pre-flight methods"
grep -q '^Access-Control-Allow-Origin: \*$' <<<"$headers" || qn_fail "pre-flight origin"

# Stopping the daemon closes the stand-in's connection, which ends it.
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "daemon exit status"
qn_wait_exit "$QN_STANDIN_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "stand-in did not end with the service"
qn_assert_clean_log "$QN_DAEMON_LOG"
qn_assert_clean_log "$QN_WORK/standin.log"
echo "relay: passed"
