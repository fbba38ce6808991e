#!/usr/bin/env bash
# Installs the KestrelBox packages on this machine and runs the installed connector the way an
# operator and the system service do, against the service and Roon Core stand-ins on 127.0.0.1:
#  1. headless: kestrelbox-roon alone, and no Qt, X11, Wayland or D-Bus library comes with it;
#     config and pair as the service's user on its state directory (the README's commands), then
#     the unit's ExecStart; remove (the state directory stays), install again (the kept directory
#     still works), purge.
#  2. upgrade (with OLD_DEB, the single package `kestrelbox` of earlier versions): the old package
#     configured, paired and its service enabled, then both new packages and the transitional
#     `kestrelbox` installed over it: the old one is upgraded away, the user, the state directory
#     and the enabled service stay, and removing the transitional package keeps them; then purge.
# Whatever happens, the packages, the service user and the state directory are gone at the end.
#   packaging/test-install.sh BUILD_DIR kestrelbox-roon_*.deb kestrelbox-companion_*.deb kestrelbox_*_all.deb [OLD_DEB]
# BUILD_DIR is a build tree with the stand-ins (testing/service/kb-service, testing/roon-core/roon-core).
set -euo pipefail

usage="usage: test-install.sh BUILD_DIR kestrelbox-roon_….deb kestrelbox-companion_….deb kestrelbox_…_all.deb [OLD_DEB]"
build=$(realpath "${1:?$usage}")
roon_deb=$(realpath "${2:?$usage}")
companion_deb=$(realpath "${3:?$usage}")
transitional_deb=$(realpath "${4:?$usage}")
old_deb=""
[ -z "${5:-}" ] || old_deb=$(realpath "$5")
user=kestrelbox
dir=/var/lib/kestrelbox
unit=/lib/systemd/system/kestrelbox-roon.service
user_unit=/lib/systemd/user/kestrelbox-roon.service
packages=(kestrelbox kestrelbox-roon kestrelbox-companion)

if [ "$(id -u)" -ne 0 ]; then
  echo "test-install: SKIPPED: installing a package needs root (CI runs as root)"
  exit 0
fi
for program in testing/service/kb-service testing/roon-core/roon-core; do
  if [ ! -x "$build/$program" ]; then
    echo "test-install: $build/$program is missing (cmake --build $build --target kb-service roon-core)" >&2
    exit 1
  fi
done
# Never take over a real installation.
package_state() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }
installed() { [ -n "$(package_state "$1" | grep -v '^not-installed$')" ]; }
for package in "${packages[@]}"; do
  if installed "$package"; then
    echo "test-install: $package is installed here; refusing to touch it" >&2
    exit 1
  fi
done
if getent passwd "$user" >/dev/null || [ -e "$dir" ]; then
  echo "test-install: the user $user or $dir exist; refusing to touch them" >&2
  exit 1
fi
systemd=no
[ -d /run/systemd/system ] && systemd=yes

checks=0
check() { # check DESCRIPTION command...
  local what=$1
  shift
  if "$@"; then
    echo "test-install: ok: $what"
    checks=$((checks + 1))
  else
    echo "test-install: FAIL: $what" >&2
    exit 1
  fi
}

