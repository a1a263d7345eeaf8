#!/usr/bin/env bash
# ctest-labels: integration
# With no GUI client connected and nobody at the console, another local
# account (a uid made up for the test) opens more connections than an
# endpoint has slots and sends one relayed "state" call on each: every one of
# them would wait about ten seconds for the GUI application to be launched
# and connect. Meanwhile the page's clientOS calls (as root), fresh and kept
# alive, are all answered promptly, because only a bounded number of such
# calls may wait at once; the others are answered at once with the method's
# default, the waiting ones get it when their wait ends, and no call goes
# without an answer.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
ulimit -n 8192
command -v setpriv >/dev/null || qn_fail "setpriv is missing (util-linux)"

waiter_uid=4244
cap=128
count=$((cap + 2))
per_account=$((cap / 2))
launch_wait=10  # seconds a relayed call waits for the GUI application to connect

ready_dir="$QN_WORK/ready"
mkdir -m 0777 "$ready_dir"

qn_start_daemon
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "no answer on 127.0.0.1"

# The other account: one "state" call on each of $count connections, then the
# reply (or the end) of each; prints how many were answered within half the
# launch wait, how many later, how many connections ended without a reply,
# and how many replies were not the method's default.
setpriv --reuid="$waiter_uid" --regid="$waiter_uid" --clear-groups -- \
  "$QN_PYTHON" - "$count" "$QN_PORT" "$ready_dir" "$launch_wait" >"$QN_WORK/waiters.log" 2>&1 <<'PY' &
import os, selectors, socket, sys, time
count, port, work, launch_wait = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
body = b'<?xml version="1.0"?><methodCall><methodName>state</methodName></methodCall>'
request = b"POST /vpn HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
received = {}
selector = selectors.DefaultSelector()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    received[s] = b""
    selector.register(s, selectors.EVENT_READ)
began = time.monotonic()
open(os.path.join(work, "waiters.ready"), "w").close()

def complete(data):
    head, found, content = data.partition(b"\r\n\r\n")
    if not found:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            return len(content) >= int(value)
    return False

answered = {}
ended = set()
deadline = began + 6 * launch_wait
while len(answered) + len(ended) < count and time.monotonic() < deadline:
    for key, _ in selector.select(timeout=1):
        s = key.fileobj
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if chunk:
            received[s] += chunk
        if complete(received[s]):
            answered[s] = time.monotonic() - began
        elif not chunk:
            ended.add(s)
        else:
            continue
        selector.unregister(s)
at_once = sum(1 for took in answered.values() if took < launch_wait / 2)
not_default = sum(1 for s in answered if b"<string>disconnected</string>" not in received[s])
print(at_once, len(answered) - at_once, count - len(answered), not_default)
PY
waiters=$!
qn_track "$waiters"
qn_wait_until 60 test -e "$ready_dir/waiters.ready" || qn_fail "the other account's clients did not connect"
# Every slot's call has been taken by the daemon: no request waits unread in
# an admitted connection (the ones past the cap wait in the listen queue).
taken() { ss -Htn state established "( sport = :$QN_PORT and src 127.0.0.1 )" | awk '$1 == 0' | wc -l; }
qn_wait_until 30 bash -c "(( \$(ss -Htn state established '( sport = :$QN_PORT and src 127.0.0.1 )' | awk '\$1 == 0' | wc -l) >= $cap ))" ||
  qn_fail "the daemon took only $(taken) of the calls"

# The page's calls; one not answered within 3 s counts as not answered.
read -r fresh kept slowest < <(qn_page_calls 20 3)
echo "page while $count calls of another account want the GUI: $fresh of 20 fresh and $kept of 20 kept-alive clientOS calls answered, slowest $slowest ms"
((fresh == 20 && kept == 20)) || qn_fail "the page's clientOS calls were locked out by calls waiting for the GUI"

# The other account's calls: those past the bound at once, the waiting ones
# when the launch wait ends, all with the default, none lost.
qn_wait_exit "$waiters" $((7 * launch_wait))
[[ $QN_STATUS == 0 ]] || qn_fail "the other account's client ended with $QN_STATUS"
read -r at_once late lost not_default <"$QN_WORK/waiters.log"
echo "other account: $at_once calls answered at once, $late after the launch wait, $lost without a reply, $not_default not the default"
((lost == 0)) || qn_fail "$lost calls of the other account went without an answer"
((not_default == 0)) || qn_fail "$not_default calls were not answered with the default"
((late >= 1 && late <= per_account)) || qn_fail "$late calls waited for the GUI, not 1 to $per_account"
((at_once + late == count)) || qn_fail "only $((at_once + late)) of $count calls answered"
grep -q "Too many calls waiting for the GUI application on 127.0.0.1:$QN_PORT: state for account $waiter_uid answered with its default" "$QN_DAEMON_LOG" ||
  qn_fail "no line about the calls answered at once"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "PASS"
