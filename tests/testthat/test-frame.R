# The call frame: argument kinds, result conversion and error translation,
# exercised through the slice filter (5 arguments: M, M, M, b, b).

good <- list(slice = matrix(as.numeric(1:16), 4), op = matrix(1, 3, 3),
             coords = cbind(c(1, 2), c(1, 2)), bilateral = FALSE, propagate = TRUE)
filter_with <- function(...) {
  args <- utils::modifyList(good, list(...))
  call_entry("Sorvane_filtrage2D_cpp", args$slice, args$op, args$coords,
             args$bilateral, args$propagate)
}

test_that("malformed arguments give R errors with the frame's classes", {
  cases <- list(
    list(args = list(bilateral = c(TRUE, FALSE)), class = "Rcpp::not_compatible", msg = "single value"),
    list(args = list(bilateral = logical(0)), class = "Rcpp::not_compatible", msg = "single value"),
    list(args = list(propagate = numeric(0)), class = "Rcpp::not_compatible", msg = "single value"),
    list(args = list(bilateral = "yes"), class = "Rcpp::not_compatible", msg = "not compatible with requested type"),
    list(args = list(slice = matrix("a", 2, 2)), class = "Rcpp::not_compatible", msg = "not compatible with requested type"),
    list(args = list(slice = as.numeric(1:16)), class = "Rcpp::not_a_matrix", msg = "not a matrix"),
    list(args = list(op = list(1, 2)), class = "Rcpp::not_compatible", msg = "not compatible with requested type")
  )
  for (case in cases) {
    e <- caught(do.call(filter_with, case$args))
    expect_s3_class(e, "error")
    expect_equal(class(e)[1], case$class, info = case$msg)
    expect_true(all(vapply(c("C++Error", "error", "condition"), inherits, NA, x = e)))
    expect_match(conditionMessage(e), case$msg, ignore.case = TRUE)
  }
  # NULL in a scalar position: no single value
  e <- caught(call_entry("Sorvane_filtrage2D_cpp", good$slice, good$op, good$coords, NULL, TRUE))
  expect_match(conditionMessage(e), "single value", ignore.case = TRUE)
  # NULL in a vector position (3-D filter, argument 1 is N)
  e <- caught(call_entry("Sorvane_filtrage3D_cpp", NULL, c(1L, 1L, 1L), 1, c(1L, 1L, 1L),
                         cbind(0, 0, 0), FALSE, FALSE))
  expect_match(conditionMessage(e), "not compatible with requested type", ignore.case = TRUE)
})

test_that("R checks the argument count of every registered routine", {
  e <- caught(call_entry("Sorvane_filtrage2D_cpp", good$slice, good$op, good$coords, TRUE))
  expect_match(conditionMessage(e), "Incorrect number of arguments")
})

test_that("entry points are found by name without a PACKAGE argument", {
  res <- .Call("Sorvane_filtrage2D_cpp", good$slice, good$op, good$coords, FALSE, FALSE)
  expect_named(res, c("Mres", "Wres"))
})

test_that("scalar and matrix conversions follow R's coercion", {
  # NA for a flag counts as true: bilateral on a non-constant image changes Mres
  plain <- filter_with(bilateral = FALSE)
  with_na <- filter_with(bilateral = NA)
  with_true <- filter_with(bilateral = TRUE)
  expect_identical(with_na, with_true)
  expect_false(identical(plain$Mres, with_true$Mres))
  # a non-zero number is true
  expect_identical(filter_with(bilateral = 2.5), with_true)
  # an integer matrix is accepted where a double matrix is expected
  expect_identical(filter_with(slice = matrix(1:16, 4)), filter_with())
})

test_that("arguments passed in are left unchanged", {
  slice <- good$slice
  before <- slice[]
  filter_with(slice = slice, bilateral = TRUE)
  expect_identical(slice, before)
})

test_that("a bare thrown text becomes 'c++ exception (unknown reason)'", {
  e <- caught(filter_with(op = matrix(numeric(0), 0, 3)))
  expect_equal(conditionMessage(e), "c++ exception (unknown reason)")
})

test_that("the random-number state survives a failing call", {
  set.seed(7)
  before <- .Random.seed
  caught(filter_with(op = matrix(numeric(0), 0, 3)))
  expect_identical(.Random.seed, before)
})

