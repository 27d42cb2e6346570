#!/usr/bin/env bash
# make bench: every benchmark job of bench/jobs-*.R at three phantom sizes, in
# one process tree (bench/report.R and the job processes it starts), printed
# as one table and written into bench/README.md. The library folder is the
# first argument (default .lib). See bench/README.md for the settings.
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-.lib}
Rscript bench/report.R "$lib"