scratch=$(mktemp -d)
service_pid="" core_pid="" serve_pid=""
cleanup() {
  local status=$?
  trap - EXIT
  if [ "$status" -ne 0 ]; then
    echo "test-install: failed; logs were:" >&2
    for f in service.err core.err serve.err apt.log; do [ -f "$scratch/$f" ] && sed "s/^/  $f: /" "$scratch/$f" >&2; done
    if [ "$systemd" = yes ]; then journalctl -u kestrelbox-roon.service -o cat --no-pager | tail -n 30 >&2; fi
  fi
  for pid in $serve_pid $core_pid $service_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$systemd" = yes ]; then
    systemctl stop kestrelbox-roon.service 2>/dev/null || true
    rm -rf /run/systemd/system/kestrelbox-roon.service.d /run/systemd/system/kestrelbox-sandbox-probe.service \
      /run/kestrelbox-test /tmp/kestrelbox-probe-marker /home/kestrelbox-probe-marker
  fi
  for package in kestrelbox-companion kestrelbox-roon kestrelbox; do
    if installed "$package"; then
      dpkg --purge "$package" >/dev/null 2>&1 || echo "test-install: could not purge $package" >&2
    fi
  done
  # Whatever the package scripts left after a failure.
  if getent passwd "$user" >/dev/null; then userdel "$user" 2>/dev/null || true; fi
  if getent group "$user" >/dev/null; then groupdel "$user" 2>/dev/null || true; fi
  rm -f /etc/systemd/system/multi-user.target.wants/kestrelbox-roon.service
  rm -rf "$dir" "$scratch"
  exit "$status"
}
trap cleanup EXIT

apt_install() { # apt_install DEB...: as a user would, with the libraries they need
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "$@" \
    >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; exit 1; }
}
# Libraries a headless host must not get: GUI toolkits, display servers' client libraries, the bus.
desktop_libraries() { grep -Ei '^(libqt|qt6|libx11|libxcb|libxkb|libwayland|libdbus|libgl|libegl|libgtk|libsecret)' || true; }

# --- the stand-ins on 127.0.0.1 -------------------------------------------------------------------
await_line() { # await_line FILE PATTERN PID: prints the first line of FILE matching PATTERN
  local file=$1 pattern=$2 pid=$3 line
  for _ in $(seq 300); do
    if line=$(grep -m1 -- "$pattern" "$file" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "test-install: no '$pattern' in $file" >&2
  return 1
}
seen() { await_line "$@" >/dev/null; }
snapshots() { grep -c 'service: snapshot ' "$scratch/service.err" || true; }
mkdir -m 0700 "$scratch/service"
"$build/testing/service/kb-service" -dir "$scratch/service" -summary >"$scratch/service.out" 2>"$scratch/service.err" &
service_pid=$!
origin=$(await_line "$scratch/service.out" '^origin ' "$service_pid" | cut -d' ' -f2)
# The stand-in's CA, where the service's user can read it. The machine's trust store is not touched.
mkdir -m 0755 "$scratch/trust"
install -m 0644 "$(await_line "$scratch/service.out" '^ca ' "$service_pid" | cut -d' ' -f2)" "$scratch/trust/ca.pem"
chmod 0755 "$scratch"
"$build/testing/roon-core/roon-core" -port 0 -interval 1 2>"$scratch/core.err" &
core_pid=$!
core=$(await_line "$scratch/core.err" 'listening on ' "$core_pid" | sed 's/.*listening on //')
echo "test-install: service stand-in at $origin, Roon Core stand-in at $core"
export SSL_CERT_FILE=$scratch/trust/ca.pem
if [ "$systemd" = yes ]; then
  install -d -m 0755 /run/kestrelbox-test
  install -m 0644 "$(dirname "$0")/sandbox-probe.py" "$scratch/trust/ca.pem" /run/kestrelbox-test/
  # The unit trusts the stand-in's CA for this run only.
  mkdir -p /run/systemd/system/kestrelbox-roon.service.d
  printf '[Service]\nEnvironment=SSL_CERT_FILE=/run/kestrelbox-test/ca.pem\n' \
    >/run/systemd/system/kestrelbox-roon.service.d/test.conf
fi

config_and_pair() { # as the README says, as the service's user on its directory
  runuser -u "$user" -- kestrelbox-roon -config-dir "$dir" -bridge "$origin" -roon-host "$core" config \
    >"$scratch/config.out"
  check "config saves" grep -qx 'Configuration saved.' "$scratch/config.out"
  echo TEST-PAIRING-CODE | runuser -u "$user" -- kestrelbox-roon -config-dir "$dir" pair >"$scratch/pair.out"
  check "pair claims the connector" grep -q 'Connector claimed.' "$scratch/pair.out"
  check "config.json is the user's, mode 0600" test "$(stat -c '%U %a' "$dir/config.json")" = "$user 600"
  check "config.json holds the claimed token" grep -q '"token": "token-' "$dir/config.json"
}
snapshots_arrive() { # snapshots_arrive: at least two more than now, within 30 s
  local before _
  before=$(snapshots)
  for _ in $(seq 300); do
    [ "$(snapshots)" -gt "$((before + 1))" ] && return 0
    sleep 0.1
  done
  return 1
}
purge_all() {
  local package
  for package in "$@"; do
    dpkg --purge "$package" >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; exit 1; }
  done
  check "purge deletes the state directory" test ! -e "$dir"
  if [ "$systemd" = yes ]; then
    check "purge takes back the unit's enabling" \
      test ! -L /etc/systemd/system/multi-user.target.wants/kestrelbox-roon.service
  fi
  check "purge deletes the service user" test -z "$(getent passwd "$user")"
  check "purge deletes the service group" test -z "$(getent group "$user")"
  for package in "${packages[@]}"; do
    check "nothing of $package is left" test -z "$(package_state "$package" | grep -v '^not-installed$')"
  done
}

