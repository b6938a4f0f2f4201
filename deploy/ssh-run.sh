#!/usr/bin/env bash
# One frameload-cli run per host over ssh, started together as one run (one
# run id, client numbers that follow each other), then the merge here. Each
# host needs the frameload package installed.
#
#   deploy/ssh-run.sh TARGET HOST...
#
# Environment, all optional:
#   CLIENTS=1000 DURATION=300 INTERVAL=70ms  each host's clients, the seconds, the interval
#   SCENARIO=dir/scenario.yaml  a scenario instead of the test records: its
#                               folder (CSV, Lua) is copied to every host
#   RUN_ID=nightly-42           default: run-<start time>
#   METRICS_PORT=9464           each host serves /metrics on it (0.0.0.0),
#                               held 15 s after the run for the last scrape
#   START_IN=20                 seconds from the last host made ready to the start
#   THRESHOLDS='p99<20ms lost==0'  judged once, on the merge (words without spaces)
#
# Host k (from 0) runs clients k*CLIENTS.. (--client-offset), so that its
# ${client} and CSV rows are its own. Reports land here as
# report-RUN_ID-K-HOST.json and the merge as merged-RUN_ID.json. The exit
# code is the merge's verdict (0 pass, 1 a threshold failed, 3 a host could
# not connect, 4 interrupted, 6 a generator could not keep up), or 2 when a
# host could not run at all (its output says why).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: deploy/ssh-run.sh TARGET HOST..." >&2; exit 2; }
target=$1; shift
hosts=("$@")
clients=${CLIENTS:-1000} duration=${DURATION:-300} interval=${INTERVAL:-70ms}
metrics_port=${METRICS_PORT:-9464}
read -r -a thresholds <<< "${THRESHOLDS:-p99<20ms lost==0}"

# Each host's folder first (made by mktemp there, in its TMPDIR or /tmp:
# no one else's), the scenario copied into it; the start is taken once
# every host is ready.
folders=()
for host in "${hosts[@]}"; do
  folder=$(ssh "$host" mktemp -d -t frameload.XXXXXXXX) ||
    { echo "ssh-run.sh: $host: no folder could be made there (ssh)" >&2; exit 2; }
  if [ -n "${SCENARIO:-}" ]; then
    scp -q -r "$(dirname "$SCENARIO")"/* "$host:$folder/" ||
      { echo "ssh-run.sh: $host: the scenario could not be copied there" >&2; exit 2; }
  fi
  folders+=("$folder")
done
start=$(( $(date +%s) + ${START_IN:-20} ))
run_id=${RUN_ID:-run-$start}

pids=()
for k in "${!hosts[@]}"; do
  run=(frameload-cli run --target "$target" --clients "$clients" --interval "$interval" --duration "$duration"
       --start-at "$start" --run-id "$run_id" --client-offset $(( k * clients ))
       --metrics "0.0.0.0:$metrics_port" --metrics-hold 15s --report "${folders[k]}/report.json" --log none --quiet
       --threshold none)
  if [ -n "${SCENARIO:-}" ]; then run+=(--scenario "${folders[k]}/$(basename "$SCENARIO")"); fi
  # ssh hands the remote shell one line: each word quoted for it, here.
  # shellcheck disable=SC2029
  ssh "${hosts[k]}" "$(printf '%q ' "${run[@]}")" &
  pids+=($!)
done

failed=0
reports=()
for k in "${!hosts[@]}"; do
  code=0
  wait "${pids[k]}" || code=$?
  local_copy=./report-$run_id-$k-${hosts[k]//\//_}.json  # ./: a name with a colon is not a host
  # 0, 1, 3, 4 and 6 are the run's own verdicts, judged again by the merge.
  if [ "$code" -eq 2 ] || [ "$code" -gt 6 ] || ! scp -q "${hosts[k]}:${folders[k]}/report.json" "$local_copy"; then
    echo "ssh-run.sh: ${hosts[k]}: frameload-cli ended with $code and no report" >&2
    failed=1
    continue
  fi
  reports+=("$local_copy")
done
[ "$failed" -eq 0 ] || exit 2

merge=(frameload-cli merge "${reports[@]}" --report "merged-$run_id.json")
for t in "${thresholds[@]}"; do merge+=(--threshold "$t"); done
exec "${merge[@]}"
