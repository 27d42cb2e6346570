# Cohorts: one analysis per subject, each subject a task of the future
# framework, so that the same call runs in this session, on local workers or
# as jobs of a cluster scheduler, whichever plan the user has set.

run_pipeline <- function(inputs, output_dir, ..., analysis = analyse_image, seed = NULL,
                         threads = NULL, redo = FALSE) {
  call <- sys.call()
  subjects <- subject_inputs(inputs, call)
  if (!is.function(analysis))
    argument_error("analysis must be a function of an image and an output_dir", call)
  output_dir <- cohort_dir(output_dir, call)
  master <- master_seed(seed, call)
  if (!is.null(threads)) threads <- thread_count(threads, call)
  flag_arg(redo)
  started <- proc.time()[["elapsed"]]

  folders <- file.path(output_dir, names(subjects))
  earlier <- if (redo) vector("list", length(folders)) else lapply(folders, done_record)
  pending <- vapply(earlier, is.null, TRUE)
  records <- Filter(Negate(is.null), earlier)
  if (any(pending)) {
    if (is.null(threads)) threads <- threads_per_worker(sum(pending))
    for (folder in folders[pending]) clear_folder(folder)
    tasks <- Map(function(id, input) list(id = id, input = input),
                 names(subjects)[pending], subjects[pending])
    seeds <- lapply(names(tasks), subject_seed, master = master)
    done_now <- run_tasks(tasks, output_dir, analysis, list(...), threads, seeds)
    records <- c(records, done_now)
  }
  table <- bind_records(records)
  table <- table[match(names(subjects), table$subject), , drop = FALSE]
  rownames(table) <- NULL
  summary_csv <- file.path(output_dir, "summary.csv")
  write_atomically(table, summary_csv, function(x, path)
    utils::write.csv(x, path, row.names = FALSE))
  structure(list(subjects = table, output_dir = output_dir, summary_csv = summary_csv,
                 seed = master, plan = plan_name(), workers = future::nbrOfWorkers(),
                 threads = if (any(pending)) threads else NA_integer_,
                 seconds = proc.time()[["elapsed"]] - started),
            class = "sorvane_cohort")
}

# The file a subject's folder holds once its analysis has finished: its
# record (status, time, the analysis's summary). It is written last, by a
# rename, so a folder without it is an unfinished one.
done_file <- "done.rds"
failed_file <- "failed.rds"

# The inputs as a named list, one element per subject, named by subject id.
# File paths are named after their file (without the image extensions)
# unless the vector has names; a list of images must be named.
subject_inputs <- function(inputs, call) {
  if (is.character(inputs)) {
    if (length(inputs) == 0L || anyNA(inputs) || !all(nzchar(inputs)))
      argument_error("inputs must hold at least one file path, without NA or empty strings", call)
    ids <- names(inputs)
    if (is.null(ids)) ids <- file_stem(inputs)
    # Workers may start in another working directory.
    inputs <- as.list(normalizePath(unname(inputs), mustWork = FALSE))
  } else if (is.list(inputs) && !inherits(inputs, "sorvane_image")) {
    if (length(inputs) == 0L)
      argument_error("inputs must hold at least one subject", call)
    ids <- names(inputs)
    if (is.null(ids) || !all(nzchar(ids)))
      argument_error("inputs given as a list of images must be named, one subject id per image",
                     call)
    paths <- vapply(inputs, function(x) is.character(x) && length(x) == 1L, TRUE)
    inputs[paths] <- lapply(inputs[paths], normalizePath, mustWork = FALSE)
  } else {
    argument_error("inputs must be a character vector of file paths or a named list of images",
                   call)
  }
  check_subject_ids(ids, call)
  names(inputs) <- ids
  inputs
}

file_stem <- function(path)
  sub("\\.(nii|nii\\.gz|hdr|img|img\\.gz|rds|mgz)$", "", basename(path), ignore.case = TRUE)