# === 1. headless: the connector's package alone ======================================================
echo "test-install: installing $(basename "$roon_deb") alone"
dpkg-query -W -f='${Package}\n' | sort >"$scratch/before"
apt_install "$roon_deb"
dpkg-query -W -f='${Package}\n' | sort >"$scratch/after"
comm -13 "$scratch/before" "$scratch/after" >"$scratch/new"
echo "test-install: new packages: $(paste -sd' ' "$scratch/new")"
check "installing kestrelbox-roon brings no desktop library" test -z "$(desktop_libraries <"$scratch/new")"
# Nor could it on a host that has none: nothing its dependencies reach is one.
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
  --no-enhances kestrelbox-roon 2>/dev/null | awk '!/^ / {print $1}' | sort -u >"$scratch/closure"
check "kestrelbox-roon's dependencies reach no desktop library ($(wc -l <"$scratch/closure") packages)" \
  test -z "$(desktop_libraries <"$scratch/closure")"
check "the companion is not installed" test ! -e /usr/bin/KestrelBoxCompanion

check "the connector is on the PATH" test "$(command -v kestrelbox-roon)" = /usr/bin/kestrelbox-roon
check "the connector names its version" test "$(kestrelbox-roon -version)" = \
  "kestrelbox-roon $(dpkg-deb --field "$roon_deb" Version)"
check "the man page is found" test "$(man -w kestrelbox-roon)" = /usr/share/man/man1/kestrelbox-roon.1.gz
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$user")
check "the service user is a system user" test "$uid" -lt 1000
check "the service user's home is the state directory" test "$home" = "$dir"
check "the service user cannot log in" test "$shell" = /usr/sbin/nologin
check "the state directory is the user's and private" test "$(stat -c '%U %G %a' "$dir")" = "$user $user 700"
if command -v systemd-analyze >/dev/null; then
  # Installed, the units are checked with their man page and binary in place.
  check "systemd accepts the system unit" test -z "$(systemd-analyze verify "$unit" 2>&1)"
  mkdir -m 0700 "$scratch/runtime"
  check "systemd accepts the user unit" \
    test -z "$(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze --user verify "$user_unit" 2>&1)"
fi
config_and_pair

# --- serve, as the unit runs it ----------------------------------------------------------------------
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
check "the unit runs serve on the state directory as its user" \
  test "$exec_start $(sed -n 's/^User=//p' "$unit")" = "/usr/bin/kestrelbox-roon -config-dir $dir serve $user"
