#!/usr/bin/env bash
# ctest-labels: integration
# Everything that runs under the unit's sandbox calls only what the unit's
# SystemCallFilter allows: the daemon, kelvane-ifconfig, kelvane-open both
# through the user's service manager and on its direct start, and what that
# direct start runs, all traced with strace -f through launches, relayed
# calls, a refused peer and a stop. A call outside the filter would fail with
# EPERM only where the unit runs, so this is where it shows.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
source "$QN_LIB_DIR/session.sh"
: "${QN_SOURCE_DIR:?QN_SOURCE_DIR must name the source tree}"

# The allowed set as the unit builds it: the first line is an allow-list, a
# later "~" line takes calls away and a later plain line adds them back.
unit="$QN_SOURCE_DIR/packaging/kelvane-vpn-service.service.in"
expand() {  # expand NAME...: the calls that names and groups stand for
  local name
  for name in "$@"; do
    if [[ $name == @* ]]; then
      # shellcheck disable=SC2046
      expand $(systemd-analyze syscall-filter "$name" | tail -n +2 | sed 's/#.*//')
    else
      echo "$name"
    fi
  done
}
allowed="$QN_WORK/allowed"
: >"$allowed"
first=1
while IFS= read -r line; do
  value=${line#SystemCallFilter=}
  if [[ $value == "~"* ]]; then
    ((first == 0)) || qn_fail "the filter must begin with an allow-list"
    # shellcheck disable=SC2086
    expand ${value#\~} | sort -u >"$QN_WORK/denied"
    grep -vxFf "$QN_WORK/denied" "$allowed" >"$QN_WORK/kept" || true
    mv "$QN_WORK/kept" "$allowed"
  else
    # shellcheck disable=SC2086
    expand $value >>"$allowed"
  fi
  first=0
done < <(grep '^SystemCallFilter=' "$unit")
sort -u -o "$allowed" "$allowed"
[[ -s $allowed ]] || qn_fail "no SystemCallFilter in the unit"

mount -t tmpfs -o mode=0755 qn-usr-local /usr/local
mkdir -p /usr/local/Applications
cp -R "$QN_BIN_DIR/Kelvane Nimbrel.app" /usr/local/Applications/
chmod -R go-w /usr/local/Applications
executable="/usr/local/Applications/Kelvane Nimbrel.app/Contents/MacOS/KelvaneNimbrel"
qn_fake_console_user x11 :3
qn_start_user_bus
qn_start_user_manager --env DISPLAY=:7

trace="$QN_WORK/trace"
# The leak check of a sanitizer build stops the world with ptrace, which a
# traced process cannot; leaks are the other tests' business.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  strace -f -qq -o "$trace" "$QN_BIN_DIR/kelvane-vpn-service" >"$QN_WORK/daemon.log" 2>&1 &
tracer=$!
qn_track "$tracer"
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "no answer on $QN_ALIAS"
daemon=$(cat "/proc/$tracer/task/$tracer/children")
[[ $daemon =~ ^[0-9]+\ ?$ ]] || qn_fail "cannot tell the daemon under strace: '$daemon'"
QN_DAEMON_LOG="$QN_WORK/daemon.log"

gui_pids() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ $(readlink "$exe" 2>/dev/null) == "$executable" ]] && echo "${exe//[^0-9]/}"
  done
  return 0
}
gui_running() { [[ -n $(gui_pids) ]]; }
gui_gone() { [[ -z $(gui_pids) ]]; }

# Through the user's service manager.
[[ $(qn_call "$QN_ALIAS" authorize s:vpn.example.net i:443 i:443) == 1 ]] || qn_fail "authorize via the manager"
[[ $(qn_call 127.0.0.1 clientVersion) == 1.0.0,100 ]] || qn_fail "clientVersion"
# A peer of another user, refused.
"$QN_PYTHON" - "$QN_SOCKET" <<'PY' || qn_fail "refused peer"
import os, socket, sys
os.setgroups([]); os.setgid(1); os.setuid(1)
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(20)
sys.exit(0 if s.recv(1) == b"" else 1)
PY

# The direct start: no manager any more, and the application gone.
qn_stop_user_manager
for pid in $(gui_pids); do kill -TERM "$pid"; done
qn_wait_until 20 gui_gone || qn_fail "the application did not end"
[[ $(qn_call "$QN_ALIAS" state) == disconnected ]] || qn_fail "state via the direct start"
qn_wait_until 20 gui_running || qn_fail "no direct start"

kill -TERM "$daemon"
qn_wait_exit "$tracer" 20
[[ $QN_STATUS == 0 ]] || qn_fail "daemon exit status $QN_STATUS"

grep -q 'execve("[^"]*kelvane-open"' "$trace" || qn_fail "the opener did not run under the trace"
grep -q 'execve("[^"]*kelvane-ifconfig"' "$trace" || qn_fail "the interface helper did not run under the trace"
# "PID name(" starts every call; resumed halves and signals do not.
sed -nE 's/^[0-9]+ +([a-z_0-9]+)\(.*/\1/p' "$trace" | sort -u >"$QN_WORK/called"
[[ -s $QN_WORK/called ]] || qn_fail "nothing traced"
outside=$(grep -vxFf "$allowed" "$QN_WORK/called" || true)
[[ -z $outside ]] || qn_fail "calls outside the unit's SystemCallFilter: $(echo $outside)"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "syscalls: passed ($(wc -l <"$QN_WORK/called") distinct calls, all allowed)"
