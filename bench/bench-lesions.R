# Lesion detection at the defaults of analyse_image on every real scan
# shipped by the CRAN packages at hand: none on the healthy scans, as they
# are and with a smooth +/-10% left-right intensity gradient; and smooth-
# edged balls of radius 4 and 6 mm, +30% and -30%, inserted at 8 positions
# each in white matter, deep grey matter and near the cortex.
#
#   Rscript bench/bench-lesions.R [LIB] [--images=mritc,mniLR,mniRL,RNifti] [--cores=3]
#       [--positions=8] [--quick] [--healthy]
#
# --quick reuses each scan's healthy mid-line for its balls (the filter and
# the lesion search still run on every image); without it every ball goes
# through analyse_image whole. --healthy stops after the healthy scans.
#
# Tissue: mritc's own truth for its T1; segment_tissues (T1 contrast) for the
# others. Positions (seed 25): white matter, centre and 80% of the ball's
# voxels white matter; deep grey matter, grey-matter centre at least 20 mm
# inside the brain mask; cortex, grey-matter centre 4 to 10 mm inside the
# mask's edge (so within 5 mm of the cortical surface for a 4-6 mm ball).
# Every ball and its mirror ball lie within the mask, at least 8 mm from the
# mid-line, away from clipped voxels, positions 15 mm apart or more.
# A ball is found when a lesion of its sign covers one of its voxels; it is
# reported at its mirror when any lesion covers a voxel of the mirror ball;
# any other lesion is counted as false.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[[1]]) else default
}
lib <- args[!startsWith(args, "--")]
if (length(lib) >= 1) .libPaths(c(normalizePath(lib[[1]]), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
default_threads <- sorvane_threads()
sorvane_threads(1)
quick <- "--quick" %in% args
healthy_only <- "--healthy" %in% args
cores <- as.integer(opt("cores", "3"))
positions <- as.integer(opt("positions", "8"))
dump <- opt("dump", "")
# --set=name:value,... overrides lesion settings (for tuning runs)
overrides <- local({
  pairs <- strsplit(strsplit(opt("set", ""), ",")[[1]], ":")
  out <- lapply(pairs, function(p) as.numeric(p[2]))
  names(out) <- vapply(pairs, `[`, "", 1)
  out
})
which_images <- strsplit(opt("images", "mritc,mniLR,mniRL,RNifti"), ",")[[1]]

read_raw <- function(name) {
  con <- gzfile(system.file("extdata", name, package = "mritc"), "rb")
  on.exit(close(con))
  array(readBin(con, "integer", 91 * 109 * 91, size = 1, signed = FALSE), c(91, 109, 91))
}

# Each scan with its mask and a tissue map (1 CSF, 2 grey, 3 white matter).
scan <- function(name) {
  if (name == "mritc") {
    img <- sorvane_image(read_raw("t1.rawb.gz"), voxel_size = c(2, 2, 2))
    mask <- read_raw("mask.rawb.gz") > 0
    p <- cbind(as.vector(read_raw("csf.rawb.gz")), as.vector(read_raw("gm.rawb.gz")),
               as.vector(read_raw("wm.rawb.gz")))
    tissue <- array(max.col(p, ties.method = "first"), dim(img))
    tissue[!mask] <- 0L
  } else {
    file <- switch(name,
                   mniLR = system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"),
                   mniRL = system.file("nifti", "mniRL.nii.gz", package = "oro.nifti"),
                   RNifti = system.file("extdata", "example.nii.gz", package = "RNifti"))
    img <- read_image(file)
    mask <- unclass(brain_mask(img)) > 0
    seg <- segment_tissues(img, mask)
    tissue <- array(0L, dim(img))
    tissue[] <- as.integer(unclass(seg$labels))
    tissue[is.na(tissue) | !mask] <- 0L
  }
  list(name = name, image = img, mask = array(as.vector(mask), dim(img)), tissue = tissue)
}

# Depth of each voxel inside the mask in mm (6-neighbour erosions, capped).
depth_mm <- function(mask, vs, cap = 30) {
  depth <- array(0, dim(mask))
  cur <- mask
  for (k in seq_len(ceiling(cap / min(vs)))) {
    depth[cur] <- k * min(vs)
    cur <- Sorvane:::erode(cur, c(1L, 1L, 1L))
    if (!any(cur)) break
  }
  depth
}

world_x_gradient <- function(s, ml, amplitude) {
  grid <- arrayInd(seq_len(length(s$mask)), dim(s$mask)) - 1
  across <- Sorvane:::midline_frame(ml, grid)[, "across"]
  half <- max(abs(across[s$mask]))
  array(1 + amplitude * pmax(-1, pmin(1, across / half)), dim(s$mask))
}

analyse <- function(img, s, ml) {
  if (quick) {
    f <- filter_image(img, s$mask)
    do.call(find_lesions, c(list(f, s$mask, ml, ignore = s$clipped), overrides))
  } else {
    do.call(analyse_image, c(list(img, s$mask, ignore = s$clipped), overrides))$lesions
  }
}

clipped <- function(img) {
  top <- Sorvane:::type_ceiling(attr(img, "datatype"))
  if (is.na(top)) return(array(FALSE, dim(img)))
  Sorvane:::dilate(array(!is.na(unclass(img)) & unclass(img) == top, dim(img)))
}

balls <- function(s, ml, seed = 25) {
  set.seed(seed)
  d <- dim(s$mask)
  vs <- attr(s$image, "voxel_size")
  xf <- attr(s$image, "xform")
  depth <- depth_mm(s$mask, vs)
  grid <- arrayInd(seq_len(prod(d)), d) - 1
  across <- Sorvane:::midline_frame(ml, grid)[, "across"]
  mirror <- Sorvane:::mirror_voxels(ml, d, vs)
  bad <- clipped(s$image)
  site <- list(
    white = which(s$tissue == 3L & abs(across) >= 8 & depth >= 8),
    deep_grey = which(s$tissue == 2L & abs(across) >= 8 & depth >= 20),
    cortex = which(s$tissue == 2L & abs(across) >= 8 & depth >= 4 & depth <= 10))
  out <- list()
  for (where in names(site)) {
    chosen <- matrix(numeric(0), 0, 3)
    pool <- site[[where]]
    for (radius in c(6, 4)) {
      tries <- 0
      picked <- 0
      while (picked < positions && tries < 4000) {
        tries <- tries + 1
        c0 <- pool[sample.int(length(pool), 1)]
        centre <- grid[c0, ]
        if (nrow(chosen) && any(sqrt(colSums((t(chosen) - centre)^2 * vs^2)) < 15)) next
        box <- lapply(1:3, function(a) max(0, centre[a] - 5):min(d[a] - 1, centre[a] + 5))
        cells <- as.matrix(expand.grid(box))
        r <- sqrt(colSums((t(cells) - centre)^2 * vs^2))
        inball <- cells[r <= radius, , drop = FALSE]
        idx <- drop(inball %*% cumprod(c(1, d[-3]))) + 1
        twin <- mirror[idx]
        if (anyNA(twin) || !all(s$mask[idx]) || !all(s$mask[twin]) || any(bad[c(idx, twin)]))
          next
        if (where == "white" && mean(s$tissue[idx] == 3L) < 0.8) next
        chosen <- rbind(chosen, centre)
        picked <- picked + 1
        for (sign in c(1, -1))
          out[[length(out) + 1L]] <- list(site = where, radius = radius, sign = sign,
                                          centre = centre, mirror_centre = grid[mirror[c0], ])
      }
    }
  }
  out
}

ball_field <- function(d, vs, centre, radius, edge = 0.7) {
  grid <- arrayInd(seq_len(prod(d)), d) - 1
  r <- sqrt(colSums((t(grid) - centre)^2 * vs^2))
  list(weight = array(stats::plogis((radius - r) / edge), d), r = array(r, d))
}

run_ball <- function(b, s, ml) {
  d <- dim(s$mask)
  vs <- attr(s$image, "voxel_size")
  f <- ball_field(d, vs, b$centre, b$radius)
  img <- s$image
  v <- unclass(img) * (1 + 0.3 * b$sign * f$weight)
  img[] <- v
  attr(img, "datatype") <- NULL
  les <- analyse(img, s, ml)
  labels <- unclass(les$labels)
  truth <- f$r <= b$radius
  near <- f$r <= b$radius + 2
  m <- ball_field(d, vs, b$mirror_centre, b$radius)$r <= b$radius + 2
  want <- if (b$sign > 0) "bright" else "dark"
  hits <- setdiff(unique(labels[near]), 0L)
  hits <- hits[les$table$sign[hits] == want]
  at_mirror <- setdiff(unique(labels[m]), 0L)
  others <- setdiff(setdiff(unique(as.vector(labels)), 0L), c(hits, at_mirror))
  found <- length(hits) > 0
  t <- les$table
  if (nrow(t)) {
    t$kind <- ifelse(t$label %in% hits, "hit", ifelse(t$label %in% at_mirror, "mirror", "false"))
    t <- cbind(image = s$name, run = paste(b$site, b$radius, want), t)
  }
  dice <- if (found) 2 * sum(truth & labels %in% hits) / (sum(truth) + sum(labels %in% hits)) else 0
  data.frame(image = s$name, site = b$site, radius = b$radius, sign = want, found = found,
             mirror = length(at_mirror) > 0, false = length(others), dice = dice,
             table = I(list(t)))
}

results <- list()
dumped <- list()
for (name in which_images) {
  s <- scan(name)
  # The scan's clipped voxels stay left out once lesions or a gradient have
  # moved their values off the file type's ceiling.
  s$clipped <- clipped(s$image)
  f0 <- filter_image(s$image, s$mask)
  ml <- find_midline(f0, s$mask)
  healthy <- list(as_is = 1, "gradient +10%" = 0.1, "gradient -10%" = -0.1)
  for (h in names(healthy)) {
    img <- s$image
    if (healthy[[h]] != 1) {
      img[] <- unclass(img) * world_x_gradient(s, ml, healthy[[h]])
      attr(img, "datatype") <- NULL
    }
    t0 <- proc.time()[["elapsed"]]
    res <- do.call(analyse_image, c(list(img, s$mask, ignore = s$clipped), overrides))
    les <- res$lesions
    if (nzchar(dump) && nrow(les$table))
      dumped[[length(dumped) + 1L]] <- cbind(image = name, run = h, kind = "false", les$table)
    cat(sprintf("%-7s healthy %-14s lesions %d (bright %d, dark %d), scored %.0f%%, trend removed median %.1f%%, lesion step %.2f s\n",
                name, h, nrow(les$table), sum(les$table$sign == "bright"),
                sum(les$table$sign == "dark"), 100 * les$scored_share,
                les$removed[["median_percent"]], res$seconds[["lesions"]]))
    if (nrow(les$table)) print(les$table, digits = 3, row.names = FALSE)
  }
  # find_lesions alone on the filtered healthy scan, at the default thread
  # count: the median of 5 runs after a warm-up
  sorvane_threads(default_threads)
  find_lesions(f0, s$mask, ml, ignore = s$clipped)
  times <- replicate(5, system.time(find_lesions(f0, s$mask, ml, ignore = s$clipped))[["elapsed"]])
  sorvane_threads(1)
  cat(sprintf("%-7s find_lesions %.2f s (median of 5, %d threads; %s voxels of %s mm, %d in the mask)\n",
              name, stats::median(times), default_threads, paste(dim(s$mask), collapse = "x"),
              paste(format(attr(s$image, "voxel_size")), collapse = "x"), sum(s$mask)))
  if (healthy_only) next
  set <- balls(s, ml)
  rows <- parallel::mclapply(set, run_ball, s = s, ml = ml, mc.cores = cores)
  failed <- !vapply(rows, is.data.frame, logical(1))
  if (any(failed)) cat(sprintf("%s: %d ball runs FAILED: %s\n", name, sum(failed),
                               paste(unique(vapply(rows[failed], function(x)
                                 paste(as.character(x), collapse = " "), "")), collapse = "; ")))
  r <- do.call(rbind, rows[!failed])
  for (t in r$table) if (nrow(t)) dumped[[length(dumped) + 1L]] <- t
  r$table <- NULL
  results[[name]] <- r
  agg <- aggregate(cbind(found, mirror, false) ~ site + radius + sign, r, sum)
  agg$n <- aggregate(found ~ site + radius + sign, r, length)$found
  agg$dice <- aggregate(dice ~ site + radius + sign, r, function(x) mean(x))$dice
  cat(sprintf("%s: balls\n", name))
  print(agg, digits = 3, row.names = FALSE)
}
if (healthy_only) quit(save = "no")
all <- do.call(rbind, results)
cat("\nAll scans (found, reported at the mirror, other lesions, of n balls; Dice of the 6-mm balls found):\n")
all$dice6 <- ifelse(all$radius == 6 & all$found, all$dice, NA)
tot <- do.call(rbind, lapply(split(all, list(all$image, all$site, all$sign), drop = TRUE), function(x)
  data.frame(image = x$image[1], site = x$site[1], sign = x$sign[1], found = sum(x$found),
             n = nrow(x), mirror = sum(x$mirror), false = sum(x$false),
             dice6 = if (any(!is.na(x$dice6))) mean(x$dice6, na.rm = TRUE) else NA_real_)))
print(tot[order(tot$image, tot$site, tot$sign), ], digits = 3, row.names = FALSE)
if (nzchar(dump)) saveRDS(do.call(rbind, lapply(dumped, as.data.frame)), dump)
