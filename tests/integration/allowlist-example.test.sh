#!/usr/bin/env bash
# ctest-labels: integration
# The allow-list example that is installed for administrators works as its
# comments say: copied to /etc/kelvane/allowed-origins (here in the private
# mount namespace), the daemon starts with its two origins, serves a listed
# origin and a request without Origin, and drops an unlisted origin.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
: "${QN_SOURCE_DIR:?QN_SOURCE_DIR must name the source tree}"

# /etc/kelvane/allowed-origins only in this mount namespace: a folder of ours
# bound over /etc/kelvane, or, when the host has none, an overlay over /etc
# that adds it.
# Both live under this namespace's own /run (a tmpfs), so they go with it.
layer=/run/qn-etc
mkdir -p "$layer/upper/kelvane" "$layer/work"
install -m 0644 "$QN_SOURCE_DIR/packaging/allowed-origins.example" "$layer/upper/kelvane/allowed-origins"
if [[ -d /etc/kelvane ]]; then
  mount --bind "$layer/upper/kelvane" /etc/kelvane
else
  mount -t overlay qn-etc -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
fi
[[ -f /etc/kelvane/allowed-origins ]] || qn_fail "could not lay the example at /etc/kelvane/allowed-origins"

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "daemon does not serve with the example list"
grep -q "allowed-origins: 2 web origins may use the bridge" "$QN_DAEMON_LOG" ||
  qn_fail "the example does not give two origins: $(cat "$QN_DAEMON_LOG")"

call_from() {  # call_from ORIGIN: clientOS with that Origin header; prints the value
  curl -sS --max-time 10 -H 'Content-Type: text/xml' ${1:+-H "Origin: $1"} --data-binary \
    '<?xml version="1.0"?><methodCall><methodName>clientOS</methodName></methodCall>' \
    "http://$QN_ALIAS:$QN_PORT/vpn" 2>/dev/null | sed -n 's:.*<string>\(.*\)</string>.*:\1:p'
}
[[ $(call_from https://portal.example.com) == "Mac OS "* ]] || qn_fail "a listed origin is refused"
[[ $(call_from https://vpn.example.com:8443) == "Mac OS "* ]] || qn_fail "the listed origin with a port is refused"
[[ $(call_from "") == "Mac OS "* ]] || qn_fail "a request without Origin is refused"
[[ -z $(call_from https://elsewhere.example) ]] || qn_fail "an unlisted origin is served"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "allowlist-example: passed"
