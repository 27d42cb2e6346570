#!/usr/bin/env bash
# make bench: every benchmark job of bench/jobs-*.R at three phantom sizes, in
# one process tree (bench/report.R and the job processes it starts), printed
# as one table and written into bench/README.md. The library folder is the
# first argument (default .lib). With SORVANE_BENCH_SCRIPTS=1 the subsystems'
# own scripts (bench/bench-*.R) run afterwards too. See bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-.lib}
Rscript bench/report.R "$lib"
if [ "${SORVANE_BENCH_SCRIPTS:-0}" = "1" ]; then
  for script in bench/bench-*.R; do
    [ -e "$script" ] || continue
    echo "== $script"
    Rscript "$script" "$lib"
  done
fi
