#!/usr/bin/env bash
# The package under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   tools/sanitize.sh install        builds the package with both sanitizers
#                                    into .lib-san (a copy of the sources is
#                                    compiled, so src/ keeps its normal objects)
#   tools/sanitize.sh run CMD ...    runs CMD with R loading the sanitizer
#                                    runtime; fails when CMD fails or when any
#                                    process of the run wrote a report
#
# Leak detection is off here: leaks are measured under valgrind instead.
set -euo pipefail
cd "$(dirname "$0")/.."

LIB=${SAN_LIB:-.lib-san}
# GCC's "undefined" group leaves out float-cast-overflow: a double turned into
# an integer or a size outside its range (NaN and infinities included), which
# another compiler is free to turn into an out-of-bounds access.
FLAGS="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"
FLAGS="$FLAGS -fno-sanitize-recover=undefined,float-cast-overflow"

# The sources and the flags: a build with other flags is not up to date.
source_digest() {
  { echo "$FLAGS"
    find DESCRIPTION NAMESPACE R src man -type f ! -name '*.o' ! -name '*.so' 2>/dev/null |
      LC_ALL=C sort | xargs sha256sum; } | sha256sum | cut -d' ' -f1
}

install_sanitized() {
  mkdir -p "$LIB"
  local digest
  digest=$(source_digest)
  if [ -d "$LIB/Sorvane" ] && [ "$(cat "$LIB/source.sha256" 2>/dev/null)" = "$digest" ]; then
    echo "sanitize: $LIB is up to date with the sources"
    return 0
  fi
  rm -f "$LIB/source.sha256"
  local build
  build=$(mktemp -d)
  trap 'rm -rf "$build"' RETURN
  mkdir -p "$build/Sorvane"
  cp -r DESCRIPTION NAMESPACE R src "$build/Sorvane/"
  [ -d man ] && cp -r man "$build/Sorvane/"
  [ -d inst ] && cp -r inst "$build/Sorvane/"
  rm -f "$build"/Sorvane/src/*.o "$build"/Sorvane/src/*.so
  cat > "$LIB/Makevars" <<EOF
CXX17FLAGS = -g -O1 $FLAGS
CXXFLAGS = -g -O1 $FLAGS
CFLAGS = -g -O1 $FLAGS
LDFLAGS = $FLAGS
EOF
  MAKEFLAGS="-j$(nproc)" R_MAKEVARS_USER="$(cd "$LIB" && pwd)/Makevars" R CMD INSTALL --no-test-load -l "$LIB" \
    "$build/Sorvane" > "$LIB/install.log" 2>&1 || { cat "$LIB/install.log"; exit 1; }
  grep -q -- "-fsanitize=address" "$LIB/install.log" ||
    { echo "sanitize: the build did not use the sanitizer flags"; exit 1; }
  echo "$digest" > "$LIB/source.sha256"
  echo "sanitize: installed Sorvane with ASan and UBSan into $LIB"
}

run_sanitized() {
  local reports
  reports=$(mktemp -d)
  local asan ubsan
  asan=$(gcc -print-file-name=libasan.so)
  ubsan=$(gcc -print-file-name=libubsan.so)
  [ -f "$asan" ] && [ -f "$ubsan" ] ||
    { echo "sanitize: the sanitizer runtime libraries are missing"; exit 1; }
  # AddressSanitizer writes its reports to files (child processes included);
  # UndefinedBehaviorSanitizer ignores log_path when loaded beside it and
  # writes to standard error, which is kept and searched.
  # allocator_may_return_null: a request beyond the allocator's limit fails
  # as std::bad_alloc, as it does outside the sanitizer build.
  local status
  set +e
  LD_PRELOAD="$asan $ubsan" \
    ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:allocator_may_return_null=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    SORVANE_SANITIZED=1 \
    "$@" 2>&1 | tee "$reports/output"
  status=${PIPESTATUS[0]}
  set -e
  local found=0
  for f in "$reports"/asan*; do
    [ -e "$f" ] || continue
    echo "== AddressSanitizer report $f"
    head -n 60 "$f"
    found=1
  done
  if grep -qE '(^|[^ ]+:[0-9]+:[0-9]+: )runtime error:|ERROR: (Address|UndefinedBehavior|Leak)Sanitizer' "$reports/output"; then
    echo "== UndefinedBehaviorSanitizer / AddressSanitizer report on standard error:"
    grep -E -A 12 'runtime error:|ERROR: (Address|UndefinedBehavior|Leak)Sanitizer' "$reports/output" | head -n 80
    found=1
  fi
  rm -rf "$reports"
  if [ $found -ne 0 ]; then
    echo "sanitize: sanitizer reports were written"
    return 1
  fi
  echo "sanitize: no sanitizer report"
  return "$status"
}

case "${1:-}" in
  install) install_sanitized ;;
  run) shift; run_sanitized "$@" ;;
  *) echo "usage: tools/sanitize.sh install | run CMD ..."; exit 2 ;;
esac
