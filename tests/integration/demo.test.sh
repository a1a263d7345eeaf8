#!/usr/bin/env bash
# ctest-labels: integration
# scripts/demo on a machine where the npm registry cannot be reached (it points
# at a closed loopback port, and the namespace has no other network): the demo
# needs no Node, so it starts, serves the page and the service, and a stop
# leaves nothing behind. It used to run the tests' `npm ci` first and wait on
# the registry for minutes. The full dependency step, which does need the
# registry, fails within a minute with a line naming it.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

top=${QN_SOURCE_DIR:?}
# A copy of the scripts and the page, with the tests' Node packages not
# installed yet, so that a dependency step that wants them must ask npm.
tree="$QN_WORK/tree"
mkdir -p "$tree/scripts" "$tree/tests/node"
cp "$top/scripts/demo" "$top/scripts/deps" "$tree/scripts/"
cp -R "$top/web" "$tree/web"
cp "$top/tests/node/package.json" "$top/tests/node/package-lock.json" "$tree/tests/node/"
export npm_config_registry=http://127.0.0.1:9/

page_port=18086
"$tree/scripts/demo" --bin-dir "$QN_BIN_DIR" --page-port "$page_port" >"$QN_WORK/demo.log" 2>&1 &
demo=$!
qn_track "$demo"
page_served() { curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$page_port/index.html"; }
# Everything the demo shows: the page, the service on both endpoints, and the
# stand-in connected (a relayed call gets the stand-in's answer).
qn_wait_until 60 page_served || qn_fail "the demo page was not served within 60 s"
# The page answers a moment before the demo prints its banner, the demo's own
# word that it is ready; what the banner says is checked below.
banner_shown() { grep -q "Press Ctrl-C to stop." "$QN_WORK/demo.log"; }
qn_wait_until 10 banner_shown || qn_fail "the demo printed no banner: $(cat "$QN_WORK/demo.log")"
qn_serving "$QN_ALIAS" || qn_fail "the demo's service does not answer on $QN_ALIAS"
qn_serving 127.0.0.1 || qn_fail "the demo's service does not answer on 127.0.0.1"
[[ $(qn_call "$QN_ALIAS" state) == disconnected ]] || qn_fail "state did not reach the stand-in"
grep -q "npm" "$QN_WORK/demo.log" && qn_fail "the demo ran npm: $(cat "$QN_WORK/demo.log")"
# No journal or syslog in this namespace: the demo does not point at either.
grep -q "Service log: on this terminal" "$QN_WORK/demo.log" ||
  qn_fail "the demo pointed at a log that is not there: $(grep 'Service log' "$QN_WORK/demo.log")"

kill -TERM "$demo"
qn_wait_exit "$demo" 30
[[ $QN_STATUS != running ]] || qn_fail "the demo did not stop"
[[ -e $QN_SOCKET ]] && qn_fail "socket file left behind"
qn_has_alias && qn_fail "alias left on lo"
page_served && qn_fail "the page server still runs"
qn_serving 127.0.0.1 && qn_fail "the service still runs"
qn_assert_clean_log "$QN_WORK/demo.log"

# The full step does need the registry: it says so, and does not hang.
started=$SECONDS
status=0
"$tree/scripts/deps" >"$QN_WORK/deps.log" 2>&1 || status=$?
((SECONDS - started <= 90)) || qn_fail "scripts/deps took $((SECONDS - started)) s without a registry"
[[ $status == 1 ]] || qn_fail "scripts/deps: status $status without a registry: $(cat "$QN_WORK/deps.log")"
# Where this machine lacks a Debian package, the archive is what cannot be reached.
grep -qF -e "is the npm registry $npm_config_registry reachable?" \
  -e "the Debian package archive cannot be reached" "$QN_WORK/deps.log" ||
  qn_fail "scripts/deps did not say what cannot be reached: $(cat "$QN_WORK/deps.log")"
echo "demo: passed"
