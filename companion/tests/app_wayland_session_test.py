#!/usr/bin/env python3
"""The companion in a Wayland session: a headless weston, the real companion with QT_QPA_PLATFORM=wayland.

    app_wayland_session_test.py tray|no-tray BUILD_DIR

Run inside companion/tests/session.sh (private HOME, XDG folders, session bus and keyring). "tray" puts a
StatusNotifierWatcher with a host on the bus (the tray-watcher stand-in) and checks that the tray item registers,
that its menu (dbusmenu) carries the menu's titles in order, that no window opens at start, and that the settings
window appears after the show-settings signal. "no-tray" has no watcher: the settings window must open at start.

"The window appears" is read from the compositor: weston's scene graph (weston-debug, weston started with
--debug on its private socket) lists a view with the role xdg_toplevel, the companion's PID and the title
"KestrelBox Companion". A view is only there once the surface is mapped, so this is what a user would see,
not what the app meant to do. Exit 77 (skipped) only when weston cannot start here.
"""
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "desktop"))
import private_desktop as pd  # noqa: E402

# The tray menu as the user sees it; None is a separator, STATUS the status line (disabled, any text).
STATUS = object()
MENU = [STATUS, None, "About KestrelBox Companion…", "Settings…", "Open KestrelBox", "Check for updates…",
        "Reconnect", "Pause connector", None, "Quit KestrelBox"]
SHORTCUTS = {"Settings…": [["Control", ","]], "Quit KestrelBox": [["Control", "Q"]]}


def fail(message):
    raise AssertionError(message)


def check_menu(item):
    got = [props for _, props in item.menu()]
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


def main(desktop, mode):
    socket = desktop.wayland_display(debug=True)
    watcher = desktop.watcher() if mode == "tray" else None

    # Loopback only and the window seen before: it must open at start only when there is no tray.
    desktop.preferences("https://127.0.0.1:9")
    env = dict(os.environ, QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=socket)
    env.pop("DISPLAY", None)
    app = desktop.start([desktop.binary("companion", "app", "KestrelBoxCompanion")], env=env,
                        stderr=open(desktop.log("companion.log"), "w"))

    if mode == "no-tray":
        titles = pd.wait_until("settings window at start", lambda: desktop.windows(socket, app.pid), alive=[app],
                               step=0.05)
        if titles != [pd.WINDOW_TITLE]:
            fail(f"expected one window titled {pd.WINDOW_TITLE!r}, got {titles}")
        print(f"window at start (no tray): {titles}")
        return

    _, line = watcher.next("item ")
    item = pd.TrayItem(line.split(" ", 1)[1])
    print(f"tray item registered: {item.service}{item.path}")
    if item.property("Id") != "KestrelBoxCompanion":
        fail("the tray item's Id is not KestrelBoxCompanion")
    if item.property("Status") != "Active":
        fail("the tray item is not Active")
    tooltip = item.tooltip()
    if not tooltip.startswith(pd.WINDOW_TITLE + "\n"):
        fail(f"the tray item's tooltip is {tooltip!r}")
    if not item.icon_pixmaps():
        fail("the tray item has no icon")
    check_menu(item)

    # A tray exists and the window was seen before: nothing opens by itself. Half a second lets a window
    # that start-up would have shown reach the compositor.
    time.sleep(0.5)
    if desktop.windows(socket, app.pid):
        fail("a window opened at start although a tray exists")
    pd.emit_show_settings()
    titles = pd.wait_until("settings window after showSettings", lambda: desktop.windows(socket, app.pid),
                           alive=[app], step=0.05)
    if titles != [pd.WINDOW_TITLE]:
        fail(f"expected one window titled {pd.WINDOW_TITLE!r}, got {titles}")
    print(f"window after showSettings: {titles}")


if __name__ == "__main__":
    pd.run_test(sys.argv[2], lambda desktop: main(desktop, sys.argv[1]))
