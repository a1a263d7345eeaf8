#!/usr/bin/env bash
# ctest-labels: integration
# The real daemon reads header names in any letter case and ends header lines
# only at line feeds: raw requests with lower- and mixed-case names are
# answered, a U+2028 inside a Content-Type value hides no second request, and
# the page client web/kelvane.js, run under Node's fetch (which writes its
# header names in lower case), gets its answers.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
: "${QN_SOURCE_DIR:?QN_SOURCE_DIR must name the source tree}"
command -v node >/dev/null || qn_fail "node is missing (scripts/deps installs it)"

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "daemon does not answer"

"$QN_PYTHON" - "$QN_ALIAS" "$QN_PORT" >"$QN_WORK/raw.log" 2>&1 <<'PY' || qn_fail "raw requests: $(cat "$QN_WORK/raw.log")"
import socket, sys

address, port = sys.argv[1], int(sys.argv[2])
call = b'<?xml version="1.0"?><methodCall><methodName>clientOS</methodName></methodCall>'

def exchange(request):
    """Sends one request, ends the sending side and returns all that comes back."""
    with socket.create_connection((address, port), timeout=20) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        received = b""
        try:
            while chunk := s.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass  # closed with bytes of ours unread: the end all the same
        return received

def post(headers, body):
    return b"POST /vpn HTTP/1.1\r\nHost: " + address.encode() + b"\r\n" + headers + b"\r\n" + body

for name in (b"content-length", b"CONTENT-LENGTH", b"Content-length", b"cOnTeNt-LeNgTh"):
    reply = exchange(post(name + b": " + str(len(call)).encode() + b"\r\n", call))
    assert reply.count(b"HTTP/1.1 200 OK\r\n") == 1, (name, reply)
    assert b"<string>Mac OS " in reply, (name, reply)
    print(name.decode(), "answered")

# The longer length counts; read by the one hidden behind U+2028 the body
# would end early and the rest would be a request of its own, without Origin.
second = post(b"Content-Length: " + str(len(call)).encode() + b"\r\n", call)
body = call + second
hidden = (b"Content-Length: " + str(len(body)).encode() + b"\r\n" +
          b"Content-Type: text/xml" + "\u2028".encode() + b"Content-Length: " +
          str(len(call)).encode() + b"\r\n")
reply = exchange(post(hidden, body))
assert reply.count(b"HTTP/1.1 200 OK\r\n") == 1, reply
print("U+2028 in Content-Type: one answer")

# Two lengths that differ end the connection without a byte.
reply = exchange(post(b"Content-Length: " + str(len(body)).encode() + b"\r\ncontent-length: " +
                      str(len(call)).encode() + b"\r\n", body))
assert reply == b"", reply
print("two Content-Length values: closed")
PY
cat "$QN_WORK/raw.log"

node - "http://$QN_ALIAS:$QN_PORT/vpn" "$QN_SOURCE_DIR/web/kelvane.js" >"$QN_WORK/node.log" 2>&1 <<'JS' || qn_fail "kelvane.js under Node: $(cat "$QN_WORK/node.log")"
const [endpoint, client] = process.argv.slice(2);
// Node has fetch but no DOMParser; this one reports every text as not
// well-formed, so the client reads the value from between its tags, as it
// does in a browser for a string holding "&" or "<".
globalThis.DOMParser = class {
  parseFromString() { return { getElementsByTagName: () => [{}] }; }
};
require(client);
(async () => {
  const bridge = new globalThis.KelvaneBridge(endpoint);
  const os = await bridge.clientOS();
  if (!String(os).startsWith('Mac OS ')) throw new Error('clientOS gave ' + os);
  // Twice more on the same kept-alive connection.
  for (let i = 0; i < 2; ++i) await bridge.clientOS();
  console.log('kelvane.js under fetch: ' + os);
})().catch((error) => { console.error(error); process.exit(1); });
JS
cat "$QN_WORK/node.log"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "header-reading: passed"
