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
#   START_IN=20                 seconds from now to the common start
#   THRESHOLDS='p99<20ms lost==0'  judged once, on the merge
#
# Host k (from 0) runs clients k*CLIENTS.. (--client-offset), so that its
# ${client} and CSV rows are its own. Reports land here as
# report-RUN_ID-HOST.json and the merge as merged-RUN_ID.json; the exit
# code is the merge's verdict.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: deploy/ssh-run.sh TARGET HOST..." >&2; exit 2; }
target=$1; shift
clients=${CLIENTS:-1000} duration=${DURATION:-300} interval=${INTERVAL:-70ms}
start=$(( $(date +%s) + ${START_IN:-20} ))
run_id=${RUN_ID:-run-$start}
metrics_port=${METRICS_PORT:-9464}
read -r -a thresholds <<< "${THRESHOLDS:-p99<20ms lost==0}"

index=0
for host in "$@"; do
  remote=/tmp/frameload-$run_id-$index  # distinct even when two "hosts" share a disk
  run=(frameload-cli run --target "$target" --clients "$clients" --interval "$interval" --duration "$duration"
       --start-at "$start" --run-id "$run_id" --client-offset $(( index * clients ))
       --metrics "0.0.0.0:$metrics_port" --metrics-hold 15s --report "$remote/report.json" --log none --quiet
       --threshold none)
  ssh "$host" mkdir -p "$remote/scenario"
  if [ -n "${SCENARIO:-}" ]; then
    scp -q -r "$(dirname "$SCENARIO")"/* "$host:$remote/scenario/"
    run+=(--scenario "$remote/scenario/$(basename "$SCENARIO")")
  fi
  # ssh hands the remote shell one line: each word quoted for it, here.
  # shellcheck disable=SC2029
  ssh "$host" "$(printf '%q ' "${run[@]}")" &
  index=$(( index + 1 ))
done
wait || true  # each run is judged in the merge

index=0
reports=()
for host in "$@"; do
  scp -q "$host:/tmp/frameload-$run_id-$index/report.json" "report-$run_id-$host.json"
  reports+=("report-$run_id-$host.json")
  index=$(( index + 1 ))
done
merge=(frameload-cli merge "${reports[@]}" --report "merged-$run_id.json")
for t in "${thresholds[@]}"; do merge+=(--threshold "$t"); done
exec "${merge[@]}"
