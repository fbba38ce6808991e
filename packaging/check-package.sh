#!/usr/bin/env bash
# Checks a built kestrelbox .deb without installing it: control fields, the paths and modes of
# its files, its binaries (stripped, no run path, every library found), that the programs
# start, and that systemd accepts the system unit against the unpacked tree.
#   packaging/check-package.sh path/to/kestrelbox_*.deb
set -euo pipefail
deb=${1:?usage: check-package.sh kestrelbox_VERSION_ARCH.deb}
src=$(cd "$(dirname "$0")/.." && pwd)

failures=0
fail() {
  echo "check-package: FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "check-package: ok: $*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

# Control fields: the name, and library dependencies found by dpkg-shlibdeps (none are listed by hand).
dpkg-deb --field "$deb" >"$work/control"
field() { sed -n "s/^$1: //p" "$work/control"; }
[ "$(field Package)" = kestrelbox ] && pass "package name" || fail "package name is '$(field Package)'"
depends=$(field Depends)
depends_on() {
  if tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF -- "$1"; then pass "depends on $1"; else
    fail "no dependency on $1: $depends"
  fi
}
# Boost.JSON's compiled part is built into both programs, so its shared library is no dependency.
for lib in libc6 libstdc++6 libssl3 libjpeg62-turbo adduser; do depends_on "$lib"; done

# Paths and modes: every entry owned by root, no set-id bits, nothing writable by group or others.
dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' >"$work/listing"
expect_file() {
  local mode=$1 path=$2
  if grep -qx -- "$mode root/root ./$path" "$work/listing"; then pass "$mode ./$path"; else
    fail "missing or wrong: $mode ./$path"
  fi
}
expect_file -rwxr-xr-x usr/bin/kestrelbox-roon
expect_file -rw-r--r-- usr/share/man/man1/kestrelbox-roon.1.gz
expect_file -rw-r--r-- lib/systemd/system/kestrelbox-roon.service
expect_file -rw-r--r-- lib/systemd/user/kestrelbox-roon.service
expect_file -rw-r--r-- usr/share/doc/kestrelbox/copyright
expect_file -rw-r--r-- usr/share/doc/kestrelbox/changelog.gz
companion=no
if [ -f "$src/companion/app/CMakeLists.txt" ]; then
  companion=yes
  expect_file -rwxr-xr-x usr/bin/KestrelBoxCompanion
  expect_file -rw-r--r-- usr/share/man/man1/KestrelBoxCompanion.1.gz
  for lib in libqt6widgets6 libqt6dbus6 libgcrypt20; do depends_on "$lib"; done
  # The secret store is spoken to over D-Bus; libsecret (and GIO with it) stays out of the tray process.
  if tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF libsecret-1-0; then fail "depends on libsecret-1-0"; else
    pass "no dependency on libsecret-1-0"
  fi
  tr ',' '\n' <<<"$(field Recommends)" | awk '{print $1}' | grep -qxF qt6-wayland && pass "recommends qt6-wayland" ||
    fail "no recommendation of qt6-wayland: $(field Recommends)"
  grep -Eq ' \./usr/share/applications/[^/]+\.desktop$' "$work/listing" && pass "companion desktop entry" ||
    fail "no desktop entry under /usr/share/applications"
  grep -Eq ' \./usr/share/(icons|pixmaps)/.+\.(png|svg|xpm)$' "$work/listing" && pass "companion icon" ||
    fail "no icon under /usr/share/icons or /usr/share/pixmaps"
fi
if bad=$(awk '$2 != "root/root"' "$work/listing") && [ -n "$bad" ]; then fail "entries not owned by root: $bad"; fi
if bad=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$work/listing") && [ -n "$bad" ]; then fail "directory modes: $bad"; fi
if bad=$(awk '$1 !~ /^d/ && $1 != "-rwxr-xr-x" && $1 != "-rw-r--r--" && $1 !~ /^l/' "$work/listing") && [ -n "$bad" ]; then
  fail "file modes: $bad"
fi
if bad=$(awk '{print $3}' "$work/listing" | grep -Ev '^\./($|usr/$|usr/(bin|share)/|lib/$|lib/systemd/)') && [ -n "$bad" ]; then
  fail "files outside /usr/bin, /usr/share and /lib/systemd: $bad"
fi

# Maintainer scripts are there and executable.
dpkg-deb --control "$deb" "$work/control.d"
for script in postinst prerm postrm; do
  [ -x "$work/control.d/$script" ] && pass "maintainer script $script" || fail "no executable $script"
done

# Binaries: stripped, no run path, every shared library resolved on this machine.
dpkg-deb --extract "$deb" "$root"
for elf in "$root"/usr/bin/*; do
  name=${elf#"$root"}
  if readelf -S "$elf" | grep -q '\.symtab'; then fail "$name is not stripped"; else pass "$name stripped"; fi
  if readelf -d "$elf" | grep -Eq 'RPATH|RUNPATH'; then fail "$name has a run path"; fi
  if ldd "$elf" | grep -q 'not found'; then fail "$name misses libraries: $(ldd "$elf" | grep 'not found')"; fi
done

# The connector starts: -h prints the option list and exits 1, a wrong word count gives the
# usage line, and config really writes a private directory.
connector=$root/usr/bin/kestrelbox-roon
run() { # run EXPECTED_STATUS OUTPUT_FILE command...
  local expected=$1 out=$2 status=0
  shift 2
  env -i HOME="$work/home" PATH=/usr/bin:/bin "$@" >"$out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ]
}
if run 1 "$work/help" "$connector" -h && grep -q -- '-config-dir string' "$work/help" &&
  grep -q 'Usage of kestrelbox-roon:' "$work/help"; then pass "kestrelbox-roon -h"; else
  fail "kestrelbox-roon -h: $(cat "$work/help")"
fi
if run 1 "$work/usage" "$connector" && grep -q 'usage: kestrelbox-roon \[-config-dir DIR\]' "$work/usage"; then
  pass "kestrelbox-roon without a word"
else
  fail "kestrelbox-roon without a word: $(cat "$work/usage")"
fi
state=$work/state/kestrelbox-roon
if run 0 "$work/config" "$connector" -config-dir "$state" -bridge https://kestrelbox.example config &&
  grep -qx 'Configuration saved.' "$work/config" && [ "$(stat -c %a "$state")" = 700 ] &&
  [ "$(stat -c %a "$state/config.json")" = 600 ]; then
  pass "kestrelbox-roon config"
else
  fail "kestrelbox-roon config: $(cat "$work/config")"
fi

# The man pages render without warnings.
if command -v man >/dev/null; then
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    if warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) && [ -z "$warnings" ]; then
      pass "man page $(basename "$page")"
    else
      fail "man page $(basename "$page"): $warnings"
    fi
  done
fi

# systemd reads the system unit as it would on an installed system: the unpacked tree plus
# systemd's own units. Any message (an unknown key, a bad value) counts as a failure.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$root/usr/lib/systemd"
  cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
  if out=$(systemd-analyze verify --root="$root" --man=no kestrelbox-roon.service 2>&1) && [ -z "$out" ]; then
    pass "systemd-analyze verify kestrelbox-roon.service"
  else
    fail "systemd-analyze verify: $out"
  fi
  exposure=$(systemd-analyze security --offline=true --root="$root" kestrelbox-roon.service 2>/dev/null |
    sed -n 's/.*Overall exposure level for kestrelbox-roon.service: //p')
  echo "check-package: systemd exposure level of the system service: ${exposure:-unknown}"
else
  fail "systemd-analyze is not installed (scripts/setup installs it)"
fi

echo "check-package: companion expected: $companion"
if [ "$failures" -ne 0 ]; then
  echo "check-package: $failures failure(s)" >&2
  exit 1
fi
echo "check-package: $(basename "$deb") is sound"
