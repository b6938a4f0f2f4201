#!/usr/bin/env python3
"""The protocol examples against the real servers Debian packages: memcached
(binary protocol) and mosquitto (MQTT 3.1.1), each started on loopback in a
network namespace of this test's own. frameload's figures are compared with
the servers' own counts: memcached's `stats`, mosquitto's $SYS topics.

Usage: real_servers_test.py FRAMELOAD_CLI SOURCE_DIR
Exit 77 (skipped, said why) where a network namespace cannot be made."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import enter_namespace, program  # noqa: E402

CLI, SOURCE = sys.argv[1], sys.argv[2]


def wait_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("nothing listens on 127.0.0.1:%d" % port)


def run(scenario, port, report):
    r = subprocess.run([CLI, "run", "--scenario", os.path.join(SOURCE, "examples", scenario), "-t",
                        "127.0.0.1:%d" % port, "-c", "20", "-i", "20ms", "-d", "2", "--report", report, "-q"],
                       capture_output=True, text=True, timeout=60)
    expect(r.returncode == 0, "exit %d: %s%s" % (r.returncode, r.stdout, r.stderr))
    expect(r.stdout == "", "no fault line, not %r" % r.stdout[:500])
    with open(report) as f:
        return json.load(f)


failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what)


def steps(report):
    return {s["name"]: s for s in report["steps"]}


def memcached(scratch):
    port = 11211
    command = [program("memcached"), "-l", "127.0.0.1", "-p", str(port), "-U", "0"]
    if os.geteuid() == 0:
        command += ["-u", "root"]
    server = subprocess.Popen(command)
    try:
        wait_port(port)
        report = run("memcached/scenario.yaml", port, os.path.join(scratch, "memcached.json"))
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"stats\r\n")
            text = b""
            while not text.endswith(b"END\r\n"):
                text += s.recv(65536)
        stats = {}
        for line in text.decode().split("\r\n"):
            parts = line.split()
            if len(parts) == 3 and parts[0] == "STAT":
                stats[parts[1]] = parts[2]
        st = steps(report)
        matched = {name: st[name]["echoes"]["matched"] for name in ("set", "get", "miss", "delete")}
        print("memcached:", {k: stats[k] for k in ("cmd_set", "get_hits", "get_misses", "delete_hits")}, matched)
        expect(matched["set"] > 100, "sets were answered")
        for name in ("set", "get", "miss", "delete"):
            expect(st[name]["sent"]["frames"] == matched[name], "every %s answered" % name)
            expect(st[name]["replies"]["check_failures"] == 0, "%s's status checks pass" % name)
        expect(int(stats["cmd_set"]) == matched["set"], "memcached's cmd_set is frameload's sets")
        expect(int(stats["get_hits"]) == matched["get"], "memcached's get_hits is frameload's gets")
        expect(int(stats["get_misses"]) == matched["miss"], "memcached's get_misses is frameload's misses")
        expect(int(stats["delete_hits"]) == matched["delete"], "memcached's delete_hits is frameload's deletes")
    finally:
        server.terminate()
        server.wait()


def read_sys(path):
    """The latest value of each $SYS topic a subscriber has printed, and how
    many publishes it has been sent."""
    values, lines = {}, 0
    with open(path) as f:
        for line in f:
            topic, _, value = line.strip().partition(" ")
            if value.isdigit():
                values[topic] = int(value)
                lines += 1
    return values, lines


def mosquitto(scratch):
    port = 1883
    config = os.path.join(scratch, "mosquitto.conf")
    with open(config, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\nsys_interval 1\nset_tcp_nodelay true\n"
                "persistence false\n" % port)
    os.chmod(scratch, 0o755)
    os.chmod(config, 0o644)
    server = subprocess.Popen([program("mosquitto"), "-c", config], stderr=subprocess.DEVNULL)
    watcher = None
    try:
        wait_port(port)
        # One subscriber to the broker's counts for the whole test: what it
        # adds to them is known (its CONNECT and SUBSCRIBE; the broker's
        # CONNACK, SUBACK and the $SYS publishes it is sent).
        topics = ["$SYS/broker/publish/messages/received", "$SYS/broker/messages/received",
                  "$SYS/broker/messages/sent"]
        counts = os.path.join(scratch, "sys.txt")
        command = [program("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(port), "-v"]
        for t in topics:
            command += ["-t", t]
        with open(counts, "w") as out:
            watcher = subprocess.Popen(command, stdout=out)
        end = time.time() + 5
        while read_sys(counts)[1] < len(topics) and time.time() < end:
            time.sleep(0.1)
        report = run("mqtt/scenario.yaml", port, os.path.join(scratch, "mqtt.json"))
        st = steps(report)
        unasked = st["(unasked)"]
        sent = sum(s["sent"]["frames"] for s in report["steps"])
        received = report["received"]["frames"]
        qos0, qos1 = st["publish-qos0"]["sent"]["frames"], st["publish-qos1"]["sent"]["frames"]
        expect(qos1 > 100 and st["publish-qos1"]["echoes"]["matched"] == qos1, "every QoS 1 publish acknowledged")
        expect(st["ping"]["echoes"]["matched"] == st["ping"]["sent"]["frames"], "every ping answered")
        expect(unasked["pushes"].get("publish0") == qos0 and unasked["pushes"].get("publish1") == qos1,
               "each publish came back to its subscriber: %s" % unasked["pushes"])
        expect(unasked["sent"]["frames"] == qos1, "each QoS 1 publish pushed was acknowledged")
        # The broker's counts are made once a second: read until they take
        # in the whole run (or 6 s pass).
        def agree():
            got, lines = read_sys(counts)
            ok = (got.get(topics[0]) == qos0 + qos1 and got.get(topics[1]) == sent + 2 and
                  received + 2 <= got.get(topics[2], 0) <= received + 2 + lines)
            return ok, got, lines
        end = time.time() + 6
        ok, got, lines = agree()
        while not ok and time.time() < end:
            time.sleep(0.25)
            ok, got, lines = agree()
        print("mosquitto:", got, "its $SYS publishes to the watcher:", lines,
              "frameload: publishes %d, sent %d, received %d" % (qos0 + qos1, sent, received))
        expect(ok, "mosquitto's $SYS counts are frameload's")
    finally:
        if watcher is not None:
            watcher.terminate()
            watcher.wait()
        server.terminate()
        server.wait()


def main():
    enter_namespace("true", "the real servers")
    scratch = tempfile.mkdtemp(prefix="frameload-real-")
    memcached(scratch)
    mosquitto(scratch)
    if failures:
        sys.exit("%d failed (files in %s)" % (len(failures), scratch))
    shutil.rmtree(scratch, ignore_errors=True)
    print("both real servers agree with frameload")


main()
