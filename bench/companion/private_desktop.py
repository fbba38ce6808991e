"""A private desktop for the companion's benchmarks: X and Wayland displays, trays, the service stand-in, a silent
MPRIS player, a copy of the companion that pairs at once, and what /proc tells about a process.

Everything runs inside companion/tests/session.sh --keyring (own HOME, XDG folders, session bus and keyring) and
on 127.0.0.1 only; Roon stays off, so nothing searches the network.
"""
import json
import os
import queue
import random
import shutil
import subprocess
import sys
import threading
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run_in_session(argv):
    """Re-runs this script inside a private session unless it already is in one."""
    if os.environ.get("KB_SESSION_INNER"):
        return
    script = os.path.join(ROOT, "companion", "tests", "session.sh")
    os.execv(script, [script, "--keyring", sys.executable] + argv)


def wait_until(what, check, seconds=30.0, step=0.005):
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise RuntimeError("no " + what + " within %.0f s" % seconds)
        time.sleep(step)


def figures(pid):
    """VmRSS, Pss and Private_Dirty in KiB, the number of threads, and the CPU time of each thread in ns."""
    out = {"threads": len(os.listdir("/proc/%d/task" % pid)), "cpu_ns": {}}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss"] = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("Pss", "Private_Dirty"):
                out[key.lower()] = int(line.split()[1])
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                out["cpu_ns"][task] = int(f.read().split()[0])
        except FileNotFoundError:
            pass  # the thread ended between the listing and the read
    return out


def cpu_ms_between(before, after):
    """CPU time scheduled between two readings of figures(): what each thread alive at the second reading ran
    since the first (all of it for a thread started since). A thread that ended in between takes its part along."""
    return sum(ns - before["cpu_ns"].get(task, 0) for task, ns in after["cpu_ns"].items()) / 1e6


class Watcher:
    """The tray-watcher stand-in, with each line it prints and when it came."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.strip()))

    def next_item(self, seconds=30.0):
        """The time the next tray item registered."""
        deadline = time.monotonic() + seconds
        while True:
            at, line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if line.startswith("item "):
                return at


class Desktop:
    def __init__(self, build):
        self.build = os.path.realpath(build)
        self.processes = []
        self.scratch = os.path.join(os.environ["XDG_RUNTIME_DIR"], "bench")
        os.makedirs(self.scratch, mode=0o700)

    def binary(self, *parts):
        path = os.path.join(self.build, *parts)
        if not os.access(path, os.X_OK):
            sys.exit("build %s first (see bench/companion/README.md)" % path)
        return path

    def start(self, args, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process, seconds=10):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(seconds)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def close(self):
        for process in reversed(self.processes):
            self.stop(process)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def x_display(self):
        display = ":%d" % random.randint(500, 899)
        self.start(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"])
        env = dict(os.environ, DISPLAY=display)
        wait_until("X display", lambda: subprocess.run(["xdotool", "getdisplaygeometry"], env=env,
                                                       capture_output=True).returncode == 0, step=0.1)
        return display

    def trayer(self, display):
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--SetDockType", "true"], env=dict(os.environ, DISPLAY=display))
        time.sleep(1)

    def wayland_display(self):
        socket = "kb-bench-%d" % os.getpid()
        self.start(["weston", "--backend=headless-backend.so", "--socket=" + socket, "--no-config", "--idle-time=0"])
        wait_until("weston", lambda: os.path.exists(os.path.join(os.environ["XDG_RUNTIME_DIR"], socket)), step=0.05)
        return socket

    def watcher(self):
        watcher = Watcher(self.start([self.binary("testing", "tray-watcher", "tray-watcher")],
                                     stdout=subprocess.PIPE, text=True))
        _, line = watcher.lines.get(timeout=30)
        assert line.startswith("host "), line
        return watcher

    def service(self):
        out = os.path.join(self.scratch, "service.out")
        os.mkdir(os.path.join(self.scratch, "service"), 0o700)
        self.start([self.binary("testing", "service", "kb-service"), "-dir", os.path.join(self.scratch, "service"),
                    "-summary"], stdout=open(out, "w"))

        def read():
            lines = dict(line.split(" ", 1) for line in open(out).read().splitlines() if " " in line)
            return lines if "ca" in lines and "origin" in lines else None

        lines = wait_until("service stand-in", read, step=0.05)
        return lines["origin"].strip(), lines["ca"].strip()

    def music_player(self):
        """A silent mpv on the session bus, for the companion to read over MPRIS once a second."""
        self.start(["mpv", "--no-config", "--script=/etc/mpv/scripts/mpris.so", "--ao=null", "--vo=null",
                    "--loop=inf", "--title=Bench tone", "av://lavfi:sine=frequency=440"])
        time.sleep(1)

    def companion(self):
        """A copy of the Release companion beside the connector proxy, which pairs the connector at once, so the
        engine publishes and the music controller polls; Roon off. Returns the copy's path."""
        origin, ca = self.service()
        settings = os.path.join(os.environ["XDG_CONFIG_HOME"], "KestrelBox")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "KestrelBoxCompanion.conf"), "w") as f:
            f.write("[General]\nbridgeOrigin=%s\nroonEnabled=false\nappleMusicEnabled=true\nopenedSettings=true\n"
                    % origin)
        bin_dir = os.path.join(self.scratch, "bin")
        os.mkdir(bin_dir)
        app = os.path.join(bin_dir, "KestrelBoxCompanion")
        shutil.copy(self.binary("companion", "app", "KestrelBoxCompanion"), app)
        shutil.copy(os.path.join(ROOT, "bench", "companion", "connector_proxy.py"),
                    os.path.join(bin_dir, "kestrelbox-roon"))
        with open(os.path.join(bin_dir, "proxy.conf"), "w") as f:
            json.dump({"connector": self.binary("connector", "cmd", "kestrelbox-roon", "kestrelbox-roon"), "ca": ca},
                      f)
        return app
