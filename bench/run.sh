#!/usr/bin/env bash
# Runs every benchmark script of bench/ against the package installed in the
# library given as first argument (default .lib).
set -euo pipefail
cd "$(dirname "$0")/.."
lib=${1:-.lib}
for script in bench/bench-*.R; do
  [ -e "$script" ] || continue
  echo "== $script"
  Rscript "$script" "$lib"
done
