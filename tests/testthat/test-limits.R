# Requests whose result or working tables cannot be had: dimension products
# that overflow 32 or 64 bits, tables sized beyond what an index can address,
# results larger than memory. Each must end in an R error that says so,
# before anything of that size is allocated: not a crash, and not a silent
# wrap-around to a small size.

big <- .Machine$integer.max

test_that("volume sizes whose products overflow give R errors", {
  no_voxel <- matrix(0, 0, 3)
  one <- c(1L, 1L, 1L)
  cases <- list(
    # 46341^2 = 2147488281 passes 2^31 - 1: wrapped to 32 bits it would be
    # negative or small
    list(values = 1:8 + 0, dims = c(46341L, 46341L, 1L), op = 1, op_dims = one,
         msg = "volume_values holds 8 values, fewer than the 2147488281 of volume_dims"),
    list(values = 1:8 + 0, dims = c(big, big, big), op = 1, op_dims = one,
         msg = "volume_dims has too many elements to allocate"),
    list(values = 1:8 + 0, dims = c(2L, 2L, 2L), op = 1, op_dims = c(big, big, big),
         msg = "operator_dims has too many elements to allocate"),
    list(values = 1:8 + 0, dims = c(2L, 2L, 2L), op = 1, op_dims = c(65536L, 65536L, 1L),
         msg = "operator_values holds 1 values, fewer than the 4294967296 of operator_dims")
  )
  for (cs in cases) {
    e3 <- caught(call_entry("Sorvane_filtrage3D_cpp", cs$values, cs$dims, cs$op,
                            cs$op_dims, no_voxel, FALSE, FALSE))
    em <- caught(call_entry("Sorvane_filtrage3Dmed_cpp", cs$values, cs$dims, cs$op,
                            cs$op_dims, no_voxel, FALSE))
    for (e in list(e3, em)) {
      expect_s3_class(e, "error")
      expect_identical(conditionMessage(e), cs$msg)
    }
  }
})

test_that("a grid table of 2^31 entries that cannot be had gives an R error", {
  # availableObs has max_index + 1 entries: 2^31 of them are 8 GB. Under a
  # cap on R's vector heap the request fails like an exhausted machine, and
  # the search's own tables are released on the way out.
  old <- mem.maxVSize()
  mem.maxVSize(4096)
  on.exit(mem.maxVSize(old), add = TRUE)
  coords <- cbind(c(0, 1), c(0, 0))
  e <- caught(call_entry("Sorvane_calcGroupsCoords_cpp", coords, 0:1, 0L, big,
                         rbind(c(1, 0)), c(big, big), 10L, FALSE))
  expect_s3_class(e, "error")
  expect_match(conditionMessage(e), "vector memory (exhausted|limit)")
  res <- call_entry("Sorvane_calcGroupsCoords_cpp", coords, 0:1, 0L, 1L,
                    rbind(c(1, 0)), c(2L, 1L), 10L, FALSE)
  expect_identical(res$group, c(1L, 1L))
})

test_that("grid positions beyond 2^32 do not wrap around onto small ones", {
  # From the voxel at (1, 0) the displacement (-1, 65536) reaches (0, 65536),
  # whose linear index 65536 * 65536 = 2^32 lies beyond max_index = 1; cut to
  # 32 bits it would be 0, the other voxel's position.
  coords <- cbind(c(1, 0), c(0, 0))
  res <- call_entry("Sorvane_calcGroupsCoords_cpp", coords, 1:0, 0L, 1L,
                    rbind(c(-1, 65536)), c(65536L, 65537L), 10L, FALSE)
  expect_identical(res$group, c(1L, 2L))
  expect_identical(res$availableObs, c(1L, 0L))
  # the same with the sizes at the integer limit: no product may overflow
  res <- call_entry("Sorvane_calcGroupsCoords_cpp", coords, 1:0, 0L, 1L,
                    rbind(c(-1, 65536), c(-1, big - 1)), c(big, big), 10L, FALSE)
  expect_identical(res$group, c(1L, 2L))
})

test_that("sizes given as arguments are held against the data before any table is made", {
  # each size, taken at its word, would ask for gigabytes or wrap around
  labels <- diag(2)[c(1, 2, 1), ]
  cases <- list(
    list(call = quote(call_entry("Sorvane_simulPottsFast_cpp", integer(0), c(0L, 0L, 0L, 0L),
                                 numeric(0), -1L, labels, 1, big, 2L, 1L)),
         msg = "n_voxels"),
    list(call = quote(call_entry("Sorvane_simulPottsFast_cpp", integer(0), c(0L, 0L, 0L, 0L),
                                 numeric(0), -1L, labels, 1, 3L, big, 1L)),
         msg = "n_classes"),
    list(call = quote(call_entry("Sorvane_calcHemi_cpp", 0:2, 0:2, list(0:2), big,
                                 c(1, 2, 3), 0L, 1, 1, 0, 0, 1, 2, TRUE)),
         msg = "n_slices")
  )
  for (cs in cases) {
    e <- caught(eval(cs$call))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), cs$msg, info = cs$msg)
  }
  # the candidate lists of the contralateral search are not reserved to
  # (2 window)^2 entries when that many cannot exist
  values <- matrix(c(1, 2, 3, 4, 5, 6), 3)
  coords <- cbind(c(-1, 1, 0), c(0, 0, 0))
  for (window in c(46341, 1e9, 1e300, Inf)) {
    res <- call_entry("Sorvane_calcContro_cpp", values, coords, 0L, 1:2, window, 1, 0L, 1,
                      FALSE, FALSE, TRUE, TRUE)
    expect_identical(dim(res$valeur_NormContro), c(1L, 2L), info = window)
  }
})
