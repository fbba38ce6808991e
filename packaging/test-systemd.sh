#!/usr/bin/env bash
# Runs packaging/test-install.sh under a real systemd, for machines where systemd is not PID 1:
# boots this machine's own system in a container (systemd-nspawn) over a throw-away overlay of
# its root, with nothing but loopback networking, so that the install test starts the real
# kestrelbox-roon.service with its whole sandbox. Nothing the container writes reaches the host.
#   packaging/test-systemd.sh BUILD_DIR DEB... [-- COMMAND...]
# The arguments are packaging/test-install.sh's. With a COMMAND, that runs in the container instead
# of the install test (to look around).
# Needs root and systemd-nspawn (Debian package systemd-container). Exits 77 when no container
# can be booted here, so a caller can fall back to the install test without systemd.
set -euo pipefail
build=$(realpath "${1:?usage: test-systemd.sh BUILD_DIR DEB... [-- COMMAND...]}")
shift
debs=()
while [ "$#" -gt 0 ] && [ "$1" != -- ]; do
  debs+=("$(realpath "$1")")
  shift
done
[ "$#" -eq 0 ] || shift
src=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "test-systemd: SKIPPED: needs root"
  exit 0
fi
if ! command -v systemd-nspawn >/dev/null; then
  echo "test-systemd: SKIPPED: systemd-nspawn is not installed (apt-get install systemd-container)"
  exit 0
fi

top=$(mktemp -d)
nspawn_pid=""
cleanup() {
  local status=$?
  trap - EXIT
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true # nspawn shuts the container down
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount "$top/root" 2>/dev/null || true
  umount "$top/layers" 2>/dev/null || true
  rm -rf "$top"
  exit "$status"
}
trap cleanup EXIT

# The container's root: this machine's root, read through an overlay whose changes stay in memory.
mkdir "$top/layers" "$top/root"
mount -t tmpfs -o size=2G,mode=0700 kb-layers "$top/layers" || { echo "test-systemd: cannot mount here" >&2; exit 77; }
mkdir "$top/layers/upper" "$top/layers/work"
mount -t overlay kb-root -o "lowerdir=/,upperdir=$top/layers/upper,workdir=$top/layers/work" "$top/root" ||
  { echo "test-systemd: cannot mount an overlay of / here" >&2; exit 77; }
# Only what the test needs starts: none of the machine's own services or timers.
rm -f "$top"/root/etc/systemd/system/{multi-user,timers,sysinit}.target.wants/*
# A booted host lets maintainer scripts start and stop services; a container image's policy-rc.d
# (exit 101: do nothing) would hide what the package's scripts do.
rm -f "$top/root/usr/sbin/policy-rc.d"
# A container's first boot asks questions otherwise.
[ -s "$top/root/etc/machine-id" ] || systemd-machine-id-setup --root="$top/root" >/dev/null

# The tree, the package and the stand-ins are bound in at the same paths, also when they live on
# another file system than the root.
binds=(--bind-ro="$src")
for path in $(for deb in "${debs[@]}"; do dirname "$deb"; done | sort -u) "$build"; do
  case $path/ in "$src"/*) ;; *) binds+=(--bind-ro="$path") ;; esac
done
# nspawn keeps its state under /run/systemd/nspawn and insists that it is a tmpfs: it gets one of
# its own, in a mount namespace of its own, so the machine's /run stays as it is. Without a
# systemd on the machine there is no bus to register with or scope to move into.
mkdir -p /run/systemd/nspawn
unshare --mount --propagation private -- sh -c 'mount -t tmpfs kb-nspawn /run/systemd/nspawn && exec "$@"' sh \
  systemd-nspawn --quiet --boot --directory="$top/root" --private-network --machine=kb-test "${binds[@]}" \
  --register=no --keep-unit --link-journal=no --console=passive >"$top/boot.log" 2>&1 &
nspawn_pid=$!

# The container's PID 1 is nspawn's child; wait until its systemd has finished starting up.
init=""
for _ in $(seq 200); do
  init=$(pgrep -P "$nspawn_pid" | head -n1) || true
  [ -n "$init" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$top/boot.log" >&2; exit 77; }
  sleep 0.1
done
[ -n "$init" ] || { echo "test-systemd: the container did not start" >&2; cat "$top/boot.log" >&2; exit 77; }
inside() { nsenter --target "$init" --mount --uts --ipc --net --pid -- "$@"; }
state=""
for _ in $(seq 1200); do
  state=$(inside systemctl is-system-running 2>/dev/null) || true
  case $state in running | degraded) break ;; esac
  sleep 0.1
done
echo "test-systemd: systemd in the container is $state"
case $state in running | degraded) ;; *) cat "$top/boot.log" >&2; exit 77 ;; esac

if [ "$#" -eq 0 ]; then set -- "$src/packaging/test-install.sh" "$build" "${debs[@]}"; fi
inside env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"
