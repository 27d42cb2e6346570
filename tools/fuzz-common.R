# What the two malformed-input runs (tools/fuzz.R over the entry points,
# tools/fuzz-analyses.R over the high-level functions) share: their command
# line, the seed of each call, the state file that names the call a crash
# ended in, faults and the per-target report.
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1]]
}
lib <- normalizePath(if (length(args) >= 1 && !startsWith(args[[1]], "--")) args[[1]] else ".lib")
seconds <- as.numeric(option("seconds", "10"))
max_calls <- as.numeric(option("calls", "Inf"))
seed <- as.integer(option("seed", "1"))
only <- option("entry", NA)
state_file <- option("state", NA)
replay <- as.integer(option("replay", NA))
n_messages <- as.integer(option("messages", "0"))

call_seed <- function(entry_index, k) {
  (seed * 1000003 + entry_index * 7919 + k) %% .Machine$integer.max
}

fault <- function(...) {
  cat("FAULT:", ..., "\n")
  quit(status = 1)
}

note_state <- function(name, k) {
  if (!is.na(state_file)) writeLines(sprintf("%s call %d seed %d", name, k, seed), state_file)
}

# The calls of one target: one_call(k) makes and runs call k (R's generator
# seeded for it) and returns quiet_call()'s list, until the time or the
# count runs out or the call to replay is done; then the counts are reported.
run_calls <- function(entry_index, name, one_call) {
  counts <- c(tried = 0, errors = 0, returned = 0)
  messages <- character(0)
  deadline <- Sys.time() + seconds
  k <- if (is.na(replay)) 0 else replay - 1
  last <- if (is.na(replay)) max_calls else replay
  while (k < last && Sys.time() < deadline) {
    k <- k + 1
    set.seed(call_seed(entry_index, k))
    res <- one_call(k)
    counts["tried"] <- counts["tried"] + 1
    if (res$ok) {
      counts["returned"] <- counts["returned"] + 1
    } else {
      counts["errors"] <- counts["errors"] + 1
      messages <- c(messages, substr(res$message, 1, 120))
    }
  }
  report_counts(name, counts, messages)
  counts
}

# "NAME: tried T, errors E, returned R", then the most frequent messages.
report_counts <- function(name, counts, messages) {
  cat(sprintf("%s: tried %d, errors %d, returned %d\n", name, counts[["tried"]],
              counts[["errors"]], counts[["returned"]]))
  if (n_messages > 0 && length(messages)) {
    top <- sort(table(messages), decreasing = TRUE)
    top <- top[seq_len(min(n_messages, length(top)))]
    for (m in names(top)) cat(sprintf("    %6d  %s\n", top[[m]], m))
  }
}

null_out <- file(nullfile(), open = "w")

# Runs `thunk` with its output, messages and warnings discarded:
# list(ok = TRUE, value) or list(ok = FALSE, error, message).
quiet_call <- function(thunk) {
  sink(null_out)
  sink(null_out, type = "message")
  on.exit({ sink(type = "message"); sink() })
  tryCatch(
    withCallingHandlers(list(ok = TRUE, value = thunk()),
                        warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) list(ok = FALSE, error = e, message = conditionMessage(e)))
}
