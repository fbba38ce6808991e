#!/usr/bin/env python3
# A connector stand-in for the tray's session test, copied beside a copy of the companion as its "kestrelbox-roon"
# (started as `kestrelbox-roon -config-dir DIR desktop`). It answers every request "ok"; "start" and "stop" set
# "running" ("start" only while paired, as the real engine), "pair" sets "paired". What the connector would learn
# from the service comes from state.json beside it: {"paired": bool, "cloud": {...}}, read at each "status" and
# pushed as a "status" line as soon as the file changes, so the tray's reaction is measured, not the 5-second poll.
# "exit": true in state.json makes it end at once.
import json
import os
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
state_file = os.path.join(here, "state.json")
lock = threading.Lock()
running = False


def read_state():
    try:
        with open(state_file) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def status():
    state = read_state()
    paired = bool(state.get("paired", False))
    return {"paired": paired, "running": running and paired, "cloud": state.get("cloud", {"state": "ready"}),
            "scrobbling": {"enabled": False}}


def write(message):
    with lock:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()


def push_changes():
    last = None
    while True:
        try:
            stamp = os.stat(state_file).st_mtime_ns
        except OSError:
            stamp = None
        if stamp != last:
            last = stamp
            if read_state().get("exit"):
                os._exit(1)
            write({"v": 1, "id": "push", "type": "status", "payload": status()})
        time.sleep(0.05)


threading.Thread(target=push_changes, daemon=True).start()
for line in sys.stdin:
    try:
        request = json.loads(line)
    except ValueError:
        continue
    kind = request.get("type")
    payload = {"ok": True}
    if kind == "start":
        if read_state().get("paired"):
            running = True
            payload["data"] = {"nativeGeneration": "tray-test"}
        else:
            payload = {"ok": False, "code": "not_paired"}
    elif kind == "stop":
        running = False
    elif kind == "pair":
        state = read_state()
        state["paired"] = True
        with open(state_file + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(state_file + ".tmp", state_file)
    elif kind == "status":
        payload["data"] = status()
    write({"v": 1, "id": request.get("id"), "type": "result", "payload": payload})
