# The number of threads of the native computations: one setting for the R
# process, chosen when the package is loaded and changed by sorvane_threads().

sorvane_threads <- function(n = NULL) {
  state <- native_call(.Call(Sorvane_threads_cpp, NULL))
  if (is.null(n)) return(state$threads)
  n <- arg_thread_count(n)
  native_call(.Call(Sorvane_threads_cpp, min(n, check_core_limit())))
  invisible(state$threads)
}

# A single whole number of at least 1.
arg_thread_count <- function(n) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n != trunc(n) || n < 1)
    argument_error("n must be a single whole number of at least 1, or NULL",
                   sys.call(-1L))
  min(n, .Machine$integer.max)
}

# R CMD check with _R_CHECK_LIMIT_CORES_ set (as CRAN runs it) allows two
# cores, the same test as the parallel package's.
check_core_limit <- function() {
  chk <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(chk) && chk != "false") 2L else .Machine$integer.max
}

# The count at load: the option, else the environment variable, else half
# the cores this process may use (at least 1), so that a shared machine
# stays shared and a process per core (a cluster of R workers) does not
# multiply its threads by the cores. A value that is not a count is ignored
# with a warning rather than failing the load. _R_CHECK_LIMIT_CORES_ and
# OMP_THREAD_LIMIT bound every one of these (sorvane_threads()).
default_threads <- function() {
  given <- list(`option sorvane.threads` = getOption("sorvane.threads"),
                `environment variable SORVANE_THREADS` =
                  Sys.getenv("SORVANE_THREADS", ""))
  for (source in names(given)) {
    value <- given[[source]]
    if (is.null(value) || identical(value, "")) next
    n <- suppressWarnings(as.numeric(value))
    if (length(n) == 1L && !is.na(n) && n >= 1 && n == trunc(n)) return(n)
    sorvane_warning("sorvane_setting_warning", sprintf(
      "Sorvane: %s is not a whole number of at least 1; ignored", source), NULL)
  }
  half_the_cores(native_call(.Call(Sorvane_threads_cpp, NULL))$cores)
}

half_the_cores <- function(cores) max(1L, as.integer(cores) %/% 2L)

.onLoad <- function(libname, pkgname) {
  sorvane_threads(default_threads())
}

# Unloading the namespace unloads the library too, whose worker threads are
# stopped and joined first (R_unload_Sorvane): a later load starts afresh
# instead of keeping threads that run code of a library no longer in use.
.onUnload <- function(libpath) {
  library.dynam.unload("Sorvane", libpath)
}
