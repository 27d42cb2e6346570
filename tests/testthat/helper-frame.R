# Calls an entry point by its registered name.
call_entry <- function(name, ...) .Call(name, ..., PACKAGE = "Sorvane")

# The condition raised by `expr`, or NULL when it succeeds.
caught <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)

# Runs `code` (quoted R code) in a child R process that holds only Rcpp and
# the package's shared library, so that R's heap stays small (for gctorture,
# whose collections walk all of it); returns the child's standard output, or
# its exit status as "exit status N" when it died.
in_library_child <- function(code) {
  script <- tempfile("sorvane-library-", fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  so <- system.file("libs", paste0("Sorvane", .Platform$dynlib.ext), package = "Sorvane")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "invisible(loadNamespace('Rcpp'))",
               sprintf("invisible(dyn.load(%s))", deparse(so)),
               deparse(code)), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(script)), stdout = TRUE, stderr = FALSE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) return(sprintf("exit status %d", status))
  out
}
