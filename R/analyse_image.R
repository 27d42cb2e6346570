# The main job for one image: filter it, find its mid-line, map it against
# its contralateral side and look for lesions; optionally write the results
# next to each other in a folder. Nothing here draws random numbers, so the
# result depends on the inputs alone.

analyse_image <- function(image, mask = NULL, output_dir = NULL,
                          filter = c("bilateral", "gaussian", "median"), size = 3,
                          threshold = 3.5, grow = 2, min_volume = 60,
                          direction = c("both", "bright", "dark"), min_reference = NULL,
                          margin = 0, trend_degree = 3, window = 21, min_contrast = 0.1,
                          min_one_sided = 0.5, max_alike = 0.3, tolerance = 2, ignore = NULL,
                          figures = TRUE, volume = NULL, mask_settings = list(),
                          midline_settings = list()) {
  call <- sys.call()
  started <- proc.time()[["elapsed"]]
  image <- image_volume(image, volume, call)
  img <- image_arg(image, call)
  filter <- choice_arg(filter, call)
  if (!is.null(output_dir) && (!is.character(output_dir) || length(output_dir) != 1L ||
                               is.na(output_dir)))
    argument_error("output_dir must be NULL or a single folder name", call)
  settings <- lesion_settings(threshold, grow, min_volume, choice_arg(direction, call),
                              min_reference, margin, trend_degree, window, min_contrast,
                              min_one_sided, max_alike, tolerance, call)
  mask_settings <- step_settings(mask_settings, brain_mask, call)
  midline_settings <- step_settings(midline_settings, find_midline, call)
  if (length(mask_settings) && !is.null(mask))
    argument_error("mask_settings are brain_mask's: give them without a mask of your own", call)
  seconds <- numeric(0)
  timed <- function(step, expr) {
    t0 <- proc.time()[["elapsed"]]
    value <- force(expr)
    seconds[[step]] <<- proc.time()[["elapsed"]] - t0
    value
  }
  inside <- timed("mask", if (is.null(mask))
    unclass_mask(do.call(brain_mask, c(list(img), mask_settings))) else mask_arg(mask, img, call))
  clipped <- ignored_voxels(ignore, img, call)
  usable <- inside & !clipped
  check_analysable(img, call, mask = usable)
  warn_assumed_voxel_size(img, call)
  filtered <- timed("filter", filter_image(img, usable, method = filter, size = size))
  # The mid-line and the map share one analysis input of the filtered image,
  # and so one voxel table.
  input <- new_analysis_input(filtered, usable, call)
  midline <- timed("midline", do.call(find_midline, c(list(input), midline_settings)))
  contro <- timed("contralateral", contralateral_map(input, midline))
  # The voxel table and the mask of the usable voxels are done with: freed
  # before the lesion step, the job's peak of memory.
  rm(input, usable)
  lesions <- timed("lesions", lesions_in_map(filtered, contro, inside, clipped, midline,
                                             settings, call))
  brain <- sum(inside)
  missing <- brain - as.integer(value_histogram(img, mask = inside)$present)
  result <- structure(list(image = img, filtered = filtered, midline = midline,
                           contralateral = contro, lesions = lesions,
                           brain_voxels = brain,
                           missing_voxels = missing,
                           clipped_voxels = sum(inside & clipped),
                           seconds = seconds, files = character(0)),
                      class = "sorvane_analysis")
  if (!is.null(output_dir))
    result$files <- timed("files", write_analysis(result, output_dir, figures))
  result$seconds <- c(seconds, total = proc.time()[["elapsed"]] - started)
  result
}

# The settings of one step of the main job: a named list of arguments of
# `fun` other than its image and mask.
step_settings <- function(settings, fun, call) {
  name <- deparse1(substitute(settings))
  allowed <- setdiff(names(formals(fun)), c("image", "mask"))
  if (is.null(settings)) return(list())
  if (!is.list(settings) || (length(settings) && (is.null(names(settings)) ||
                                                   any(!names(settings) %in% allowed))))
    argument_error(sprintf("%s must be a named list of arguments of %s: %s", name,
                           deparse1(substitute(fun)), paste(allowed, collapse = ", ")), call)
  settings
}

