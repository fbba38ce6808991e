"""A private desktop for the companion's session tests, screenshots and benchmarks: X and Wayland displays, trays,
the tray-watcher and notification stand-ins, the service stand-in, a silent MPRIS player, copies of the companion
beside a connector of the caller's choice, the tray item's properties over the bus, and what /proc tells about a
process.

Everything runs inside companion/tests/session.sh (own HOME, XDG folders, session bus and, with --keyring, keyring;
run_in_session re-runs a script there) and on 127.0.0.1 only; Roon stays off, so nothing searches the network.
"""
import json
import os
import queue
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import traceback

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SKIP = 77  # ctest's SKIP_RETURN_CODE for the session tests
WINDOW_TITLE = "KestrelBox Companion"


class Unavailable(Exception):
    """A program this desktop needs cannot run here (a test skips, a script stops)."""


class NotBuilt(RuntimeError):
    """A program of the build is missing: build it first."""


def run_in_session(argv, keyring=True):
    """Re-runs this script inside a private session unless it already is in one."""
    if os.environ.get("KB_SESSION_INNER"):
        return
    script = os.path.join(ROOT, "companion", "tests", "session.sh")
    os.execv(script, [script] + (["--keyring"] if keyring else []) + [sys.executable] + argv)


def run_bench(main):
    """Runs a benchmark script's main in a private session; a program the desktop lacks ends it with a message."""
    run_in_session(sys.argv)
    try:
        main()
    except (Unavailable, NotBuilt) as missing:
        sys.exit("%s (see bench/companion/README.md)" % missing)


def wait_until(what, check, seconds=30.0, step=0.005, alive=()):
    """Polls check() until it returns something true and returns that. Raises RuntimeError after `seconds`, or at
    once when one of the `alive` processes has ended."""
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        for process in alive:
            if process.poll() is not None:
                raise RuntimeError("%s: %s ended with status %s" % (what, process.args[0], process.returncode))
        if time.monotonic() > deadline:
            raise RuntimeError("no %s within %.0f s" % (what, seconds))
        time.sleep(step)


def read_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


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


# The session bus, through busctl.

