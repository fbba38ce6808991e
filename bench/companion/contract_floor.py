#!/usr/bin/env python3
"""The idle contract's floor on this machine, in both kinds of process: contract_floor alone (a bare Qt event loop)
and with --gui (a QApplication on X with an icon in the tray, as the companion is), alternately, `runs` times each,
in one private desktop (Xvfb, the tray-watcher stand-in, a private session bus). Prints each run's line.

    bench/companion/contract_floor.py [seconds=60] [runs=3]   KB_BUILD_DIR=dir (default build/bench)
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "desktop"))
import private_desktop  # noqa: E402


def main():
    seconds = sys.argv[1] if len(sys.argv) > 1 else "60"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    desktop = private_desktop.Desktop(os.environ.get("KB_BUILD_DIR", "build/bench"))
    try:
        env = dict(os.environ, DISPLAY=desktop.x_display(), QT_QPA_PLATFORM="xcb")
        desktop.watcher()
        floor = desktop.binary("bench", "contract_floor")
        for _ in range(runs):
            for kind, extra in (("event loop", []), ("tray app", ["--gui"])):
                out = subprocess.run([floor, seconds] + extra, env=env, capture_output=True, text=True, check=True)
                print("%-10s %s" % (kind, out.stdout.strip()), flush=True)
    finally:
        desktop.close()


if __name__ == "__main__":
    private_desktop.run_bench(main)
