#!/usr/bin/env python3
"""The companion's launch → tray item registered, on X11 and on Wayland, and its memory on each. Reports figures;
it never fails on one.

    bench/companion/tray_launch_bench.py [runs=5] [idle seconds=20]      KB_BUILD_DIR=dir (default build/bench)

In one private session (see testing/desktop/private_desktop.py), three ways a tray item gets to a tray:
  X11 · XEmbed         Xvfb with trayer; registered = the icon window is inside trayer's panel (polled every few ms)
  X11 · SNI            Xvfb with the tray-watcher stand-in on the bus; registered = RegisterStatusNotifierItem arrived
  Wayland · SNI        weston headless, the same stand-in; Wayland has only this way
Each way gets a launch that is not counted (the first one makes the storage key), then `runs` launches from process
start to registration. The last launch stays `idle` seconds in the tray (paired, polling a silent mpv over MPRIS)
and its VmRSS, Pss, Private_Dirty and threads are read.
"""
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "desktop"))
import private_desktop  # noqa: E402


def embedded(env):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    panel = tree.find('"panel"')
    return panel >= 0 and '"KestrelBoxCompanion"' in "\n".join(tree[panel:].splitlines()[:6])


def launch(desktop, app, env, watcher):
    """Milliseconds from starting the companion to its tray item's registration, and the running process."""
    start = time.monotonic()
    process = desktop.start([app], env=env)
    if watcher:
        at = watcher.next_item()
    else:
        at = private_desktop.wait_until("icon in trayer's panel", lambda: embedded(env) and time.monotonic())
    return (at - start) * 1000, process


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    idle = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    desktop = private_desktop.Desktop(os.environ.get("KB_BUILD_DIR", "build/bench"))
    try:
        display = desktop.x_display()
        desktop.trayer(display)
        socket = desktop.wayland_display()
        desktop.music_player()
        app = desktop.companion()
        x11 = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        x11.pop("WAYLAND_DISPLAY", None)
        wayland = dict(os.environ, WAYLAND_DISPLAY=socket, QT_QPA_PLATFORM="wayland")
        wayland.pop("DISPLAY", None)
        results = []
        watcher = None
        for name, env, sni in (("X11 · XEmbed (trayer)", x11, False), ("X11 · SNI", x11, True),
                               ("Wayland · SNI", wayland, True)):
            if sni and not watcher:
                watcher = desktop.watcher()
            times = []
            for run in range(runs + 1):
                ms, process = launch(desktop, app, env, watcher)
                if run > 0:
                    times.append(ms)
                if run < runs:
                    desktop.stop(process)
                    if not sni:
                        private_desktop.wait_until("icon gone from the panel", lambda: not embedded(env))
            time.sleep(idle)
            results.append((name, times, private_desktop.figures(process.pid)))
            desktop.stop(process)
        print("launch → tray item registered, ms (%d launches each, after one not counted)" % runs)
        print("  %-22s %8s %8s %8s   runs" % ("", "median", "min", "max"))
        for name, times, _ in results:
            print("  %-22s %8.0f %8.0f %8.0f   %s" % (name, statistics.median(times), min(times), max(times),
                                                    " ".join("%.0f" % t for t in times)))
        print("the companion after %.0f s in the tray (paired, polling MPRIS), MiB" % idle)
        print("  %-22s %8s %8s %14s %8s" % ("", "VmRSS", "Pss", "Private_Dirty", "threads"))
        for name, _, f in results:
            print("  %-22s %8.1f %8.1f %14.1f %8d" % (name, f["rss"] / 1024, f["pss"] / 1024,
                                                     f["private_dirty"] / 1024, f["threads"]))
    finally:
        desktop.close()


if __name__ == "__main__":
    private_desktop.run_bench(main)
