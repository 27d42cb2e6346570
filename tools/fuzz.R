# The malformed-input run. Each call builds a small valid argument list for an
# entry point (tools/fuzz-table.R), damages one to three arguments and calls
# the entry point. Every call must either return or raise an R error, must not
# change the objects it was given, and must leave R able to make the next valid
# call; anything else stops the run with a non-zero status. A crash ends the
# process itself: the state file then names the call, which --replay repeats.
#
#   Rscript tools/fuzz.R LIB [--seconds S] [--calls N] [--seed K]
#                            [--entry NAME] [--state FILE] [--replay K]
#                            [--messages M] [--list yes]
#
# Prints one line per entry point: "NAME: tried T, errors E, returned R".
# With --messages M, the M most frequent error messages of each entry point
# follow it. --list yes prints the entry points that the run covers.
# The folder of this script, whether R runs it with Rscript (--file=) or -f.
script_path <- function() {
  all <- commandArgs(FALSE)
  file_arg <- grep("^--file=", all, value = TRUE)
  if (length(file_arg)) return(sub("^--file=", "", file_arg[1]))
  all[match("-f", all) + 1]
}
script_dir <- dirname(normalizePath(script_path()))
source(file.path(script_dir, "fuzz-common.R"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(Matrix)
  library(Sorvane)
})
source(file.path(script_dir, "fuzz-table.R"))

# Damaged sizes can ask for tables of many gigabytes that the library may
# legitimately try to allocate (a grid table of 2^31 entries is 8 GB). R's
# vector heap is capped so that such requests end in R's allocation error, as
# on a machine without that memory, and parallel runs stay within memory.
invisible(mem.maxVSize(as.numeric(Sys.getenv("FUZZ_MAX_VSIZE_MB", "2048"))))

# Mutation engine ------------------------------------------------------------

pick <- function(x) x[[sample.int(length(x), 1)]]

# Subnormal, huge and zero magnitudes: the inverse of a subnormal is infinite,
# and a product of huge values is, so a size or cell number derived from them
# is not a number unless it is checked.
magnitudes <- c(5e-324, -5e-324, 1e-310, 4e-309, 2.2250738585072014e-308,
                .Machine$double.xmax, -.Machine$double.xmax, 2^63, 2^64, 0, -0)
specials_double <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 2^31, -2^31 - 1, 2^53,
                     -1, -0.5, 0, 1e-300, .Machine$integer.max, magnitudes)
specials_integer <- c(NA, .Machine$integer.max, -.Machine$integer.max, -1L, 0L, 1L)

# Values of other R types, in any position.
wrong_type <- function(x) {
  pick(list(
    NULL, "a", c("1", "2"), list(), list(x), as.list(x), function() 1, new.env(),
    quote(a), quote(f(x)), expression(1), as.complex(1:2), as.raw(1:3), NA,
    TRUE, integer(0), numeric(0), logical(0), character(0), factor("a"),
    methods::new("dgTMatrix"), methods::new("ngCMatrix"), getClass("dgCMatrix"),
    structure(1, class = "foo"), 1:3 + 0.5, matrix("a", 2, 2), NA_real_,
    NA_integer_, -1L, 0L, 1e10, c(1, 2), array(1, c(1, 1, 1)),
    Matrix::Matrix(1, 2, 2, sparse = TRUE)
  ))
}

storage_change <- function(x) {
  if (is.null(x) || !is.atomic(x)) return(x)
  d <- dim(x)
  y <- pick(list(
    suppressWarnings(as.integer(x)), as.double(x), as.logical(x),
    as.complex(x), suppressWarnings(as.raw(pmin(pmax(as.integer(x), 0L), 255L))),
    as.character(x)
  ))
  if (!is.null(d) && length(y) == prod(d)) dim(y) <- d
  y
}

big <- .Machine$integer.max

