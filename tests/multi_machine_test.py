#!/usr/bin/env python3
"""A run of three machines, end to end on one: three frameload-cli
"machines", each in a network namespace of its own with its own address
(a veth pair to the namespace of this test, which holds the servers and a
real Prometheus, Debian's, scraping all three), started together with
--start-at and one --run-id. Then:

- merge of the three reports is their sum (counts, every bucket);
- Prometheus' totals of sent, matched and lost at the end are the merged
  report's;
- histogram_quantile over the buckets summed over the machines is the
  merged report's p99 within one bucket;
- every query of deploy/grafana-dashboard.json returns data for the run,
  and its whole-run p99 panel is the merged report's p99.

Twice: the built-in test records against the reference server dropping
every 40th echo, each machine started here with its client numbers taken
from JOB_COMPLETION_INDEX as in a Kubernetes Indexed Job; and
examples/login's scenario against its own server, started by
deploy/ssh-run.sh with an ssh and an scp of this test's that reach the
machines' namespaces (`ssh HOST CMD` runs CMD in namespace HOST).

Usage: multi_machine_test.py FRAMELOAD_CLI FRAMELOAD_SERVER SOURCE_DIR
Exit 77 (skipped, said why) where network namespaces cannot be made."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from netns import enter_namespace, program  # noqa: E402

CLI, SERVER, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
MACHINES = 3
CLIENTS = 20
METRICS_PORT = 9464
# Prometheus' latency buckets as frameload-cli exposes them (seconds).
BOUNDS = [0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60]

failures = []


def expect(ok, what):
    print(("ok: " if ok else "FAILED: ") + what, flush=True)
    if not ok:
        failures.append(what)


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True)


class Machines:
    """Three network namespaces, machine i at 10.77.i.2, this one at 10.77.i.1."""

    def __init__(self):
        self.names = ["fl-%d-m%d" % (os.getpid(), i) for i in range(1, MACHINES + 1)]
        for i, name in enumerate(self.names, 1):
            ip("netns", "add", name)
            ip("link", "add", "flh%d" % i, "type", "veth", "peer", "name", "flm%d" % i, "netns", name)
            ip("addr", "add", "10.77.%d.1/24" % i, "dev", "flh%d" % i)
            ip("link", "set", "flh%d" % i, "up")
            ip("-n", name, "addr", "add", "10.77.%d.2/24" % i, "dev", "flm%d" % i)
            ip("-n", name, "link", "set", "flm%d" % i, "up")
            ip("-n", name, "link", "set", "lo", "up")
            ip("-n", name, "route", "add", "default", "via", "10.77.%d.1" % i)  # every 10.77.*.1 is this one

    def addresses(self):
        return ["10.77.%d.2" % i for i in range(1, MACHINES + 1)]

    def close(self):
        for name in self.names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def wait_port(host, port, seconds=15):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("nothing listens on %s:%d" % (host, port))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    def __init__(self, scratch, targets):
        self.port = free_port()
        config = os.path.join(scratch, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                    "scrape_configs:\n  - job_name: frameload\n    static_configs:\n"
                    "      - targets: [%s]\n" % ", ".join('"%s:%d"' % (t, METRICS_PORT) for t in targets))
        self.log = open(os.path.join(scratch, "prometheus.log"), "w")
        self.process = subprocess.Popen(
            [program("prometheus"), "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(scratch, "tsdb"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        end = time.time() + 30
        while time.time() < end:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=1) as r:
                    if r.status == 200:
                        return
            except OSError:
                time.sleep(0.2)
        sys.exit("Prometheus did not become ready; its log: " + os.path.join(scratch, "prometheus.log"))

    def query(self, expr, at):
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.port, urllib.parse.urlencode({"query": expr, "time": "%.3f" % at}))
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        if answer.get("status") != "success":
            raise RuntimeError("%s: %s" % (expr, answer))
        return answer["data"]["result"]

    def value(self, expr, at):
        result = self.query(expr, at)
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.log.close()


def run_machines(machines, scratch, label, run_id, target, extra, env_of=None):
    """One frameload-cli run on each machine, started together, each to the
    servers at its own 10.77.i.1 (`target` has {host}); its process, report
    and output."""
    start = time.time() + 3
    processes = []
    for i, name in enumerate(machines.names):
        report = os.path.join(scratch, "%s-%d.json" % (label, i))
        out = open(os.path.join(scratch, "%s-%d.log" % (label, i)), "w")
        env = dict(os.environ, **(env_of(i) if env_of else {}))
        processes.append((subprocess.Popen(
            ["ip", "netns", "exec", name, CLI, "run", "-t", target.format(host="10.77.%d.1" % (i + 1)), "-c", str(CLIENTS), "-i", "20ms", "-d", "6",
             "--start-at", "%.3f" % start, "--run-id", run_id, "--metrics", "0.0.0.0:%d" % METRICS_PORT,
             "--metrics-hold", "20s", "--report", report, "--log", "none", "-q", "--threshold", "none"] + extra,
            stdout=out, stderr=subprocess.STDOUT, env=env), report, out))
    return processes


def await_reports(processes, prometheus, run_id):
    """Waits for every report, then for a scrape of each machine's final
    figures (its clients gone: the run ended), and returns that time."""
    end = time.time() + 60
    while time.time() < end and not all(os.path.exists(r) and os.path.getsize(r) > 0 for _, r, _ in processes):
        time.sleep(0.2)
    for p, report, out in processes:
        if not os.path.exists(report):
            p.kill()
            out.close()
            sys.exit("no report at %s; the run said: %s" % (report, open(out.name).read()))
    time.sleep(0.5)  # the report is written just before /metrics takes the final figures
    while time.time() < end:
        now = time.time()
        final = prometheus.query('frameload_connected_clients{run_id="%s"} == 0' % run_id, now)
        if len(final) == MACHINES:
            return now
        time.sleep(0.3)
    sys.exit("Prometheus never scraped the three machines' final figures")


def stop(processes):
    for p, _, out in processes:
        p.terminate()  # ends the hold of /metrics
        p.wait(timeout=30)
        out.close()
        expect(p.returncode == 0, "%s: exit 0%s" % (
            out.name, "" if p.returncode == 0 else ", not %s: %s" % (p.returncode, open(out.name).read()[-2000:])))


def read(path):
    with open(path) as f:
        return json.load(f)


def buckets(histogram):
    return {int(at): n for at, n in histogram["histogram"]["buckets"]}


def merge(scratch, label, reports):
    merged = os.path.join(scratch, label + "-merged.json")
    r = subprocess.run([CLI, "merge"] + reports + ["--report", merged, "--threshold", "none"],
                       capture_output=True, text=True, timeout=60)
    expect(r.returncode == 0, "%s: merge exit 0%s" % (
        label, "" if r.returncode == 0 else ", not %d: %s" % (r.returncode, r.stderr[-2000:])))
    return read(merged), r.stderr


def check_sums(label, parts, merged):
    for group, key in (("sent", "frames"), ("echoes", "matched"), ("echoes", "lost"), ("echoes", "unanswered")):
        total = sum(p[group][key] for p in parts)
        expect(merged[group][key] == total, "%s: merged %s.%s %d = the machines' %d" % (
            label, group, key, merged[group][key], total))
    whole = {}
    for p in parts:
        for at, n in buckets(p["latency_us"]).items():
            whole[at] = whole.get(at, 0) + n
    expect(buckets(merged["latency_us"]) == whole, "%s: every latency bucket of the merge is the machines' sum" % label)
    expect(merged["run_id"] == parts[0]["run_id"], "%s: the merge keeps the run id" % label)


def bucket_of(seconds):
    """The index of Prometheus' bucket that holds a latency (the first bound at or above it)."""
    for i, bound in enumerate(BOUNDS):
        if seconds <= bound * (1 + 1e-9):
            return i
    return len(BOUNDS)


