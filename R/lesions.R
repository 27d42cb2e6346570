# Lesions: connected groups of voxels that stand out against their
# contralateral side by more than the image's own spread of such differences.

find_lesions <- function(image, mask = NULL, midline = NULL, threshold = 8,
                         grow = threshold / 2, min_volume = 100,
                         direction = c("bright", "dark"), min_reference = NULL,
                         margin = 4, ignore = NULL) {
  call <- sys.call()
  img <- image_arg(image, call)
  settings <- lesion_settings(threshold, grow, min_volume, choice_arg(direction, call),
                              min_reference, margin, call)
  inside <- mask_arg(mask, img, call)
  values <- array(as.double(unclass(img)), dim(img))
  ignored <- ignored_voxels(ignore, img, call)
  usable <- inside & !is.na(values) & !ignored
  check_analysable(values[usable], call)
  warn_assumed_voxel_size(img, call)
  if (is.null(midline)) midline <- find_midline(img, mask = usable)
  difference <- contralateral_map(img, midline, mask = usable)
  lesions_in_map(img, difference, inside, ignored, midline, settings, call)
}

# The settings of the lesion search, checked in one place for find_lesions
# and analyse_image alike.
lesion_settings <- function(threshold, grow, min_volume, direction, min_reference, margin,
                            call) {
  threshold <- positive_number(threshold, call)
  grow <- positive_number(grow, call)
  if (grow > threshold) argument_error("grow must not exceed threshold", call)
  min_volume <- positive_number(min_volume, call)
  if (!is.numeric(margin) || length(margin) != 1L || !is.finite(margin) || margin < 0)
    argument_error("margin must be a single number of millimetres, 0 or more", call)
  if (!is.null(min_reference) &&
      (!is.numeric(min_reference) || length(min_reference) != 1L || !is.finite(min_reference)))
    argument_error("min_reference must be a single number", call)
  list(threshold = threshold, grow = grow, min_volume = min_volume, direction = direction,
       min_reference = min_reference, margin = margin)
}

# The lesions of an image given its contralateral differences: the scored
# voxels, their robust z-scores and the groups that reach the thresholds.
lesions_in_map <- function(img, difference, inside, ignored, midline, settings, call) {
  values <- array(as.double(unclass(img)), dim(img))
  difference <- array(as.double(unclass(difference)), dim(img))
  reference <- values - difference
  usable <- inside & !is.na(values) & !ignored
  min_reference <- settings$min_reference
  if (is.null(min_reference)) min_reference <- stats::median(values[usable])
  fluid <- fluid_voxels(values, usable)
  fluid_reference <- fluid_value(reference, attr(fluid, "classes"))
  # The brain's rim and the rims of clipped voxels mix tissue with what lies
  # beyond in proportions that differ from side to side: not scored. A thin
  # stack of slices keeps its top and bottom slices, or nothing would remain.
  vs <- attr(img, "voxel_size")
  # A margin wider than the grid leaves nothing, as the grid's width does.
  steps <- pmin(dim(img), pmax(0L, round(settings$margin / vs)))
  across <- midline$axes[["slice"]]
  if (dim(img)[across] <= 4L * steps[across]) steps[across] <- 0L
  interior <- erode(inside, steps)
  near_ignored <- dilate(ignored)
  scored <- !is.na(difference) & reference >= min_reference & interior & !near_ignored &
    !fluid & !fluid_reference
  if (!any(scored))
    data_error("no voxel has a contralateral reference to be scored against", call)
  score <- lesion_scores(difference, scored, settings$direction)
  groups <- lesion_groups(score$z, settings$threshold, settings$grow,
                          settings$min_volume, vs)
  table <- lesion_table(groups, score$z, img)
  labels <- array(0L, dim(img))
  for (k in seq_along(groups)) labels[groups[[k]]] <- k
  structure(c(list(table = table, labels = image_like(labels, img),
                   score = image_like(score$z, img), midline = midline,
                   spread = score$spread, centre = score$centre,
                   scored = sum(scored), ignored = sum(inside & ignored)),
              settings[c("threshold", "grow", "min_volume", "direction", "margin")],
              list(min_reference = min_reference)),
            class = "sorvane_lesions")
}

