#!/usr/bin/env bash
# ctest-labels: integration
# Third-party XML-RPC clients against the real daemon and the GUI stand-in, as
# the README describes them: Python's xmlrpc.client fails as it says (the
# single-quoted declaration is refused) and the README's Transport recipe,
# taken from the README itself, works; the npm xmlrpc client works and sends
# "&" as "&amp;".
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
: "${QN_SOURCE_DIR:?QN_SOURCE_DIR must name the source tree}"
node_dir="$QN_SOURCE_DIR/tests/node"
[[ -d $node_dir/node_modules/xmlrpc ]] || qn_fail "npm xmlrpc is missing (scripts/deps runs npm ci in tests/node)"

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "daemon does not answer"
# Both clients expect "connecting" from their connect: the simulated VPN must
# not finish connecting in between, however slowly a loaded machine starts
# the second client.
qn_start_standin --connect-delay-ms 600000
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" ||
  qn_fail "stand-in did not connect"

# A plain ServerProxy: the connection is closed without an answer.
"$QN_PYTHON" - "http://$QN_ALIAS:$QN_PORT/vpn" >"$QN_WORK/plain.log" 2>&1 <<'PY' || qn_fail "plain xmlrpc.client: $(cat "$QN_WORK/plain.log")"
import http.client, sys, xmlrpc.client
try:
    xmlrpc.client.ServerProxy(sys.argv[1]).clientOS()
except http.client.RemoteDisconnected as error:
    print("refused as documented:", error)
else:
    sys.exit("a plain ServerProxy got an answer; the README says it cannot")
PY

# The README's recipe, exactly as printed there (its first code block under
# "### Python"), run as it is; it prints clientOS and the connect result.
sed -n '/^### Python/,/^##/p' "$QN_SOURCE_DIR/README.md" |
  awk '/^    /{ found = 1; print substr($0, 5); next } found && /^$/ { print; next } found { exit }' \
  >"$QN_WORK/recipe.py"
grep -q 'class KelvaneTransport' "$QN_WORK/recipe.py" || qn_fail "no recipe found in the README"
sed -i "s|http://127.94.0.1:986/vpn|http://$QN_ALIAS:$QN_PORT/vpn|" "$QN_WORK/recipe.py"
"$QN_PYTHON" "$QN_WORK/recipe.py" >"$QN_WORK/recipe.log" 2>&1 || qn_fail "recipe: $(cat "$QN_WORK/recipe.log")"
[[ $(cat "$QN_WORK/recipe.log") == $'Mac OS 0.0.0\nconnecting' ]] ||
  qn_fail "recipe printed: $(cat "$QN_WORK/recipe.log")"
echo "python recipe: $(tr '\n' ' ' <"$QN_WORK/recipe.log")"

node "$node_dir/xmlrpc-client.js" "$QN_ALIAS" "$QN_PORT" || qn_fail "npm xmlrpc"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "clients: passed"
