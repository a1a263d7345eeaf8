#!/usr/bin/env bash
# ctest-labels: integration
# bench/QNBenchRelayFloor.cpp, the floor the benchmark compares relayed calls
# with, built here with the sanitizers (the test trees do not build the
# benchmarks): every request read, however it is cut up or pipelined, gets
# exactly one reply, also with many connections at once and on slots that
# earlier connections left; a connection's descriptor goes when it ends; the
# echo peer ends with the relay; bad arguments are refused.
set -euo pipefail
source "$(dirname "$0")/../integration/lib.sh"
qn_enter_namespace "$@"
qn_setup

: "${QN_SOURCE_DIR:=$(cd "$(dirname "$0")/../.." && pwd)}"
cxx=$(command -v clang++ || command -v c++) || qn_fail "no C++ compiler"
port=8603
printf 'HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 17\r\n\r\n<state>ok</state>' \
  >"$QN_WORK/reply.http"

# client.py MODE: the checks that talk HTTP to the floor; ends non-zero with
# a line saying what went wrong.
cat >"$QN_WORK/client.py" <<'PY'
import socket, sys, threading
port, reply_path, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
reply = open(reply_path, "rb").read()
body = b'<?xml version="1.0"?><methodCall><methodName>state</methodName><params></params></methodCall>'
request = (b"POST /vpn HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s

def expect(s, count):
    """Reads exactly `count` replies."""
    want, got = reply * count, b""
    while len(got) < len(want):
        chunk = s.recv(len(want) - len(got))
        if not chunk:
            sys.exit(f"{mode}: connection ended after {len(got)} of {len(want)} bytes")
        got += chunk
    if got != want:
        sys.exit(f"{mode}: expected {count} replies, got {got!r}")

def finish(s):
    """Ends the requests: the floor closes the connection with nothing more sent."""
    s.shutdown(socket.SHUT_WR)
    extra = b""
    while chunk := s.recv(65536):
        extra += chunk
    if extra:
        sys.exit(f"{mode}: bytes after the last reply: {extra!r}")
    s.close()

if mode == "pipelined":
    # Three requests in one segment, then one cut into single bytes.
    s = connect()
    s.sendall(request * 3)
    expect(s, 3)
    for byte in request:
        s.send(bytes([byte]))
    expect(s, 1)
    finish(s)
elif mode == "many":
    # 64 connections at once, 50 calls each, one after the other.
    errors = []
    def run():
        try:
            s = connect()
            for _ in range(50):
                s.sendall(request)
                expect(s, 1)
            finish(s)
        except BaseException as e:  # SystemExit from expect() included
            errors.append(str(e))
    threads = [threading.Thread(target=run) for _ in range(64)]
    for t in threads: t.start()
    for t in threads: t.join()
    if errors:
        sys.exit(f"many: {len(errors)} connections failed: {errors[0]}")
elif mode == "reuse":
    # Each connection ends before the next opens: they take the slots earlier
    # ones left, whose last sequence number is still there.
    for n in range(1, 40):
        s = connect()
        s.sendall(request * (n % 3 + 1))
        expect(s, n % 3 + 1)
        finish(s)
print(mode, "ok")
PY

sanitizers=(address,undefined thread)
for sanitize in "${sanitizers[@]}"; do
  floor=$QN_WORK/floor-${sanitize%%,*}
  "$cxx" -std=c++20 -O1 -g -Wall -Wextra -Werror -pthread -fsanitize="$sanitize" \
    -fno-sanitize-recover=all "$QN_SOURCE_DIR/bench/QNBenchRelayFloor.cpp" -o "$floor" ||
    qn_fail "the relay floor does not build with -fsanitize=$sanitize"

  # Arguments it cannot serve with: a usage or read error, no server.
  status=0
  "$floor" 127.0.0.1 "$port" >/dev/null 2>&1 || status=$?
  [[ $status == 2 ]] || qn_fail "too few arguments: status $status, not 2"
  status=0
  "$floor" 127.0.0.1 "$port" "$QN_WORK/no-such-reply" >/dev/null 2>&1 || status=$?
  [[ $status == 1 ]] || qn_fail "a missing reply file: status $status, not 1"
  status=0
  "$floor" 127.0.0.300 "$port" "$QN_WORK/reply.http" >/dev/null 2>&1 || status=$?
  [[ $status == 2 ]] || qn_fail "a bad address: status $status, not 2"

  rm -f "$QN_WORK/ready"
  "$floor" 127.0.0.1 "$port" "$QN_WORK/reply.http" "$QN_WORK/ready" >"$QN_WORK/floor.log" 2>&1 &
  pid=$!
  qn_track "$pid"
  qn_wait_until 20 test -e "$QN_WORK/ready" || qn_fail "the relay floor does not listen"
  echo_pid=$(pgrep -P "$pid" | head -n 1)
  [[ -n $echo_pid ]] || qn_fail "the relay floor has no echo peer"
  fds_quiet=$(ls "/proc/$pid/fd" | wc -l)

  for mode in pipelined many reuse; do
    "$QN_PYTHON" "$QN_WORK/client.py" "$port" "$QN_WORK/reply.http" "$mode" ||
      qn_fail "$mode with -fsanitize=$sanitize"
  done
  fds_back() { (($(ls "/proc/$pid/fd" | wc -l) <= fds_quiet)); }
  qn_wait_until 10 fds_back || qn_fail "descriptors left after the connections ended: $(ls -l "/proc/$pid/fd")"

  kill -TERM "$pid"
  qn_wait_exit "$pid" 10
  [[ $QN_STATUS != running ]] || qn_fail "the relay floor did not end on SIGTERM"
  qn_wait_until 10 qn_not_running "$echo_pid" || qn_fail "the echo peer outlived the relay"
  if grep -E -q 'Sanitizer|runtime error:' "$QN_WORK/floor.log"; then
    cat "$QN_WORK/floor.log" >&2
    qn_fail "sanitizer report from the relay floor (-fsanitize=$sanitize)"
  fi
done
echo "the relay floor answers every request once"