def check_prometheus(label, prometheus, at, run_id, merged):
    sel = 'run_id="%s"' % run_id
    sent = prometheus.value("sum(frameload_sent_frames_total{%s})" % sel, at)
    matched = prometheus.value('sum(frameload_echoes_total{%s,result="matched"})' % sel, at)
    lost = prometheus.value("sum(frameload_echoes_lost{%s}) + sum(frameload_echoes_unanswered{%s})" % (sel, sel), at)
    expect(sent == merged["sent"]["frames"], "%s: Prometheus' sent %s = the merge's %d" % (label, sent, merged["sent"]["frames"]))
    expect(matched == merged["echoes"]["matched"], "%s: Prometheus' matched %s = the merge's %d" % (
        label, matched, merged["echoes"]["matched"]))
    expect(lost == merged["echoes"]["lost"], "%s: Prometheus' lost %s = the merge's %d" % (label, lost, merged["echoes"]["lost"]))
    p99 = prometheus.value("histogram_quantile(0.99, sum by (le) (frameload_echo_latency_seconds_bucket{%s}))" % sel, at)
    mine = merged["latency_us"]["p99"] / 1e6
    expect(p99 is not None and abs(bucket_of(p99) - bucket_of(mine)) <= 1,
           "%s: histogram_quantile's p99 %s s is within one bucket of the merge's %s s" % (label, p99, mine))
    return p99