test_that("matrix results keep their rows and columns", {
  # non-square, so swapped dimensions show
  slice <- matrix(as.numeric(1:10), 2, 5)
  med <- call_entry("Sorvane_filtrage2Dmed_cpp", slice, matrix(1, 1, 1),
                    cbind(c(0, 1, 1), c(0, 0, 4)), FALSE)
  want <- matrix(NA_real_, 2, 5)
  want[cbind(c(1, 2, 2), c(1, 1, 5))] <- slice[cbind(c(1, 2, 2), c(1, 1, 5))]
  expect_identical(med, want)
  labels <- matrix(c(1, 0, 0, 0, 1, 1), 3, 2)
  none <- integer(0)
  sim <- call_entry("Sorvane_simulPottsFast_cpp", none, c(0L, 0L, 0L, 0L), numeric(0),
                    0:2, labels, 1, 3L, 2L, 0L)
  expect_identical(sim, labels)
})

test_that("volume dimensions are multiplied without overflow up to R's largest length", {
  big <- .Machine$integer.max
  no_voxel <- matrix(0, 0, 3)
  cases <- list(
    # 2^52 elements is R's largest vector length; one more slice passes it
    list(dims = c(65536L, 65536L, 1048576L),
         msg = "volume_values holds 1 values, fewer than the 4503599627370496 of volume_dims"),
    list(dims = c(65536L, 65536L, 1048577L),
         msg = "volume_dims has too many elements to allocate"),
    # (2^31 - 1)^3 wraps around even in 64 bits
    list(dims = c(big, big, big), msg = "volume_dims has too many elements to allocate")
  )
  for (cs in cases) {
    e <- caught(call_entry("Sorvane_filtrage3D_cpp", 1, cs$dims, 1, c(1L, 1L, 1L),
                           no_voxel, FALSE, FALSE))
    expect_identical(conditionMessage(e), cs$msg, info = toString(cs$dims))
  }
  # an empty axis makes an empty volume, however long the others
  res <- call_entry("Sorvane_filtrage3Dmed_cpp", numeric(0), c(big, 0L, big), 1,
                    c(1L, 1L, 1L), no_voxel, FALSE)
  expect_identical(dim(res), c(big, 0L, big))
})

# With garbage collected at every allocation, an R object left unprotected
# while the routine allocates (the result while the random-number state is
# stored back, one part of a list while the next is made) is freed at once:
# the result then comes back with other values or types, or the process
# crashes, which the child process turns into a missing "done". The child
# holds only the library, for a small heap. The early
# answers of calcHemi (an angle out of range, no voxel associated) were such
# lists of unprotected parts. tools/gctorture.R does the same for every
# registered routine.
test_that("results are identical when R collects garbage at every allocation", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("SORVANE_SANITIZED")), "gctorture is too slow under the sanitizers")
  out <- in_library_child(quote({
    xy <- as.matrix(expand.grid(0:3, 0:3))
    hemi <- function(centre, angle) {
      list("Sorvane_calcHemi_cpp", as.integer(xy[, 1]), as.integer(xy[, 2]), list(0:7, 8:15),
           2L, (1:16 %% 5) / 5 + 0.1, 0L, centre, 1.5, angle, 1, 0.5, 2, TRUE)
    }
    set.seed(1)
    hc <- cbind(runif(40, -5, 5), runif(40, 0, 5))
    contro <- list("Sorvane_calcContro_cpp", cbind(as.numeric(1:40), 40:1), hc,
                   which(hc[, 1] > 0) - 1L, which(hc[, 1] <= 0) - 1L, 3, 1, 0L, 1, TRUE,
                   FALSE, TRUE, TRUE)
    cases <- list(line = hemi(1.5, 0.1), out_of_range = hemi(1.5, 2),
                  none_associated = hemi(100, 0.1), contralateral = contro)
    # Calls with their arguments made beforehand: gctorture covers the
    # routine and the allocations that take what it may have freed.
    same <- vapply(cases, function(a) {
      call <- as.call(c(list(quote(.Call)), a, PACKAGE = "Sorvane"))
      reference <- eval(call)
      all(vapply(1:5, function(i) {
        gctorture(TRUE)
        again <- eval(call)
        for (n in c(1, 2, 4, 8, 16, 40, 80)) rep(-1e300, n)
        gctorture(FALSE)
        identical(again, reference)
      }, NA))
    }, NA)
    cat(if (all(same)) "done" else paste("differ:", paste(names(cases)[!same], collapse = " ")))
  }))
  expect_identical(out, "done")
})
