#!/usr/bin/env bash
# ctest-labels: integration
# The installed tree works on its own: `cmake --install` into a staging folder,
# then the installed daemon finds its helpers in libexec/kelvane, keeps the
# alias and serves, and the unit names the installed daemon.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
qn_enter_namespace "$@"
qn_setup
: "${QN_BINARY_DIR:?QN_BINARY_DIR must name the build tree}"

stage="$QN_WORK/stage"
DESTDIR="$stage" cmake --install "$QN_BINARY_DIR" --prefix /opt/kelvane >"$QN_WORK/install.log" 2>&1 ||
  qn_fail "cmake --install failed"
for file in sbin/kelvane-vpn-service libexec/kelvane/kelvane-ifconfig libexec/kelvane/kelvane-open; do
  [[ -x $stage/opt/kelvane/$file ]] || qn_fail "not installed: $file"
done
unit="$stage/opt/kelvane/lib/systemd/system/kelvane-vpn-service.service"
[[ -f $unit ]] || qn_fail "no systemd unit installed"
grep -q '^CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_NET_ADMIN CAP_SETUID CAP_SETGID$' "$unit" ||
  qn_fail "unit capabilities"
grep -q '^ProtectSystem=strict$' "$unit" && grep -q '^ReadWritePaths=/run$' "$unit" || qn_fail "unit sandbox"

QN_BIN_DIR="$stage/opt/kelvane/sbin"
qn_start_daemon installed
qn_wait_until 20 qn_serving "$QN_ALIAS" || qn_fail "installed daemon does not serve on the alias"
qn_has_alias || qn_fail "installed daemon did not add the alias (helper not found?)"
kill -TERM "$QN_DAEMON_PID"
qn_wait_exit "$QN_DAEMON_PID" 20
[[ $QN_STATUS == 0 ]] || qn_fail "exit status $QN_STATUS"
qn_has_alias && qn_fail "alias left on lo"
qn_assert_clean_log "$QN_DAEMON_LOG"
echo "install: passed"
