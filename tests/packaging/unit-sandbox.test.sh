#!/usr/bin/env bash
# The installed systemd unit: `systemd-analyze verify` accepts it, and
# `systemd-analyze security` rates its sandbox at an exposure of 3.0 or less,
# with the directives that get it there in place. Offline: systemd need not
# run (on the build machines it is not PID 1, so the daemon cannot be started
# under the unit itself; the integration tests run it in private namespaces).
set -euo pipefail
: "${QN_BINARY_DIR:?QN_BINARY_DIR must name the build tree}"

work=$(mktemp -d /tmp/qn-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A real prefix rather than a staging folder, so that the unit's ExecStart
# names a file that exists and verify can check it.
cmake --install "$QN_BINARY_DIR" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  fail "cmake --install: $(tail -5 "$work/install.log")"
unit="$work/prefix/lib/systemd/system/kelvane-vpn-service.service"
[[ -f $unit ]] || fail "no unit installed"

# The man page is installed under the prefix, where man does not look.
systemd-analyze verify --man=no "$unit" >"$work/verify.log" 2>&1 ||
  fail "verify: $(cat "$work/verify.log")"
[[ ! -s $work/verify.log ]] || fail "verify warns: $(cat "$work/verify.log")"

systemd-analyze security --offline=true "$unit" >"$work/security.log" 2>&1 || true
exposure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$work/security.log")
[[ -n $exposure ]] || fail "no exposure figure: $(tail -5 "$work/security.log")"
echo "systemd-analyze security: exposure $exposure"
# --threshold is in tenths: above 30 (3.0) fails.
systemd-analyze security --offline=true --threshold=30 "$unit" >/dev/null 2>&1 ||
  fail "exposure $exposure is above 3.0"

# The directives the exposure rests on, so that a change that loses one is
# seen here by name and not only as a higher figure.
for directive in 'PrivateDevices=yes' 'PrivateTmp=yes' 'ProtectHome=read-only' \
  'RestrictNamespaces=yes' 'MemoryDenyWriteExecute=yes' 'LockPersonality=yes' \
  'RestrictRealtime=yes' 'ProtectProc=invisible' 'ProcSubset=pid' 'UMask=0077' \
  'IPAddressAllow=localhost' 'IPAddressDeny=any' 'SystemCallFilter=@system-service' \
  'SystemCallFilter=~@privileged @resources' 'SystemCallFilter=setgroups setuid' \
  'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK' 'TasksMax=512' \
  'MemoryMax=256M' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ReadWritePaths=/run' \
  'CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_NET_ADMIN CAP_SETUID CAP_SETGID'; do
  grep -qxF -- "$directive" "$unit" || fail "unit lacks $directive"
done
# ProtectHome=yes would hide /run/user, where the opener reaches the user's bus.
grep -q '^ProtectHome=yes' "$unit" && fail "ProtectHome=yes hides the user's bus"
[[ -d /run/systemd/system ]] ||
  echo "note: systemd is not the service manager here (PID 1 is $(cat /proc/1/comm)): checked offline only"
echo "unit-sandbox: passed"
