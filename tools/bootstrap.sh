#!/usr/bin/env bash
# Installs what the package needs from Debian's packages; does nothing when
# everything is already there. Extra R packages can be named as arguments
# (e.g. tools/bootstrap.sh terra RANN).
set -euo pipefail

r_has() { command -v Rscript >/dev/null 2>&1 && Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }

missing=()
command -v R >/dev/null 2>&1 || missing+=(r-base-dev)
[ -f /usr/share/R/include/R.h ] || missing+=(r-base-dev)
for pkg in Rcpp RcppArmadillo RcppProgress Matrix testthat igraph "$@"; do
  r_has "$pkg" || missing+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: everything is installed"
  exit 0
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
echo "bootstrap: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "bootstrap: done"
