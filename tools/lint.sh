#!/usr/bin/env bash
# make lint: the rules of the source layout that a compiler does not check.
#  - the kernels in src/include/core/ include no R, Rcpp or r/ header and name
#    no R type or R API function, so that they cannot long-jump and threads
#    may run them;
#  - every header under src/include/ is listed in src/Makevars (objects are
#    rebuilt when a listed header changes), and every listed header exists;
#  - no banner comments (lines of dashes, equals signs or stars).
# Prints each breach and exits non-zero when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."
breaches=0
breach() {
  echo "lint: $*"
  breaches=$((breaches + 1))
}

r_include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Rcpp|RcppArmadillo|R\.h|Rinternals\.h|Rmath\.h|Rdefines\.h|R_ext/|progress\.hpp|r/)'
r_names='\b(Rcpp::|SEXP\b|Rf_[A-Za-z]|R_[A-Z][A-Za-z]*\(|PROTECT\(|NA_REAL\b|NA_INTEGER\b)'
for header in src/include/core/*.h; do
  while IFS= read -r line; do
    breach "$header includes an R-facing header: ${line#*:}"
  done < <(grep -nE "$r_include" "$header")
  # Code only: comments may speak of R.
  while IFS= read -r line; do
    breach "$header uses R: ${line}"
  done < <(sed -E 's://.*$::' "$header" | grep -nE "$r_names")
done

listed=$(awk '/^SORVANE_HEADERS *=/ { on = 1; sub(/^SORVANE_HEADERS *=/, "") }
               on { more = sub(/\\$/, ""); print; if (!more) on = 0 }' src/Makevars |
  tr ' ' '\n' | sed '/^$/d' | sort)
present=$(cd src && find include -name '*.h' | sort)
while IFS= read -r h; do
  [ -n "$h" ] && breach "src/$h is not listed in SORVANE_HEADERS of src/Makevars"
done < <(comm -13 <(echo "$listed") <(echo "$present"))
while IFS= read -r h; do
  [ -n "$h" ] && breach "src/Makevars lists $h, which does not exist"
done < <(comm -23 <(echo "$listed") <(echo "$present"))

banner='^[[:space:]]*(//|#|/?\*)[[:space:]]*([-=*])\2{9,}'
while IFS= read -r line; do
  breach "banner comment at $line"
done < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'R/*.R' 'tests/*.R' 'tests/*.cpp' \
           'tools/*' 'bench/*' 'demo/*' '.ci/*' Makefile |
         xargs grep -nE "$banner" 2>/dev/null)

if [ "$breaches" -gt 0 ]; then
  echo "lint: $breaches breach(es)"
  exit 1
fi
echo "lint: clean (kernel/R line, header list, comments)"
