#!/usr/bin/env bash
# Installs what the package needs and does nothing when everything is already
# there. R packages come from Debian's r-cran-* packages where Debian has
# them and from CRAN otherwise (RNifti, oro.nifti, mritc). Extra R packages
# can be named as arguments (e.g. tools/bootstrap.sh terra RANN mritc), and
# so can the programs pandoc, qpdf, valgrind and clang-format, which come
# from Debian.
set -euo pipefail

# The packages every target needs: the build, the tests, the images they read
# and the cohort engine.
BASE=(Rcpp RcppArmadillo RcppProgress Matrix testthat igraph RNifti oro.nifti
      future future.apply future.batchtools)
# Packages that CRAN has and Debian does not, with the Debian packages of
# their own dependencies (installed first so that CRAN builds only these).
CRAN_ONLY=(RNifti oro.nifti mritc)
CRAN_DEPS=(r-cran-bitops r-cran-abind r-cran-misc3d r-cran-lattice)

r_has() { command -v Rscript >/dev/null 2>&1 && Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }
is_cran_only() { local p; for p in "${CRAN_ONLY[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

debian=()
cran=()
command -v R >/dev/null 2>&1 || debian+=(r-base-dev)
[ -f /usr/share/R/include/R.h ] || debian+=(r-base-dev)
for pkg in "${BASE[@]}" "$@"; do
  case "$pkg" in
    # Programs rather than R packages: pandoc renders the vignettes, qpdf
    # lets R CMD check test the size of PDF files, valgrind runs make
    # valgrind, clang-format make format.
    pandoc|qpdf|valgrind|clang-format)
      command -v "$pkg" >/dev/null 2>&1 || debian+=("$pkg"); continue ;;
  esac
  r_has "$pkg" && continue
  if is_cran_only "$pkg"; then
    cran+=("$pkg")
  else
    debian+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')")
  fi
done
[ ${#cran[@]} -eq 0 ] || debian+=("${CRAN_DEPS[@]}")

if [ ${#debian[@]} -eq 0 ] && [ ${#cran[@]} -eq 0 ]; then
  echo "bootstrap: everything is installed"
  exit 0
fi

if [ ${#debian[@]} -gt 0 ]; then
  mapfile -t debian < <(printf '%s\n' "${debian[@]}" | sort -u)
  echo "bootstrap: installing from Debian: ${debian[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${debian[@]}" >/dev/null
fi

if [ ${#cran[@]} -gt 0 ]; then
  echo "bootstrap: installing from CRAN: ${cran[*]}"
  pkgs=$(printf "'%s'," "${cran[@]}")
  $SUDO Rscript -e "
    lib <- .libPaths()[1L]
    if (identical(unname(getOption('repos')['CRAN']), '@CRAN@'))
      stop('bootstrap: no CRAN mirror is set (options(repos))')
    install.packages(c(${pkgs%,}), lib = lib,
                     Ncpus = max(1L, parallel::detectCores() - 1L), quiet = TRUE)
    missing <- setdiff(c(${pkgs%,}), rownames(installed.packages(lib.loc = .libPaths())))
    if (length(missing)) stop('bootstrap: could not install from CRAN: ', paste(missing, collapse = ', '))
  "
fi
echo "bootstrap: done"
