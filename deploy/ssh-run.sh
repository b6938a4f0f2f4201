#!/usr/bin/env bash
# Example: one frameload-cli run per host over ssh, started together, then
# the merge here. Each host needs the frameload package installed.
#   deploy/ssh-run.sh server.example.org:6400 load1 load2 load3
set -euo pipefail
target=$1; shift
start=$(( $(date +%s) + 20 ))
for host in "$@"; do
  ssh "$host" frameload-cli run --target "$target" --clients 1000 --duration 300 \
      --start-at "$start" --report /tmp/frameload-report.json --log none &
done
wait || true  # a host's threshold failure is judged in the merge
for host in "$@"; do scp -q "$host:/tmp/frameload-report.json" "report-$host.json"; done
exec frameload-cli merge report-*.json --report merged.json --threshold 'p99<20ms' --threshold lost==0
