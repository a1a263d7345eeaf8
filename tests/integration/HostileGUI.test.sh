#!/usr/bin/env bash
# ctest-labels: integration
# GUI clients that misbehave on the IPC socket of the real daemon: one that
# announces a 4 GiB frame, one that sends garbage, one that answers after the
# reply bound, one that never reads while the service sends to it. The service
# stays up, browser calls that need no GUI are answered promptly throughout,
# relayed calls end with their defaults, memory does not grow, and a well-
# behaved GUI client is served afterwards.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

reply_bound=30  # seconds a relayed call waits for the GUI's answer

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"
qn_wait_until 10 test -S "$QN_SOCKET" || qn_fail "no IPC socket"
pid=$QN_DAEMON_PID
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
clientos_ms() {  # prints how long a clientOS call took, fails without an answer
  local start_ns
  start_ns=$(date +%s%N)
  [[ $(qn_call 127.0.0.1 clientOS) == "Mac OS "* ]] || return 1
  echo $((($(date +%s%N) - start_ns) / 1000000))
}
prompt() {  # prompt WHEN: clientOS is answered within a second
  local ms
  ms=$(clientos_ms) || qn_fail "$1: clientOS not answered"
  ((ms < 1000)) || qn_fail "$1: clientOS took ${ms} ms"
}
rss_before=$(rss_kib)

# 1 and 2: frames the service must refuse without reading or allocating them.
"$QN_PYTHON" - "$QN_SOCKET" >"$QN_WORK/refused.log" 2>&1 <<'PY' || qn_fail "refused frames: $(cat "$QN_WORK/refused.log")"
import os, socket, struct, sys, time
path = sys.argv[1]
def closed_by_service(payload):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.settimeout(5)
    try:
        s.sendall(payload)
    except (BrokenPipeError, ConnectionResetError):
        return True
    try:
        while True:
            data = s.recv(65536)
            if not data: return True
    except (ConnectionResetError,):
        return True
    except socket.timeout:
        return False
    finally:
        s.close()
cases = {
    "4 GiB frame": b"\0" + struct.pack("<I", 0xFFFFFFFF) + b"{" * 65536,
    "17 MiB frame": b"\0" + struct.pack("<I", 17 << 20) + b"{}",
    "zero length": b"\0\0\0\0\0",
    "garbage": os.urandom(65536),
    "not an object": b"\0" + struct.pack("<I", 7) + b"[1,2,3]",
}
for name, payload in cases.items():
    for _ in range(20):
        if not closed_by_service(payload):
            print("not closed:", name); sys.exit(1)
print("all refused")
PY
prompt "after refused frames"
rss_after=$(rss_kib)
echo "refused frames: RSS $((rss_before / 1024)) -> $((rss_after / 1024)) MiB"
((rss_after - rss_before < 32768)) || qn_fail "RSS grew by $(((rss_after - rss_before) / 1024)) MiB on refused frames"

# 3: a GUI client that answers only after the reply bound.
"$QN_PYTHON" - "$QN_SOCKET" "$((reply_bound + 5))" >"$QN_WORK/late.log" 2>&1 <<'PY' &
import json, socket, struct, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
def read_frame():
    head = b""
    while len(head) < 5:
        chunk = s.recv(5 - len(head))
        if not chunk: return None
        head += chunk
    n = struct.unpack("<I", head[1:5])[0]
    body = b""
    while len(body) < n: body += s.recv(n - len(body))
    return json.loads(body)
print("connected", flush=True)
message = read_frame()
time.sleep(float(sys.argv[2]))
reply = json.dumps({"command": "reply", "messageid": "1", "replyid": message["messageid"],
                    "content": {"result": "connected"}}).encode()
