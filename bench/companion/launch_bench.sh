#!/usr/bin/env bash
# The companion's launch and memory figures, on a virtual X display (Xvfb) with trayer as the tray, in a private
# session with its own bus and keyring (companion/tests/session.sh). Reports, it never fails on a figure.
#
#   bench/companion/launch_bench.sh [runs, default 5] [idle seconds, default 30]    KB_BUILD_DIR=dir (build/release)
#
# Launch: from starting the process to its tray icon embedded in trayer's panel, and to the status line reading
# "Local helper ready" (the companion logs each new status line); both polled from outside every few
# milliseconds, so each figure includes up to one polling round. The first run makes the storage key and the
# private directory; the others reuse them.
#
# Memory: a copy of the companion with a connector proxy beside it (connector_proxy.py: the stand-in service's CA
# trusted, pairing done right after "initialize") so that the engine publishes and the music controller polls an
# MPRIS player (mpv, silent) once a second. VmRSS/Pss of the companion after the idle time in the tray, then after
# the settings window was opened (a second launch) and closed (Ctrl+W) and the same idle time again.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(realpath "${KB_BUILD_DIR:-build/release}")
runs=${1:-5}
idle=${2:-30}
if [ -z "${KB_SESSION_INNER:-}" ]; then
  exec companion/tests/session.sh --keyring "$0" "$runs" "$idle"
fi
app=$build/companion/app/KestrelBoxCompanion
connector=$build/connector/cmd/kestrelbox-roon/kestrelbox-roon
service=$build/testing/service/kb-service
for f in "$app" "$connector" "$service"; do [ -x "$f" ] || { echo "launch_bench: build $f first" >&2; exit 1; }; done

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

display=:$((500 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display QT_QPA_PLATFORM=xcb
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >/dev/null 2>&1 &
pids+=($!)
sleep 1

# The stand-in service on loopback; Roon off, so nothing searches the network.
mkdir -m 0700 "$scratch/service"
"$service" -dir "$scratch/service" -summary >"$scratch/service.out" 2>"$scratch/service.err" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ca ' "$scratch/service.out" 2>/dev/null && break; sleep 0.1; done
origin=$(grep -m1 '^origin ' "$scratch/service.out" | cut -d' ' -f2)
ca=$(grep -m1 '^ca ' "$scratch/service.out" | cut -d' ' -f2)
mkdir -p "$XDG_CONFIG_HOME/KestrelBox"
cat >"$XDG_CONFIG_HOME/KestrelBox/KestrelBoxCompanion.conf" <<CONF
[General]
bridgeOrigin=$origin
roonEnabled=false
appleMusicEnabled=true
openedSettings=true
CONF

now_ms() { date +%s%3N; }
# The tray icon is a window of the companion inside trayer's panel.
embedded() { xwininfo -root -tree 2>/dev/null | grep -A4 '"panel"' | grep -q '"KestrelBoxCompanion"'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }

echo "launch (ms): run, tray icon embedded, status line \"Local helper ready\""
for run in $(seq "$runs"); do
  log=$scratch/launch-$run.log
  start=$(now_ms)
  "$app" 2>"$log" &
  pid=$!
  tray="" ready=""
  while [ $(( $(now_ms) - start )) -lt 30000 ]; do
    if [ -z "$tray" ] && embedded; then tray=$(( $(now_ms) - start )); fi
    if [ -z "$ready" ] && grep -q 'status: Local helper ready' "$log"; then ready=$(( $(now_ms) - start )); fi
    [ -n "$tray" ] && [ -n "$ready" ] && break
  done
  echo "  $run  ${tray:-none}  ${ready:-none}"
  kill -TERM "$pid"; wait "$pid" || true
done

# Memory: the companion beside the proxy; a silent MPRIS player to poll.
mkdir "$scratch/bin"
cp "$app" "$scratch/bin/KestrelBoxCompanion"
cp bench/companion/connector_proxy.py "$scratch/bin/kestrelbox-roon"
printf '{"connector": "%s", "ca": "%s"}\n' "$connector" "$ca" >"$scratch/bin/proxy.conf"
mpv --no-config --script=/etc/mpv/scripts/mpris.so --ao=null --vo=null --loop=inf \
    --title="Bench tone" av://lavfi:sine=frequency=440 >/dev/null 2>&1 &
pids+=($!)
sleep 1
log=$scratch/memory.log
"$scratch/bin/KestrelBoxCompanion" 2>"$log" &
pid=$!
pids+=($pid)
for _ in $(seq 200); do grep -q 'status: Local helper ready' "$log" && break; sleep 0.05; done
sleep "$idle"
child=$(pgrep -P "$(pgrep -P "$pid" -f kestrelbox-roon | head -1)" | head -1 || true)
echo "memory (KiB) of the companion, idle ${idle}s in the tray with the music controller polling:"
echo "  VmRSS $(rss_kib "$pid")  Pss $(pss_kib "$pid")  (connector: VmRSS ${child:+$(rss_kib "$child")})"
"$scratch/bin/KestrelBoxCompanion" 2>>"$log" || true
sleep 2
window=$(xdotool search --name '^KestrelBox Companion$' | tail -1)
echo "  with the settings window open: VmRSS $(rss_kib "$pid")  Pss $(pss_kib "$pid")"
xdotool windowfocus --sync "$window" key ctrl+w
sleep "$idle"
echo "  after closing it and ${idle}s more: VmRSS $(rss_kib "$pid")  Pss $(pss_kib "$pid")"
echo "companion log:"
grep -E 'proxy:|status:' "$log" | sed 's/^/  /' | head -20
echo "snapshots the service received: $(grep -c " snapshot " "$scratch/service.err" || true); the last:"
{ grep -A2 " snapshot " "$scratch/service.err" || true; } | tail -3 | cut -c1-240 | sed 's/^/  /'
echo "proxy: $(cat "$scratch/bin/proxy.log" 2>/dev/null || echo 'no pairing')"
kill -TERM "$pid"; wait "$pid" || true