length_change <- function(x) {
  if (is.null(x) || is.environment(x) || is.function(x)) return(NULL)
  if (is.matrix(x)) {
    r <- nrow(x); c <- ncol(x)
    return(pick(list(
      x[0, , drop = FALSE], x[, 0, drop = FALSE], x[0, 0, drop = FALSE],
      x[, 1, drop = FALSE], x[seq_len(max(r - 1, 0)), , drop = FALSE],
      rbind(x, x), cbind(x, x), as.vector(x), t(x), array(x, c(dim(x), 1)),
      long_and_empty(x), long_and_empty(x)
    )))
  }
  n <- length(x)
  pick(list(x[0], x[-1], x[seq_len(n %/% 2)], c(x, x), x[1], rep(x, 3),
            if (n > 0) x[c(seq_len(n), 1)] else x))
}

# No element, with a zero axis beside an axis of 2^31 - 1: anything sized by
# the long axis before the empty one is noticed is a blow-up.
long_and_empty <- function(x) {
  storage <- if (is.integer(x)) integer(0) else numeric(0)
  pick(list(matrix(storage, big, 0), matrix(storage, 0, big)))
}

# Every element scaled to a subnormal, huge or zero magnitude, or shifted by
# a subnormal step (dimensions kept).
magnitude_damage <- function(x) {
  if (!is.double(x) || length(x) == 0) return(inject(x, magnitudes))
  pick(list(x * 5e-324, x * 1e-310, x * 4e-309, x * 1e300, x * .Machine$double.xmax,
            x * 0, x + 1e-310, x * 1e-310 + 1e-310, inject(x, magnitudes)))
}

inject <- function(x, pool) {
  if (length(x) == 0 || !(is.numeric(x) || is.logical(x))) return(x)
  k <- sample.int(length(x), sample.int(min(3, length(x)), 1))
  if (is.integer(x) && all(is.na(pool) | abs(pool) <= .Machine$integer.max))
    x[k] <- as.integer(pick(as.list(pool)))
  else
    x[k] <- pick(as.list(pool))
  x
}

special_values <- function(x) {
  if (is.integer(x)) inject(x, specials_integer) else inject(x, specials_double)
}

# Positions beyond the end, negative, NA, repeated or out of order.
index_damage <- function(x) {
  if (!is.numeric(x)) return(special_values(x))
  top <- if (length(x)) suppressWarnings(max(x, na.rm = TRUE)) else 0
  if (!is.finite(top)) top <- 0
  d <- dim(x)
  y <- pick(list(
    inject(x, c(top + 1, top + 2, top + 100, -1, -2, NA, .Machine$integer.max,
                -.Machine$integer.max)),
    if (length(x)) c(x, x[1]) else x,
    rev(x),
    rep(if (length(x)) x[1] else 0, max(length(x), 2)),
    if (length(x)) x + top + 1 else x,
    if (length(x)) -x - 1 else -1L,
    integer(0)
  ))
  if (!is.null(d) && length(y) == prod(d)) dim(y) <- d
  if (is.integer(x) && is.double(y) && all(is.na(y) | abs(y) <= .Machine$integer.max))
    y <- as.integer(y)
  y
}

dims_damage <- function(x) {
  pick(list(
    c(46341L, 46341L, 2L), c(.Machine$integer.max, 2L, 2L), c(100000L, 100000L, 1L),
    c(big, 0L, 1L), c(0L, big, big), c(big, big, 0L), c(1L, 0L, big),
    c(0L, 0L, 0L), c(-1L, 2L, 2L), c(NA, 2L, 2L), x[-1], c(x, 2L), x * 2L, x + 1L,
    rev(x), c(.Machine$integer.max, .Machine$integer.max),
    c(1e9, 1e9, 1e9)
  ))
}

count_damage <- function(x) {
  pick(list(.Machine$integer.max, -.Machine$integer.max, NA_integer_, 0L, -1L,
            2^31, 1e10, -1e10, NaN, Inf, 46341L, 1000000L, 2^30))
}

work_damage <- function(x) pick(list(-1L, 0L, NA_integer_, -.Machine$integer.max,
                                      50L, 2^31, NaN, -Inf, 1e10))