# Subject ids name folders, so they must be unique and harmless as a path.
check_subject_ids <- function(ids, call) {
  unsafe <- !grepl("^[[:alnum:]][[:alnum:]._ -]*$", ids)
  if (any(unsafe))
    argument_error(sprintf(
      paste("inputs: subject id '%s' cannot name a folder (letters, digits, '.', '_', '-'",
            "and spaces, starting with a letter or digit); name the inputs to choose other ids"),
      ids[unsafe][1L]), call)
  repeated <- duplicated(ids)
  if (any(repeated))
    argument_error(sprintf(
      "inputs: subject id '%s' is given twice; name the inputs to tell the subjects apart",
      ids[repeated][1L]), call)
}

cohort_dir <- function(output_dir, call) {
  if (!is.character(output_dir) || length(output_dir) != 1L || is.na(output_dir) ||
      !nzchar(output_dir))
    argument_error("output_dir must be a single folder path", call)
  dir.create(output_dir, showWarnings = FALSE, recursive = TRUE)
  if (!dir.exists(output_dir))
    argument_error(sprintf("output_dir: cannot create the folder %s", output_dir), call)
  normalizePath(output_dir)
}

# Without a seed the master seed is drawn from the session's generator, so
# set.seed() before the call reproduces the run; it is kept in the result.
master_seed <- function(seed, call) {
  if (is.null(seed)) return(sample.int(.Machine$integer.max, 1L))
  if (!is.numeric(seed) || length(seed) != 1L || is.na(seed) || seed != trunc(seed) ||
      abs(seed) > .Machine$integer.max)
    argument_error("seed must be NULL or a single whole number", call)
  as.integer(seed)
}

thread_count <- function(threads, call) {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads != trunc(threads) || threads < 1 || threads > .Machine$integer.max)
    argument_error("threads must be NULL or a single whole number of at least 1", call)
  as.integer(threads)
}

# A subject's random-number stream depends only on the master seed and its
# id: not on its position among the inputs, on the plan or on the number of
# workers, and a rerun that adds subjects leaves the others' draws as they
# were.
subject_seed <- function(id, master) {
  key <- (string_hash(id) + master) %% .Machine$integer.max
  keeping_session_rng({
    set.seed(key, kind = "L'Ecuyer-CMRG")
    get(".Random.seed", envir = globalenv(), inherits = FALSE)
  })
}

# Evaluates `expr` and gives the session's generator back its kind and
# state: making the subjects' seeds, and the future framework's sequential
# plan, which runs the subjects here, would leave it switched to
# L'Ecuyer-CMRG.
keeping_session_rng <- function(expr) {
  kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_seed) seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (had_seed) assign(".Random.seed", seed, envir = globalenv())
    else rm(".Random.seed", envir = globalenv())
  })
  expr
}

# 32-bit FNV-1a of the string's bytes, in doubles (exact below 2^53).
string_hash <- function(s) {
  h <- 2166136261
  for (byte in as.integer(charToRaw(enc2utf8(s)))) {
    h <- bitwXor32(h, byte)
    h <- (h * 16777619) %% 4294967296
  }
  h
}

bitwXor32 <- function(h, byte) {
  low <- h %% 256
  h - low + bitwXor(as.integer(low), byte)
}

# Threads per subject so that workers x threads stays within what this
# session allows: its own thread setting (sorvane_threads(), which a user
# may have lowered), and the cores it may use (availableCores() honours
# mc.cores, cgroup limits and _R_CHECK_LIMIT_CORES_), shared among the
# workers that will be busy at once. A scheduler's job runs on a node of its
# own, where the job's allotment is read by the worker itself (NA).
threads_per_worker <- function(n_tasks) {
  strategy <- future::plan("next")
  if (inherits(strategy, "batchtools_template") || inherits(strategy, "batchtools_custom"))
    return(NA_integer_)
  busy <- min(future::nbrOfWorkers(), n_tasks)
  budget <- min(sorvane_threads(), future::availableCores())
  max(1L, as.integer(budget %/% busy))
}

plan_name <- function()
  setdiff(class(future::plan("next")), c("FutureStrategy", "tweaked"))[1L]

