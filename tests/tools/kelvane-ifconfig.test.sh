#!/bin/bash
# ctest-labels: integration
# The interface helper against the real kernel, inside a private network
# namespace so the host's interfaces are never touched: add an address, read it
# back in the listing format, remove it, and refuse what it does not understand.
set -u

if [ "$(id -u)" != 0 ]; then
  # 77: CTest's "skipped" (SKIP_RETURN_CODE in tests/CMakeLists.txt).
  echo "skipped: needs root (runs in a private network namespace)" >&2
  exit 77
fi
if [ -z "${QN_IFCONFIG_IN_NETNS:-}" ]; then
  exec env QN_IFCONFIG_IN_NETNS=1 unshare --net bash "$0" "$@"
fi

helper="${QN_BIN_DIR:?}/kelvane-ifconfig"
failures=0
TAB=$'\t'

check() {  # description, then the command that must succeed
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
has_line() { grep -qxF -- "$2" <<<"$1"; }
lacks_line() { ! grep -qxF -- "$2" <<<"$1"; }
status_is() {  # expected status, then the helper's arguments
  local expected=$1
  shift
  "$helper" "$@" >/dev/null 2>&1
  [ $? -eq "$expected" ]
}

ip link set lo up || exit 1

# Reading the loopback interface under its other name.
out=$("$helper" lo0)
check "lo0 reads with status 0" [ $? -eq 0 ]
first=$(head -n 1 <<<"$out")
check "first line has flags and mtu" grep -qE '^lo0: flags=[0-9a-f]+<([A-Z]+,)*LOOPBACK(,[A-Z]+)*> mtu 65536$' <<<"$first"
check "first line names UP and RUNNING" grep -qE '<UP,LOOPBACK,RUNNING' <<<"$first"
check "loopback IPv4 line with hexadecimal mask" has_line "$out" "${TAB}inet 127.0.0.1 netmask 0xff000000"
check "loopback IPv6 line" has_line "$out" "${TAB}inet6 ::1 prefixlen 128 "
check "no ether line on loopback" bash -c '! grep -q "ether" <<<"$0"' "$out"

# Add, read back, add again, remove, remove again.
check "alias add succeeds" status_is 0 lo0 alias 127.94.0.1 netmask 255.255.255.255
out=$("$helper" lo0)
check "alias shows in the listing" has_line "$out" "${TAB}inet 127.94.0.1 netmask 0xffffffff"
check "alias is on the kernel's lo" grep -q 'inet 127.94.0.1/32 ' <<<"$(ip -4 addr show dev lo)"
check "adding it again succeeds" status_is 0 lo0 alias 127.94.0.1 netmask 0xffffffff
check "still one entry" [ "$(ip -4 addr show dev lo | grep -c 'inet 127.94.0.1/')" -eq 1 ]
check "alias remove succeeds" status_is 0 lo0 -alias 127.94.0.1
out=$("$helper" lo0)
check "alias gone from the listing" lacks_line "$out" "${TAB}inet 127.94.0.1 netmask 0xffffffff"
check "alias gone from the kernel" bash -c '! ip -4 addr show dev lo | grep -q 127.94.0.1'
check "the original address stays" has_line "$out" "${TAB}inet 127.0.0.1 netmask 0xff000000"
check "removing a missing address fails" status_is 1 lo0 -alias 127.94.0.1

# A broadcast interface: broadcast address, hardware address, scoped IPv6.
ip link add v0 type veth peer name v1 || exit 1
# The kernel finishes bringing the pair up after "ip link set up" returns: the
# carrier arrives through its link watcher, then each side gets a link-local
# IPv6 address that stays tentative until duplicate detection ends. Reading (or
# snapshotting) before that sees a state that is about to change, so wait for
# the settled state. Detection is switched off to keep that wait short.
for dev in v0 v1; do
  echo 0 >"/proc/sys/net/ipv6/conf/$dev/accept_dad" || exit 1
done
ip link set v0 up && ip link set v1 up
pair_settled() {
  local dev
  for dev in v0 v1; do
    grep -q '[<,]LOWER_UP[,>].* state UP ' <<<"$(ip -o link show dev "$dev")" || return 1
    local link_local
    link_local=$(ip -6 -o addr show dev "$dev" scope link)
    [ -n "$link_local" ] || return 1
    ! grep -q tentative <<<"$link_local" || return 1
  done
}
settled=0
for _ in $(seq 200); do  # at most ten seconds
  if pair_settled; then
    settled=1
    break
  fi
  sleep 0.05
done
if [ "$settled" -ne 1 ]; then
  echo "FAILED: the veth pair did not come up within ten seconds" >&2
  ip addr show >&2
  exit 1
fi
check "alias on a broadcast interface" status_is 0 v0 alias 10.1.2.3 netmask 0xffffff00
ip -6 addr add fe80::abcd/64 dev v0 nodad
out=$("$helper" v0)
# (/sys still shows the host's interfaces here, so ask the kernel through ip.)
index=$(ip -o link show dev v0 | cut -d: -f1)
mac=$(ip -o link show dev v0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
check "broadcast line" has_line "$out" "${TAB}inet 10.1.2.3 netmask 0xffffff00 broadcast 10.1.2.255"
check "ether line" has_line "$out" "${TAB}ether ${mac} "
check "scoped IPv6 line" has_line "$out" "$(printf '\tinet6 fe80::abcd%%v0 prefixlen 64 scopeid 0x%x ' "$index")"
check "broadcast flags" grep -qE '^v0: flags=8043<UP,BROADCAST,RUNNING,MULTICAST> mtu 1500$' <<<"$(head -n 1 <<<"$out")"
check "ether comes before the addresses" [ "$(sed -n 2p <<<"$out")" = "${TAB}ether ${mac} " ]

# A point-to-point interface shows its peer.
if ip tuntap add mode tun tun0 2>/dev/null; then
  ip addr add 10.8.0.6 peer 10.8.0.5 dev tun0 && ip link set tun0 up
  out=$("$helper" tun0)
  check "point-to-point line" has_line "$out" "${TAB}inet 10.8.0.6 --> 10.8.0.5 netmask 0xffffffff"
  check "point-to-point flags" grep -q 'POINTOPOINT' <<<"$(head -n 1 <<<"$out")"
else
  echo "note: no tun device here; point-to-point case not run"
fi

# What it does not understand fails with status 1 and changes nothing.
before=$(ip addr show)
check "no arguments" status_is 1
check "unknown interface" status_is 1 nosuch0
check "unknown interface for add" status_is 1 nosuch0 alias 10.9.9.9 netmask 255.255.255.255
check "missing netmask" status_is 1 lo0 alias 10.9.9.9
check "other verb" status_is 1 lo0 add 10.9.9.9 netmask 255.255.255.255
check "bad address" status_is 1 lo0 alias 10.9.9 netmask 255.255.255.255
check "IPv6 address" status_is 1 lo0 alias ::5 netmask 255.255.255.255
check "mask with holes" status_is 1 lo0 alias 10.9.9.9 netmask 255.0.255.0
check "bad hexadecimal mask" status_is 1 lo0 alias 10.9.9.9 netmask 0xfffff
check "extra argument" status_is 1 lo0 -alias 127.0.0.1 extra
after=$(ip addr show)
check "nothing changed" [ "$before" = "$after" ]
[ "$before" = "$after" ] || diff <(echo "$before") <(echo "$after") >&2
err=$("$helper" nosuch0 2>&1 >/dev/null)
check "error text on standard error" grep -q 'interface nosuch0 does not exist' <<<"$err"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
