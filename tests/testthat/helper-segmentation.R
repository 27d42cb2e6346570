# A three-class volume for the segmentation: a folded ellipsoidal brain,
# white matter (class 3) inside grey matter (2), CSF (1) at the rim and in
# two ventricles, Gaussian noise of sd `noise` on the class means; optionally
# a smooth multiplicative bias field of +-`bias` across the volume.
tissue_phantom <- function(size = c(64, 64, 48), noise = 10, means = c(40, 70, 100),
                           bias = 0) {
  g <- expand.grid(i = seq_len(size[1]), j = seq_len(size[2]), k = seq_len(size[3]))
  x <- (g$i - (size[1] + 1) / 2) / (size[1] / 2)
  y <- (g$j - (size[2] + 1) / 2) / (size[2] / 2)
  z <- (g$k - (size[3] + 1) / 2) / (size[3] / 2)
  r <- sqrt((x / 0.9)^2 + (y / 0.9)^2 + (z / 0.85)^2)
  folds <- 0.06 * sin(9 * atan2(y, x) + 3 * z)
  tissue <- integer(nrow(g))
  tissue[r <= 1] <- 1L
  tissue[r <= 0.92 + folds / 2] <- 2L
  tissue[r <= 0.72 + folds] <- 3L
  ventricle <- ((abs(x) - 0.18) / 0.1)^2 + (y / 0.35)^2 + (z / 0.3)^2 <= 1
  tissue[ventricle & r <= 0.72] <- 1L
  values <- ifelse(tissue > 0, means[pmax(tissue, 1L)], 0) + rnorm(nrow(g), sd = noise)
  field <- 1 + bias * sin(pi / 2 * (x + y + z) / 3)
  list(image = array(values * field, size), mask = array(tissue > 0, size),
       truth = array(tissue, size), field = array(field, size))
}

# The 4-neighbourhood of an nx x ny grid, and the grid's positions.
grid_w <- function(nx, ny) {
  xy <- as.matrix(expand.grid(0:(nx - 1), 0:(ny - 1)))
  dimnames(xy) <- NULL
  near <- which(as.matrix(dist(xy)) == 1, arr.ind = TRUE)
  list(xy = xy, W = Matrix::sparseMatrix(i = near[, 1], j = near[, 2], x = 1,
                                         dims = rep(nx * ny, 2)))
}

# The texts a plot drew, from its recorded display list: one row per call of
# title, mtext or text, with the margin side of mtext (NA for the others).
# The plot is drawn on a PNG device, the one a report would use.
drawn_text <- function(draw) {
  skip_if_not(capabilities("png"), "no PNG device")
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 1200, height = 400)
  on.exit({
    grDevices::dev.off()
    unlink(path)
  })
  grDevices::dev.control("enable")
  draw()
  shown <- grDevices::recordPlot()[[1]]
  rows <- lapply(shown, function(entry) {
    args <- entry[[2]]
    fun <- if (is.list(args[[1]])) args[[1]]$name else ""
    if (!fun %in% c("C_title", "C_mtext", "C_text")) return(NULL)
    text <- switch(fun, C_title = args[[2]], C_mtext = args[[2]], C_text = args[[3]])
    text <- as.character(text)
    text <- text[nzchar(text)]
    if (!length(text)) return(NULL)
    data.frame(fun = sub("^C_", "", fun), text = text,
               side = if (fun == "C_mtext") as.integer(args[[3]]) else NA_integer_,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}
