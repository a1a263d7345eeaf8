#!/usr/bin/env bash
# ctest-labels: integration
# A thousand connections that send nothing, and a few that send one byte a
# second, against the real daemon: beyond the per-server cap connections are
# closed at once, the thread count stays bounded by the cap, a fresh request on
# the other endpoint is answered promptly while they are held, silent ones are
# closed at the idle limit, and then the flooded endpoint answers again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
ulimit -n 8192

cap=128        # connections one bridge server serves at once
idle_limit=60  # seconds of silence before a waiting connection is closed
flood=1000
trickle=8

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "no answer on 127.0.0.1"
pid=$QN_DAEMON_PID
threads() { awk '/^Threads:/ { print $2 }' "/proc/$pid/status"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
sleep 1
base_threads=$(threads)
base_rss=$(rss_kib)

# The flood: $flood silent connections to 127.0.0.1 and $trickle that send a
# request one byte a second to the alias. Reports through files in $QN_WORK.
"$QN_PYTHON" - "$flood" "$trickle" "$QN_WORK" "$QN_ALIAS" "$QN_PORT" >"$QN_WORK/flood.log" 2>&1 <<'PY' &
import os, select, socket, sys, time
flood, trickle, work, alias, port = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
def report(name, text):
    with open(os.path.join(work, name + ".tmp"), "w") as f: f.write(text)
    os.rename(os.path.join(work, name + ".tmp"), os.path.join(work, name))
silent, opened = [], time.monotonic()
for _ in range(flood):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    silent.append(s)
slow = [socket.create_connection((alias, port)) for _ in range(trickle)]
request = b"POST /vpn HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 4096
closed_at = {}
def poll_closed(timeout):
    ready, _, _ = select.select([s for s in silent if s not in closed_at], [], [], timeout)
    for s in ready:
        try:
            if s.recv(1) == b"": closed_at[s] = time.monotonic() - opened
        except (ConnectionResetError, BlockingIOError):
            closed_at[s] = time.monotonic() - opened
start = time.monotonic()
while time.monotonic() - start < 3: poll_closed(0.2)
report("flood-settled", "%d %d\n" % (len(closed_at), flood - len(closed_at)))
sent, trickle_open = 0, trickle
while len(closed_at) < flood and time.monotonic() - opened < 120:
    poll_closed(1.0)
    if sent < len(request):
        for s in slow:
            try: s.send(request[sent:sent + 1])
            except OSError: pass
        sent += 1
late = sorted(t for t in closed_at.values() if t > 10)
trickle_open = 0
for s in slow:
    s.setblocking(False)
    try:
        if s.recv(1) != b"": trickle_open += 1
    except BlockingIOError: trickle_open += 1
    except OSError: pass
report("flood-done", "%d %d %.1f %.1f %d %d\n" % (len(closed_at), len(late),
       late[0] if late else -1, late[-1] if late else -1, trickle_open, sent))
PY
flooder=$!
qn_track "$flooder"

qn_wait_until 60 test -e "$QN_WORK/flood-settled" || qn_fail "the flood did not connect"
read -r closed_at_once held <"$QN_WORK/flood-settled"
peak_threads=$(threads)
echo "flood: $held of $flood silent connections held, $closed_at_once closed at once; threads $base_threads -> $peak_threads"
((held <= cap)) || qn_fail "$held connections held on one server, more than the cap of $cap"
((held >= cap - 8)) || qn_fail "only $held connections held: the cap is not what it should be"
((peak_threads <= base_threads + cap + trickle + 4)) ||
  qn_fail "thread count $peak_threads not bounded by the cap (base $base_threads)"

# A fresh request on the other endpoint while both floods are held.
start_ns=$(date +%s%N)
[[ $(qn_call "$QN_ALIAS" clientOS) == "Mac OS "* ]] || qn_fail "no answer on $QN_ALIAS during the flood"
fresh_ms=$((($(date +%s%N) - start_ns) / 1000000))
echo "fresh request on $QN_ALIAS during the flood: ${fresh_ms} ms"
((fresh_ms < 2000)) || qn_fail "fresh request took ${fresh_ms} ms"

qn_wait_until 150 test -e "$QN_WORK/flood-done" || qn_fail "the held connections were never closed"
read -r closed late first_late last_late trickle_open trickled <"$QN_WORK/flood-done"
echo "idle limit: all $closed closed; the $late held ones between ${first_late}s and ${last_late}s; $trickle_open of $trickle one-byte-a-second connections still open after $trickled bytes"
((closed == flood)) || qn_fail "only $closed of $flood connections were closed"
awk -v a="$first_late" -v b="$last_late" -v l="$idle_limit" 'BEGIN { exit !(a >= l - 2 && b <= l + 15) }' ||
  qn_fail "silent connections closed between ${first_late}s and ${last_late}s, not at the idle limit of ${idle_limit}s"

# The flooded endpoint serves again, and the daemon kept its memory.
start_ns=$(date +%s%N)
[[ $(qn_call 127.0.0.1 clientOS) == "Mac OS "* ]] || qn_fail "no answer on 127.0.0.1 after the flood"
echo "fresh request on 127.0.0.1 after the idle limit: $((($(date +%s%N) - start_ns) / 1000000)) ms"
qn_wait_until 20 bash -c "(( \$(awk '/^Threads:/ { print \$2 }' /proc/$pid/status) <= $base_threads + $trickle + 2 ))" ||
  qn_fail "connection threads left behind: $(threads) (base $base_threads)"
echo "RSS $((base_rss / 1024)) MiB before, $(($(rss_kib) / 1024)) MiB after; peak $(($(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status") / 1024)) MiB"

kill -TERM "$flooder" 2>/dev/null || true
kill -TERM "$pid"
[[ $(qn_exit_status "$pid" 10) == 0 ]] || qn_fail "daemon did not exit with status 0"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "PASS"
