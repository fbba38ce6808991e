#!/usr/bin/env bash
# Checks built KestrelBox .debs without installing them: control fields, the paths and modes of
# their files, their binaries (architecture, stripped, no run path, every library found), that
# the connector starts (under qemu-user for a foreign architecture), the companion's desktop
# entry and AppStream metadata, and that systemd accepts the system unit.
#   packaging/check-package.sh kestrelbox-roon_*.deb [kestrelbox-companion_*.deb kestrelbox_*_all.deb]
set -euo pipefail
[ "$#" -ge 1 ] || { echo "usage: check-package.sh kestrelbox-roon_VERSION_ARCH.deb [kestrelbox-companion_...]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)

failures=0
fail() {
  echo "check-package: FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "check-package: ok: $*"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host_arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(kestrelbox .*VERSION \([0-9.]*\)).*/\1/p' "$src/CMakeLists.txt")

# The package names in a relation field, one a line ("a (>= 1) | b" gives a and b).
names() { tr ',|' '\n\n' <<<"$1" | awk 'NF {print $1}'; }
has_name() { names "$1" | grep -qxF -- "$2"; }

check_common() { # check_common DEB NAME: fields, listing and modes every package shares
  local deb=$1 name=$2 dir=$work/$2
  mkdir -p "$dir"
  dpkg-deb --field "$deb" >"$dir/control"
  [ "$(field "$name" Version)" = "$version" ] && pass "$name version $version" ||
    fail "$name version is '$(field "$name" Version)', not $version"
  dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' >"$dir/listing"
  expect_file "$name" -rw-r--r-- "usr/share/doc/$name/copyright"
  expect_file "$name" -rw-r--r-- "usr/share/doc/$name/changelog.gz"
  [ "$name" != kestrelbox ] || return 0
  # The single package of earlier versions is replaced, not left beside these.
  for relation in Breaks Replaces; do
    [ "$(field "$name" "$relation")" = "kestrelbox (<< 0.2.0~)" ] && pass "$name $relation the old kestrelbox" ||
      fail "$name $relation: '$(field "$name" "$relation")'"
  done
  local bad
  if bad=$(awk '$2 != "root/root"' "$dir/listing") && [ -n "$bad" ]; then fail "$name entries not owned by root: $bad"; fi
  if bad=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' "$dir/listing") && [ -n "$bad" ]; then fail "$name directory modes: $bad"; fi
  if bad=$(awk '$1 !~ /^d/ && $1 != "-rwxr-xr-x" && $1 != "-rw-r--r--" && $1 !~ /^l/' "$dir/listing") && [ -n "$bad" ]; then
    fail "$name file modes: $bad"
  fi
  if bad=$(awk '{print $3}' "$dir/listing" | grep -Ev '^\./($|usr/$|usr/(bin|share)/|lib/$|lib/systemd/)') && [ -n "$bad" ]; then
    fail "$name has files outside /usr/bin, /usr/share and /lib/systemd: $bad"
  fi
  dpkg-deb --extract "$deb" "$work/root"
  check_binaries "$name" "$(field "$name" Architecture)"
}
field() { sed -n "s/^$2: //p" "$work/$1/control"; }
expect_file() { # expect_file PACKAGE MODE PATH
  if grep -qx -- "$2 root/root ./$3" "$work/$1/listing"; then pass "$1: $2 ./$3"; else fail "$1: missing or wrong: $2 ./$3"; fi
}

# Binaries of a foreign architecture run under qemu-user; the arm64 libraries are the multiarch ones.
emulator=()
check_binaries() { # check_binaries PACKAGE ARCH
  local name=$1 arch=$2 machine elf path
  case $arch in amd64) machine='Advanced Micro Devices X86-64' ;; arm64) machine=AArch64 ;; *) machine=$arch ;; esac
  if [ "$arch" != "$host_arch" ]; then
    [ "$arch" = arm64 ] && command -v qemu-aarch64-static >/dev/null && emulator=(qemu-aarch64-static)
    [ "${#emulator[@]}" -gt 0 ] || fail "no emulator for $arch (scripts/setup installs qemu-user-static)"
  fi
  for path in $(awk '$1 !~ /^d/ && $3 ~ /^\.\/usr\/bin\// {print substr($3, 2)}' "$work/$name/listing"); do
    elf=$work/root$path
    [ "$(readelf -h "$elf" | sed -n 's/^ *Machine: *//p')" = "$machine" ] && pass "$path is built for $arch" ||
      fail "$path is not built for $arch: $(readelf -h "$elf" | sed -n 's/^ *Machine: *//p')"
    if readelf -S "$elf" | grep -q '\.symtab'; then fail "$path is not stripped"; else pass "$path stripped"; fi
    if readelf -d "$elf" | grep -Eq 'RPATH|RUNPATH'; then fail "$path has a run path"; fi
    local libs
    if [ "${#emulator[@]}" -eq 0 ]; then libs=$(ldd "$elf" 2>&1) || true; else
      libs=$("${emulator[@]}" -E LD_TRACE_LOADED_OBJECTS=1 "$elf" 2>&1) || true
    fi
    if grep -q 'not found' <<<"$libs"; then fail "$path misses libraries: $(grep 'not found' <<<"$libs")"; else
      pass "$path finds its libraries"
    fi
  done
}

