#!/usr/bin/env bash
# Runs the testthat suite, then a short malformed-input run (tools/fuzz.R,
# VALGRIND_FUZZ_CALLS calls per entry point, default 200), under valgrind's
# memcheck against the package installed in the library given as first
# argument (default .lib; a test file filter may follow, as for
# tools/run_tests.R, and then skips the malformed-input run). Fails on any
# memory error and on any definitely lost block; suppressions for R's own,
# documented reports live in tools/valgrind.supp. valgrind is installed by
# tools/bootstrap.sh when it is missing.
#
# Tests that spawn child R processes run those children without valgrind.
set -uo pipefail
cd "$(dirname "$0")/.."
lib=${1:-.lib}
filter=${2:-}
fuzz_calls=${VALGRIND_FUZZ_CALLS:-200}

bash tools/bootstrap.sh valgrind || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
vg="valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --suppressions=$PWD/tools/valgrind.supp"
status=0

# Runs R under memcheck with the script and arguments given; `what` names
# the run in the report.
memcheck() {
  local what=$1; shift
  local log="$logs/${what// /-}"
  mkdir -p "$log"
  SORVANE_VALGRIND=1 R -d "$vg --log-file=$log/memcheck.%p.log" --vanilla -s -f "$@"
  local run_status=$?
  # Forked children (system() before its exec) leave logs without a summary;
  # the process that ran the script is the one whose log has one.
  local main_log
  main_log=$(grep -l 'ERROR SUMMARY' "$log"/memcheck.*.log 2>/dev/null | xargs -r grep -l -- "-f $1" | head -n 1)
  if [ -z "$main_log" ]; then
    echo "valgrind: no memcheck summary of the $what"
    status=1
    return
  fi
  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost' "$main_log" |
    sed "s/^==[0-9]*== */valgrind ($what): /"
  local failed
  failed=$(grep -l -E 'ERROR SUMMARY: [1-9]' "$log"/memcheck.*.log 2>/dev/null)
  for f in $failed; do
    echo "valgrind: memcheck reported errors in the $what ($f):"
    grep -E -A 25 '^==[0-9]+== (Invalid|Conditional|Use of uninitialised|Syscall param|Mismatched|Source and destination|[0-9,]+ bytes in [0-9,]+ blocks are definitely)' "$f" | head -n 200
    run_status=1
  done
  [ $run_status -eq 0 ] || status=1
}

memcheck "test run" tools/run_tests.R --args "$lib" $filter
if [ -z "$filter" ]; then
  memcheck "malformed-input run" tools/fuzz.R --args "$lib" --calls "$fuzz_calls" \
    --seconds 100000
fi
if [ $status -eq 0 ]; then echo "valgrind: no memory error, no definitely lost block"; else echo "valgrind: FAILED"; fi
exit $status