def check_dashboard(label, prometheus, at, run_id, scenario, merged_p99, step_p99s):
    """Every query of the dashboard for this kind of run returns data; the
    whole-run p99 panels are the merge's."""
    with open(os.path.join(SOURCE, "deploy", "grafana-dashboard.json")) as f:
        dashboard = json.load(f)
    section = None
    for panel in dashboard["panels"]:
        if panel["type"] == "row":
            section = panel["title"]
            continue
        if (section == "Scenario steps") != scenario:
            continue
        for target in panel["targets"]:
            expr = target["expr"]
            expect('run_id="$run_id"' in expr, "%s: %r picks the run" % (panel["title"], expr))
            concrete = (expr.replace("$run_id", run_id).replace("$machine", ".+").replace("$step", ".+")
                        .replace("$__rate_interval", "10s"))
            result = prometheus.query(concrete, at)
            expect(len(result) > 0, "%s: dashboard panel %r, %s, returns data" % (label, panel["title"], target["legendFormat"]))
            if panel["title"].startswith("Echo latency p99, whole run") and result:
                value = float(result[0]["value"][1])
                expect(abs(value - merged_p99) < 1e-9, "%s: the p99 panel %s s is Prometheus' p99 of the merge check" % (
                    label, value))
                expect(abs(bucket_of(value) - bucket_of(step_p99s["(all)"])) <= 1,
                       "%s: the p99 panel %s s is within one bucket of the merged report's %s s" % (
                           label, value, step_p99s["(all)"]))
            if panel["title"] == "Step latency p99, whole run":
                for series in result:
                    step = series["metric"]["step"]
                    value = float(series["value"][1])
                    expect(step in step_p99s and abs(bucket_of(value) - bucket_of(step_p99s[step])) <= 1,
                           "%s: step %s's p99 panel %s s is within one bucket of the merged report's %s s" % (
                               label, step, value, step_p99s.get(step)))
    for variable in dashboard["templating"]["list"]:
        if variable["type"] != "query":
            continue
        query = variable["query"]["query"]
        inner = query[len("label_values("):-1]
        series, _, name = inner.rpartition(",")
        result = prometheus.query(series.replace("$run_id", run_id), at)
        values = {r["metric"].get(name.strip()) for r in result}
        if variable["name"] == "step" and not scenario:
            continue
        expect(len(values - {None}) > 0, "%s: the variable %s has values (%s)" % (label, variable["name"], sorted(values - {None})))
        if variable["name"] == "run_id":
            expect(run_id in values, "%s: the run id is a value of the run variable" % label)
        if variable["name"] == "machine":
            expect(len(values) == MACHINES, "%s: three machines to choose from: %s" % (label, sorted(values)))


