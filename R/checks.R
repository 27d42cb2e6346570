# Argument checks of the R functions. Each is called directly by an exported
# function with one of its arguments, names the argument after the caller's
# expression, and either returns the value in the form the entry point
# expects or raises an error of class "sorvane_argument_error" whose call is
# the user's call. Only cheap checks live here (types, lengths, dimensions);
# the library checks structure and ranges itself.

# Every error the package raises itself inherits from "sorvane_error", so a
# caller can catch them all at once or one kind at a time.
sorvane_condition <- function(kind, message, call) {
  structure(class = c(kind, "sorvane_error", "error", "condition"),
            list(message = message, call = call))
}

argument_error <- function(message, call) {
  stop(sorvane_condition("sorvane_argument_error", message, call))
}

# Data that cannot give a trustworthy result (an empty mask, a constant
# image): the arguments are well formed, the analysis is not possible.
data_error <- function(message, call) {
  stop(sorvane_condition("sorvane_data_error", message, call))
}

# One of a function's choices (its default: the first), as match.arg, but
# with the package's error naming the argument and the choices for anything
# else: match.arg's own message names neither.
choice_arg <- function(x, call) {
  name <- deparse1(substitute(x))
  parent <- sys.parent()
  choices <- eval(formals(sys.function(parent))[[name]], envir = sys.frame(parent))
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices)
    argument_error(sprintf("%s must be one of %s", name,
                           paste0("\"", choices, "\"", collapse = ", ")), call)
  x
}

# A file that could not be read or written as asked.
io_error <- function(message, call) {
  stop(sorvane_condition("sorvane_io_error", message, call))
}

is_numberlike <- function(x) is.numeric(x) || is.logical(x)
is_table <- function(x) length(dim(x)) == 2L

# A numeric (or logical) matrix with at least `min_cols` columns (`what` says
# what they hold) and, when `rows` is given, exactly that many rows.
arg_matrix <- function(x, min_cols = 0L, rows = NULL, what = NULL) {
  name <- deparse1(substitute(x))
  call <- sys.call(-1L)
  if (!is.matrix(x) || !is_numberlike(x))
    argument_error(sprintf("%s must be a numeric matrix", name), call)
  if (ncol(x) < min_cols)
    argument_error(sprintf("%s must have at least %d columns%s (it has %d)",
                           name, min_cols,
                           if (is.null(what)) "" else paste0(": ", what),
                           ncol(x)), call)
  if (!is.null(rows) && nrow(x) != rows)
    argument_error(sprintf("%s must have %d rows, one per voxel (it has %d)",
                           name, rows, nrow(x)), call)
  x
}

# A single TRUE or FALSE.
flag_arg <- function(x, call = sys.call(-1L)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    argument_error(sprintf("%s must be TRUE or FALSE", deparse1(substitute(x))), call)
  x
}

# A single whole number that fits R's integers, from `lower` to `upper` when
# either is given, returned as an integer.
whole_arg <- function(x, lower = NULL, upper = NULL, call = sys.call(-1L)) {
  name <- deparse1(substitute(x))
  bounded <- !is.null(lower) || !is.null(upper)
  low <- if (is.null(lower)) -.Machine$integer.max else lower
  high <- if (is.null(upper)) .Machine$integer.max else upper
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != trunc(x) || x < low ||
      x > high)
    argument_error(if (bounded)
      sprintf("%s must be a whole number from %d to %d", name, as.integer(low),
              as.integer(high))
    else sprintf("%s must be a single whole number", name), call)
  as.integer(x)
}

# A single number: finite (and at least `lower`) unless `finite` is FALSE,
# when NaN and the infinities pass too (the native functions take them, and
# say what they make of them); above 0 when `positive`. NA never passes.
number_arg <- function(x, lower = -Inf, call = sys.call(-1L), finite = TRUE,
                       positive = FALSE) {
  name <- deparse1(substitute(x))
  rule <- if (positive) "a single positive number" else if (!finite) "a single number" else
    paste0("a single finite number", if (is.finite(lower)) sprintf(" of at least %g", lower))
  if (!is.numeric(x) || length(x) != 1L || (is.na(x) && !is.nan(x)) ||
      positive && !(is.finite(x) && x > 0) || finite && (!is.finite(x) || x < lower))
    argument_error(sprintf("%s must be %s", name, rule), call)
  as.double(x)
}

