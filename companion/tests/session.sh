#!/usr/bin/env bash
# Runs a test command in a desktop session of its own: private 0700 HOME and XDG directories, a private
# session bus, and with --keyring an unlocked keyring daemon on that bus. Nothing touches the real home.
set -euo pipefail
keyring=0
if [ "${1:-}" = "--keyring" ]; then keyring=1; shift; fi
if [ -z "${KB_SESSION_INNER:-}" ]; then
  root=$(mktemp -d /tmp/kb-session.XXXXXX)
  trap 'rm -rf "$root"' EXIT
  mkdir -m 0700 -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime"
  export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
         XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" QT_QPA_PLATFORM=offscreen
  unset DISPLAY WAYLAND_DISPLAY
  args=("$@")
  [ "$keyring" = 1 ] && args=(--keyring "${args[@]}")
  KB_SESSION_INNER=1 dbus-run-session -- "$0" "${args[@]}"
  exit $?
fi
if [ "$keyring" = 1 ]; then
  # A login keyring with a throw-away password, unlocked for this session only.
  eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
fi
status=0
"$@" || status=$?
[ "$keyring" = 1 ] && pkill -u "$(id -u)" -f "gnome-keyring-daemon.*$XDG_RUNTIME_DIR" 2>/dev/null || true
exit $status
