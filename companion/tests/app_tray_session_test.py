#!/usr/bin/env python3
"""What the tray tells its user, seen as a tray host and a notification service see it.

    app_tray_session_test.py states|no-notifications|no-keyring BUILD_DIR

Runs inside companion/tests/session.sh (with --keyring except for "no-keyring"): a headless weston, the
tray-watcher stand-in (StatusNotifierWatcher with a host, printing the item's NewToolTip/NewIcon signals), the
notification-service stand-in (not for "no-notifications"), and a copy of the companion with a connector stand-in
(fakes/tray_connector.py) whose paired and cloud state the test sets.

"states": sharing (filled heart) → paused from the menu → Reconnect → unpaired → paired → the cloud asks for a new
pairing (one notification; a click on it opens the settings window) → the cloud waits (no notification) → asks
again (a second one) → the connector stops (no notification). Each change must reach the tooltip (ToolTip property
and a NewToolTip signal) and the heart (IconPixmap, NewIcon when it changes); the time each took is printed.
"no-notifications": the same cloud state with no notification service: the tooltip follows, nothing fails, and the
log holds no warning about notifications.
"no-keyring": no Secret Service on the bus: the tooltip says the keyring sentence and one notification says so,
however often the key is asked for again.
Exit 77 (skipped) only when weston cannot start here.
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "desktop"))
import private_desktop as pd  # noqa: E402

NAME = "KestrelBox Companion\n"
SHARING = NAME + "Sharing with KestrelBox"
PAUSED = NAME + "Connector paused. Reconnect to resume."
NOT_PAIRED = NAME + "Not paired yet. Open Settings to pair with KestrelBox."
NEW_PAIRING = "Cloud uploads paused. Pair again using a new code from KestrelBox Settings."
WAITING = "Waiting for a cloud connection. Pending plays remain on this computer."
STOPPED = NAME + "Connector stopped. Reconnecting…"
READY_CLOUD = {"state": "ready"}
# How long a change may take before the test gives up. The time each change took is printed (a figure, not a
# verdict: the machine may be busy); the companion itself does nothing between the status and the tooltip.
DEADLINE = 15.0


class Session:
    def __init__(self, desktop, notifications):
        self.desktop = desktop
        self.socket = desktop.wayland_display(debug=True)
        self.watcher = desktop.watcher()
        self.notifications = desktop.notifications() if notifications else None
        desktop.preferences("https://127.0.0.1:9")
        self.app = desktop.companion_copy(os.path.join(HERE, "fakes", "tray_connector.py"))
        self.state_file = os.path.join(os.path.dirname(self.app), "state.json")
        self.set_state(paired=True, cloud=READY_CLOUD)
        env = dict(os.environ, QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY=self.socket,
                   QT_MESSAGE_PATTERN="%{type}: %{message}")
        env.pop("DISPLAY", None)
        self.process = desktop.start([self.app], env=env, stderr=open(desktop.log("companion.log"), "w"))
        self.item = pd.TrayItem(self.watcher.next("item ")[1].split(" ", 1)[1])

    def set_state(self, **state):
        with open(self.state_file + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(self.state_file + ".tmp", self.state_file)

    def expect(self, what, tooltip, heart, seconds=DEADLINE, change=None):
        """Runs `change`, then waits until the tooltip is `tooltip` and the heart `heart`, and checks that a tray
        host was told (NewToolTip, and NewIcon when the heart changed). Prints how long it took."""
        before = self.item.heart()
        self.watcher.drain()
        start = time.monotonic()
        if change:
            change()
        pd.wait_until(what, lambda: self.item.tooltip() == tooltip and self.item.heart() == heart,
                      seconds=seconds, step=0.02, alive=[self.process])
        took = time.monotonic() - start
        print("%-40s %4.0f ms  %r" % (what, took * 1000, tooltip.split("\n", 1)[1]))
        # The signals were sent before the property could be read, but the watcher prints them in its own time.
        wanted = ["signal NewToolTip "] + (["signal NewIcon "] if before != heart else [])
        signals = []

        def told():
            signals.extend(line for line in self.watcher.drain() if line.startswith("signal "))
            return all(any(line.startswith(w) for line in signals) for w in wanted)

        try:
            pd.wait_until("signals", told, seconds=5, step=0.02)
        except RuntimeError:
            raise AssertionError("%s: a tray host was not told (%s expected, got %s)" % (what, wanted, signals))

    def shown(self, count, seconds=2.0):
        """The notifications shown since the last look, after waiting `seconds` for `count` of them."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got += self.notifications.notifications()
            if len(got) > count:
                break
            time.sleep(0.05)
        got += self.notifications.notifications()
        return got