# Any sparse matrix of the Matrix package (symmetric, triangular, pattern,
# logical, triplet or row-compressed), square with n rows when n is given, as
# the general double column-compressed form the library reads; with finite
# weights only when `finite`.
sparse_arg <- function(x, n = NULL, call = sys.call(-1L), finite = TRUE) {
  name <- deparse1(substitute(x))
  if (!is_sparse_matrix(x))
    argument_error(sprintf(paste(
      "%s must be a sparse matrix of class dgCMatrix or another sparse form of the",
      "Matrix package (see Matrix::sparseMatrix)"), name), call)
  x <- as_general_sparse(x)
  check_square(x, name, call, n)
  if (finite && (anyNA(x@x) || any(!is.finite(x@x))))
    argument_error(sprintf("%s must hold finite weights", name), call)
  x
}

# Length rules shared by the vector checks.
check_length <- function(x, name, call, len, min_len) {
  if (!is.null(len) && length(x) != len)
    argument_error(sprintf("%s must have %d elements (it has %d)",
                           name, len, length(x)), call)
  if (length(x) < min_len)
    argument_error(sprintf("%s must have at least %d element%s (it has %d)",
                           name, min_len, if (min_len == 1L) "" else "s",
                           length(x)), call)
}

# A numeric (or logical) vector; NA values are allowed.
arg_numeric <- function(x, len = NULL, min_len = 0L) {
  name <- deparse1(substitute(x))
  call <- sys.call(-1L)
  if (!is_numberlike(x))
    argument_error(sprintf("%s must be a numeric vector", name), call)
  check_length(x, name, call, len, min_len)
  x
}

# Whole numbers without NA (indices, counts), returned as an integer vector.
# A one-column or one-row matrix (such as coords %*% strides) is a vector; a
# wider table is refused rather than read column after column.
check_integers <- function(x, name, call, len = NULL, min_len = 0L) {
  if (!is.numeric(x) || is_table(x) && all(dim(x) > 1L))
    argument_error(sprintf("%s must be a vector of whole numbers", name), call)
  if (is_table(x)) x <- as.vector(x)
  check_length(x, name, call, len, min_len)
  if (anyNA(x)) argument_error(sprintf("%s must not hold NA", name), call)
  if (is.integer(x)) return(x)
  if (any(x != trunc(x)) || any(abs(x) > .Machine$integer.max))
    argument_error(sprintf("%s must hold whole numbers", name), call)
  as.integer(x)
}

arg_integers <- function(x, len = NULL, min_len = 0L)
  check_integers(x, deparse1(substitute(x)), sys.call(-1L), len, min_len)

# A subset or visiting order: a negative first element stands for every voxel
# (or for a random order); otherwise, when `n` is given, one entry per voxel.
arg_order <- function(x, n = NULL) {
  name <- deparse1(substitute(x))
  call <- sys.call(-1L)
  out <- check_integers(x, name, call, min_len = 1L)
  if (!is.null(n) && out[1L] >= 0L && length(out) != n)
    argument_error(sprintf(
      "%s must start with a negative number or have %d elements, one per voxel (it has %d)",
      name, n, length(out)), call)
  out
}

# A sparse matrix of the Matrix package in the general compressed-column form
# that the library reads slot by slot. Symmetric and triangular forms store
# one triangle (a unit diagonal not at all) and pattern forms no values: read
# as they stand they describe another graph, so they are expanded first. A
# dgCMatrix is returned as it is.
as_general_sparse <- function(x) {
  if (methods::is(x, "dgCMatrix")) return(x)
  x <- methods::as(x, "CsparseMatrix")
  methods::as(methods::as(x, "generalMatrix"), "dMatrix")
}

is_sparse_matrix <- function(x) isS4(x) && sparse_classes() && methods::is(x, "sparseMatrix")

# The Matrix package is loaded when a sparse matrix is made or read (one
# read from a file arrives without it), not with this package: its classes
# and methods hold four fifths of a session's R objects, which every full
# garbage collection walks, and an image analysis allocating grids of
# millions of voxels collects often (the main job on a 1-mm image spent
# 4.0 s collecting with Matrix loaded, 1.7 s without).
sparse_classes <- function() {
  loadNamespace("Matrix")
  TRUE
}

