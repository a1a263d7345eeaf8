#!/usr/bin/env bash
# ctest-labels: package
# The Debian package as an administrator gets it: built from a copy of the tree
# with `dpkg-buildpackage -us -uc -b` (a compiler warning fails it), lintian
# without errors or warnings, the GUI stand-in in a package of its own. Then
# installed, removed and purged in a throwaway root (debian-root.sh): an overlay
# of this machine's root in private mount, PID and network namespaces, so
# nothing of the host changes.
set -euo pipefail
: "${QN_SOURCE_DIR:?QN_SOURCE_DIR must name the source tree}"
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (namespaces, mounts)"
for tool in dpkg-buildpackage dh lintian fakeroot; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps installs it)"
done

work=$(mktemp -d /tmp/qn-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
show_log() { tail -n 60 "$1" >&2; }

# A copy of the tree as git has it (untracked files too, ignored ones not), so
# the build never touches the tree it runs from and its .deb files land in $work.
mkdir "$work/src"
if git -C "$QN_SOURCE_DIR" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$QN_SOURCE_DIR" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar -cf - --null -T -) | tar -xf - -C "$work/src"
else
  tar -C "$QN_SOURCE_DIR" --exclude=./build --exclude=node_modules -cf - . | tar -xf - -C "$work/src"
fi

jobs=$(($(nproc) < 8 ? $(nproc) : 8))
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs noautodbgsym" dpkg-buildpackage -us -uc -b) \
  >"$work/build.log" 2>&1 || { show_log "$work/build.log"; fail "dpkg-buildpackage"; }
if grep -E '^[^ ]+:[0-9]+(:[0-9]+)?: warning:' "$work/build.log" >&2; then
  fail "the package build has compiler warnings"
fi

changes=("$work"/kelvane_*.changes)
lintian --fail-on error,warning --display-level '>=warning' "${changes[0]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings"

service_deb=("$work"/kelvane-vpn-service_*.deb)
standin_deb=("$work"/kelvane-nimbrel-standin_*.deb)
[[ -f ${service_deb[0]} && -f ${standin_deb[0]} ]] || fail "expected two packages: $(ls "$work")"
if dpkg-deb -c "${service_deb[0]}" | grep -E 'Nimbrel\.app|KelvaneNimbrel'; then
  fail "the GUI stand-in is in the service's package"
fi

# Into the throwaway root: the packages, the checks and the README's file table.
io="$work/io"
mkdir "$io"
cp "${service_deb[0]}" "$io/service.deb"
cp "${standin_deb[0]}" "$io/standin.deb"
cp "$(dirname "$0")/debian-root.sh" "$QN_SOURCE_DIR/README.md" "$io/"
unshare --mount --propagation private --pid --fork --net --kill-child -- \
  bash "$io/debian-root.sh" --outside "$io" >"$work/root.log" 2>&1 ||
  { cat "$work/root.log" >&2; fail "install, remove, purge"; }
cat "$work/root.log"
echo "debian: passed"
