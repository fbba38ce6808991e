#!/usr/bin/env python3
"""The companion's footprint beside a bare Qt 6 tray app, in one private desktop, read at the same moments.
Reports figures; it never fails on one.

    bench/companion/footprint.py [idle seconds=60] [sni|xembed] [no-player]   KB_BUILD_DIR=dir (default build/bench)

Xvfb with a tray: the tray-watcher stand-in (StatusNotifierItem, default) or trayer (XEmbed); a private session
bus and keyring (see testing/desktop/private_desktop.py). Side by side:
  companion   the Release companion, paired at once by the connector proxy, Roon off, reading a silent mpv over
              MPRIS once a second (what a desktop user's idle companion does)
  bare        bench/companion/bare_tray.cpp: icon and a menu of the same size; its window holds as many widgets as
              the companion's settings window (settings_widget_count), kept hidden after closing
  bare, del   the same, its window deleted on close
  floor       bench/companion/contract_floor.cpp --gui: a tray app that does only the idle contract's I/O (a line
              to a child that echoes it, every second), the floor of the companion's CPU and wake-ups at the same
              moments on the same machine
Two phases of `idle` seconds each: idle in the tray, then again after each window was opened (the companion's by
the showSettings signal, the bare apps' by their own signal; the floor has none) and closed (Ctrl+W through xdotool). Per phase and
process: VmRSS, Pss and Private_Dirty (smaps_rollup), threads, and the CPU time its threads were scheduled in the
phase (/proc/PID/task/*/schedstat, nanoseconds, per thread; a thread that ends during the phase takes its part
along, which the thread counts show), and its wake-ups a second (the times its threads were scheduled in, the
third schedstat field), split into the context switches where a thread slept and was woken and those where it was
preempted and ran again (/proc/PID/task/*/status), and the CPU and wake-ups per thread of the companion. With `no-player` no mpv runs; else mpv plays a
tagged ten-minute file.
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "desktop"))
import private_desktop  # noqa: E402

COLUMNS = ("companion", "floor", "bare", "bare, del")


def emit(path, interface, member):
    subprocess.run(["busctl", "--user", "emit", path, interface, member], check=True)


TITLES = {"companion": "^KestrelBox Companion$", "bare": "^Bare tray$", "bare, del": "^Bare tray$"}


def window_of(name, pid, env):
    """The shown window of one column's process (not its tray icon, which XEmbed makes a window too)."""
    search = ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", TITLES[name]]
    out = subprocess.run(search, env=env, capture_output=True, text=True).stdout.split()
    return out[-1] if out else None


