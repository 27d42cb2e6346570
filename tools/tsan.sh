#!/usr/bin/env bash
# The stress test of the worker pool and the parallel loops
# (tests/tsan/pool_stress.cpp) built with ThreadSanitizer, plain C++ with no
# R: the core headers need none. Fails on a wrong result, on any
# ThreadSanitizer report, or on a run that does not end (a lost wake-up).
#
#   tools/tsan.sh [rounds [seed]]
#
# 120 rounds take 20 to 40 s; a second, shorter run on one processor lets
# the workers be descheduled mid-job.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-120}
SEED=${2:-1}
OUT=.lib-tsan
CXX=${CXX:-g++}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# ThreadSanitizer's runtime comes with GCC's development package (libtsan
# and its link); installed from Debian when a test program does not link.
links() {
  echo 'int main() { return 0; }' | "$CXX" -x c++ -fsanitize=thread - -o "$OUT/probe" 2>/dev/null
}
mkdir -p "$OUT"
if ! links; then
  major=$("$CXX" -dumpversion | cut -d. -f1)
  echo "tsan: installing from Debian: libgcc-$major-dev (ThreadSanitizer's runtime)"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "libgcc-$major-dev" >/dev/null
  links || { echo "tsan: $CXX cannot link with -fsanitize=thread"; exit 1; }
fi

"$CXX" -std=c++17 -O2 -g -fsanitize=thread -fno-omit-frame-pointer -Wall -Wextra -Werror \
  -Isrc/include tests/tsan/pool_stress.cpp -o "$OUT/pool_stress" -pthread

# Some kernels place memory where this runtime does not expect it unless
# address randomisation is off for the process.
norandom=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  norandom=(setarch "$(uname -m)" -R)
fi

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
run() {
  local log="$OUT/pool_stress.log"
  "${norandom[@]}" timeout 300 "$@" > "$log" 2>&1 || status=$?
  cat "$log"
  if grep -q "ThreadSanitizer" "$log"; then
    echo "tsan: ThreadSanitizer reported (above)"; status=1
  fi
}
run "$OUT/pool_stress" "$ROUNDS" "$SEED"
if command -v taskset >/dev/null 2>&1; then
  first=$(taskset -cp $$ | sed 's/.*: *//; s/[-,].*//')
  run taskset -c "$first" "$OUT/pool_stress" $((ROUNDS / 4 + 1)) $((SEED + 1))
fi
if [ "$status" -ne 0 ]; then
  [ "$status" -eq 124 ] && echo "tsan: the stress test did not end within 300 s"
  echo "tsan: failed"
  exit 1
fi
echo "tsan: clean"