# Voxels at the ceiling of an integer file type are clipped (an 8-bit image
# at 255, a 16-bit one at 32767 or 65535): their true brightness is unknown,
# and text burned into templates is written at that value. They are left out
# unless `ignore` says otherwise (FALSE keeps them, a logical array chooses).
ignored_voxels <- function(ignore, img, call) {
  if (is.null(ignore)) return(ceiling_voxels(img))
  if (isFALSE(ignore)) return(array(FALSE, dim(img)))
  if (!is.logical(ignore) || !identical(as.integer(dim(ignore)), as.integer(dim(img))))
    argument_error("ignore must be NULL, FALSE or a logical array of the image's dimensions",
                   call)
  out <- array(as.vector(ignore), dim(img))
  out[is.na(out)] <- FALSE
  out
}

type_ceiling <- function(datatype) {
  ceilings <- c(uint8 = 255, int8 = 127, int16 = 32767, uint16 = 65535,
                int32 = 2147483647)
  if (is.null(datatype) || !datatype %in% names(ceilings)) return(NA_real_)
  ceilings[[datatype]]
}

# Clipped voxels and their neighbours (one voxel along each axis): text is
# drawn with a rim of blended values just below the ceiling.
ceiling_voxels <- function(img) {
  top <- type_ceiling(attr(img, "datatype"))
  if (is.na(top)) return(array(FALSE, dim(img)))
  values <- unclass(img)
  at_top <- array(!is.na(values) & values == top, dim(img))
  if (!any(at_top)) return(at_top)
  dilate(at_top)
}

# Fluid (CSF): one of the two outer classes of a three-class k-means of the
# brain's values, dark in T1-weighted images and bright in T2-weighted ones.
# Fluid differs from both tissues more than they differ from each other, so
# it is the outer class at least 1.5 times as far from the middle class as
# the other outer class; when neither is, the mask holds too little fluid to
# tell and no class is taken for it. Ventricles and sulci are seldom
# symmetric, so voxels that are fluid, or whose contralateral reference is,
# are not scored.
fluid_voxels <- function(values, usable) {
  v <- values[usable]
  centres <- stats::quantile(v, c(0.1, 0.5, 0.9), names = FALSE)
  out <- array(FALSE, dim(values))
  if (length(unique(centres)) < 3L) return(structure(out, classes = NULL))
  centres <- sort(stats::kmeans(v, centers = centres)$centers[, 1])
  gaps <- diff(centres)
  if (max(gaps) < 1.5 * min(gaps)) return(structure(out, classes = NULL))
  classes <- list(centres = centres, fluid = if (gaps[1] > gaps[2]) 1L else 3L)
  out[usable] <- fluid_value(v, classes)
  structure(out, classes = classes)
}

# Whether each value lies nearest the fluid class's centre (NA is not fluid).
fluid_value <- function(x, classes) {
  out <- if (is.null(dim(x))) logical(length(x)) else array(FALSE, dim(x))
  if (is.null(classes)) return(out)
  c <- classes$centres
  nearest <- findInterval(x, (c[-1] + c[-3]) / 2) + 1L
  out[] <- !is.na(x) & !is.na(nearest) & nearest == classes$fluid
  out
}

# Robust z-scores: the differences' median and median absolute deviation over
# the scored voxels, signed so that the direction looked for is positive.
lesion_scores <- function(difference, scored, direction) {
  d <- difference[scored]
  centre <- stats::median(d)
  spread <- stats::mad(d, center = centre)
  z <- array(NA_real_, dim(difference))
  if (spread > 0) {
    sign <- if (direction == "bright") 1 else -1
    z[scored] <- sign * (d - centre) / spread
  } else {
    z[scored] <- 0
  }
  list(z = z, spread = spread, centre = centre)
}

# Groups of voxels above `grow` (26-connected) that hold at least one voxel
# above `threshold` and reach `min_volume` cubic millimetres: 1-based
# positions in the image, largest group first.
lesion_groups <- function(z, threshold, grow, min_volume, voxel_size) {
  region <- !is.na(z) & z > grow
  cells <- which(region)
  if (length(cells) == 0L) return(list())
  label <- connected_groups(cells, dim(z))
  groups <- split(cells, label)
  core <- vapply(groups, function(g) any(z[g] > threshold), logical(1))
  big <- lengths(groups) * prod(voxel_size) >= min_volume
  groups <- groups[core & big]
  unname(groups[order(lengths(groups), decreasing = TRUE)])
}