read -r -a serve_cmd <<<"$exec_start"
if [ "$systemd" = yes ]; then
  # systemd runs here. First a probe runs with the unit's sandbox and tries what it allows and
  # what it forbids; markers in /tmp and /home must stay out of its sight.
  touch /tmp/kestrelbox-probe-marker
  mkdir -p /home/kestrelbox-probe-marker
  sed -e 's|^ExecStart=.*|ExecStart=/usr/bin/python3 /run/kestrelbox-test/sandbox-probe.py|' \
    -e 's/^Type=exec/Type=oneshot/' -e '/^Restart/d' -e '/^StartLimit/d' -e '/^\[Install\]/,$d' "$unit" \
    >/run/systemd/system/kestrelbox-sandbox-probe.service
  systemctl daemon-reload
  systemctl start kestrelbox-sandbox-probe.service || true
  journalctl -u kestrelbox-sandbox-probe.service -o cat --no-pager | grep -E '^(ok|FAIL|    )' | sed 's/^/  probe: /'
  check "the service's sandbox holds" test "$(systemctl show -P Result kestrelbox-sandbox-probe.service)" = success
  rm -rf /run/systemd/system/kestrelbox-sandbox-probe.service /tmp/kestrelbox-probe-marker \
    /home/kestrelbox-probe-marker
  systemctl daemon-reload
  # As the README says: started now and at every boot.
  systemctl enable --now kestrelbox-roon.service 2>/dev/null
  check "the unit is enabled" test "$(systemctl is-enabled kestrelbox-roon.service)" = enabled
  echo "test-install: serve runs as the systemd unit"
else
  # No systemd as PID 1 here: the same command, user, directory and umask, a clean environment
  # like systemd's, no new privileges and no capabilities.
  (
    umask 0077
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$user" \
      LOGNAME="$user" SHELL="$shell" SSL_CERT_FILE="$SSL_CERT_FILE" \
      setpriv --reuid "$user" --regid "$user" --init-groups --no-new-privs --bounding-set -all --inh-caps -all \
      -- "${serve_cmd[@]}"
  ) 2>"$scratch/serve.err" &
  serve_pid=$!
  echo "test-install: systemd is not PID 1 here; serve runs as the unit would, without its sandbox"
fi

# Snapshots arrive, and keep arriving as the Core's tracks change.
check "a first snapshot arrives" seen "$scratch/service.err" 'service: snapshot 1:' "$service_pid"
check "later snapshots arrive as tracks change" seen "$scratch/service.err" 'service: snapshot 3:' "$service_pid"
check "covers arrive" seen "$scratch/service.err" 'service: cover ' "$service_pid"

# A second word on the directory in use is refused by its lock and changes nothing.
status=0
runuser -u "$user" -- kestrelbox-roon -config-dir "$dir" -bridge "$origin" config 2>"$scratch/second.err" || status=$?
check "a second word while serve runs fails" test "$status" -eq 1
check "it is refused by the directory lock" grep -q 'another connector command is using this config directory' \
  "$scratch/second.err"
# serve may have raised the sequence meanwhile; the stored Roon host must still be there.
check "the refused config changed nothing" grep -q "\"roonHost\": \"$core\"" "$dir/config.json"

if [ -n "$serve_pid" ]; then
  kill -TERM "$serve_pid"
  status=0
  wait "$serve_pid" || status=$?
  serve_pid=""
  check "serve ends with status 0 on SIGTERM" test "$status" -eq 0
else
  # A crash brings it back (Restart=on-failure), and the snapshots go on.
  systemctl kill --signal=KILL kestrelbox-roon.service
  restarted() {
    local _
    for _ in $(seq 600); do
      [ "$(systemctl show -P NRestarts kestrelbox-roon.service)" = 1 ] && return 0
      sleep 0.1
    done
    return 1
  }
  check "after a crash the unit restarts" restarted
  check "and uploads again" snapshots_arrive
fi

