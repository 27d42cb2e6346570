# Slices of an image drawn with their anatomical sides labelled from the
# header: the left-right axis across, the front-back axis up.

# The letter at the high end of each world axis (NIfTI world space runs
# towards Right, Anterior, Superior) and at its low end.
side_letters <- function(xform, axis) {
  world <- which.max(abs(xform[1:3, axis]))
  letters <- list(c("L", "R"), c("P", "A"), c("I", "S"))[[world]]
  if (xform[world, axis] < 0) rev(letters) else letters
}

# One slice (0-based index along the slice axis) as a matrix with the
# left-right axis in rows and the front-back axis in columns.
# The slice is taken from the image as it stands: no class of an image has a
# method of `[`, and unclass() would copy the whole grid for one slice.
slice_matrix <- function(values, slice, axes) {
  v <- values
  d <- dim(v)
  index <- list(seq_len(d[1]), seq_len(d[2]), seq_len(d[3]))
  index[[axes[["slice"]]]] <- slice + 1L
  m <- do.call(`[`, c(list(v), index, drop = FALSE))
  m <- aperm(m, c(axes[["lr"]], axes[["ap"]], axes[["slice"]]))
  matrix(m, dim(m)[1], dim(m)[2])
}

show_slice <- function(img, slice, axes, main = "", col = NULL, zlim = NULL) {
  m <- slice_matrix(img, slice, axes)
  if (is.null(col)) col <- grDevices::grey.colors(256, start = 0, end = 1)
  if (is.null(zlim)) zlim <- range(m, finite = TRUE)
  if (!all(is.finite(zlim))) zlim <- c(0, 1)
  graphics::image(seq_len(nrow(m)), seq_len(ncol(m)), m, col = col, zlim = zlim,
                  asp = attr(img, "voxel_size")[axes[["ap"]]] /
                    attr(img, "voxel_size")[axes[["lr"]]],
                  axes = FALSE, xlab = "", ylab = "", main = main, useRaster = TRUE)
  xf <- attr(img, "xform")
  lr <- side_letters(xf, axes[["lr"]])
  ap <- side_letters(xf, axes[["ap"]])
  graphics::mtext(lr[1], side = 2, line = 0.2, las = 1, font = 2)
  graphics::mtext(lr[2], side = 4, line = 0.2, las = 1, font = 2)
  graphics::mtext(ap[1], side = 1, line = 0.2, font = 2)
  graphics::mtext(ap[2], side = 3, line = 0.2, font = 2, adj = 0.02)
  invisible(m)
}

# A vertical colour bar along the right edge inside the current plot, its
# ends and middle labelled: the key of a signed map drawn with show_slice.
colour_bar <- function(zlim, col, label = "") {
  usr <- graphics::par("usr")
  w <- usr[2] - usr[1]
  h <- usr[4] - usr[3]
  x0 <- usr[2] - 0.06 * w
  x1 <- usr[2] - 0.02 * w
  y <- seq(usr[3] + 0.1 * h, usr[4] - 0.1 * h, length.out = length(col) + 1L)
  graphics::rect(x0, y[-length(y)], x1, y[-1], col = col, border = NA)
  graphics::rect(x0, y[1], x1, y[length(y)], border = "grey20")
  at <- c(y[1], (y[1] + y[length(y)]) / 2, y[length(y)])
  graphics::text(x0, at, format(signif(c(zlim[1], mean(zlim), zlim[2]), 3)), pos = 2,
                 cex = 0.75, col = "grey20")
  if (nzchar(label)) graphics::text((x0 + x1) / 2, y[length(y)], label, pos = 3, cex = 0.8,
                                    col = "grey20")
  invisible()
}