roon_deb="" companion_deb="" transitional_deb=""
for deb in "$@"; do
  case $(dpkg-deb --field "$deb" Package) in
    kestrelbox-roon) roon_deb=$deb ;;
    kestrelbox-companion) companion_deb=$deb ;;
    kestrelbox) transitional_deb=$deb ;;
    *) fail "$deb is no KestrelBox package: $(dpkg-deb --field "$deb" Package)" ;;
  esac
done
[ -n "$roon_deb" ] || { fail "no kestrelbox-roon package given"; exit 1; }

# --- kestrelbox-roon ---------------------------------------------------------------------------------
check_common "$roon_deb" kestrelbox-roon
depends=$(field kestrelbox-roon Depends)
# Library dependencies come from dpkg-shlibdeps; Boost.JSON's compiled part is built in.
for lib in libc6 libstdc++6 libssl3 libjpeg62-turbo adduser; do
  has_name "$depends" "$lib" && pass "kestrelbox-roon depends on $lib" || fail "kestrelbox-roon: no dependency on $lib: $depends"
done
# A headless host: no GUI toolkit, display server or bus library comes with the connector.
if gui=$(names "$depends" | grep -Ei 'qt|x11|xcb|^libx|wayland|dbus|^libgl|^libegl|gtk|glib|^libsecret') && [ -n "$gui" ]; then
  fail "kestrelbox-roon depends on a desktop library: $gui"
else
  pass "kestrelbox-roon depends on no Qt, X11, Wayland or D-Bus library"
fi
expect_file kestrelbox-roon -rwxr-xr-x usr/bin/kestrelbox-roon
expect_file kestrelbox-roon -rw-r--r-- usr/share/man/man1/kestrelbox-roon.1.gz
expect_file kestrelbox-roon -rw-r--r-- lib/systemd/system/kestrelbox-roon.service
expect_file kestrelbox-roon -rw-r--r-- lib/systemd/user/kestrelbox-roon.service
dpkg-deb --control "$roon_deb" "$work/control.d"
for script in postinst prerm postrm; do
  [ -x "$work/control.d/$script" ] && pass "maintainer script $script" || fail "no executable $script"
done

# The connector starts: -h and -version answer with status 0, a wrong word count gives the usage
# line and status 1, and config really writes a private directory.
connector=$work/root/usr/bin/kestrelbox-roon
run() { # run EXPECTED_STATUS OUTPUT_FILE command...
  local expected=$1 out=$2 status=0
  shift 2
  env -i HOME="$work/home" PATH=/usr/bin:/bin "${emulator[@]}" "$@" >"$out" 2>&1 || status=$?
  [ "$status" -eq "$expected" ]
}
usage='usage: kestrelbox-roon [-config-dir DIR] [-bridge https://host] [-roon-host host:port] config|pair|serve|reset-roon'
if run 0 "$work/help" "$connector" --help && grep -qxF -- "$usage" "$work/help" &&
  grep -q -- '-config-dir string' "$work/help"; then pass "kestrelbox-roon --help"; else
  fail "kestrelbox-roon --help: $(cat "$work/help")"
fi
if run 0 "$work/version" "$connector" -version && [ "$(cat "$work/version")" = "kestrelbox-roon $version" ]; then
  pass "kestrelbox-roon -version"
else
  fail "kestrelbox-roon -version: $(cat "$work/version")"
fi
if run 1 "$work/usage" "$connector" && grep -qF -- "$usage" "$work/usage"; then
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

