# Runs the testthat suite against the package installed in the library given
# as first argument and prints "testthat: N passed, N failed[, N skipped]"
# (and writes "N passed, N failed" to the file SORVANE_TEST_SUMMARY names).
# Exits non-zero on any failure or error, or when no test ran.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
filter <- if (length(args) >= 2) args[[2]] else NULL
.libPaths(c(normalizePath(lib), .libPaths()))
# This is the developers' suite: the tests that CRAN's checks skip run here.
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages({
  library(testthat)
  library(Sorvane)
})
res <- as.data.frame(testthat::test_dir("tests/testthat", filter = filter,
                                        reporter = "summary",
                                        stop_on_failure = FALSE,
                                        load_package = "none"))
passed <- sum(res$passed)
failed <- sum(res$failed) + sum(res$error)
skipped <- sum(res$skipped)
line <- sprintf("testthat: %d passed, %d failed", passed, failed)
if (skipped > 0) line <- sprintf("%s, %d skipped", line, skipped)
cat(line, "\n", sep = "")
# For CI: the counts alone, in a file named by SORVANE_TEST_SUMMARY.
summary_file <- Sys.getenv("SORVANE_TEST_SUMMARY")
if (nzchar(summary_file))
  writeLines(sprintf("%d passed, %d failed", passed, failed), summary_file)
if (failed > 0 || passed == 0) quit(status = 1)