# A record that cannot be read (a file cut short) counts as no record.
read_record <- function(path) {
  if (!file.exists(path)) return(NULL)
  record <- tryCatch(readRDS(path), error = function(e) NULL)
  if (is.data.frame(record) && nrow(record) == 1L) record else NULL
}

# The record of a subject finished by an earlier run, now skipped; NULL when
# the subject has to be (re)done.
done_record <- function(folder) {
  record <- read_record(file.path(folder, done_file))
  if (is.null(record)) return(NULL)
  record$status <- "skipped"
  record$output <- folder
  record
}

clear_folder <- function(folder) {
  unlink(folder, recursive = TRUE)
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
}

# One future per subject. The future framework gives up on the whole map
# when a worker dies; the subjects finished by then have left their records
# in their folders, and those that have not are reported with its error.
run_tasks <- function(tasks, output_dir, analysis, args, threads, seeds) {
  task_fun <- subject_task(output_dir, analysis, args, threads)
  # The analysis's own globals (a user's helpers) are exported as named:
  # left to search the task, the framework also ships every internal
  # function of this package that a subject calls, with each future, which
  # made a subject's overhead 60 ms instead of 2.
  needs <- analysis_needs(analysis)
  results <- tryCatch(
    keeping_session_rng(future.apply::future_lapply(
      tasks, task_fun, future.seed = seeds, future.chunk.size = 1L,
      future.globals = needs$globals,
      future.packages = unique(c("Sorvane", needs$packages)))),
    error = function(e) e)
  if (!inherits(results, "error")) return(unname(results))
  lapply(tasks, function(task) {
    folder <- file.path(output_dir, task$id)
    record <- read_record(file.path(folder, done_file))
    if (is.null(record)) record <- read_record(file.path(folder, failed_file))
    if (is.null(record))
      record <- subject_record(task$id, folder, "failed",
                               error = paste("not finished:", conditionMessage(results)),
                               threads = threads)
    record
  })
}

# What a worker needs beyond the task itself to run `analysis`. A function
# of a package (analyse_image, the default) needs its package alone: the
# framework's search of its body would list the package's internal
# functions that it calls as globals, and ship them, and work out their
# size, with every future (with the default analysis, 8 subjects on 4
# workers took 7.8 s instead of 4.5 s). Only a function whose environment
# is the namespace itself: one made in a frame below it (a test's, a
# factory's) may call helpers of that frame.
analysis_needs <- function(analysis) {
  home <- environment(analysis)
  # A copy of a namespace (as testthat makes for a package's tests) holds
  # other functions than the package that its name gives.
  package <- if (!is.null(home) && isNamespace(home)) unname(getNamespaceName(home))
  if (!is.null(package) && identical(home, asNamespace(package)))
    return(list(globals = list(), packages = package))
  future::getGlobalsAndPackages(quote(analysis), envir = environment())
}

# The function each future runs, in an environment that holds only what a
# subject needs (a closure over run_pipeline's frame would carry every
# subject's image to every worker).
subject_task <- function(output_dir, analysis, args, threads) {
  force(output_dir)
  force(analysis)
  force(args)
  force(threads)
  function(task) run_subject(task, output_dir, analysis, args, threads)
}

run_subject <- function(task, output_dir, analysis, args, threads) {
  folder <- file.path(output_dir, task$id)
  if (is.na(threads)) threads <- as.integer(future::availableCores())
  # Under a sequential plan the count is the user's session's own, given
  # back when the subject is done.
  old <- sorvane_threads(threads)
  on.exit(sorvane_threads(old))
  # The count in effect is recorded: a forked worker computes on one thread
  # whatever was asked.
  threads <- sorvane_threads()
  started <- proc.time()[["elapsed"]]
  warnings <- character(0)
  row <- tryCatch(
    withCallingHandlers(
      summary_row(do.call(analysis, c(list(task$input, output_dir = folder), args))),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) e)
  seconds <- proc.time()[["elapsed"]] - started
  failed <- inherits(row, "error")
  record <- subject_record(task$id, folder, if (failed) "failed" else "done",
                           error = if (failed) error_text(row) else NA_character_,
                           warnings = warnings, seconds = seconds, threads = threads,
                           result = if (failed) NULL else row)
  write_atomically(record, file.path(folder, if (failed) failed_file else done_file), saveRDS)
  record
}

