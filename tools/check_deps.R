# Every package DESCRIPTION names (Depends, Imports, LinkingTo, Suggests)
# must load: a dependency the bootstrap missed would otherwise surface later
# as a skipped test or a check that reaches for CRAN's web database. Prints
# the ones that do not load and exits non-zero.
d <- read.dcf("DESCRIPTION", fields = c("Depends", "Imports", "LinkingTo", "Suggests"))
named <- trimws(sub("\\(.*", "", unlist(strsplit(d[!is.na(d)], ","))))
named <- setdiff(unique(named[nzchar(named)]), "R")
loads <- vapply(named, function(p) suppressWarnings(requireNamespace(p, quietly = TRUE)), NA)
if (!all(loads)) {
  cat("deps: these packages named in DESCRIPTION do not load:",
      paste(named[!loads], collapse = ", "), "\n")
  quit(status = 1L)
}
cat(sprintf("deps: all %d packages named in DESCRIPTION load\n", length(named)))