check_square <- function(x, name, call, n = NULL) {
  d <- x@Dim
  if (d[1L] != d[2L])
    argument_error(sprintf("%s must be square (it is %d x %d)", name, d[1L], d[2L]), call)
  if (!is.null(n) && d[1L] != n)
    argument_error(sprintf("%s must be %d x %d, one row and column per voxel (it is %d x %d)",
                           name, n, n, d[1L], d[2L]), call)
}

# The neighbourhood W of the functions that take it in vector form: W_i, W_p
# (and W_x) as whole numbers, or W itself given as W_i with the others left
# out. Returns list(i, p, x); x is NULL when neither form gives values.
arg_neighbourhood <- function(W_i, W_p, W_x) {
  call <- sys.call(-1L)
  if (is_sparse_matrix(W_i)) {
    given <- c(W_p = !missing(W_p), W_x = !missing(W_x))
    if (any(given))
      argument_error(sprintf(paste(
        "W_i is a sparse matrix, the whole of W, so %s must be left out",
        "(name the arguments that follow W)"),
        paste(names(given)[given], collapse = " and ")), call)
    W <- as_general_sparse(W_i)
    check_square(W, "W_i", call)
    return(list(i = W@i, p = W@p, x = W@x))
  }
  list(i = check_integers(W_i, "W_i", call),
       p = check_integers(W_p, "W_p", call, min_len = 1L),
       x = if (!missing(W_x)) W_x)
}

# TRUE/FALSE flags, one per voxel, without NA.
arg_logicals <- function(x, len = NULL) {
  name <- deparse1(substitute(x))
  call <- sys.call(-1L)
  if (!is.logical(x) || is_table(x))
    argument_error(sprintf("%s must be a logical vector", name), call)
  check_length(x, name, call, len, 0L)
  if (anyNA(x)) argument_error(sprintf("%s must not hold NA", name), call)
  x
}

# A list of position vectors (one per slice), each numeric.
arg_positions <- function(x) {
  name <- deparse1(substitute(x))
  call <- sys.call(-1L)
  if (!is.list(x))
    argument_error(sprintf("%s must be a list with one vector of voxel positions per slice",
                           name), call)
  numeric_elements <- vapply(x, is.numeric, logical(1))
  if (!all(numeric_elements))
    argument_error(sprintf("%s must hold numeric vectors of positions (element %d does not)",
                           name, which(!numeric_elements)[1L]), call)
  x
}

# Every warning the package gives inherits from "sorvane_warning", so that a
# script can catch or muffle them by kind.
sorvane_warning <- function(kind, message, call) {
  warning(structure(class = c(kind, "sorvane_warning", "warning", "condition"),
                    list(message = message, call = call)))
}

# A warning about an argument that is accepted but probably not what was
# meant, reported against the user's call.
argument_warning <- function(message, call) {
  sorvane_warning("sorvane_argument_warning", message, call)
}

# Every call into the library goes through native_call: `native` is the
# .Call itself. An error of the library is raised again against the call of
# the user's function (the nearest exported function on the stack, else the
# caller of native_call), of class "sorvane_native_error" with the classes of
# its kind before it (see native_kinds). Its message starts with the user's
# function's name, then what `explain` (a function of the kind, returning
# NULL or a sentence about the arguments) makes of it, then the library's own
# text in full. A call of a routine that polls for interrupts is
# `interruptible`: when the library says a poll saw one, the interrupted
# form it returned becomes an R interrupt (see raise_interrupt).
native_call <- function(native, explain = NULL, interruptible = FALSE) {
  depth <- sys.nframe()
  expr <- substitute(native)
  if (interruptible) .Call(Sorvane_interrupted_cpp)
  result <- tryCatch(native, error = function(e) {
    user <- user_frame(depth, expr)
    kind <- native_kind(e)
    text <- conditionMessage(e)
    detail <- if (!is.null(explain) && length(kind)) explain(kind[[1L]])
    # The builders' texts already start with the function's name.
    named <- startsWith(text, paste0(user$fun, ": "))
    message <- paste0(if (!named) paste0(user$fun, ": "),
                      if (length(detail)) paste0(detail, ": "), text)
    stop(structure(class = c(kind, "sorvane_native_error", "sorvane_error", "error",
                             "condition"),
                   list(message = message, call = user$call)))
  })
  if (interruptible && .Call(Sorvane_interrupted_cpp)) {
    user <- user_frame(depth, expr)
    raise_interrupt(user$fun, user$call)
  }
  result
}