def check_notification(shown, body):
    if len(shown) != 1:
        raise AssertionError("expected one notification saying %r, got %s" % (body, shown))
    ident, summary, text, actions = shown[0]
    if (summary, text) != ("KestrelBox Companion", body) or actions[:1] != ["default"]:
        raise AssertionError("unexpected notification %s" % (shown[0],))
    return ident


def states(desktop):
    s = Session(desktop, notifications=True)
    s.expect("sharing at start", SHARING, "filled", seconds=30)
    s.expect("paused from the menu", PAUSED, "hollow", change=lambda: s.item.click("Pause connector"))
    s.expect("Reconnect", SHARING, "filled", change=lambda: s.item.click("Reconnect"))
    s.expect("unpaired", NOT_PAIRED, "hollow", change=lambda: s.set_state(paired=False, cloud=READY_CLOUD))
    s.expect("paired again", SHARING, "filled", change=lambda: s.set_state(paired=True, cloud=READY_CLOUD))
    if s.shown(0, seconds=0.5):
        raise AssertionError("a notification for a state that mends itself")

    needs_pairing = {"state": "action_required", "code": "authorization_invalid"}
    s.expect("cloud asks for a new pairing", NAME + NEW_PAIRING, "hollow",
             change=lambda: s.set_state(paired=True, cloud=needs_pairing))
    ident = check_notification(s.shown(1), NEW_PAIRING)
    # The same state read again is no new entry.
    s.set_state(paired=True, cloud=needs_pairing)
    time.sleep(0.5)
    if s.shown(0, seconds=0.5):
        raise AssertionError("a second notification for the same state")
    # A click on another program's notification is not ours.
    s.notifications.click(ident + 1000)
    time.sleep(0.5)
    if desktop.windows(s.socket, s.process.pid):
        raise AssertionError("a click on another program's notification opened the settings")
    s.notifications.click(ident)
    titles = pd.wait_until("settings window after a click on the notification",
                           lambda: desktop.windows(s.socket, s.process.pid), alive=[s.process], step=0.05)
    if titles != [pd.WINDOW_TITLE]:
        raise AssertionError("expected the settings window, got %s" % titles)
    print("a click on the notification opened %s" % titles)

    waiting = {"state": "backoff", "code": "connection_unavailable"}
    s.expect("cloud waiting", NAME + WAITING, "hollow", change=lambda: s.set_state(paired=True, cloud=waiting))
    if s.shown(0, seconds=0.5):
        raise AssertionError("a notification for a cloud that waits")
    s.expect("cloud asks again", NAME + NEW_PAIRING, "hollow",
             change=lambda: s.set_state(paired=True, cloud=needs_pairing))
    check_notification(s.shown(1), NEW_PAIRING)
    s.expect("connector stopped", STOPPED, "hollow",
             change=lambda: s.set_state(paired=True, cloud=needs_pairing, exit=True))
    if s.shown(0, seconds=0.5):
        raise AssertionError("a notification for a restart under backoff")


def no_notifications(desktop):
    s = Session(desktop, notifications=False)
    s.expect("sharing at start", SHARING, "filled", seconds=30)
    s.expect("cloud asks for a new pairing", NAME + NEW_PAIRING, "hollow",
             change=lambda: s.set_state(paired=True, cloud={"state": "action_required", "code": "authorization_invalid"}))
    time.sleep(1)
    if s.process.poll() is not None:
        raise AssertionError("the companion ended")
    log = pd.read_file(desktop.log("companion.log"))
    if "notified: " + NEW_PAIRING not in log:
        raise AssertionError("the companion did not try to notify")
    alarming = [line for line in log.splitlines()
                if line.startswith(("warning:", "critical:", "fatal:")) and "otif" in line]
    if alarming:
        raise AssertionError("alarming log lines: %s" % alarming)
    print("no notification service: the tooltip follows, the log says %r" %
          [line for line in log.splitlines() if "notifications" in line])


def no_keyring(desktop):
    s = Session(desktop, notifications=True)
    pd.wait_until("the keyring sentence", lambda: "keyring" in (s.item.tooltip() or ""), alive=[s.process], step=0.05)
    line = s.item.tooltip().split("\n", 1)[1]
    if s.item.heart() != "hollow":
        raise AssertionError("the heart is not hollow without a keyring")
    # The key is asked for again after 1 and 2 seconds: still one notification.
    time.sleep(3.5)
    check_notification(s.shown(1), line)
    print("no keyring: %r, notified once" % line)


if __name__ == "__main__":
    cases = {"states": states, "no-notifications": no_notifications, "no-keyring": no_keyring}
    pd.run_test(sys.argv[2], cases[sys.argv[1]])
