#!/usr/bin/env bash
# ctest-labels: e2e
# The demo page in headless Chromium, against the real daemon and the GUI
# stand-in, all inside private namespaces: first with no service (the page says
# so plainly, and tells a browser refusal apart from it; a plain-HTTP page from
# elsewhere is told to use HTTPS), the waiting state while the service waits
# for an application that does not come, then connect, connected state and a
# running timer, and the banner for a connect the application refuses.
set -euo pipefail
source "$(dirname "$0")/../integration/lib.sh"
qn_enter_namespace "$@"
qn_setup

: "${QN_SOURCE_DIR:?QN_SOURCE_DIR must name the source tree}"
for program in /usr/bin/chromium /usr/bin/chromedriver; do
  [[ -x $program ]] || qn_fail "$program is missing (scripts/deps installs it)"
done

page_port=8086
driver_port=9515
"$QN_PYTHON" -m http.server --bind 127.0.0.1 --directory "$QN_SOURCE_DIR/web" "$page_port" \
  >"$QN_WORK/page.log" 2>&1 &
qn_track $!
/usr/bin/chromedriver --port="$driver_port" --allowed-ips=127.0.0.1 >"$QN_WORK/chromedriver.log" 2>&1 &
qn_track $!
qn_wait_until 20 curl -sf "http://127.0.0.1:$page_port/index.html" || qn_fail "page server did not start"
qn_wait_until 20 curl -sf "http://127.0.0.1:$driver_port/status" || qn_fail "chromedriver did not start"

page="http://127.0.0.1:$page_port/index.html?endpoint=http://$QN_ALIAS:$QN_PORT/vpn"
drive() {  # drive SCENARIO [PAGE_URL]
  "$QN_PYTHON" "$(dirname "$0")/drive_page.py" "http://127.0.0.1:$driver_port" "${2:-$page}" "$1" \
    "$QN_WORK/profile-$1"
}

drive not-running || qn_fail "not-running scenario"
drive blocked || qn_fail "blocked scenario"
drive insecure "${page/127.0.0.1/kelvane-demo.example}" || qn_fail "insecure scenario"

qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "daemon does not answer"
# No application connected and none can be started here: calls wait for it.
drive waiting || qn_fail "waiting scenario"
qn_start_standin --connect-delay-ms 500
qn_wait_until 20 bash -c "grep -q 'connected to the service' '$QN_WORK/standin.log'" ||
  qn_fail "stand-in did not connect"
drive connect || qn_fail "connect scenario"
drive refused || qn_fail "refused scenario"

kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20; [[ $QN_STATUS == 0 ]] || qn_fail "daemon exit status"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "browser: passed"