s.sendall(b"\0" + struct.pack("<I", len(reply)) + reply)
time.sleep(1)
print("answered late", flush=True)
PY
late=$!
qn_track "$late"
qn_wait_until 10 grep -q connected "$QN_WORK/late.log" || qn_fail "late client did not connect"
start=$SECONDS
( curl -sS --fail --max-time $((reply_bound * 2)) -H "Content-Type: text/xml" --data-binary '<?xml version="1.0"?><methodCall><methodName>state</methodName></methodCall>' "http://$QN_ALIAS:$QN_PORT/vpn" | sed -n "s:.*<value><string>\(.*\)</string></value>.*:\1:p" >"$QN_WORK/late-state.out" ) &
caller=$!
sleep 2
prompt "while a relayed call waits for a late GUI"
wait "$caller" || qn_fail "relayed call to the late GUI got no reply at all"
waited=$((SECONDS - start))
[[ $(cat "$QN_WORK/late-state.out") == disconnected ]] || qn_fail "late GUI: state gave '$(cat "$QN_WORK/late-state.out")'"
echo "late GUI: state answered with its default after ${waited}s"
((waited >= reply_bound - 2 && waited <= reply_bound + 5)) || qn_fail "late GUI: waited ${waited}s, bound is ${reply_bound}s"
qn_wait_exit "$late" 20; [[ $QN_STATUS == 0 ]] || qn_fail "late client failed: $(cat "$QN_WORK/late.log")"
prompt "after the late answer"

# 4: a GUI client that never reads, with a small receive buffer, while many
# relayed calls are sent to it.
"$QN_PYTHON" - "$QN_SOCKET" >"$QN_WORK/deaf.log" 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
s.connect(sys.argv[1])
print("connected", flush=True)
time.sleep(3600)
PY
deaf=$!
qn_track "$deaf"
qn_wait_until 10 grep -q connected "$QN_WORK/deaf.log" || qn_fail "deaf client did not connect"
sleep 0.5
callers=()
for i in $(seq 1 24); do
  ( curl -sS --max-time $((reply_bound * 3)) -H 'Content-Type: text/xml' --data-binary \
      '<?xml version="1.0"?><methodCall><methodName>connectWithToken</methodName><params><param><value><string>vpn.example.net</string></value></param><param><value><int>443</int></value></param><param><value><int>443</int></value></param><param><value><string>'"$(head -c 256 /dev/zero | tr '\0' t)"'</string></value></param></params></methodCall>' \
      "http://127.0.0.1:$QN_PORT/vpn" >"$QN_WORK/deaf-$i.out" 2>&1 ) &
  callers+=($!)
done
sleep 3
prompt "while the GUI client does not read"
rss_deaf=$(rss_kib)
kill -KILL "$deaf"
start=$SECONDS
for caller in "${callers[@]}"; do wait "$caller" || true; done
echo "deaf GUI: 24 relayed calls ended $((SECONDS - start))s after the client went away"
grep -L '<value><string></string></value>' "$QN_WORK"/deaf-*.out | grep -q . &&
  qn_fail "a call to the deaf GUI did not end with its default: $(cat "$(grep -L '<value><string></string></value>' "$QN_WORK"/deaf-*.out | head -n 1)")"

# A well-behaved GUI client is served afterwards.
qn_start_standin
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" || qn_fail "stand-in did not connect"
start_ns=$(date +%s%N)
[[ $(qn_call "$QN_ALIAS" state) == disconnected ]] || qn_fail "stand-in not served after the faults"
echo "stand-in served $((($(date +%s%N) - start_ns) / 1000000)) ms after the faults; RSS $((rss_before / 1024)) MiB at start, $((rss_deaf / 1024)) MiB with the deaf client, $(($(rss_kib) / 1024)) MiB at the end"
(( $(rss_kib) - rss_before < 65536 )) || qn_fail "RSS grew by $((($(rss_kib) - rss_before) / 1024)) MiB"

kill -TERM "$pid"
qn_wait_exit "$pid" 10; [[ $QN_STATUS == 0 ]] || qn_fail "daemon did not exit with status 0"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "PASS"
