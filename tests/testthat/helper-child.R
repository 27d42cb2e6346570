# Interrupting computations in a child R process. The child loads the
# package from this session's libraries, runs `setup` (quoted R code that
# builds the inputs) and then, for each job in turn, repeats the job's `call`
# until a call returns a value for which `interrupted` (quoted R code over
# `r`) is TRUE, while the parent sends it SIGINT every quarter second; then
# it evaluates the job's `after` once, undisturbed. The child keeps its
# progress in files, so an interrupt that lands in R code between calls only
# restarts its loop, which skips the steps already done: the test does not
# depend on when the signals arrive. "running" names the job that wants
# signals; "<job>.stopped" says its interrupted call has been seen.
#
# Returns list(done, log, results): `done` is FALSE when the child did not
# finish within `seconds` (it is then killed), `log` is the child's output
# and `results[[job]]` holds list(interrupted = the interrupted call's value,
# after = the value of `after`).
interrupt_in_child <- function(setup, jobs, seconds = 180) {
  dir <- tempfile("sorvane-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  at <- function(...) file.path(dir, paste0(...))
  code <- function(expr) paste(deparse(expr, width.cutoff = 500L), collapse = "\n")
  job_lines <- vapply(names(jobs), function(name) {
    sprintf("%s = list(call = function() %s,\n interrupted = function(r) %s,\n after = function() %s)",
            name, code(jobs[[name]]$call), code(jobs[[name]]$interrupted),
            code(jobs[[name]]$after))
  }, "")
  writeLines(c(
    sprintf(".libPaths(%s)", code(.libPaths())),
    "suppressPackageStartupMessages(library(Sorvane))",
    sprintf("dir <- %s", code(dir)),
    "at <- function(...) file.path(dir, paste0(...))",
    code(setup),
    sprintf("jobs <- list(%s)", paste(job_lines, collapse = ",\n")),
    "writeLines(as.character(Sys.getpid()), at('pid.tmp'))",
    "file.rename(at('pid.tmp'), at('pid'))",
    "main <- function() {",
    "  for (name in names(jobs)) {",
    "    if (file.exists(at(name, '.after.rds'))) next",
    "    if (!file.exists(at(name, '.stopped'))) {",
    "      writeLines(name, at('running'))",
    "      repeat {",
    "        r <- tryCatch(jobs[[name]]$call(), interrupt = function(e) NULL)",
    "        if (!is.null(r) && isTRUE(jobs[[name]]$interrupted(r))) break",
    "      }",
    "      saveRDS(r, at(name, '.interrupted.rds'))",
    "      file.create(at(name, '.stopped'))",
    "    }",
    "    Sys.sleep(1)",
    "    saveRDS(jobs[[name]]$after(), at(name, '.after.rds'))",
    "  }",
    "  file.create(at('done'))",
    "}",
    "repeat if (tryCatch({ main(); TRUE }, interrupt = function(e) FALSE)) break"
  ), at("child.R"))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(at("child.R"))),
          wait = FALSE, stdout = at("child.log"), stderr = at("child.log"))
  log_text <- function() {
    lines <- if (file.exists(at("child.log"))) readLines(at("child.log"), warn = FALSE)
    paste(c("child output:", lines), collapse = "\n")
  }
  deadline <- Sys.time() + seconds
  while (!file.exists(at("pid")) && Sys.time() < deadline) Sys.sleep(0.1)
  if (!file.exists(at("pid"))) return(list(done = FALSE, log = log_text(), results = NULL))
  pid <- as.integer(readLines(at("pid")))
  on.exit(if (!file.exists(at("done"))) tools::pskill(pid, tools::SIGKILL),
          add = TRUE, after = FALSE)
  while (!file.exists(at("done")) && Sys.time() < deadline) {
    running <- if (file.exists(at("running")))
      tryCatch(suppressWarnings(readLines(at("running"), warn = FALSE)), error = function(e) "")
    if (length(running) == 1 && nzchar(running) && !file.exists(at(running, ".stopped")))
      tools::pskill(pid, tools::SIGINT)
    Sys.sleep(0.25)
  }
  if (!file.exists(at("done"))) return(list(done = FALSE, log = log_text(), results = NULL))
  results <- lapply(stats::setNames(nm = names(jobs)), function(name)
    list(interrupted = readRDS(at(name, ".interrupted.rds")),
         after = readRDS(at(name, ".after.rds"))))
  list(done = TRUE, log = log_text(), results = results)
}

# Runs `code` (quoted R code) in a child R process that loads the package
# from this session's libraries, with its memory capped at `cap_mb`: by the
# shell's limit on address space, or in the sanitizer build (whose runtime
# reserves terabytes of address space) by AddressSanitizer's largest
# allocation. A computation that allocates beyond the cap fails there at
# once instead of filling the machine. Returns the child's standard output.
in_capped_child <- function(code, cap_mb = 2048) {
  script <- tempfile("sorvane-capped-", fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(Sorvane))",
               deparse(code)), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  if (nzchar(Sys.getenv("SORVANE_SANITIZED"))) {
    options <- paste0(Sys.getenv("ASAN_OPTIONS"), ":max_allocation_size_mb=", cap_mb)
    return(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                   stdout = TRUE, env = paste0("ASAN_OPTIONS=", shQuote(options))))
  }
  system2("sh", c("-c", shQuote(sprintf("ulimit -v %d && exec %s --vanilla %s",
                                        cap_mb * 1024L, rscript, shQuote(script)))),
          stdout = TRUE)
}