# The analysis's result as a one-row data.frame: the result itself when it
# is one, else its summary().
summary_row <- function(result) {
  row <- if (is.data.frame(result)) result else summary(result)
  if (!is.data.frame(row) || nrow(row) != 1L)
    argument_error(paste("the analysis must return a one-row data.frame or a result whose",
                         "summary() is one"), NULL)
  row
}

# The failure's message after the call that raised it, unless that call is
# the analysis itself called with its arguments' values (an anonymous
# function and a whole image are no help in a table).
error_text <- function(e) {
  where <- conditionCall(e)
  if (!is.call(where) || !is.name(where[[1L]])) return(conditionMessage(e))
  sprintf("%s: %s", deparse1(where, nlines = 1L), conditionMessage(e))
}

engine_columns <- c("subject", "status", "error", "warnings", "seconds", "threads", "output")

# One row of the summary table. Result columns whose names the engine uses
# are prefixed with "result." rather than lost.
subject_record <- function(id, folder, status, error = NA_character_,
                           warnings = character(0), seconds = NA_real_,
                           threads = NA_integer_, result = NULL) {
  record <- data.frame(subject = id, status = status, error = error,
                       warnings = if (length(warnings)) paste(warnings, collapse = "; ")
                                  else NA_character_,
                       seconds = seconds, threads = as.integer(threads), output = folder,
                       stringsAsFactors = FALSE)
  if (is.null(result)) return(record)
  clash <- names(result) %in% engine_columns
  names(result)[clash] <- paste0("result.", names(result)[clash])
  rownames(result) <- NULL
  cbind(record, result)
}

# Records of different subjects may hold different result columns (a failed
# subject holds none): the table has them all, NA where a subject has none.
bind_records <- function(records) {
  columns <- unique(unlist(lapply(records, names)))
  filled <- lapply(records, function(r) {
    for (name in setdiff(columns, names(r))) r[[name]] <- NA
    r[columns]
  })
  do.call(rbind, filled)
}

# Writes through a temporary file in the same folder and a rename, so a
# reader never sees half a file.
write_atomically <- function(x, path, writer) {
  partial <- tempfile(".partial-", tmpdir = dirname(path))
  writer(x, partial)
  if (!file.rename(partial, path)) {
    unlink(partial)
    io_error(sprintf("cannot write %s", path), NULL)
  }
  invisible(path)
}

print.sorvane_cohort <- function(x, ...) {
  table <- x$subjects
  counts <- table(factor(table$status, c("done", "skipped", "failed")))
  cat(sprintf("Sorvane cohort: %d subject%s in %s\n", nrow(table),
              if (nrow(table) == 1L) "" else "s", x$output_dir))
  cat(sprintf("  %d done, %d skipped (done by an earlier run), %d failed; summary in %s\n",
              counts[["done"]], counts[["skipped"]], counts[["failed"]],
              basename(x$summary_csv)))
  cat(sprintf("  plan %s, %s worker%s x %s thread%s, seed %d, %.1f s\n", x$plan,
              format(x$workers), if (x$workers == 1) "" else "s",
              if (is.na(x$threads)) "the job's" else format(x$threads),
              if (identical(x$threads, 1L)) "" else "s", x$seed, x$seconds))
  shown <- table[c("subject", "status", "seconds", "error")]
  long <- !is.na(shown$error) & nchar(shown$error) > 60L
  shown$error[long] <- paste0(substr(shown$error[long], 1L, 57L), "...")
  shown$error[is.na(shown$error)] <- ""
  print(shown, row.names = FALSE, right = FALSE)
  invisible(x)
}

summary.sorvane_cohort <- function(object, ...) object$subjects

as.data.frame.sorvane_cohort <- function(x, ...) x$subjects