# The kinds of the library's failures, by the class of the C++ exception
# (Rcpp makes the demangled class name the condition's first class): a
# listed position outside what it indexes, a median or window over no value,
# a result larger than R or a dgCMatrix holds, and any other refused
# argument. Other errors (R's own, raised while the library ran) have none.
native_kinds <- list(
  `sorvane::bounds_error` = c("sorvane_bounds_error", "sorvane_argument_error"),
  `sorvane::empty_error` = "sorvane_empty_error",
  `sorvane::size_error` = c("sorvane_size_error", "sorvane_data_error"),
  `std::invalid_argument` = "sorvane_argument_error",
  `std::out_of_range` = "sorvane_argument_error",
  `std::length_error` = "sorvane_argument_error",
  `Rcpp::not_compatible` = "sorvane_argument_error"
)

native_kind <- function(e) {
  if (!inherits(e, "C++Error")) return(character(0))
  kind <- native_kinds[[class(e)[1L]]]
  if (is.null(kind)) character(0) else kind
}

# The function and call an error of the library is reported against: the
# nearest exported function of the package among the frames below `depth`
# (native_call's own), matched by the function itself, so that do.call() and
# Sorvane:: calls are found too; else the routine's name and the call of
# native_call's caller. Worked out only when something went wrong.
user_frame <- function(depth, expr) {
  ns <- topenv(environment(native_call))
  exports <- getNamespaceExports(ns)
  for (k in rev(seq_len(depth - 1L))) {
    f <- sys.function(k)
    if (!identical(environment(f), ns)) next
    for (name in exports)
      if (identical(f, get0(name, envir = ns, inherits = FALSE)))
        return(list(fun = name, call = sys.call(k)))
  }
  list(fun = sub("^Sorvane_(.*)_cpp$", "\\1", as.character(expr[[2L]])),
       call = if (depth > 1L) sys.call(depth - 1L))
}

# The library answers Ctrl-C with an NA-filled result (of each routine's
# shape), which a script would carry on with. It is turned into what Ctrl-C
# in R code gives: handlers of "interrupt" conditions see it (of class
# "sorvane_interrupt" first), and without one R goes back to the top level,
# which ends a script.
raise_interrupt <- function(fun, call) {
  signalCondition(structure(class = c("sorvane_interrupt", "interrupt", "condition"),
                            list(message = paste(fun, "was interrupted"), call = call)))
  invokeRestart("abort")
}

# A 1-based order or subset is what makes the library find an index outside
# [0, n): say so. In the routines that take one, the range check of the
# order (or subset) is the only one that raises a bounds error.
index_base_explain <- function(x, n, name, what = "indices") {
  function(kind) {
    if (kind == "sorvane_bounds_error" && counts_from_one(x, n))
      sprintf("%s never uses 0 and reaches %d: %s are 0-based, from 0 to %d",
              name, n, what, n - 1L)
  }
}

# A vector of positions that never uses 0 and reaches `n`: counted from 1.
counts_from_one <- function(x, n) {
  x <- x[!is.na(x)]
  length(x) > 0L && min(x) >= 1 && max(x) == n
}

# The first row of `coords` whose first length(dims) columns do not truncate
# into [0, dims), described for a message; NULL when every row does.
row_outside <- function(coords, dims, what) {
  axes <- seq_along(dims)
  x <- coords[, axes, drop = FALSE]
  inside <- x > -1 & x < rep(dims, each = nrow(x)) & rep(dims > 0, each = nrow(x))
  inside[is.na(inside)] <- FALSE
  bad <- which(rowSums(!inside) > 0L)
  if (!length(bad)) return(NULL)
  r <- bad[1L]
  reaches <- any(trunc(x) == rep(dims, each = nrow(x)), na.rm = TRUE)
  sprintf("row %d, (%s), lies outside the %s of %s%s", r,
          paste(as.character(x[r, ]), collapse = ", "), what, paste(dims, collapse = " x "),
          if (reaches) "; coordinates are 0-based, from 0 to the size less 1" else "")
}
