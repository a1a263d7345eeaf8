#!/usr/bin/env bash
# ctest-labels: integration
# One valid IPC frame of the largest size, a command whose content is a long
# array of zeros, costs the daemon a small multiple of its size: it is
# answered (here: not, the quote would be too long for a frame) without a tree
# of millions of values. The command after it is answered, so the big one was
# read and handled, and the daemon's peak RSS rose by at most 64 MiB (128 in
# a sanitizer build, whose allocations carry shadow memory and red zones).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"
peak() { awk '/^VmHWM/ {print $2}' "/proc/$QN_DAEMON_PID/status"; }
before=$(peak)
"$QN_PYTHON" - "$QN_SOCKET" >"$QN_WORK/frame.log" 2>&1 <<'PY' || qn_fail "large frame: $(cat "$QN_WORK/frame.log")"
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
n = 16 * 1024 * 1024
head, tail = b'{"command":"serviceCmd","messageid":"1","content":{"z":[0', b"]}}"
body = head + b",0" * ((n - len(head) - len(tail)) // 2)
body += b" " * (n - len(body) - len(tail)) + tail
s.sendall(b"\0" + struct.pack("<I", n) + body)
small = b'{"command":"serviceCmd","messageid":"2","content":{}}'
s.sendall(b"\0" + struct.pack("<I", len(small)) + small)
s.settimeout(60)
data = b""
while b'"replyid":"2"' not in data:
    chunk = s.recv(1 << 16)
    if not chunk:
        sys.exit("the connection ended")
    data += chunk
assert b'"replyid":"1"' not in data, "an answer longer than a frame went out"
PY
after=$(peak)
bound=64
qn_sanitizer_build && bound=128
echo "peak RSS $((before / 1024)) -> $((after / 1024)) MiB (bound: +$bound MiB)"
((after - before <= bound * 1024)) || qn_fail "one 16 MiB frame raised the peak RSS by $(((after - before) / 1024)) MiB"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "daemon exit status"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "ipc-frame-memory: passed"