scalar_damage <- function(x) {
  pick(list(NA_real_, NaN, Inf, -Inf, 0, -1, 1e308, -1e308, 1e-308, 2^31, 1e9,
            -1e9, 1.6, -1.6, pi / 2, pick(as.list(magnitudes))))
}

flag_damage <- function(x) pick(list(NA, NA_integer_, 2L, -1, NaN, 0, 1e308))

order_damage <- function(x) {
  pick(list(index_damage(x), -1L, NA_integer_, 0L, c(0L, 0L), integer(0),
            rev(x), c(x, x)))
}

# Slots that contradict each other, written without validity checks.
sparse_damage <- function(w) {
  if (!methods::is(w, "dgCMatrix")) return(wrong_type(w))
  set <- function(obj, slot, value) {
    methods::slot(obj, slot, check = FALSE) <- value
    obj
  }
  n <- length(w@p) - 1L
  pick(list(
    set(w, "i", inject(w@i, c(-1L, n, n + 5L, NA, .Machine$integer.max))),
    set(w, "p", inject(w@p, c(-1L, length(w@i) + 1L, NA, .Machine$integer.max))),
    set(w, "p", rev(w@p)),
    set(w, "p", w@p[-1]),
    set(w, "p", c(w@p, w@p[length(w@p)])),
    set(w, "p", w@p + 1L),
    set(w, "p", integer(0)),
    set(w, "i", w@i[-1]),
    set(w, "i", c(w@i, 0L)),
    set(w, "i", integer(0)),
    set(w, "x", w@x[-1]),
    set(w, "x", c(w@x, 1)),
    set(w, "x", numeric(0)),
    set(w, "x", inject(w@x, c(NA, NaN, Inf, -Inf, -1, 1e308, 2^31, 1e9))),
    set(w, "p", as.double(w@p)),
    set(w, "i", as.double(w@i) + 0.5),
    set(w, "i", as.character(w@i)),
    set(w, "x", as.character(w@x)),
    set(w, "x", as.integer(w@x)),
    set(w, "Dim", c(n + 3L, n + 3L)),
    set(w, "Dim", c(0L, 0L)),
    set(w, "p", NULL),
    set(w, "i", list(1, 2)),
    w[0, 0],
    w[-1, -1],
    methods::as(w, "TsparseMatrix"),
    structure(list(i = w@i, p = w@p, x = w@x))
  ))
}

# A neighbourhood matrix in vector form: pointers and row indices that do not
# agree, or values that do not match the entries.
wp_damage <- function(p) {
  pick(list(rev(p), p[-1], c(p, p[length(p)]), p + 1L, inject(p, c(-1L, NA, .Machine$integer.max)),
            if (length(p) > 2) replace(p, 2, p[length(p)] + 1L) else p - 1L,
            integer(0), 0L))
}

wi_damage <- function(i) {
  n <- if (length(i)) max(i) + 1L else 1L
  pick(list(inject(i, c(-1L, n, n + 10L, NA, .Machine$integer.max)), i[-1], c(i, 0L),
            integer(0), rep(0L, length(i) + 3L)))
}

slices_damage <- function(s) {
  pick(list(
    lapply(s, index_damage), c(s, list("a")), c(s, list(list(1, 2))),
    c(s, list(NULL)), c(s, list(c(NA_integer_, 1L))), list(), s[-1],
    c(s, list(c(.Machine$integer.max, 0L))), lapply(s, as.double),
    lapply(s, function(v) v + 0.7), list(-1L), unlist(s), c(s, list(1e10))
  ))
}

# Slice groups: a list of slice lists, one of them damaged, or the groups
# themselves out of shape.
groups_damage <- function(g) {
  k <- sample.int(max(1L, length(g)), 1)
  pick(list(
    if (length(g)) replace(g, k, list(slices_damage(g[[k]]))) else list(list(-1L)),
    c(g, list(0:1)), g[-1], unlist(g, recursive = FALSE), list(), list(list()),
    lapply(g, function(s) lapply(s, as.double))
  ))
}

