# A three-class volume for the segmentation: the package's brain phantom,
# healthy and straight (CSF 1, grey matter 2, white matter 3 at the class
# means `means`), Gaussian noise of sd `noise`; optionally its smooth
# multiplicative bias field of +-`bias`. The image is a plain array, as a
# caller's volume would be.
tissue_phantom <- function(size = c(64, 64, 48), noise = 10, means = c(40, 70, 100),
                           bias = 0) {
  ph <- brain_phantom(size, yaw = 0, offset = 0, tissues = means, lesions = NULL,
                      noise = noise, bias = bias, missing = 0)
  list(image = array(unclass(ph$image), size), mask = ph$truth$brain, truth = ph$truth$tissue,
       field = ph$truth$gain)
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