summary.sorvane_analysis <- function(object, ...) {
  ml <- object$midline
  les <- summary(object$lesions)
  src <- attr(object$image, "source")
  data.frame(source = if (is.null(src)) NA_character_ else as.character(src),
             dim = paste(dim(object$image), collapse = "x"),
             voxel_size = paste(format(attr(object$image, "voxel_size")), collapse = "x"),
             brain_voxels = object$brain_voxels, missing_voxels = object$missing_voxels,
             clipped_voxels = object$clipped_voxels,
             midline_x_mm = ml$centre_mm[1], midline_y_mm = ml$centre_mm[2],
             midline_z_mm = ml$centre_mm[3], midline_angle_deg = ml$angle,
             midline_yaw_deg = if (is.null(ml$yaw)) NA_real_ else ml$yaw,
             midline_roll_deg = if (is.null(ml$roll)) NA_real_ else ml$roll,
             midline_roll_estimated = isTRUE(ml$roll_estimated),
             midline_criterion = ml$criterion, midline_on_edge = ml$on_edge,
             lesions = les$lesions, bright_lesions = les$bright, dark_lesions = les$dark,
             lesion_volume_mm3 = les$total_volume_mm3,
             largest_lesion_mm3 = les$largest_volume_mm3, lesion_max_score = les$max_score,
             contralateral_spread = les$spread, scored_share = les$scored_share,
             trend_percent = les$trend_percent, stringsAsFactors = FALSE)
}

print.sorvane_analysis <- function(x, ...) {
  cat(sprintf("Analysis of %s: %s voxels, %d in the brain (%d missing, %d clipped)\n",
              format_source(x$image), paste(dim(x$image), collapse = " x "),
              x$brain_voxels, x$missing_voxels, x$clipped_voxels))
  print(x$midline)
  print(x$lesions)
  if (length(x$files))
    cat(sprintf("%d files written to %s\n", length(x$files), dirname(x$files[1])))
  invisible(x)
}

plot.sorvane_analysis <- function(x, slice = NULL, ...) {
  old <- graphics::par(mfrow = c(1, 3), mar = c(1.5, 1.5, 3, 1.5))
  on.exit(graphics::par(old))
  ax <- x$midline$axes
  if (is.null(slice)) slice <- lesion_slice(x$lesions)
  show_slice(x$filtered, slice, ax, main = sprintf("filtered, slice %d", slice))
  draw_midline(x$midline, slice = slice)
  draw_lesions(x$lesions, slice)
  lim <- score_limit(x$contralateral, slice, ax)
  show_slice(x$contralateral, slice, ax, main = "value minus contralateral mean",
             col = diverging_colours(), zlim = c(-lim, lim))
  colour_bar(c(-lim, lim), diverging_colours())
  draw_midline(x$midline, slice = slice)
  plot(x$lesions, slice = slice)
  invisible(x)
}

format_source <- function(img) {
  src <- attr(img, "source")
  if (is.null(src) || is.na(src)) "an array" else basename(src)
}

# The slice through the largest lesion, or the mid-line's middle slice.
lesion_slice <- function(lesions) {
  ax <- lesions$midline$axes
  if (nrow(lesions$table) == 0L)
    return(as.integer(round(lesions$midline$centre_voxel[ax[["slice"]]])))
  vox <- arrayInd(which(unclass(lesions$labels) == 1L), dim(lesions$labels)) - 1L
  as.integer(names(which.max(table(vox[, ax[["slice"]]]))))
}

# NIfTI files on the input's header, the summary and the figures.
write_analysis <- function(result, output_dir, figures) {
  dir.create(output_dir, showWarnings = FALSE, recursive = TRUE)
  ref <- result$image
  files <- c(
    write_image(result$filtered, file.path(output_dir, "filtered.nii.gz"), reference = ref),
    write_image(result$contralateral, file.path(output_dir, "contralateral.nii.gz"),
                reference = ref),
    write_image(result$lesions$labels, file.path(output_dir, "lesions.nii.gz"),
                reference = ref))
  summary_file <- file.path(output_dir, "summary.dcf")
  row <- summary(result)
  write.dcf(as.data.frame(lapply(row, function(v) if (is.numeric(v)) format(v, digits = 6) else v),
                          stringsAsFactors = FALSE), summary_file)
  files <- c(files, summary_file)
  if (figures && capabilities("png")) files <- c(files, write_figures(result, output_dir))
  files
}

write_figures <- function(result, output_dir) {
  ax <- result$midline$axes
  slice <- lesion_slice(result$lesions)
  png_to <- function(name, width, height, draw) {
    path <- file.path(output_dir, name)
    grDevices::png(path, width = width, height = height)
    on.exit(grDevices::dev.off())
    draw()
    path
  }
  c(png_to("01-filtered.png", 900, 450, function() {
      graphics::par(mfrow = c(1, 2), mar = c(1.5, 1.5, 3, 1.5))
      show_slice(result$image, slice, ax, main = sprintf("input, slice %d", slice))
      show_slice(result$filtered, slice, ax, main = "filtered")
    }),
    png_to("02-midline.png", 900, 450, function() {
      graphics::par(mar = c(4.5, 4.5, 3, 1.5))
      plot(result$midline, image = result$filtered, slice = slice)
    }),
    png_to("03-contralateral-lesions.png", 1350, 450, function() plot(result, slice = slice)))
}
