# Each voxel against the voxels around its mirror image across the
# mid-sagittal plane (calcContro), slice by slice, each slice about its own
# line, as an image.

contralateral_map <- function(image, midline, mask = NULL, window = 0.5,
                              reference = c("mean", "median")) {
  call <- sys.call()
  img <- input_image(image, call)
  if (!inherits(midline, "sorvane_midline"))
    argument_error("midline must be a result of find_midline()", call)
  line <- c(midline$centre_voxel[1:2], midline$angle,
            if (is.null(midline$slope)) 0 else midline$slope)
  if (!is.numeric(line) || length(line) != 4L || any(!is.finite(line)))
    argument_error(paste("midline holds no finite centre and angle:",
                         "it is not find_midline()'s result as found"), call)
  if (!identical(as.integer(midline$dim), as.integer(dim(img))))
    argument_error(sprintf("midline was found on an image of %s voxels, image has %s",
                           paste(midline$dim, collapse = " x "),
                           paste(dim(img), collapse = " x ")), call)
  window <- number_arg(window, positive = TRUE, call = call)
  reference <- choice_arg(reference, call)
  table <- input_table(analysis_input(image, mask, call, img))
  difference <- contralateral_difference(table, midline, window, reference)
  out <- as_image(difference, table)
  attr(out, "source") <- attr(img, "source")
  out
}

# Value minus its contralateral reference for every row of the table; NA
# where no voxel of the other side lies within one voxel step of the mirror
# image. Positions are in steps of the mid-line's grid, the unit in which
# calcContro's window and its one-step nearness rule are meant.
contralateral_difference <- function(table, midline, window, reference) {
  hemi <- midline_frame(midline, table$coords) / midline$unit
  values <- matrix(table$values)
  out <- rep(NA_real_, length(table$values))
  use_mean <- reference == "mean"
  for (side in slice_sides(table, hemi, midline)) {
    res <- native_call(.Call(Sorvane_calcContro_cpp, values, hemi, side[[1]], side[[2]],
                             window, 1, 0L, 1, use_mean, !use_mean, FALSE, FALSE))
    out[side[[1]] + 1L] <- res$valeur_NormContro[, 1]
  }
  out[!is.finite(out)] <- NA
  out
}

# The two sides of the line in each slice that holds voxels on both, as
# pairs (the voxels to map, the voxels of the other side; 0-based rows of
# the table), slice by slice and each side in turn: what calcContro is
# called with.
slice_sides <- function(table, hemi, midline) {
  sides <- list()
  for (rows in slice_lists(table, axis = midline$axes[["slice"]])) {
    if (length(rows) < 2L) next
    across <- hemi[rows + 1L, 1]
    rows <- as.integer(rows)
    a <- rows[across > 0]
    b <- rows[across <= 0]
    if (length(a) == 0L || length(b) == 0L) next
    sides <- c(sides, list(list(a, b), list(b, a)))
  }
  sides
}