def built_in(machines, prometheus, scratch):
    run_id = "records-%d" % os.getpid()
    server = subprocess.Popen([SERVER, "--listen", "0.0.0.0", "--port", "6400", "--fault", "drop-every=40", "--quiet"],
                              stdout=subprocess.DEVNULL)
    try:
        wait_port("127.0.0.1", 6400)
        processes = run_machines(machines, scratch, "records", run_id, "{host}:6400", [],
                                 lambda i: {"JOB_COMPLETION_INDEX": str(i)})
        at = await_reports(processes, prometheus, run_id)
        parts = [read(r) for _, r, _ in processes]
        expect([p["runs"][0]["client_offset"] for p in parts] == [0, CLIENTS, 2 * CLIENTS],
               "records: JOB_COMPLETION_INDEX numbers each machine's clients after the one before's (%s)"
               % [p["runs"][0]["client_offset"] for p in parts])
        merged, _ = merge(scratch, "records", [r for _, r, _ in processes])
        expect(merged["echoes"]["lost"] > 0, "records: the dropped echoes are lost (%d)" % merged["echoes"]["lost"])
        check_sums("records", parts, merged)
        p99 = check_prometheus("records", prometheus, at, run_id, merged)
        check_dashboard("records", prometheus, at, run_id, False, p99, {"(all)": merged["latency_us"]["p99"] / 1e6})
        stop(processes)
    finally:
        server.terminate()
        server.wait()


FAKE_SSH = """#!/bin/sh
# ssh HOST COMMAND: COMMAND in the network namespace HOST, frameload-cli on
# the PATH, the host's temporary files in a folder of its own.
host=$1; shift
exec ip netns exec "$host" env PATH="%s:$PATH" TMPDIR="%s/$host" sh -c "$*"
"""
FAKE_SCP = """#!/bin/sh
# scp [-q] [-r] SOURCE... DEST: one disk here, so HOST: is dropped.
while [ "${1#-}" != "$1" ]; do shift; done
for a in "$@"; do set -- "$@" "${a#*:}"; shift; done
exec cp -r "$@"
"""


