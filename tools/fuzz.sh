#!/usr/bin/env bash
# Runs the malformed-input run for every entry point (tools/fuzz.R) and every
# high-level function (tools/fuzz-analyses.R), one R process each, as many
# at a time as there are cores, and prints
# the per-entry-point counts and their totals. Fails when any process fails:
# a fault found by the run, or a crash (then the call that crashed is named,
# with the command that repeats it).
#
#   tools/fuzz.sh LIB SECONDS_PER_ENTRY_POINT [SEED]
set -uo pipefail
cd "$(dirname "$0")/.."
lib=${1:-.lib}
seconds=${2:-10}
seed=${3:-1}
jobs=${FUZZ_JOBS:-$(nproc)}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Each process's memory is capped, so that a call that blows up fails there
# (and is reported) instead of filling the machine: by its address space, or
# under AddressSanitizer, which reserves terabytes of address space for
# itself, by its largest allocation and its resident size.
cap_mb=${FUZZ_MAX_MEMORY_MB:-3072}

entries=$(Rscript tools/fuzz.R "$lib" --list yes) || { echo "$entries"; exit 1; }
echo "$entries" | grep '^fuzz:' || true
entries=$(echo "$entries" | grep -v '^fuzz:')
# The high-level functions (tools/fuzz-analyses.R) run the same way; each
# name says which script runs it.
analyses=$(Rscript tools/fuzz-analyses.R "$lib" --list yes) || { echo "$analyses"; exit 1; }
script_of() { case " $analyses " in *" $1 "*) echo tools/fuzz-analyses.R ;; *) echo tools/fuzz.R ;; esac; }
analyses=$(echo $analyses)
entries="$entries $analyses"
echo "fuzz: $seconds s per entry point, seed $seed, $jobs at a time, library $lib, $cap_mb MB per process"

run_one() {
  local name=$1
  # A call that never returns is a fault too: the process is ended well
  # after its time and the state file names the call.
  (
    if [ -n "${SORVANE_SANITIZED:-}" ]; then
      export ASAN_OPTIONS="${ASAN_OPTIONS:-}:max_allocation_size_mb=$cap_mb:hard_rss_limit_mb=$cap_mb"
    else
      ulimit -v $((cap_mb * 1024))
    fi
    exec timeout --signal=KILL $((seconds * 2 + 300)) \
      Rscript "$(script_of "$name")" "$lib" --entry "$name" --seconds "$seconds" --seed "$seed" \
      --state "$out/$name.state" --messages 5
  ) > "$out/$name.log" 2>&1
  echo $? > "$out/$name.status"
}

for name in $entries; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$name" &
done
wait

status=0
tried=0; errors=0; returned=0
for name in $entries; do
  code=$(cat "$out/$name.status" 2>/dev/null || echo 1)
  cat "$out/$name.log"
  line=$(grep -E "^$name: tried" "$out/$name.log" || true)
  if [ -n "$line" ]; then
    set -- $(echo "$line" | sed -E 's/.*tried ([0-9]+), errors ([0-9]+), returned ([0-9]+)/\1 \2 \3/')
    tried=$((tried + $1)); errors=$((errors + $2)); returned=$((returned + $3))
  fi
  if [ "$code" -ne 0 ]; then
    status=1
    state=$(cat "$out/$name.state" 2>/dev/null || echo "before the first call")
    echo "FAILED: $name (exit status $code) at: $state"
    k=$(echo "$state" | sed -nE 's/.* call ([0-9]+) .*/\1/p')
    [ -n "$k" ] && echo "  repeat with: Rscript $(script_of "$name") $lib --entry $name --seed $seed --replay $k"
  fi
done
echo "fuzz: $tried calls, $errors R errors, $returned returned"
if [ $status -ne 0 ]; then echo "fuzz: FAILED"; else echo "fuzz: no crash, no fault"; fi
exit $status
