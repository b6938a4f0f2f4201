#!/usr/bin/env python3
"""deploy/ as a team would take it: the Kubernetes Indexed Job parsed and
its fields checked against frameload-cli's own options (Debian packages no
Kubernetes schema validator), the Prometheus scrape configuration checked
by Debian's promtool, the Grafana dashboard's structure.
(deploy/ssh-run.sh and the dashboard's queries run for real in
multi_machine_test.py.)

Usage: deploy_test.py FRAMELOAD_CLI SOURCE_DIR"""
import json
import os
import re
import subprocess
import sys
import tempfile

import yaml

CLI, SOURCE = sys.argv[1], sys.argv[2]
DEPLOY = os.path.join(SOURCE, "deploy")
failures = []


def expect(ok, what):
    print(("ok: " if ok else "FAILED: ") + what)
    if not ok:
        failures.append(what)


def options_of(command):
    """The long options `frameload-cli COMMAND --help` lists."""
    text = subprocess.run([CLI, command, "--help"], capture_output=True, text=True).stdout
    return set(re.findall(r"(--[a-z][a-z0-9-]*)", text))


def desired(obj):
    """A Kubernetes object's desired state (a Job's, a pod template's): its
    one field besides its type, its name and its status."""
    rest = [v for k, v in obj.items() if k not in ("apiVersion", "kind", "metadata", "status")]
    assert len(rest) == 1, f"an object of {len(rest)} fields of state: {sorted(obj)}"
    return rest[0]


def pod_of(job):
    return desired(desired(job)["template"])


def documents_of(name):
    with open(os.path.join(DEPLOY, name)) as f:
        documents = [d for d in yaml.safe_load_all(f) if d]
    expect([(d["apiVersion"], d["kind"]) for d in documents] == [("batch/v1", "Job")], "%s: one batch/v1 Job" % name)
    return documents[0]


def job():
    # Two files: the merge Job is applied once the load Job has completed
    # (in one file, it would start at once and judge nothing).
    load = documents_of("kubernetes-indexed-job.yaml")
    merge = documents_of("kubernetes-merge-job.yaml")
    wanted = desired(load)
    expect(wanted["completionMode"] == "Indexed" and wanted["completions"] == wanted["parallelism"] >= 2,
           "the load Job is Indexed, every pod at once")
    pod = pod_of(load)
    expect(pod["restartPolicy"] == "Never", "a pod's run is not restarted (a second run would count twice)")
    (container,) = pod["containers"]
    args = container["args"]
    expect(args[0] == "run", "the pods run `frameload-cli run`")
    known = options_of("run")
    given = {a.split("=", 1)[0] for a in args[1:]}
    expect(given <= known, "every option is one of frameload-cli run's: %s" % sorted(given - known))
    values = dict(a.split("=", 1) for a in args[1:] if "=" in a)
    env = {e["name"]: e["value"] for e in container.get("env", [])}
    for option, variable in (("--start-at", "START"), ("--run-id", "RUN_ID")):
        expect(values.get(option) == "$(%s)" % variable and variable in env,
               "%s comes from %s, set in the Job" % (option, variable))
    expect("$(JOB_COMPLETION_INDEX)" in values.get("--report", ""), "each pod's report is named by its index")
    expect("--client-offset" not in given, "client numbers follow the index (JOB_COMPLETION_INDEX, taken by default)")
    port = int(values["--metrics"].rsplit(":", 1)[1])
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    expect(ports.get("metrics") == port, "the port named metrics is /metrics' (%d)" % port)
    expect("--metrics-hold" in given, "/metrics stays up for the last scrape")
    mounts = {m["mountPath"]: m["name"] for m in container["volumeMounts"]}
    volumes = {v["name"]: v for v in pod["volumes"]}
    expect(set(mounts.values()) <= set(volumes), "every mount is a volume of the pod")
    scenario = values.get("--scenario", "")
    folder = os.path.dirname(scenario)
    expect(folder in mounts and "configMap" in volumes[mounts[folder]],
           "the scenario (%s) comes from a ConfigMap mounted there" % scenario)
    report_folder = os.path.dirname(values["--report"])
    claim = volumes[mounts[report_folder]]["persistentVolumeClaim"]["claimName"]
    merge_pod = pod_of(merge)
    (merger,) = merge_pod["containers"]
    command = " ".join(merger["command"] + merger["args"])
    expect("frameload-cli merge %s/report-*.json" % report_folder in command, "the merge Job merges every pod's report")
    expect([v["persistentVolumeClaim"]["claimName"] for v in merge_pod["volumes"]] == [claim],
           "the merge Job reads the same volume")


def scrape_config():
    with open(os.path.join(DEPLOY, "prometheus-scrape.yml")) as f:
        config = yaml.safe_load(f)
    jobs = {j["job_name"]: j for j in config["scrape_configs"]}
    expect("kubernetes_sd_configs" in jobs.get("frameload", {}), "the pods are found by Kubernetes service discovery")
    keep = [r for r in jobs["frameload"]["relabel_configs"] if r.get("action") == "keep"]
    expect({r["regex"] for r in keep} == {"frameload", "metrics"}, "it keeps the Job's pods and their metrics port")
    # Debian's Prometheus is built without Kubernetes discovery: promtool
    # checks the rest.
    rest = dict(config, scrape_configs=[j for j in config["scrape_configs"] if "kubernetes_sd_configs" not in j])
    with tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False) as f:
        yaml.safe_dump(rest, f)
    checked = subprocess.run(["/usr/bin/promtool", "check", "config", f.name], capture_output=True, text=True)
    os.unlink(f.name)
    expect(checked.returncode == 0, "promtool check config: %s%s" % (checked.stdout.strip(), checked.stderr.strip()))


def dashboard():
    with open(os.path.join(DEPLOY, "grafana-dashboard.json")) as f:
        d = json.load(f)
    variables = {v["name"]: v for v in d["templating"]["list"]}
    expect(set(variables) == {"datasource", "run_id", "machine", "step"}, "variables: %s" % sorted(variables))
    expect(variables["machine"].get("includeAll") and variables["machine"].get("allValue") == ".+",
           "\"All\" machines is a regular expression the queries take")
    ids = [p["id"] for p in d["panels"]]
    expect(len(ids) == len(set(ids)), "panel ids are unique")
    for p in d["panels"]:
        if p["type"] == "row":
            continue
        expect(p["datasource"]["uid"] == "${datasource}" and p["targets"],
               "%s: queries the chosen Prometheus" % p["title"])
        for t in p["targets"]:
            expect('instance=~"$machine"' in t["expr"], "%s: %s: follows the machine variable" % (p["title"], t["legendFormat"]))
            expect("avg" not in t["expr"], "%s: no average of machines' figures" % p["title"])


def main():
    job()
    scrape_config()
    dashboard()
    if failures:
        print("%d FAILED" % len(failures))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