role_damage <- list(
  values = function(x) pick(list(special_values(x), length_change(x), magnitude_damage(x))),
  matrix = function(x) pick(list(special_values(x), length_change(x), magnitude_damage(x))),
  coords = function(x) pick(list(index_damage(x), special_values(x), length_change(x),
                                 magnitude_damage(x))),
  index = index_damage,
  order = order_damage,
  dims = dims_damage,
  count = count_damage,
  work = work_damage,
  int = count_damage,
  scalar = scalar_damage,
  flag = flag_damage,
  sparse = sparse_damage,
  wi = wi_damage,
  wp = wp_damage,
  wx = function(x) pick(list(special_values(x), length_change(x), magnitude_damage(x))),
  slices = slices_damage,
  groups = groups_damage,
  logicals = function(x) pick(list(length_change(x), inject(x, NA), storage_change(x)))
)

mutate_one <- function(x, role) {
  u <- runif(1)
  if (u < 0.55 || (role == "work" && u >= 0.87)) role_damage[[role]](x)
  else if (u < 0.75) wrong_type(x)
  else if (u < 0.87) length_change(x)
  else if (u < 0.95) storage_change(x)
  else special_values(x)
}

# Damages one to three arguments; about one call in twenty stays valid.
mutate_args <- function(args, roles) {
  if (runif(1) < 0.05) return(args)
  k <- sample(length(args), min(length(args), sample(1:3, 1, prob = c(0.6, 0.25, 0.15))))
  for (a in k) args[a] <- list(mutate_one(args[[a]], roles[[a]]))
  args
}

# Driver ---------------------------------------------------------------------

invoke <- function(name, args) {
  quiet_call(function() {
    do.call(.Call, c(list(name), args, list(PACKAGE = "Sorvane")), quote = TRUE)
  })
}

fuzz_entry <- function(entry_index, name, entry) {
  run_calls(entry_index, name, function(k) {
    valid <- suppressWarnings(entry$args())
    args <- suppressWarnings(mutate_args(valid, entry$roles))
    if (!is.na(replay)) {
      cat("call", k, "of", name, "with arguments:\n")
      str(args)
    }
    snapshot <- serialize(args, NULL)
    note_state(name, k)
    res <- invoke(name, args)
    if (!identical(serialize(args, NULL), snapshot))
      fault(name, "call", k, "changed an argument it was given")
    # The process's memory is capped (tools/fuzz.sh): arguments this small
    # have no use for that much, so a native allocation that fails is a
    # blow-up, where R's own capped vector heap reports a legitimate request.
    if (!res$ok && grepl("bad_alloc|out of memory", res$message))
      fault(name, "call", k, "exhausted the memory cap:", res$message)
    if (!is.na(replay)) {
      cat(if (res$ok) "returned\n" else paste("error:", res$message, "\n"))
      str(res$value)
    }
    # The next valid call must work: a failure must leave no state behind.
    if (k %% 25 == 0 || !is.na(replay)) {
      note_state(name, k)
      check <- invoke(name, valid)
      if (!check$ok)
        fault(name, "valid arguments after call", k, "gave the error:", check$message)
    }
    res
  })
}

registered <- names(getDLLRegisteredRoutines("Sorvane")$.Call)
entries <- names(fuzz_entry_points)
if (!is.na(only)) entries <- intersect(entries, only)
missing <- setdiff(entries, registered)
if (length(missing))
  cat("fuzz: not in the library yet:", paste(missing, collapse = ", "), "\n")
unknown <- setdiff(registered, names(fuzz_entry_points))
if (length(unknown))
  fault("entry points without a generator in tools/fuzz-table.R:",
        paste(unknown, collapse = ", "))
entries <- intersect(entries, registered)
if (!is.na(option("list", NA))) {
  cat(entries, sep = "\n")
  quit(status = 0)
}
if (length(entries) == 0) fault("no entry point to call")
for (name in entries) {
  fuzz_entry(match(name, names(fuzz_entry_points)), name, fuzz_entry_points[[name]])
}
if (!is.na(state_file)) writeLines("finished", state_file)
