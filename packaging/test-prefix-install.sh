#!/usr/bin/env bash
# `cmake --install BUILD_DIR --prefix DIR` writes only below DIR: the programs, man pages, units,
# desktop files and documentation alike. Checks the install manifest, and that the system's unit
# directories did not change.
#   packaging/test-prefix-install.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: test-prefix-install.sh BUILD_DIR}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() { echo "test-prefix-install: FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "test-prefix-install: ok: $*"; }

units=(/lib/systemd/system/kestrelbox-roon.service /lib/systemd/user/kestrelbox-roon.service
  /usr/lib/systemd/system/kestrelbox-roon.service /usr/lib/systemd/user/kestrelbox-roon.service)
for unit in "${units[@]}"; do stat -c '%n %i %Y' "$unit" 2>/dev/null || echo "$unit absent"; done >"$work/before"

rm -f "$build/install_manifest.txt"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
manifest=$build/install_manifest.txt
[ -s "$manifest" ] || { fail "no install manifest"; exit 1; }
echo "test-prefix-install: $(wc -l <"$manifest") files installed"
if outside=$(grep -v "^$prefix/" "$manifest") && [ -n "$outside" ]; then fail "written outside $prefix: $outside"; else
  pass "every installed file is below the prefix"
fi
for path in bin/kestrelbox-roon lib/systemd/system/kestrelbox-roon.service lib/systemd/user/kestrelbox-roon.service \
  share/man/man1/kestrelbox-roon.1.gz share/doc/kestrelbox-roon/copyright; do
  [ -f "$prefix/$path" ] && pass "$path" || fail "$path is not below the prefix"
done
if found=$(find "$prefix" -type f | grep -vxFf "$manifest") && [ -n "$found" ]; then
  fail "files below the prefix the manifest does not name: $found"
fi
for unit in "${units[@]}"; do stat -c '%n %i %Y' "$unit" 2>/dev/null || echo "$unit absent"; done >"$work/after"
if cmp -s "$work/before" "$work/after"; then pass "the system's unit directories are as they were"; else
  fail "the system's units changed: $(diff "$work/before" "$work/after")"
fi
rm -f "$manifest"
[ "$failures" -eq 0 ] || exit 1
