# The working object of one analysis: the image with its geometry, the mask
# decided once (the user's, or brain_mask when none is given), the voxels
# with a value inside it, and their voxel table, built on first use and then
# shared. Every analysis (filter_image, find_midline, contralateral_map,
# find_lesions, analyse_image) accepts it in place of an image, so that a
# chain of steps checks the image, decides the mask and builds the table
# once instead of at each step.

# The analysis input of `image` and `mask`; an analysis input is returned as
# it is (a mask given with it would be a second decision, and is refused).
# `img` is the image as input_image() gives it, when the caller has it.
analysis_input <- function(image, mask = NULL, call = sys.call(-1L),
                           img = input_image(image, call)) {
  if (inherits(image, "sorvane_analysis_input")) {
    if (!is.null(mask))
      argument_error(paste("mask must be NULL when image is an analysis input,",
                           "which holds its mask already"), call)
    return(image)
  }
  new_analysis_input(img, mask_arg(mask, img, call), call)
}

# The image of an analysis input, or `image` made an image.
input_image <- function(image, call = sys.call(-1L)) {
  if (inherits(image, "sorvane_analysis_input")) image$image else image_arg(image, call)
}

# The image's values are read where they lie, through the mask: a copy of
# them would be a grid of doubles held for the whole analysis. A filtered
# image is missing outside its mask only, and the mask is then the voxels
# with a value as it stands (one count instead of two grids to find so).
new_analysis_input <- function(img, inside, call) {
  present <- inside
  if (anyNA(img) && value_histogram(img, mask = inside)$present < sum(inside))
    present <- inside & !is.na(img)
  check_analysable(img, call, mask = present)
  cache <- new.env(parent = emptyenv())
  structure(list(image = img, inside = inside, present = present,
                 voxel_size = attr(img, "voxel_size"), cache = cache),
            class = "sorvane_analysis_input")
}

# The same mask and geometry with the voxels of `image` (a filtered copy):
# what had a value may have none now, so the voxels with a value are found
# again, and the table is built anew on first use.
with_image <- function(input, image, call = sys.call(-1L)) {
  img <- image_arg(image, call)
  if (!identical(dim(img), dim(input$image)))
    argument_error(sprintf("image has a grid of %s voxels, the analysis one of %s",
                           paste(dim(img), collapse = " x "),
                           paste(dim(input$image), collapse = " x ")), call)
  new_analysis_input(img, input$inside, call)
}

# The voxel table of the voxels with a value, built once per input.
input_table <- function(input) {
  cache <- input$cache
  if (is.null(cache$table)) cache$table <- voxel_table(input$image, mask = input$present)
  cache$table
}

print.sorvane_analysis_input <- function(x, ...) {
  cat(sprintf("sorvane_analysis_input: %s voxels (%s mm), %d in the mask, %d with a value\n",
              paste(dim(x$image), collapse = " x "),
              paste(format(x$voxel_size, digits = 4), collapse = " x "),
              sum(x$inside), sum(x$present)))
  invisible(x)
}
