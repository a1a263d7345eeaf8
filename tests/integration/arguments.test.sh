#!/usr/bin/env bash
# ctest-labels: integration
# The daemon takes no options: --help and --version answer and exit 0, anything
# else is a usage error (status 2, the argument named and the usage on standard
# error). In every case it ends at once without starting anything: no listener
# on the port, no alias, no socket file. A plain start afterwards still serves, so the checks below would
# see a daemon that did start.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup

daemon="$QN_BIN_DIR/kelvane-vpn-service"

nothing_started() {
  [[ ! -e $QN_SOCKET ]] || qn_fail "$1: socket file created"
  ! qn_has_alias || qn_fail "$1: alias added"
  [[ -z $(ss -Htln "( sport = :$QN_PORT )") ]] || qn_fail "$1: something listens on $QN_PORT"
}

# arguments | status | stream the text goes to | text it must contain
cases=(
  "--help|0|stdout|Usage: kelvane-vpn-service [--help | --version]"
  "--version|0|stdout|kelvane-vpn-service 1."
  "-h|2|stderr|unexpected argument '-h'"
  "--foreground|2|stderr|unexpected argument '--foreground'"
  "--help --version|2|stderr|unexpected argument '--version'"
  "--foreground --help|2|stderr|unexpected argument '--foreground'"
  "|2|stderr|unexpected argument ''"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r words status stream text <<<"$entry"
  if [[ -z $words ]]; then args=(""); else read -r -a args <<<"$words"; fi
  name="'${args[*]}'"
  out="$QN_WORK/out" err="$QN_WORK/err"
  got=0
  timeout 10 "$daemon" "${args[@]}" >"$out" 2>"$err" || got=$?
  [[ $got == 124 ]] && qn_fail "$name: still running after 10 s (it started the service)"
  [[ $got == "$status" ]] || qn_fail "$name: exit status $got, expected $status"
  if [[ $stream == stdout ]]; then shown=$out quiet=$err; else shown=$err quiet=$out; fi
  grep -qF -- "$text" "$shown" || qn_fail "$name: $stream lacks '$text': $(cat "$shown")"
  if [[ $status == 2 ]]; then
    grep -qF -- "Usage: kelvane-vpn-service" "$shown" || qn_fail "$name: no usage text: $(cat "$shown")"
  fi
  [[ ! -s $quiet ]] || qn_fail "$name: unexpected output on the other stream: $(cat "$quiet")"
  nothing_started "$name"
done

# The same checks see a daemon that does start.
qn_start_daemon
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "daemon without arguments does not serve"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "arguments: passed"
