#!/usr/bin/env bash
# ctest-labels: integration
# Local accounts that try to lock the page out of the real daemon, each run as
# an account of its own (uids made up for the test; the kernel needs no entry
# in /etc/passwd to own a socket), while the page calls as root:
# - 128 connections that pipeline calls and never read their replies, so that
#   every reply stalls at its send deadline: the page's fresh and kept-alive
#   calls are all answered, because room is made from the account holding
#   the most and a stalled reply does not keep its slot;
# - 256 connections whose pre-flights carry 64 KiB header blocks (many short
#   lines, or a few long ones): the daemon's memory grows by at most 32 MiB
#   (64 in a sanitizer build) and the page is answered throughout.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
ulimit -n 8192
command -v setpriv >/dev/null || qn_fail "setpriv is missing (util-linux)"

non_reader_uid=4242
header_uid=4243
cap=128
# Freed memory goes back to the heap at once, so that the resident size shows
# what the daemon keeps rather than what the sanitizer holds back.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0

# Where the other accounts' clients say they are ready.
ready_dir="$QN_WORK/ready"
mkdir -m 0777 "$ready_dir"

qn_start_daemon
qn_wait_until 20 qn_serving 127.0.0.1 || qn_fail "no answer on 127.0.0.1"
pid=$QN_DAEMON_PID
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }


# ---- connections that never read ------------------------------------------
setpriv --reuid="$non_reader_uid" --regid="$non_reader_uid" --clear-groups -- \
  "$QN_PYTHON" - "$cap" "$QN_PORT" "$ready_dir" >"$QN_WORK/non-readers.log" 2>&1 <<'PY' &
import os, socket, sys, time
count, port, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = b'<?xml version="1.0"?><methodCall><methodName>clientOS</methodName></methodCall>'
request = b"POST /vpn HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
held = []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A receive buffer and segments as small as the kernel allows: the
    # replies fill them at once and then wait for a reader that never comes.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    pending = request * 400
    try:
        while pending:
            pending = pending[s.send(pending):]
    except BlockingIOError:
        pass
    held.append(s)
open(os.path.join(work, "non-readers.ready"), "w").close()
time.sleep(3600)
PY
qn_track $!
qn_wait_until 60 test -e "$ready_dir/non-readers.ready" || qn_fail "the non-reading clients did not connect"
# Every one of them has a reply waiting in the daemon's send queue.
stalled() { ss -Htn state established "( sport = :$QN_PORT and src 127.0.0.1 )" | awk '$2 > 0' | wc -l; }
qn_wait_until 60 bash -c "(( \$(ss -Htn state established '( sport = :$QN_PORT and src 127.0.0.1 )' | awk '\$2 > 0' | wc -l) >= $cap - 8 ))" ||
  qn_fail "only $(stalled) replies stalled"
echo "non-readers: $(stalled) replies stalled in the daemon's send queues"
read -r fresh kept slowest < <(qn_page_calls 20 5)
echo "page during the non-readers: $fresh of 20 fresh and $kept of 20 kept-alive calls answered, slowest $slowest ms"
((fresh == 20 && kept == 20)) || qn_fail "the page was locked out by connections that never read"
kill -KILL "${QN_PIDS[-1]}" 2>/dev/null || true

# ---- large header blocks --------------------------------------------------
qn_wait_until 30 bash -c "(( \$(ss -Htn state established '( sport = :$QN_PORT and src 127.0.0.1 )' | wc -l) == 0 ))" ||
  qn_fail "the non-readers' connections were not closed"
base_rss=$(rss_kib)
setpriv --reuid="$header_uid" --regid="$header_uid" --clear-groups -- \
  "$QN_PYTHON" - 256 "$QN_PORT" "$ready_dir" >"$QN_WORK/headers.log" 2>&1 <<'PY' &
import os, socket, sys, time
count, port, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
short = b"OPTIONS /vpn HTTP/1.1\r\n" + b"a:\r\n" * 16000 + b"\r\n"
long = b"OPTIONS /vpn HTTP/1.1\r\n" + (b"X-Long: " + b"v" * 240 + b"\r\n") * 250 + b"\r\n"
held = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(short if i % 2 == 0 else long)
    held.append(s)
open(os.path.join(work, "headers.ready"), "w").close()
time.sleep(3600)
PY
qn_track $!
qn_wait_until 60 test -e "$ready_dir/headers.ready" || qn_fail "the header clients did not connect"
# Every block has been read: nothing waits unread on the daemon's side.
qn_wait_until 60 bash -c "(( \$(ss -Htn state established '( sport = :$QN_PORT and src 127.0.0.1 )' | awk '\$2 > 0 || \$1 > 0' | wc -l) == 0 ))" ||
  qn_fail "header blocks still unread"
read -r fresh kept slowest < <(qn_page_calls 20 5)
echo "large header blocks: page: $fresh of 20 fresh and $kept of 20 kept-alive calls answered, slowest $slowest ms"
((fresh == 20 && kept == 20)) || qn_fail "the page was not answered during the large header blocks"
# What the requests freed may reach the system a few seconds later (the
# allocator hands back free pages on its own schedule); what a connection
# keeps never does.
# A sanitizer build keeps freed blocks in per-thread caches of its own and
# costs more per thread; there the bound is twice as wide, still far below
# the 64 KiB and more that each of these connections kept before.
limit_mib=32
qn_sanitizer_build && limit_mib=64
grown() { echo $(($(rss_kib) - base_rss)); }
qn_wait_until 30 bash -c "(( \$(awk '/^VmRSS:/ { print \$2 }' /proc/$pid/status) - $base_rss <= $limit_mib * 1024 ))" ||
  qn_fail "RSS grew by $(($(grown) / 1024)) MiB while the connections are held, more than $limit_mib MiB"
echo "large header blocks: RSS grew by $(($(grown) / 1024)) MiB while 256 such connections are held"

kill -TERM "$pid"
qn_wait_exit "$pid" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "PASS"
