# Builds the package's web site with pkgdown into docs/, from the help pages,
# the vignettes, README.md and NEWS.md, against the package installed in the
# library given as first argument. Any warning raised while building makes
# the run fail (after the whole site has been tried, so that every warning is
# listed at once).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
for (p in c("pkgdown", "knitr", "rmarkdown"))
  if (!requireNamespace(p, quietly = TRUE))
    stop("make site needs the R package ", p, call. = FALSE)
if (!rmarkdown::pandoc_available())
  stop("make site needs pandoc", call. = FALSE)

# The site is built offline: pkgdown would otherwise ask CRAN and
# Bioconductor whether they host the package, and fail without a network.
options(pkgdown.internet = FALSE)
# Plots drawn outside pkgdown's own devices go nowhere (no Rplots.pdf).
grDevices::pdf(NULL)

warnings_seen <- character(0)
status <- tryCatch(
  withCallingHandlers(
    {
      pkgdown::build_site(".", preview = FALSE, install = FALSE, new_process = FALSE)
      0L
    },
    warning = function(w) {
      warnings_seen <<- c(warnings_seen, conditionMessage(w))
      message("site: warning: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
  error = function(e) {
    message("site: error: ", conditionMessage(e))
    1L
  })
if (length(warnings_seen)) {
  cat(sprintf("site: %d warning(s) while building the site:\n", length(warnings_seen)))
  cat(paste0("  ", warnings_seen, "\n"), sep = "")
  status <- 1L
}
if (status != 0L) {
  cat("site: FAILED\n")
  quit(status = 1)
}
cat("site: built into", normalizePath("docs"), "without warnings\n")
