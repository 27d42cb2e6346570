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
arg_flag <- function(x) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    argument_error(sprintf("%s must be TRUE or FALSE", deparse1(substitute(x))),
                   sys.call(-1L))
  x
}

# A single whole number that fits R's integers, returned as an integer.
arg_int <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) ||
      abs(x) > .Machine$integer.max)
    argument_error(sprintf("%s must be a single whole number", deparse1(substitute(x))),
                   sys.call(-1L))
  as.integer(x)
}

# A single number other than NA (NaN and infinities are numbers here).
arg_num <- function(x) {
  if (!is.numeric(x) || length(x) != 1L || (is.na(x) && !is.nan(x)))
    argument_error(sprintf("%s must be a single number", deparse1(substitute(x))),
                   sys.call(-1L))
  as.double(x)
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

# A square sparse matrix of class dgCMatrix, with n rows when n is given.
arg_sparse <- function(x, n = NULL) {
  name <- deparse1(substitute(x))
  call <- sys.call(-1L)
  if (!methods::is(x, "dgCMatrix"))
    argument_error(sprintf(
      "%s must be a sparse matrix of class dgCMatrix (see Matrix::sparseMatrix)", name), call)
  d <- x@Dim
  if (d[1L] != d[2L])
    argument_error(sprintf("%s must be square (it is %d x %d)", name, d[1L], d[2L]), call)
  if (!is.null(n) && d[1L] != n)
    argument_error(sprintf("%s must be %d x %d, one row and column per voxel (it is %d x %d)",
                           name, n, n, d[1L], d[2L]), call)
  x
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