def login(machines, prometheus, scratch):
    run_id = "login-%d" % os.getpid()
    server = subprocess.Popen([sys.executable, os.path.join(SOURCE, "examples", "login", "server.py"), "--host",
                               "0.0.0.0", "--port", "6401"], stdout=subprocess.DEVNULL)
    bin_dir = os.path.join(scratch, "bin")
    os.mkdir(bin_dir)
    hosts = os.path.join(scratch, "hosts")
    for name in machines.names:
        os.makedirs(os.path.join(hosts, name))
    for name, text in (("ssh", FAKE_SSH % (os.path.dirname(os.path.abspath(CLI)), hosts)), ("scp", FAKE_SCP)):
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(bin_dir, name), 0o755)
    work = os.path.join(scratch, "login")
    os.mkdir(work)
    env = dict(os.environ, PATH=bin_dir + ":" + os.path.dirname(os.path.abspath(CLI)) + ":" + os.environ["PATH"],
               CLIENTS=str(CLIENTS), DURATION="6", INTERVAL="20ms", RUN_ID=run_id, START_IN="3", THRESHOLDS="lost==0",
               SCENARIO=os.path.join(SOURCE, "examples", "login", "scenario.yaml"))
    script_out = open(os.path.join(scratch, "ssh-run.log"), "w")
    try:
        wait_port("127.0.0.1", 6401)
        unreachable = subprocess.run([os.path.join(SOURCE, "deploy", "ssh-run.sh"), "10.77.1.1:6401",
                                      machines.names[0], "fl-no-such-host"], cwd=work, env=env, capture_output=True,
                                     text=True, timeout=60)
        expect(unreachable.returncode == 2 and "fl-no-such-host: no folder could be made there" in unreachable.stderr,
               "login: a host ssh cannot reach ends the script with 2, before anything runs: %d %r" % (
                   unreachable.returncode, unreachable.stderr[-500:]))
        before = {n: set(os.listdir(os.path.join(hosts, n))) for n in machines.names}
        script = subprocess.Popen([os.path.join(SOURCE, "deploy", "ssh-run.sh"), "10.77.1.1:6401"] + machines.names,
                                  cwd=work, env=env, stdout=script_out, stderr=subprocess.STDOUT)
        remote = []
        end = time.time() + 30
        while len(remote) < MACHINES and time.time() < end:  # each host's folder, made by the script
            remote = [os.path.join(hosts, n, f, "report.json") for n in machines.names
                      for f in os.listdir(os.path.join(hosts, n)) if f.startswith("frameload.") and f not in before[n]]
            time.sleep(0.1)
        expect(len(remote) == MACHINES, "login: the script made a folder on each host: %s" % remote)
        processes = [(script, r, script_out) for r in remote]
        at = await_reports(processes, prometheus, run_id)
        parts = [read(r) for r in remote]
        expect([p["runs"][0]["client_offset"] for p in parts] == [0, CLIENTS, 2 * CLIENTS],
               "login: the machines' clients follow each other (client_offset %s)" % [p["runs"][0]["client_offset"] for p in parts])
        expect(all(p["runs"][0]["scenario"] == os.path.join(os.path.dirname(r), "scenario.yaml")
                   for p, r in zip(parts, remote)), "login: each machine ran the scenario copied to it")
        merged, said = merge(scratch, "login", remote)
        expect("same clients" not in said, "login: merge finds no two machines sending as the same clients: %r" % said)
        check_sums("login", parts, merged)
        p99 = check_prometheus("login", prometheus, at, run_id, merged)
        steps = {s["name"]: s for s in merged["steps"]}
        for name in ("login", "request"):
            answered = prometheus.value('sum(frameload_step_answered_total{run_id="%s",step="%s"})' % (run_id, name), at)
            expect(answered == steps[name]["echoes"]["matched"] and answered > 0,
                   "login: Prometheus' answered of step %s %s = the merge's %d" % (name, answered, steps[name]["echoes"]["matched"]))
        step_p99s = {name: s["latency_us"]["p99"] / 1e6 for name, s in steps.items() if s["latency_us"]["count"] > 0}
        step_p99s["(all)"] = merged["latency_us"]["p99"] / 1e6
        check_dashboard("login", prometheus, at, run_id, True, p99, step_p99s)
        check_dashboard("login", prometheus, at, run_id, False, p99, step_p99s)
        code = script.wait(timeout=60)
        script_out.close()
        said = open(script_out.name).read()
        expect(code == 0, "login: deploy/ssh-run.sh's merge passes%s" % ("" if code == 0 else ": exit %d: %s" % (code, said[-3000:])))
        ssh_merged = os.path.join(work, "merged-%s.json" % run_id)
        expect(os.path.exists(ssh_merged) and read(ssh_merged)["echoes"] == merged["echoes"],
               "login: deploy/ssh-run.sh's merge is the same as this test's")
        expect(sorted(os.listdir(work)) == sorted(["merged-%s.json" % run_id] + ["report-%s-%d-%s.json" % (run_id, k, n)
                                                                                 for k, n in enumerate(machines.names)]),
               "login: a report per host, and the merge: %s" % sorted(os.listdir(work)))
    finally:
        if not script_out.closed:
            script_out.close()
        server.terminate()
        server.wait()


def main():
    enter_namespace("ip netns add fl-probe-%d && ip netns del fl-probe-%d" % (os.getpid(), os.getpid()),
                    "the three-machine run")
    scratch = tempfile.mkdtemp(prefix="frameload-machines-")
    os.chmod(scratch, 0o755)
    machines = Machines()
    prometheus = None
    try:
        prometheus = Prometheus(scratch, machines.addresses())
        built_in(machines, prometheus, scratch)
        login(machines, prometheus, scratch)
    finally:
        if prometheus:
            prometheus.close()
        machines.close()
    if failures:
        print("%d FAILED (files in %s)" % (len(failures), scratch))
        sys.exit(1)
    shutil.rmtree(scratch, ignore_errors=True)
    print("all passed")


if __name__ == "__main__":
    main()
