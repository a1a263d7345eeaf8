#!/usr/bin/env bash
# ctest-labels: unit
# The service-manager unit names the daemon of the prefix given when installing,
# not the one configured: `cmake --install --prefix P` into two staging folders
# gives two units whose ExecStart= and Documentation= point at the files of
# that install, and the install manifest lists every installed file, the unit
# included, so `xargs rm < install_manifest.txt` leaves no file behind.
set -euo pipefail
: "${QN_BINARY_DIR:?QN_BINARY_DIR must name the build tree}"
work=$(mktemp -d /tmp/qn-prefix.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$QN_BINARY_DIR/CMakeCache.txt")
for prefix in /usr /opt/kelvane-test; do
  [[ $prefix != "$configured" ]] || fail "the configured prefix $configured is one of the tested ones"
  stage="$work/stage$prefix"
  # Everything is in the default component; naming it writes the manifest to
  # install_manifest_Unspecified.txt, so another test's install into this build
  # tree (install_manifest.txt) cannot overwrite it before it is read.
  DESTDIR="$stage" cmake --install "$QN_BINARY_DIR" --prefix "$prefix" --component Unspecified \
    >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install --prefix $prefix"; }
  # The manifest lists the installed paths without DESTDIR.
  sed "s|^|$stage|" "$QN_BINARY_DIR/install_manifest_Unspecified.txt" >"$work/manifest"

  unit="$stage$prefix/lib/systemd/system/kelvane-vpn-service.service"
  [[ -f $unit ]] || fail "$prefix: no unit at $unit"
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [[ $exec_start == "$prefix/sbin/kelvane-vpn-service" ]] || fail "$prefix: ExecStart=$exec_start"
  [[ -x $stage$exec_start ]] || fail "$prefix: ExecStart names no installed program"
  while read -r doc; do
    case $doc in
      file://*) [[ -f $stage${doc#file://} ]] || fail "$prefix: Documentation=$doc is not installed" ;;
      man:*) page=${doc#man:}; section=${page#*(}; section=${section%)}; page=${page%%(*}
        [[ -f $stage$prefix/share/man/man$section/$page.$section ]] ||
          fail "$prefix: Documentation=$doc is not installed" ;;
    esac
  done < <(sed -n 's/^Documentation=//p' "$unit" | tr ' ' '\n')
  grep -qr "$configured/sbin\|@[A-Z_]*@" "$unit" && fail "$prefix: unit names the configured prefix or a placeholder"

  grep -qxF "$unit" "$work/manifest" || fail "$prefix: unit missing from install_manifest.txt"
  xargs -d '\n' rm -f <"$work/manifest"
  left=$(find "$stage" -not -type d)
  [[ -z $left ]] || fail "$prefix: files not in the manifest: $left"
done
echo "install-prefix: passed"