connected_groups <- function(cells, dims) {
  if (length(cells) == 1L) return(1L)
  xyz <- arrayInd(cells, dims) - 1
  lin <- as.integer(cells - 1L)
  offsets <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
  offsets <- offsets[rowSums(abs(offsets)) > 0, , drop = FALSE]
  calcGroupsCoords(xyz, lin, min(lin), max(lin), offsets, dims)$group
}

# One row per lesion: its size, its centre and radius in millimetres (the
# radius is calcRadius's mean distance to the centre, which is 3/4 of the
# radius of a solid ball) and its scores.
lesion_table <- function(groups, z, img) {
  xf <- attr(img, "xform")
  rows <- lapply(seq_along(groups), function(k) {
    cells <- groups[[k]]
    vox <- arrayInd(cells, dim(img)) - 1
    mm <- t(xf[1:3, 1:3] %*% t(vox) + xf[1:3, 4])
    if (nrow(mm) >= 2L) {
      r <- calcRadius(mm, rep(1, nrow(mm)), threshold = 0)
      centre <- r$coord_bary
      radius <- r$radius
    } else {
      centre <- mm[1, ]
      radius <- 0
    }
    data.frame(label = k, voxels = length(cells),
               volume_mm3 = length(cells) * prod(attr(img, "voxel_size")),
               centre_x_mm = centre[1], centre_y_mm = centre[2], centre_z_mm = centre[3],
               radius_mm = radius, mean_score = mean(z[cells]), max_score = max(z[cells]))
  })
  if (length(rows) == 0L)
    return(data.frame(label = integer(0), voxels = integer(0), volume_mm3 = numeric(0),
                      centre_x_mm = numeric(0), centre_y_mm = numeric(0),
                      centre_z_mm = numeric(0), radius_mm = numeric(0),
                      mean_score = numeric(0), max_score = numeric(0)))
  do.call(rbind, rows)
}

# An array in the geometry of `img`.
image_like <- function(values, img) {
  a <- attributes(img)
  out <- sorvane_image(array(values, dim(img)), voxel_size = a$voxel_size, xform = a$xform)
  attr(out, "source") <- a$source
  out
}

print.sorvane_lesions <- function(x, ...) {
  n <- nrow(x$table)
  rule <- sprintf("robust z > %g (grown to z > %g) over a spread of %.3g, at least %g mm^3",
                  x$threshold, x$grow, x$spread, x$min_volume)
  if (n == 0L) {
    cat(sprintf("No lesion: no %s group of voxels with %s\n", x$direction, rule))
  } else {
    cat(sprintf("%d %s lesion%s (%s)\n", n, x$direction, if (n == 1L) "" else "s", rule))
    print(x$table, digits = 4, row.names = FALSE)
  }
  cat(sprintf("%d voxels scored against their contralateral side", x$scored))
  if (x$ignored > 0) cat(sprintf("; %d voxels at the ceiling of the file's type left out", x$ignored))
  cat("\n")
  invisible(x)
}

summary.sorvane_lesions <- function(object, ...) {
  t <- object$table
  data.frame(lesions = nrow(t), total_volume_mm3 = sum(t$volume_mm3),
             largest_volume_mm3 = if (nrow(t)) max(t$volume_mm3) else 0,
             max_score = if (nrow(t)) max(t$max_score) else NA_real_,
             voxels_scored = object$scored, spread = object$spread)
}

plot.sorvane_lesions <- function(x, image = NULL, slice = NULL, ...) {
  ax <- x$midline$axes
  if (is.null(slice)) {
    slice <- if (nrow(x$table) > 0L) {
      vox <- arrayInd(which(unclass(x$labels) == 1L), dim(x$labels)) - 1
      as.integer(names(which.max(table(vox[, ax[["slice"]]]))))
    } else round(x$midline$centre_voxel[ax[["slice"]]])
  }
  base <- if (is.null(image)) x$score else image_arg(image)
  title <- sprintf("%d lesion%s, slice %d", nrow(x$table),
                   if (nrow(x$table) == 1L) "" else "s", slice)
  show_slice(base, slice, ax, main = title)
  lab <- slice_matrix(x$labels, slice, ax)
  lab[lab == 0L] <- NA
  if (any(!is.na(lab)))
    graphics::image(seq_len(nrow(lab)), seq_len(ncol(lab)), lab, add = TRUE,
                    col = grDevices::adjustcolor(
                      grDevices::hcl.colors(max(2L, nrow(x$table)), "Dark 3"), 0.7),
                    useRaster = TRUE)
  draw_midline(x$midline, col = "orange", slice = slice)
  invisible(x)
}