def bus_call(destination, path, interface, method, signature="", *args):
    out = subprocess.run(["busctl", "--user", "--json=short", "call", "--", destination, path, interface, method] +
                         ([signature] + [str(a) for a in args] if signature else []),
                         capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        raise RuntimeError("%s.%s on %s%s: %s" % (interface, method, destination, path, out.stderr.strip()))
    return json.loads(out.stdout)["data"] if out.stdout.strip() else None


def emit_show_settings():
    subprocess.run(["busctl", "--user", "emit", "/com/marrowgate/kestrelbox", "com.marrowgate.kestrelbox",
                    "showSettings"], check=True, timeout=10)


class TrayItem:
    """A tray item as a tray host sees it over the bus, from the "<service><path>" the watcher printed."""

    def __init__(self, name):
        self.service, path = name.split("/", 1)
        self.path = "/" + path

    def property(self, name):
        """The property's value, or None when it cannot be read (the item is gone, or busy starting)."""
        out = subprocess.run(["busctl", "--user", "--json=short", "get-property", self.service, self.path,
                              "org.kde.StatusNotifierItem", name], capture_output=True, text=True, timeout=10)
        return json.loads(out.stdout)["data"] if out.returncode == 0 else None

    def tooltip(self):
        """The tooltip's text (its title, then its description when there is one)."""
        tooltip = self.property("ToolTip")
        if tooltip is None:
            return None
        return tooltip[2] + ("\n" + tooltip[3] if tooltip[3] else "")

    def icon_pixmaps(self):
        """The item's IconPixmap: (width, height, ARGB32 bytes in network byte order) per size."""
        return [(w, h, bytes(data)) for w, h, data in self.property("IconPixmap") or []]

    def heart(self):
        """"filled" when the largest heart is opaque at its centre, "hollow" when it is see-through there."""
        pixmaps = self.icon_pixmaps()
        if not pixmaps:
            return None
        w, h, data = max(pixmaps)
        alpha = data[4 * (h // 2 * w + w // 2)]
        return "filled" if alpha > 128 else "hollow" if alpha == 0 else None

    def menu(self):
        """The menu's entries in order, each its dbusmenu id and properties."""
        _, (_, _, children) = bus_call(self.service, self.property("Menu"), "com.canonical.dbusmenu", "GetLayout",
                                       "iias", 0, -1, 0)
        entries = []
        for child in children:
            ident, props, _ = child["data"]
            entries.append((ident, {key: value["data"] for key, value in props.items()}))
        return entries

    def click(self, label):
        """Chooses the menu entry titled `label`, as a tray host does when the user clicks it."""
        for ident, props in self.menu():
            if props.get("label") == label:
                bus_call(self.service, self.property("Menu"), "com.canonical.dbusmenu", "Event", "isvu", ident,
                         "clicked", "s", "", 0)
                return
        raise RuntimeError("no menu entry %r" % label)


class LineReader:
    """Each line a process prints, with the time it came."""

    def __init__(self, process):
        self.process = process
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))

    def next(self, prefix, seconds=30.0):
        """(time, line) of the next line that starts with `prefix`; the lines before it are kept in `seen`."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                at, line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError("no line %r from %s within %.0f s" % (prefix, self.process.args[0], seconds))
            self.seen.append(line)
            if line.startswith(prefix):
                return at, line

    def drain(self):
        """The lines that came since the last read."""
        out = []
        while True:
            try:
                out.append(self.lines.get_nowait()[1])
            except queue.Empty:
                self.seen.extend(out)
                return out


class Watcher(LineReader):
    """The tray-watcher stand-in: a StatusNotifierWatcher with a host, printing items and their signals."""

    def next_item(self, seconds=30.0):
        """The time the next tray item registered."""
        return self.next("item ", seconds)[0]


class Notifications(LineReader):
    """The notification-service stand-in: each notification a line, and clicks on them on request."""

    def notifications(self):
        """The notifications shown since the last call, each (id, summary, body, actions)."""
        out = []
        for line in self.drain():
            if line.startswith("notify "):
                _, ident, _, rest = line.split(" ", 3)
                app, summary, body, actions = rest.split("\u241f")
                out.append((int(ident), summary, body.replace("\\n", "\n"), actions.split("\u241e")))
        return out

    def click(self, ident, action="default"):
        self.process.stdin.write("click %d %s\n" % (ident, action))
        self.process.stdin.flush()


class Desktop:
    """Starts what a test, script or benchmark asks for and stops all of it in close()."""

    def __init__(self, build):
        self.build = os.path.realpath(build)
        self.processes = []
        self.scratch = os.path.join(os.environ["XDG_RUNTIME_DIR"], "desktop-%d" % os.getpid())
        os.makedirs(self.scratch, mode=0o700)

    def binary(self, *parts):
        path = os.path.join(self.build, *parts)
        if not os.access(path, os.X_OK):
            raise NotBuilt("build %s first" % path)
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

    def log(self, name):
        """A file in the scratch folder for a process's output."""
        return os.path.join(self.scratch, name)

    # Displays and trays.

    def x_display(self, size="1280x800"):
        display = ":%d" % random.randint(500, 899)
        self.start(["Xvfb", display, "-screen", "0", size + "x24", "-nolisten", "tcp"])
        env = dict(os.environ, DISPLAY=display)
        wait_until("X display", lambda: subprocess.run(["xdotool", "getdisplaygeometry"], env=env,
                                                       capture_output=True).returncode == 0, step=0.1)
        return display

    def trayer(self, display):
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                    "--SetDockType", "true"], env=dict(os.environ, DISPLAY=display))
        time.sleep(1)

    def wayland_display(self, debug=False, pixman=False, size=None):
        """A headless weston on a socket of its own; with `debug` its scene graph can be read (windows()), with
        `pixman` its screen can be shot. Raises Unavailable when weston cannot start here."""
        if not shutil.which("weston"):
            raise Unavailable("weston is not installed (scripts/setup installs it)")
        socket = "kb-desktop-%d-%d" % (os.getpid(), random.randint(0, 1 << 30))
        log = self.log("weston.log")
        args = ["weston", "--backend=headless-backend.so", "--socket=" + socket, "--no-config", "--idle-time=0"]
        if pixman:
            args.append("--use-pixman")
        if size:
            width, height = size.split("x")
            args += ["--width=" + width, "--height=" + height]
        if debug:
            args += ["--debug", "--log=" + log]
        weston = self.start(args, stderr=open(log + ".err", "w"))
        deadline = time.monotonic() + 15
        while not os.path.exists(os.path.join(os.environ["XDG_RUNTIME_DIR"], socket)):
            if weston.poll() is not None or time.monotonic() > deadline:
                raise Unavailable("weston could not start a headless compositor here:\n" +
                                  (read_file(log + ".err") + read_file(log))[-2000:])
            time.sleep(0.05)
        return socket

    def windows(self, socket, pid):
        """The titles of a process's mapped toplevel windows, from weston's scene graph (weston with debug)."""
        return [title for title, _ in self.window_views(socket, pid)]

    def window_views(self, socket, pid):
        """(title, (x1, y1, x2, y2)) of a process's mapped toplevel windows, from weston's scene graph."""
        env = dict(os.environ, WAYLAND_DISPLAY=socket)
        graph = subprocess.run(["weston-debug", "scene-graph"], env=env, capture_output=True, text=True, timeout=10)
        pattern = (r"role xdg_toplevel, PID %d, .*?top-level window '([^']*)'.*\n\s*position: \((-?\d+), (-?\d+)\) "
                   r"-> \((-?\d+), (-?\d+)\)" % pid)
        return [(m.group(1), tuple(int(g) for g in m.groups()[1:])) for m in re.finditer(pattern, graph.stdout)]

    def watcher(self):
        """The tray-watcher stand-in on the session bus, its host registered."""
        watcher = Watcher(self.start([self.binary("testing", "tray-watcher", "tray-watcher")],
                                     stdout=subprocess.PIPE, text=True))
        watcher.next("host ")
        return watcher

    def notifications(self):
        """The notification-service stand-in on the session bus."""
        notifications = Notifications(self.start([self.binary("testing", "notifications", "notifications-standin")],
                                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
        notifications.next("ready")
        return notifications

    # Peers.

    def service(self):
        """The service stand-in on 127.0.0.1: its origin and the CA that signs its certificate."""
        out = self.log("service.out")
        os.mkdir(os.path.join(self.scratch, "service"), 0o700)
        self.start([self.binary("testing", "service", "kb-service"), "-dir", os.path.join(self.scratch, "service"),
                    "-summary"], stdout=open(out, "w"))

        def read():
            lines = dict(line.split(" ", 1) for line in read_file(out).splitlines() if " " in line)
            return lines if "ca" in lines and "origin" in lines else None

        lines = wait_until("service stand-in", read, step=0.05)
        return lines["origin"].strip(), lines["ca"].strip()

    def music_player(self):
        """A silent mpv on the session bus playing a tagged ten-minute file, for the companion to read over MPRIS.
        A file, not an endless generated source: that one's length grows, so mpv sends its Metadata every second,
        which no player of a real track does."""
        track = os.path.join(self.scratch, "bench-tone.ogg")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=600", "-ac", "1", "-ar", "22050", "-c:a", "libvorbis",
                        "-metadata", "title=Bench tone", "-metadata", "artist=KestrelBox bench",
                        "-metadata", "album=Footprint", track], check=True)
        self.start(["mpv", "--no-config", "--script=/etc/mpv/scripts/mpris.so", "--ao=null", "--vo=null",
                    "--loop=inf", track])
        time.sleep(1)

    # The companion.

    def preferences(self, origin, apple_music=False):
        """The companion's preferences: this service origin, Roon off (no search on the network), the settings
        window seen before (so it does not open at start where a tray exists)."""
        folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "KestrelBox")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "KestrelBoxCompanion.conf"), "w") as f:
            f.write("[General]\nbridgeOrigin=%s\nroonEnabled=false\nappleMusicEnabled=%s\nopenedSettings=true\n"
                    % (origin, "true" if apple_music else "false"))

    def companion_copy(self, connector):
        """A copy of the build's companion in a folder of its own with `connector` (a file, copied) beside it as
        its "kestrelbox-roon". Returns the copy's path."""
        bin_dir = os.path.join(self.scratch, "bin")
        os.mkdir(bin_dir)
        app = os.path.join(bin_dir, "KestrelBoxCompanion")
        shutil.copy(self.binary("companion", "app", "KestrelBoxCompanion"), app)
        shutil.copy(connector, os.path.join(bin_dir, "kestrelbox-roon"))
        return app

    def companion(self):
        """A copy of the companion beside the connector proxy of the benchmarks, which pairs the real connector
        at once, so the engine publishes and the music controller polls; Roon off. Returns the copy's path."""
        origin, ca = self.service()
        self.preferences(origin, apple_music=True)
        app = self.companion_copy(os.path.join(ROOT, "bench", "companion", "connector_proxy.py"))
        with open(os.path.join(os.path.dirname(app), "proxy.conf"), "w") as f:
            json.dump({"connector": self.binary("connector", "cmd", "kestrelbox-roon", "kestrelbox-roon"), "ca": ca},
                      f)
        return app


def run_test(build_dir, body):
    """Runs body(desktop) in a private desktop as a ctest program: exits 0, SKIP when something the test needs is
    missing here, or 1 with the companion's log."""
    desktop = Desktop(build_dir)
    status = 0
    try:
        body(desktop)
    except Unavailable as missing:
        print("SKIP: %s" % missing)
        status = SKIP
    except Exception:
        traceback.print_exc()
        status = 1
    finally:
        if status not in (0, SKIP):
            print("companion log:\n" + read_file(desktop.log("companion.log"))[-3000:], file=sys.stderr)
        desktop.close()
    sys.exit(status)

