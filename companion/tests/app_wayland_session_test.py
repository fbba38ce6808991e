#!/usr/bin/env python3
"""The companion in a Wayland session: a headless weston, the real companion with QT_QPA_PLATFORM=wayland.

    app_wayland_session_test.py tray|no-tray COMPANION TRAY_WATCHER

Run inside companion/tests/session.sh (private HOME, XDG folders, session bus and keyring). "tray" puts a
StatusNotifierWatcher with a host on the bus (TRAY_WATCHER) and checks that the tray item registers, that its
menu (dbusmenu) carries the menu's titles in order, that no window opens at start, and that the settings window
appears after the show-settings signal. "no-tray" has no watcher: the settings window must open at start.

"The window appears" is read from the compositor: weston's scene graph (weston-debug, weston started with
--debug on its private socket) lists a view with the role xdg_toplevel, the companion's PID and the title
"KestrelBox Companion". A view is only there once the surface is mapped, so this is what a user would see,
not what the app meant to do. Exit 77 (skipped) only when weston cannot start here.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

SKIP = 77
WINDOW_TITLE = "KestrelBox Companion"
# The tray menu as the user sees it; None is a separator, STATUS the status line (disabled, any text).
STATUS = object()
MENU = [STATUS, None, "About KestrelBox Companion…", "Settings…", "Open KestrelBox", "Check for updates…",
        "Reconnect", "Pause connector", None, "Quit KestrelBox"]
SHORTCUTS = {"Settings…": [["Control", ","]], "Quit KestrelBox": [["Control", "Q"]]}

processes = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def start(args, **kwargs):
    process = subprocess.Popen(args, **kwargs)
    processes.append(process)
    return process


def stop_all():
    for process in reversed(processes):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def wait_for(what, check, seconds=30.0, alive=()):
    """Polls check() until it returns something true; fails with `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        for process in alive:
            if process.poll() is not None:
                fail(f"{what}: {process.args[0]} ended with status {process.returncode}")
        if time.monotonic() > deadline:
            fail(f"no {what} within {seconds:.0f} s")
        time.sleep(0.05)


def read_file(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start_weston(runtime):
    if not shutil.which("weston"):
        print("SKIP: weston is not installed (scripts/setup installs it)")
        sys.exit(SKIP)
    socket = "kb-wayland-%d" % os.getpid()
    log = os.path.join(runtime, "weston.log")
    weston = start(["weston", "--backend=headless-backend.so", "--socket=" + socket, "--no-config", "--idle-time=0",
                    "--debug", "--log=" + log], stdout=subprocess.DEVNULL, stderr=open(log + ".err", "w"))
    deadline = time.monotonic() + 15
    while not os.path.exists(os.path.join(runtime, socket)):
        if weston.poll() is not None or time.monotonic() > deadline:
            print("SKIP: weston could not start a headless compositor here:\n" +
                  (read_file(log + ".err") + read_file(log))[-2000:])
            stop_all()
            sys.exit(SKIP)
        time.sleep(0.05)
    return socket


def companion_windows(socket, pid):
    """The titles of the companion's mapped toplevel windows, from weston's scene graph."""
    env = dict(os.environ, WAYLAND_DISPLAY=socket)
    graph = subprocess.run(["weston-debug", "scene-graph"], env=env, capture_output=True, text=True, timeout=10)
    return re.findall(r"role xdg_toplevel, PID %d, .*?top-level window '([^']*)'" % pid, graph.stdout)


def bus_call(destination, path, interface, method, signature="", *args):
    out = subprocess.run(["busctl", "--user", "--json=short", "call", "--", destination, path, interface, method] +
                         ([signature] + [str(a) for a in args] if signature else []),
                         capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        fail(f"{interface}.{method} on {destination}{path}: {out.stderr.strip()}")
    return json.loads(out.stdout)["data"]


def item_property(service, path, name):
    return bus_call(service, path, "org.freedesktop.DBus.Properties", "Get", "ss", "org.kde.StatusNotifierItem",
                    name)[0]["data"]


def check_menu(service, menu_path):
    _, (_, _, children) = bus_call(service, menu_path, "com.canonical.dbusmenu", "GetLayout", "iias", 0, -1, 0)
    got = []
    for child in children:
        _, props, _ = child["data"]
        props = {key: value["data"] for key, value in props.items()}
        got.append(props)
    if len(got) != len(MENU):
        fail(f"the menu has {len(got)} entries, expected {len(MENU)}: {got}")
    for expected, props in zip(MENU, got):
        if expected is None:
            if props.get("type") != "separator":
                fail(f"expected a separator, got {props}")
        elif expected is STATUS:
            if props.get("enabled", True) or not props.get("label"):
                fail(f"the first entry should be the disabled status line, got {props}")
        else:
            if props.get("label") != expected or not props.get("enabled", True):
                fail(f"expected the enabled entry {expected!r}, got {props}")
            if props.get("shortcut", []) != SHORTCUTS.get(expected, []):
                fail(f"{expected!r} has the shortcut {props.get('shortcut')}, expected {SHORTCUTS.get(expected)}")
    print("menu: " + " | ".join(p.get("label", "---") for p in got))


def main():
    mode, companion, watcher_program = sys.argv[1:4]
    runtime = os.environ["XDG_RUNTIME_DIR"]
    socket = start_weston(runtime)

    watcher_out = os.path.join(runtime, "tray-watcher.out")
    watcher = None
    if mode == "tray":
        watcher = start([watcher_program], stdout=open(watcher_out, "w"))
        wait_for("tray host", lambda: "host " in read_file(watcher_out), alive=[watcher])

    # Loopback only and the window seen before: it must open at start only when there is no tray.
    settings = os.path.join(os.environ["XDG_CONFIG_HOME"], "KestrelBox")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, "KestrelBoxCompanion.conf"), "w") as f:
        f.write("[General]\nbridgeOrigin=https://127.0.0.1:9\nroonEnabled=false\nappleMusicEnabled=false\n"
                "openedSettings=true\n")
    log = os.path.join(runtime, "companion.log")
    env = dict(os.environ, QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=socket)
    env.pop("DISPLAY", None)
    app = start([companion], env=env, stdout=subprocess.DEVNULL, stderr=open(log, "w"))

    if mode == "no-tray":
        titles = wait_for("settings window at start", lambda: companion_windows(socket, app.pid), alive=[app])
        if titles != [WINDOW_TITLE]:
            fail(f"expected one window titled {WINDOW_TITLE!r}, got {titles}")
        print(f"window at start (no tray): {titles}")
        return

    line = wait_for("tray item registration", lambda: re.search(r"^item (\S+)$", read_file(watcher_out), re.M),
                    alive=[app, watcher])
    item = line.group(1)
    service, path = item.split("/", 1)
    path = "/" + path
    print(f"tray item registered: {item}")
    if item_property(service, path, "Id") != "KestrelBoxCompanion":
        fail("the tray item's Id is not KestrelBoxCompanion")
    if item_property(service, path, "Status") != "Active":
        fail("the tray item is not Active")
    tooltip = item_property(service, path, "ToolTip")
    if not tooltip[2].startswith(WINDOW_TITLE):
        fail(f"the tray item's tooltip title is {tooltip[2]!r}")
    if not item_property(service, path, "IconPixmap"):
        fail("the tray item has no icon")
    check_menu(service, item_property(service, path, "Menu"))

    # A tray exists and the window was seen before: nothing opens by itself. Half a second lets a window
    # that start-up would have shown reach the compositor.
    time.sleep(0.5)
    if companion_windows(socket, app.pid):
        fail("a window opened at start although a tray exists")
    subprocess.run(["busctl", "--user", "emit", "/com/marrowgate/kestrelbox", "com.marrowgate.kestrelbox",
                    "showSettings"], check=True, timeout=10)
    titles = wait_for("settings window after showSettings", lambda: companion_windows(socket, app.pid), alive=[app])
    if titles != [WINDOW_TITLE]:
        fail(f"expected one window titled {WINDOW_TITLE!r}, got {titles}")
    print(f"window after showSettings: {titles}")


if __name__ == "__main__":
    status = 0
    try:
        main()
    except SystemExit as exit:
        status = exit.code
    except Exception:
        traceback.print_exc()
        status = 1
    finally:
        if status not in (0, None, SKIP):
            print("companion log:\n" + read_file(os.path.join(os.environ.get("XDG_RUNTIME_DIR", ""),
                                                              "companion.log"))[-3000:], file=sys.stderr)
        stop_all()
    sys.exit(status or 0)