def wakeups(pid):
    """Times each thread was scheduled in so far, by thread."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                counts[task] = int(f.read().split()[2])
        except FileNotFoundError:
            pass
    return counts


def switches(pid):
    """Each thread's voluntary context switches (it slept and was woken) and involuntary ones (it was preempted,
    then ran again) so far, by thread."""
    counts = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                fields = dict(line.split(":", 1) for line in f if "ctxt_switches" in line)
            counts[task] = (int(fields["voluntary_ctxt_switches"]), int(fields["nonvoluntary_ctxt_switches"]))
        except FileNotFoundError:
            pass
    return counts


def thread_names(pid):
    names = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names[task] = f.read().strip()
        except FileNotFoundError:
            pass
    return names


def phase(pids, idle):
    before = {name: (private_desktop.figures(pid), wakeups(pid), switches(pid)) for name, pid in pids.items()}
    time.sleep(idle)
    after = {name: (private_desktop.figures(pid), wakeups(pid), switches(pid)) for name, pid in pids.items()}
    for name, pid in pids.items():
        figures, counts, switched = after[name]
        for kind, i in (("voluntary", 0), ("preempted", 1)):
            figures[kind] = sum(n[i] - before[name][2].get(task, (0, 0))[i] for task, n in switched.items()) / idle
        figures["cpu_ms"] = private_desktop.cpu_ms_between(before[name][0], figures)
        figures["wakeups"] = sum(n - before[name][1].get(task, 0) for task, n in counts.items()) / idle
        names = thread_names(pid)
        figures["per_thread"] = [(names.get(task, task), (ns - before[name][0]["cpu_ns"].get(task, 0)) / 1e6,
                                  (counts.get(task, 0) - before[name][1].get(task, 0)) / idle)
                                 for task, ns in sorted(figures["cpu_ns"].items(), key=lambda t: int(t[0]))]
    return {name: after[name][0] for name in pids}


def print_table(title, figures, idle):
    print(title)
    print("  %-26s" % "" + "".join("%14s" % c for c in COLUMNS))
    rows = (("VmRSS, MiB", lambda f: "%.1f" % (f["rss"] / 1024)),
            ("Pss, MiB", lambda f: "%.1f" % (f["pss"] / 1024)),
            ("Private_Dirty, MiB", lambda f: "%.1f" % (f["private_dirty"] / 1024)),
            ("threads", lambda f: "%d" % f["threads"]),
            ("CPU ms in %.0f s" % idle, lambda f: "%.1f" % f["cpu_ms"]),
            ("CPU, % of a core", lambda f: "%.3f" % (f["cpu_ms"] / (idle * 10))),
            ("wake-ups a second", lambda f: "%.1f" % f["wakeups"]),
            ("… woken from sleep", lambda f: "%.1f" % f["voluntary"]),
            ("… after a preemption", lambda f: "%.1f" % f["preempted"]))
    for label, cell in rows:
        print("  %-26s" % label + "".join("%14s" % cell(figures[c]) for c in COLUMNS))
    print("  the companion's threads: " + "; ".join("%s %.1f ms, %.2f wake-ups/s" % t
                                                   for t in figures["companion"]["per_thread"]))


def main():
    idle = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    tray = sys.argv[2] if len(sys.argv) > 2 else "sni"
    player = "no-player" not in sys.argv[3:]
    desktop = private_desktop.Desktop(os.environ.get("KB_BUILD_DIR", "build/bench"))
    try:
        count = subprocess.run([desktop.binary("bench", "settings_widget_count")], capture_output=True, text=True,
                               check=True)
        widgets = int(count.stdout)
        display = desktop.x_display()
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        watcher = None
        if tray == "sni":
            watcher = desktop.watcher()
        else:
            desktop.trayer(display)
        if player:
            desktop.music_player()
        app = desktop.companion()
        log = os.path.join(desktop.scratch, "companion.log")
        companion = desktop.start([app], env=env, stderr=open(log, "w"))
        bare = desktop.binary("bench", "bare_tray")
        pids = {"companion": companion.pid,
                "floor": desktop.start([desktop.binary("bench", "contract_floor"), "100000", "--gui"], env=env).pid,
                "bare": desktop.start([bare, str(widgets)], env=env).pid,
                "bare, del": desktop.start([bare, str(widgets), "--delete-on-close"], env=env).pid}
        if watcher:
            for _ in pids:
                watcher.next_item()
        private_desktop.wait_until("'Local helper ready'", lambda: "status: Local helper ready" in open(log).read(),
                                   step=0.1)
        # Start-up work (the first status, the first snapshots, the first MPRIS reads) is over by then.
        time.sleep(10)
        idle_figures = phase(pids, idle)

        emit("/com/marrowgate/kestrelbox", "com.marrowgate.kestrelbox", "showSettings")
        emit("/com/marrowgate/kestrelbox/bench", "com.marrowgate.kestrelbox.bench", "showWindow")
        windows = {name: private_desktop.wait_until("window of " + name, lambda n=name: window_of(n, pids[n], env),
                                                    step=0.1) for name in pids if name in TITLES}
        time.sleep(2)  # painted and settled
        for name, window in windows.items():
            subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "ctrl+w"], env=env, check=True)
            private_desktop.wait_until(name + " window closed", lambda n=name: not window_of(n, pids[n], env),
                                       step=0.1)
        time.sleep(5)
        closed_figures = phase(pids, idle)

        print("tray: %s; settings window: %d widgets; idle phases of %.0f s; %s" %
              (tray, widgets, idle, "mpv playing" if player else "no player"))
        print_table("idle in the tray", idle_figures, idle)
        print_table("after the window was opened and closed", closed_figures, idle)
        children = subprocess.run(["pgrep", "-P", str(companion.pid)], capture_output=True, text=True).stdout.split()
        connectors = [c for p in children for c in
                      subprocess.run(["pgrep", "-P", p], capture_output=True, text=True).stdout.split()]
        if connectors:
            f = private_desktop.figures(int(connectors[0]))
            print("the connector the companion runs (behind the proxy): VmRSS %.1f MiB, Pss %.1f MiB, "
                  "Private_Dirty %.1f MiB" % (f["rss"] / 1024, f["pss"] / 1024, f["private_dirty"] / 1024))
    finally:
        desktop.close()


if __name__ == "__main__":
    private_desktop.run_bench(main)
