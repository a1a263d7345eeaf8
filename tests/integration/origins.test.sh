#!/usr/bin/env bash
# ctest-labels: integration
# The administrator's origin allow-list on the real daemon: listed origins and
# requests without an Origin header are served, other origins are refused like
# any refused request, a bad or unsafe file stops the start with status 1 and
# a line naming the problem, and no file means every origin. The list lives at
# its fixed path under /etc, which this namespace overlays with a folder of its
# own, so the host's /etc is never written.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
source "$QN_LIB_DIR/logsink.sh"
qn_private_dev  # no syslog socket: every line goes to standard error

list=/etc/kelvane/allowed-origins
mkdir -p /run/qn-etc/upper /run/qn-etc/work
mount -t overlay qn-etc -o lowerdir=/etc,upperdir=/run/qn-etc/upper,workdir=/run/qn-etc/work /etc
mkdir -p /etc/kelvane

write_list() {  # write_list MODE TEXT
  printf '%s' "$2" >"$list"
  chown root:root "$list"
  chmod "$1" "$list"
}

# status ORIGIN: "answered" or "closed" for a call from ORIGIN ("" for none).
status() {
  local origin=(-H "Origin: $1")
  [[ -z $1 ]] && origin=()
  if curl -sS --fail --max-time 20 "${origin[@]}" -H 'Content-Type: text/xml' --data-binary \
    '<?xml version="1.0"?><methodCall><methodName>clientOS</methodName></methodCall>' \
    "http://$QN_ALIAS:$QN_PORT/vpn" >/dev/null 2>&1; then
    echo answered
  else
    echo closed
  fi
}

preflight() {  # preflight ORIGIN: "answered" or "closed"
  if curl -sS --fail --max-time 20 -X OPTIONS -H "Origin: $1" \
    -H 'Access-Control-Request-Method: POST' "http://$QN_ALIAS:$QN_PORT/vpn" >/dev/null 2>&1; then
    echo answered
  else
    echo closed
  fi
}

stop_daemon() {
  kill -TERM "$QN_DAEMON_PID"
  qn_wait_exit "$QN_DAEMON_PID" 20
  [[ $QN_STATUS == 0 ]] || qn_fail "$1: exit status $QN_STATUS"
  qn_assert_clean_log "$QN_DAEMON_LOG"
}

# ---- A list.
write_list 0644 $'# The intranet portal\nhttps://Portal.Example.com:443\n\nhttp://127.0.0.1:8086  # the demo\n'
qn_start_daemon_apart listed
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "listed: no answer without an Origin"
grep -qxF "kelvane-vpn-service[$QN_DAEMON_PID]: Origin allow-list $list: 2 web origins may use the bridge" \
  "$QN_DAEMON_LOG" || qn_fail "listed: the list was not reported: $(cat "$QN_DAEMON_LOG")"
for origin in https://portal.example.com http://127.0.0.1:8086 ""; do
  [[ $(status "$origin") == answered ]] || qn_fail "listed: a call from '$origin' was refused"
done
for origin in https://portal.example.com http://127.0.0.1:8086; do
  [[ $(preflight "$origin") == answered ]] || qn_fail "listed: a pre-flight from $origin was refused"
done
refused=0
for origin in https://evil.example http://portal.example.com https://portal.example.com:8443 null; do
  [[ $(status "$origin") == closed ]] || qn_fail "listed: a call from $origin was answered"
  [[ $(preflight "$origin") == closed ]] || qn_fail "listed: a pre-flight from $origin was answered"
  refused=$((refused + 2))
done
line="kelvane-vpn-service[$QN_DAEMON_PID]: Request dropped on $QN_ALIAS:$QN_PORT: origin not on the allow-list"
[[ $(grep -cxF "$line" "$QN_DAEMON_LOG") == "$refused" ]] ||
  qn_fail "listed: expected $refused refusal lines: $(cat "$QN_DAEMON_LOG")"
grep -q evil "$QN_DAEMON_LOG" && qn_fail "listed: the page's origin was logged"
stop_daemon listed

# ---- Files that must stop the start: nothing may be started then.
check_refused() {  # check_refused NAME EXPECTED-LINE
  qn_start_daemon_apart "$1"
  qn_wait_exit "$QN_DAEMON_PID" 10
  [[ $QN_STATUS == 1 ]] || qn_fail "$1: status $QN_STATUS, expected 1 at once"
  grep -qxF "kelvane-vpn-service[$QN_DAEMON_PID]: $2" "$QN_DAEMON_LOG" ||
    qn_fail "$1: no line \"$2\": $(cat "$QN_DAEMON_LOG")"
  [[ -e $QN_SOCKET ]] && qn_fail "$1: the IPC socket was made"
  qn_has_alias && qn_fail "$1: the alias was added"
  [[ -z $(ss -Hltn "( sport = :$QN_PORT )") ]] || qn_fail "$1: something listens on $QN_PORT"
  qn_assert_clean_log "$QN_DAEMON_LOG"
}
write_list 0644 $'https://portal.example.com\nhttps://portal.example.com/\n'
check_refused bad-line \
  "Origin allow-list $list, line 2: an origin has no path or query, not even a final \"/\"; the service does not start"
write_list 0644 $'*\n'
check_refused wildcard \
  "Origin allow-list $list, line 1: \"*\" is not an origin; to allow every origin, remove the file; the service does not start"
write_list 0664 $'https://portal.example.com\n'
check_refused group-writable \
  "Origin allow-list $list: must not be writable by group or others; the service does not start"

# ---- No file: every origin, as without the setting.
rm "$list"
qn_start_daemon_apart absent
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "absent: no answer"
[[ $(status https://evil.example) == answered ]] || qn_fail "absent: a call with an Origin was refused"
[[ $(preflight https://evil.example) == answered ]] || qn_fail "absent: a pre-flight was refused"
grep -qxF "kelvane-vpn-service[$QN_DAEMON_PID]: No origin allow-list at $list: every web origin may use the bridge" \
  "$QN_DAEMON_LOG" || qn_fail "absent: not reported: $(cat "$QN_DAEMON_LOG")"
stop_daemon absent
echo "origins: passed"
