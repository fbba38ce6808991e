#!/usr/bin/env python3
# Stands beside a copy of the companion as its "kestrelbox-roon": runs the real connector with the stand-in
# service's CA trusted (SSL_CERT_FILE), passes every line through, and pairs the connector right after its first
# "configure" (which sets the service's origin) succeeded, before the companion hears of it, so that the "start"
# that follows publishes.
# Only for the benchmark: the companion itself never pairs on its own.
import json
import os
import subprocess
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "proxy.conf")) as f:
    conf = json.load(f)
env = dict(os.environ, SSL_CERT_FILE=conf["ca"])
child = subprocess.Popen([conf["connector"]] + sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
configure_id = None
paired = False
lock = threading.Lock()


def write(line):
    with lock:
        child.stdin.write(line)
        child.stdin.flush()


def to_connector():
    global configure_id
    for line in sys.stdin.buffer:
        try:
            message = json.loads(line)
            if message.get("type") == "configure" and configure_id is None:
                configure_id = message.get("id")
        except ValueError:
            pass
        write(line)
    child.stdin.close()


threading.Thread(target=to_connector, daemon=True).start()
held = None
for line in child.stdout:
    try:
        message = json.loads(line)
    except ValueError:
        message = {}
    if not paired and message.get("type") == "result" and message.get("id") == configure_id:
        held = line
        pair = {"v": 1, "id": "bench-pair", "type": "pair", "payload": {"code": "BENCH-PAIR", "replace": False}}
        write((json.dumps(pair) + "\n").encode())
        paired = True
        continue
    if message.get("id") == "bench-pair":
        # The connector's standard error is read and dropped by the companion; this note goes to a file.
        with open(os.path.join(here, "proxy.log"), "a") as log:
            log.write("pair answered " + json.dumps(message.get("payload")) + "\n")
        sys.stdout.buffer.write(held)
        sys.stdout.buffer.flush()
        continue
    sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()
sys.exit(child.wait())
