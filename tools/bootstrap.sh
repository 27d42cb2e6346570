#!/usr/bin/env bash
# Installs what the package needs and does nothing when everything is already
# there. The R packages are read from DESCRIPTION (Depends, Imports,
# LinkingTo and Suggests), so that a new dependency cannot be left out here.
# Each comes from Debian's r-cran-* package where Debian has one and from
# CRAN otherwise (RNifti, oro.nifti and mritc, for instance). Extra R
# packages can be named as arguments (e.g. tools/bootstrap.sh terra RANN),
# and so can the programs pandoc, qpdf, valgrind and clang-format, which come
# from Debian.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages of the dependencies of the CRAN-only packages, installed
# first so that CRAN builds only those.
CRAN_DEPS=(r-cran-bitops r-cran-abind r-cran-misc3d r-cran-lattice)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

apt_updated=""
apt_update() {
  [ -n "$apt_updated" ] && return 0
  $SUDO apt-get update -qq
  apt_updated=1
}
apt_install() {
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
# Whether Debian offers a package (a candidate version in apt's lists).
debian_has() {
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}

if ! command -v Rscript >/dev/null 2>&1 || [ ! -f /usr/share/R/include/R.h ]; then
  echo "bootstrap: installing from Debian: r-base-dev"
  apt_install r-base-dev
fi

# The R packages DESCRIPTION names, without R itself, the packages that come
# with R and version requirements.
mapfile -t described < <(Rscript -e '
  d <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo", "Suggests"))
  p <- trimws(sub("\\(.*", "", unlist(strsplit(d[!is.na(d)], ","))))
  base <- rownames(installed.packages(priority = "base"))
  writeLines(setdiff(unique(p[nzchar(p)]), c("R", base)))')

missing_r=()
programs=()
for pkg in "${described[@]}" "$@"; do
  case "$pkg" in
    # Programs rather than R packages: pandoc renders the vignettes, qpdf
    # lets R CMD check test the size of PDF files, valgrind runs make
    # valgrind, clang-format make format.
    pandoc|qpdf|valgrind|clang-format)
      command -v "$pkg" >/dev/null 2>&1 || programs+=("$pkg"); continue ;;
  esac
  missing_r+=("$pkg")
done

# One R process tells which of the R packages are missing.
if [ ${#missing_r[@]} -gt 0 ]; then
  mapfile -t missing_r < <(Rscript -e '
    p <- commandArgs(trailingOnly = TRUE)
    writeLines(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' "${missing_r[@]}")
fi

if [ ${#missing_r[@]} -eq 0 ] && [ ${#programs[@]} -eq 0 ]; then
  echo "bootstrap: everything is installed"
  exit 0
fi

debian=("${programs[@]}")
cran=()
if [ ${#missing_r[@]} -gt 0 ]; then
  apt_update
  for pkg in "${missing_r[@]}"; do
    deb="r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"
    if debian_has "$deb"; then debian+=("$deb"); else cran+=("$pkg"); fi
  done
fi
[ ${#cran[@]} -eq 0 ] || debian+=("${CRAN_DEPS[@]}")

if [ ${#debian[@]} -gt 0 ]; then
  mapfile -t debian < <(printf '%s\n' "${debian[@]}" | sort -u)
  echo "bootstrap: installing from Debian: ${debian[*]}"
  apt_install "${debian[@]}"
fi

if [ ${#cran[@]} -gt 0 ]; then
  echo "bootstrap: installing from CRAN: ${cran[*]}"
  $SUDO Rscript -e '
    pkgs <- commandArgs(trailingOnly = TRUE)
    if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@"))
      stop("bootstrap: no CRAN mirror is set (options(repos))")
    install.packages(pkgs, lib = .libPaths()[1L],
                     Ncpus = max(1L, parallel::detectCores() %/% 2L), quiet = TRUE)
    missing <- pkgs[!vapply(pkgs, requireNamespace, NA, quietly = TRUE)]
    if (length(missing))
      stop("bootstrap: could not install from CRAN: ", paste(missing, collapse = ", "))' \
    "${cran[@]}"
fi
echo "bootstrap: done"
