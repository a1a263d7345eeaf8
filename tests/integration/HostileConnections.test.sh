#!/usr/bin/env bash
# ctest-labels: integration
# A thousand connections that send nothing, and a few that send one byte a
# second, against the real daemon: every one is held, none at the cost of a
# thread (waiting connections are parked, threads are for requests), a fresh
# request on the other endpoint is answered promptly while they are held,
# silent ones are closed at the idle limit, and then the flooded endpoint
# answers again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
ulimit -n 8192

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
# request one byte a second to the alias, until $QN_WORK/stop appears.
# Reports through files in $QN_WORK.
"$QN_PYTHON" - "$flood" "$trickle" "$QN_WORK" "$QN_ALIAS" "$QN_PORT" >"$QN_WORK/flood.log" 2>&1 <<'PY' &
import os, socket, sys, threading, time
flood, trickle, work, alias, port = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
def report(name, text):
    with open(os.path.join(work, name + ".tmp"), "w") as f: f.write(text)
    os.rename(os.path.join(work, name + ".tmp"), os.path.join(work, name))
# The listen backlog is small, so connect from many threads: a burst beyond
# the backlog waits for SYN retransmission.
silent, lock = [], threading.Lock()
def connect(count):
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        with lock: silent.append(s)
began = time.time()
workers = [threading.Thread(target=connect, args=(flood // 50,)) for _ in range(50)]
for w in workers: w.start()
for w in workers: w.join()
report("flood-connected", "%.3f %.3f\n" % (began, time.time() - began))
slow = [socket.create_connection((alias, port)) for _ in range(trickle)]
request = b"POST /vpn HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 4096
sent = 0
while not os.path.exists(os.path.join(work, "stop")) and sent < len(request):
    for s in slow:
        try: s.send(request[sent:sent + 1])
        except OSError: pass
    sent += 1
    time.sleep(1)
still_open = 0
for s in slow:
    s.setblocking(False)
    try:
        if s.recv(1) != b"": still_open += 1
    except BlockingIOError: still_open += 1
    except OSError: pass
report("trickle-done", "%d %d\n" % (still_open, sent))
time.sleep(3600)
PY
flooder=$!
qn_track "$flooder"
# Connections the service holds on one endpoint, counted on its side (the
# client side also shows handshakes the kernel dropped from a full backlog).
held_on() { ss -Htn state established "( sport = :$QN_PORT and src $1 )" | wc -l; }

qn_wait_until 120 test -e "$QN_WORK/flood-connected" || qn_fail "the flood did not connect"
read -r flood_began connect_seconds <"$QN_WORK/flood-connected"
# Wait until the count has settled: the kernel's backlog may still hold some.
previous=-1
for _ in $(seq 1 30); do
  held=$(held_on 127.0.0.1)
  ((held == previous)) && break
  previous=$held
  sleep 1
done
peak_threads=$(threads)
echo "flood: $flood silent connections made in ${connect_seconds}s; the service holds $held; threads $base_threads -> $peak_threads"
((held == flood)) || qn_fail "only $held of $flood silent connections held"
# Each endpoint's connection pool keeps a thread per shard (one for every two
# cores, at most 16) that has connections, whatever their number.
shards=$(($(nproc) / 2 < 16 ? ($(nproc) + 1) / 2 : 16))
((peak_threads <= base_threads + 2 * shards + trickle + 4)) ||
  qn_fail "thread count $peak_threads grew with the connections (base $base_threads)"

# A fresh request on the other endpoint while both floods are held.
start_ns=$(date +%s%N)
[[ $(qn_call "$QN_ALIAS" clientOS) == "Mac OS "* ]] || qn_fail "no answer on $QN_ALIAS during the flood"
fresh_ms=$((($(date +%s%N) - start_ns) / 1000000))
echo "fresh request on $QN_ALIAS during the flood: ${fresh_ms} ms"
((fresh_ms < 2000)) || qn_fail "fresh request took ${fresh_ms} ms"

# The silent ones go at the idle limit, counted from their connect.
since_flood() { awk -v b="$flood_began" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - b }'; }
qn_wait_until 150 bash -c "(( \$(ss -Htn state established '( sport = :$QN_PORT and src 127.0.0.1 )' | wc -l) < $held ))" ||
  qn_fail "no held connection was ever closed"
first_close=$(since_flood)
qn_wait_until 60 bash -c "(( \$(ss -Htn state established '( sport = :$QN_PORT and src 127.0.0.1 )' | wc -l) == 0 ))" ||
  qn_fail "held connections still open at $(since_flood)s"
last_close=$(since_flood)
echo "idle limit: the held connections were closed between ${first_close}s and ${last_close}s after the flood began"
awk -v a="$first_close" -v b="$last_close" -v l="$idle_limit" -v c="$connect_seconds" \
  'BEGIN { exit !(a >= l - 2 && b <= l + c + 15) }' ||
  qn_fail "held connections closed between ${first_close}s and ${last_close}s, not at the idle limit of ${idle_limit}s"
touch "$QN_WORK/stop"
qn_wait_until 10 test -e "$QN_WORK/trickle-done" || qn_fail "the trickling client did not finish"
read -r trickle_open trickled <"$QN_WORK/trickle-done"
echo "one byte a second: $trickle_open of $trickle connections still open after $trickled bytes (the idle limit bounds silence, not the whole header block)"

# The flooded endpoint serves again, and the daemon kept its memory.
start_ns=$(date +%s%N)
[[ $(qn_call 127.0.0.1 clientOS) == "Mac OS "* ]] || qn_fail "no answer on 127.0.0.1 after the flood"
echo "fresh request on 127.0.0.1 after the idle limit: $((($(date +%s%N) - start_ns) / 1000000)) ms"
qn_wait_until 20 bash -c "(( \$(awk '/^Threads:/ { print \$2 }' /proc/$pid/status) <= $base_threads + $trickle_open + 2 ))" ||
  qn_fail "connection threads left behind: $(threads) (base $base_threads)"
echo "RSS $((base_rss / 1024)) MiB before, $(($(rss_kib) / 1024)) MiB after; peak $(($(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status") / 1024)) MiB"

kill -TERM "$flooder" 2>/dev/null || true
kill -TERM "$pid"
qn_wait_exit "$pid" 10; [[ $QN_STATUS == 0 ]] || qn_fail "daemon did not exit with status 0"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "PASS"