# --- remove keeps the state; installing again carries on; purge deletes it --------------------------
dpkg --remove kestrelbox-roon >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log" >&2; exit 1; }
check "remove takes the program away" test ! -e /usr/bin/kestrelbox-roon
check "remove takes the units away" test ! -e "$unit" -a ! -e "$user_unit"
check "remove keeps the state directory" grep -q '"token": "token-1-' "$dir/config.json"
check "remove keeps the user that owns it" test "$(stat -c '%U %a' "$dir")" = "$user 700"
[ "$systemd" = no ] || check "remove stopped the unit" test "$(systemctl is-active kestrelbox-roon.service)" != active

apt_install "$roon_deb"
if [ "$systemd" = yes ]; then
  # Still enabled from before the remove: installing again starts it.
  check "installed again, the still enabled unit runs again" snapshots_arrive
  systemctl stop kestrelbox-roon.service
  check "the unit stopped cleanly" test "$(systemctl show -P Result kestrelbox-roon.service)" = success
fi
status=0
echo TEST-PAIRING-CODE | runuser -u "$user" -- kestrelbox-roon -config-dir "$dir" pair >/dev/null \
  2>"$scratch/repair.err" || status=$?
check "installed again, the kept directory is still the paired connector's" \
  grep -q 'connector is already claimed' "$scratch/repair.err"
purge_all kestrelbox-roon

# === 2. upgrade from the single package kestrelbox ===================================================
if [ -z "$old_deb" ]; then
  echo "test-install: no earlier package given; the upgrade is not tested"
else
  old_version=$(dpkg-deb --field "$old_deb" Version)
  echo "test-install: installing $(basename "$old_deb"), then upgrading to the two packages"
  check "the earlier package is the single kestrelbox" test "$(dpkg-deb --field "$old_deb" Package)" = kestrelbox
  apt_install "$old_deb"
  config_and_pair
  token=$(grep '"token": "token-' "$dir/config.json")
  uid=$(id -u "$user")
  if [ "$systemd" = yes ]; then
    systemctl enable --now kestrelbox-roon.service 2>/dev/null
    check "the earlier package's service runs" snapshots_arrive
  fi

  apt_install "$roon_deb" "$companion_deb" "$transitional_deb"
  for package in kestrelbox-roon kestrelbox-companion kestrelbox; do
    check "$package is installed" test "$(package_state "$package")" = installed
  done
  # Upgraded, not removed: a removed kestrelbox would keep its old postrm, whose purge deletes the
  # user and the directory the new packages use.
  check "kestrelbox $old_version was upgraded to the transitional package" \
    test "$(dpkg-query -W -f='${Version}' kestrelbox)" = "$(dpkg-deb --field "$transitional_deb" Version)"
  check "both programs are there" test -x /usr/bin/kestrelbox-roon -a -x /usr/bin/KestrelBoxCompanion
  check "the units are there" test -f "$unit" -a -f "$user_unit"
  check "the service user is kept, with its id" test "$(id -u "$user")" = "$uid"
  check "the state directory is kept, the user's and private" \
    test "$(stat -c '%U %G %a' "$dir")" = "$user $user 700"
  check "the claimed connector is kept" grep -qF "$token" "$dir/config.json"
  if [ "$systemd" = yes ]; then
    check "the service is still enabled" test "$(systemctl is-enabled kestrelbox-roon.service)" = enabled
    check "and uploads again" snapshots_arrive
    check "it is the new connector that runs" \
      test "$(readlink "/proc/$(systemctl show -P MainPID kestrelbox-roon.service)/exe")" = /usr/bin/kestrelbox-roon
  fi
  dpkg --purge kestrelbox >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log" >&2; exit 1; }
  check "purging the transitional package keeps the state directory" grep -qF "$token" "$dir/config.json"
  check "and the service user" test "$(id -u "$user")" = "$uid"
  check "and the programs" test -x /usr/bin/kestrelbox-roon -a -x /usr/bin/KestrelBoxCompanion
  [ "$systemd" = no ] || systemctl stop kestrelbox-roon.service
  purge_all kestrelbox-companion kestrelbox-roon
fi

echo "test-install: $checks passed, 0 failed"