# --- kestrelbox-companion ----------------------------------------------------------------------------
if [ -n "$companion_deb" ]; then
  check_common "$companion_deb" kestrelbox-companion
  depends=$(field kestrelbox-companion Depends)
  has_name "$depends" kestrelbox-roon && grep -qF "kestrelbox-roon (= $version)" <<<"$depends" &&
    pass "kestrelbox-companion depends on kestrelbox-roon (= $version)" ||
    fail "kestrelbox-companion: no dependency on kestrelbox-roon (= $version): $depends"
  for lib in libqt6widgets6 libqt6dbus6 libgcrypt20; do
    has_name "$depends" "$lib" && pass "kestrelbox-companion depends on $lib" || fail "kestrelbox-companion: no $lib: $depends"
  done
  # The secret store is spoken to over D-Bus; libsecret (and GIO with it) stays out of the tray process.
  if has_name "$depends" libsecret-1-0; then fail "kestrelbox-companion depends on libsecret-1-0"; else
    pass "kestrelbox-companion: no dependency on libsecret-1-0"
  fi
  recommends=$(field kestrelbox-companion Recommends)
  for pkg in qt6-wayland gnome-keyring keepassxc; do
    has_name "$recommends" "$pkg" && pass "kestrelbox-companion recommends $pkg" ||
      fail "kestrelbox-companion does not recommend $pkg: $recommends"
  done
  expect_file kestrelbox-companion -rwxr-xr-x usr/bin/KestrelBoxCompanion
  expect_file kestrelbox-companion -rw-r--r-- usr/share/man/man1/KestrelBoxCompanion.1.gz
  expect_file kestrelbox-companion -rw-r--r-- usr/share/applications/KestrelBoxCompanion.desktop
  expect_file kestrelbox-companion -rw-r--r-- usr/share/icons/hicolor/scalable/apps/kestrelbox-companion.svg
  expect_file kestrelbox-companion -rw-r--r-- usr/share/metainfo/com.marrowgate.kestrelbox.companion.metainfo.xml
  if out=$(desktop-file-validate "$work/root/usr/share/applications/KestrelBoxCompanion.desktop" 2>&1) && [ -z "$out" ]; then
    pass "desktop-file-validate KestrelBoxCompanion.desktop"
  else
    fail "desktop-file-validate: $out"
  fi
  if out=$(appstreamcli validate --no-net --explain \
    "$work/root/usr/share/metainfo/com.marrowgate.kestrelbox.companion.metainfo.xml" 2>&1); then
    pass "appstreamcli validate --no-net the metainfo"
  else
    fail "appstreamcli validate: $out"
  fi
  # Nothing the connector's package ships is shipped twice.
  if twice=$(comm -12 <(awk '$1 !~ /^d/ {print $3}' "$work/kestrelbox-roon/listing" | sort) \
    <(awk '$1 !~ /^d/ {print $3}' "$work/kestrelbox-companion/listing" | sort)) && [ -n "$twice" ]; then
    fail "files in both packages: $twice"
  fi
fi

# --- kestrelbox, the transitional package: the old name, upgraded in place, pulls in both ---------
if [ -n "$transitional_deb" ]; then
  check_common "$transitional_deb" kestrelbox
  [ "$(field kestrelbox Depends)" = "kestrelbox-roon (= $version), kestrelbox-companion (= $version)" ] &&
    pass "kestrelbox depends on both packages of its version" || fail "kestrelbox Depends: $(field kestrelbox Depends)"
  [ "$(field kestrelbox Architecture) $(field kestrelbox Section)" = "all oldlibs" ] &&
    pass "kestrelbox is an oldlibs package for all architectures" ||
    fail "kestrelbox: $(field kestrelbox Architecture) $(field kestrelbox Section)"
  if files=$(awk '$1 !~ /^d/ && $3 !~ /^\.\/usr\/share\/doc\/kestrelbox\//' "$work/kestrelbox/listing") && [ -n "$files" ]; then
    fail "the transitional package holds files: $files"
  fi
  dpkg-deb --control "$transitional_deb" "$work/transitional.d"
  if ls "$work/transitional.d" | grep -Eq '^(pre|post)(inst|rm)$'; then fail "the transitional package has maintainer scripts"; fi
fi

# The man pages render without warnings.
if command -v man >/dev/null; then
  for page in "$work"/root/usr/share/man/man1/*.1.gz; do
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
  root=$work/root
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

if [ "$failures" -ne 0 ]; then
  echo "check-package: $failures failure(s)" >&2
  exit 1
fi
echo "check-package: $(for deb in "$@"; do basename "$deb"; done | paste -sd' ') sound"
