# Shared by the integration and browser tests: runs the calling script inside
# private network and mount namespaces with a tmpfs on /run, so the daemon's
# fixed port 986, its loopback alias and its socket under /var/run never touch
# the host; and small helpers to start, call and stop the real daemon.
#
# The script also runs in a PID namespace of its own, as its first process:
# when it ends, however it ends (a failed check, a CTest timeout that kills
# unshare), the kernel ends every process started inside, including those no
# test tracks (a browser behind its driver, a curl in a background subshell).
#
#   source "$(dirname "$0")/../integration/lib.sh"
#   qn_enter_namespace "$@"      # re-runs the script inside; returns there

QN_SOCKET=/var/run/com.mervax.NimbrelService.socket
QN_ALIAS=127.94.0.1
QN_PORT=986
QN_PYTHON=/usr/bin/python3
QN_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The status CTest reads as "skipped" (SKIP_RETURN_CODE in tests/CMakeLists.txt).
QN_SKIP_STATUS=77

qn_enter_namespace() {
  if [[ ${QN_IN_PRIVATE_NAMESPACE:-} == 1 ]]; then
    # Inside already: make sure this really is a private namespace before the
    # test changes interfaces or /run.
    local host=${QN_HOST_NET_NAMESPACE:-$(readlink /proc/1/ns/net)}
    if [[ $(readlink /proc/self/ns/net) == "$host" ]]; then
      echo "refusing to run: not inside a private network namespace" >&2
      exit 1
    fi
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "$(basename "$0"): skipped: needs root (private namespaces, port 986, /run)" >&2
    exit "$QN_SKIP_STATUS"
  fi
  : "${QN_BIN_DIR:?QN_BIN_DIR must name the folder of the built executables}"
  export QN_IN_PRIVATE_NAMESPACE=1
  QN_HOST_NET_NAMESPACE=$(readlink /proc/self/ns/net)
  export QN_HOST_NET_NAMESPACE
  exec unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc -- bash -c \
    'mount -t tmpfs -o mode=0755 qn-run /run && ip link set lo up && exec bash "$@"' \
    bash "$0" "$@"
}

QN_WORK=""
QN_PIDS=()
QN_DAEMON_PID=""
QN_DAEMON_LOG=""

