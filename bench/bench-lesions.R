# Lesion detection at the defaults of analyse_image: none on healthy real
# images, the phantom's lesion against its truth, and balls of 5 mm radius
# and +30% intensity inserted into the MNI template's white matter.
#
#   Rscript bench/bench-lesions.R [LIB]
#
# The ball positions are drawn (seed 14) among white-matter voxels of the
# template (brain voxels brighter than 185 of 255) whose ball, and the ball's
# mirror image across the plane x = 0, hold no voxel within one voxel of the
# burned-in letters (value 255): those are left out of every analysis as
# clipped, so a ball there cannot be scored.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) .libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
sorvane_threads(1)

read_raw <- function(name) {
  con <- gzfile(system.file("extdata", name, package = "mritc"), "rb")
  on.exit(close(con))
  array(readBin(con, "integer", 91 * 109 * 91, size = 1, signed = FALSE), c(91, 109, 91))
}
count <- function(label, res, truth = NULL) {
  s <- summary(res)
  cat(sprintf("%-34s lesions %d  largest %7.1f mm^3  %5.2f s\n", label, s$lesions,
              s$largest_lesion_mm3, res$seconds[["total"]]))
  invisible(s)
}

healthy <- list(
  "oro.nifti mniLR" = list(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti")),
  "oro.nifti mniRL" = list(system.file("nifti", "mniRL.nii.gz", package = "oro.nifti")),
  "RNifti example" = list(system.file("extdata", "example.nii.gz", package = "RNifti")),
  "mritc T1 with its mask" = list(sorvane_image(read_raw("t1.rawb.gz"), voxel_size = c(2, 2, 2)),
                                  read_raw("mask.rawb.gz") > 0))
for (name in names(healthy)) {
  h <- healthy[[name]]
  count(name, analyse_image(h[[1]], if (length(h) > 1) h[[2]]))
}

template <- read_image(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"))
mask <- brain_mask(template)
v <- unclass(template)
d <- dim(template)
letters <- array(v == 255, d)
near_letters <- letters
for (axis in 1:3) for (by in c(-1, 1)) {
  idx <- lapply(d, seq_len)
  src <- idx
  src[[axis]] <- pmin(pmax(idx[[axis]] + by, 1), d[axis])
  near_letters <- near_letters | do.call(`[`, c(list(letters), src))
}
grid <- arrayInd(seq_len(prod(d)), d) - 1
xf <- attr(template, "xform")
mirror_i <- function(i) 2 * (-xf[1, 4] / xf[1, 1]) - i
set.seed(14)
candidates <- which(unclass(mask) & v > 185 & !near_letters)
found <- 0
tries <- 0
while (tries < 10) {
  centre <- grid[sample(candidates, 1), ]
  dist <- sqrt(colSums((t(grid) - centre)^2)) * 2
  ball <- array(dist <= 5, d)
  mirrored <- centre
  mirrored[1] <- mirror_i(centre[1])
  twin <- array(sqrt(colSums((t(grid) - mirrored)^2)) * 2 <= 5, d)
  if (any(near_letters[ball | twin]) || !all(unclass(mask)[ball])) next
  tries <- tries + 1
  img <- template
  img[ball] <- img[ball] * 1.3
  res <- analyse_image(img, mask)
  labels <- unclass(res$lesions$labels)
  hit <- unique(labels[ball & labels > 0])
  extra <- setdiff(unique(labels[labels > 0]), hit)
  found <- found + (length(hit) > 0)
  cat(sprintf("ball %2d at voxel (%2d, %3d, %2d): %s, %d voxels of %d covered, %d other lesion(s)\n",
              tries, centre[1], centre[2], centre[3],
              if (length(hit)) "found" else "MISSED", sum(ball & labels > 0), sum(ball),
              length(extra)))
}
cat(sprintf("balls found: %d of %d\n", found, tries))