qn_cleanup() {
  local status=$?
  # Subshells (command substitutions) inherit nothing to clean up.
  [[ $BASHPID == "$QN_MAIN_PID" ]] || return 0
  local pid
  for pid in "${QN_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${QN_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if ((status)) && [[ -n $QN_WORK ]]; then
    local log
    for log in "$QN_WORK"/*.log; do
      [[ -s $log ]] || continue
      echo "---- $(basename "$log")" >&2
      tail -n 60 "$log" >&2
    done
  fi
  [[ -n $QN_WORK ]] && rm -rf "$QN_WORK"
  exit "$status"
}

qn_setup() {
  QN_MAIN_PID=$BASHPID
  QN_WORK=$(mktemp -d /tmp/qn-test.XXXXXX)
  chmod 0755 "$QN_WORK"
  trap qn_cleanup EXIT
}

qn_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# qn_wait_until SECONDS COMMAND...: polls COMMAND until it succeeds; false on timeout.
qn_wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# qn_track PID: killed at the end of the test if it still runs.
qn_track() { QN_PIDS+=("$1"); }

# qn_start_daemon [NAME]: starts the real daemon with its output in NAME.log.
qn_start_daemon() {
  QN_DAEMON_LOG="$QN_WORK/${1:-daemon}.log"
  "$QN_BIN_DIR/kelvane-vpn-service" >"$QN_DAEMON_LOG" 2>&1 &
  QN_DAEMON_PID=$!
  qn_track "$QN_DAEMON_PID"
}

# qn_wait_exit PID SECONDS: waits for PID (a child of this shell) to end and
# sets QN_STATUS to its exit status, or to "running" when it is still running
# after SECONDS. Not for use in a subshell: only this shell can reap its children.
qn_wait_exit() {
  local pid=$1 seconds=$2
  QN_STATUS=running
  qn_wait_until "$seconds" qn_not_running "$pid" || return 0
  QN_STATUS=0
  wait "$pid" || QN_STATUS=$?
}

# Kept for callers written against the earlier name. It cannot work inside
# $(...): a subshell cannot reap its parent's children, so it says so and fails.
qn_exit_status() {
  if [[ $BASHPID != "$QN_MAIN_PID" ]]; then
    echo "qn_exit_status used inside \$(...); use qn_wait_exit PID SECONDS and \$QN_STATUS" >&2
    echo unusable
    return 1
  fi
  qn_wait_exit "$@"
  echo "$QN_STATUS"
}

qn_not_running() { ! kill -0 "$1" 2>/dev/null || [[ $(ps -o stat= -p "$1") == Z* ]]; }

# qn_request ADDRESS METHOD [s:TEXT | i:NUMBER]...: one XML-RPC call with curl;
# prints the response body. Fails when the connection ends without a reply.
qn_request() {
  local address=$1 method=$2
  shift 2
  local body='<?xml version="1.0"?><methodCall><methodName>'"$method"'</methodName><params>'
  local param
  for param in "$@"; do
    case $param in
      s:*) body+="<param><value><string>${param#s:}</string></value></param>" ;;
      i:*) body+="<param><value><int>${param#i:}</int></value></param>" ;;
    esac
  done
  body+='</params></methodCall>'
  curl -sS --fail --max-time 30 -H 'Content-Type: text/xml' --data-binary "$body" \
    "http://$address:$QN_PORT/vpn"
}

# qn_page_calls COUNT TIMEOUT: the page's clientOS calls, COUNT on fresh
# connections and COUNT on one kept-alive connection, each allowed TIMEOUT
# seconds; prints how many of each were answered and the slowest in ms.
qn_page_calls() {
  "$QN_PYTHON" - "$1" "$QN_PORT" "$2" <<'PY'
import http.client, sys, time
count, port, timeout = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
body = b'<?xml version="1.0"?><methodCall><methodName>clientOS</methodName></methodCall>'
def call(connection):
    began = time.monotonic()
    try:
        connection.request("POST", "/vpn", body, {"Content-Type": "text/xml"})
        reply = connection.getresponse().read()
        return b"Mac OS " in reply, time.monotonic() - began
    except OSError:
        return False, time.monotonic() - began
fresh = kept = 0
slowest = 0.0
for _ in range(count):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    ok, took = call(c)
    fresh += ok; slowest = max(slowest, took)
    c.close()
c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
for _ in range(count):
    ok, took = call(c)
    kept += ok; slowest = max(slowest, took)
    if not ok:
        c.close()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
print(fresh, kept, int(slowest * 1000))
PY
}

# qn_call ...: as qn_request, printing only the value of the response.
qn_call() {
  local response
  response=$(qn_request "$@") || return 1
  sed -n 's:.*<value><\(string\|int\)>\(.*\)</\(string\|int\)></value>.*:\2:p' <<<"$response"
}

# qn_serving ADDRESS: the bridge answers on ADDRESS.
qn_serving() { [[ $(qn_call "$1" clientOS 2>/dev/null) == "Mac OS "* ]]; }

qn_has_alias() { ip -4 -o addr show dev lo | grep -q "inet $QN_ALIAS/32"; }

# qn_hold_port ADDRESS PORT: a listener of our own on ADDRESS:PORT.
qn_hold_port() {
  local ready="$QN_WORK/hold-$1-$2.ready"
  "$QN_PYTHON" - "$1" "$2" "$ready" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(5)
open(sys.argv[3], "w").close()
while True:
    time.sleep(3600)
PY
  qn_track $!
  qn_wait_until 10 test -e "$ready" || qn_fail "could not take $1:$2"
}

# qn_start_standin [ARGS...]: the GUI stand-in as root, connected to the daemon.
qn_start_standin() {
  "$QN_BIN_DIR/Kelvane Nimbrel.app/Contents/MacOS/KelvaneNimbrel" "$@" >"$QN_WORK/standin.log" 2>&1 &
  QN_STANDIN_PID=$!
  qn_track "$QN_STANDIN_PID"
}

# qn_sanitizer_build: whether the daemon under test was built with ASan or
# TSan, whose allocations carry shadow memory, red zones and caches of their
# own. The runtime's entry point is named in the binary whether the runtime is
# linked in (clang) or a shared library (g++), which ldd alone would miss.
qn_sanitizer_build() {
  grep -aqE '__(asan|tsan)_init' "$QN_BIN_DIR/kelvane-vpn-service"
}

# qn_assert_clean_log FILE: no sanitizer report in the daemon's output.
qn_assert_clean_log() {
  if grep -E -q 'Sanitizer|runtime error:|WARNING: ThreadSanitizer' "$1"; then
    qn_fail "sanitizer report in $(basename "$1")"
  fi
}
