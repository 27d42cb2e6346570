# Images in and out. A "sorvane_image" is a 3-D array (double, integer or
# logical) carrying its geometry as attributes: voxel_size (mm along i, j,
# k), xform (the 4 x 4 map from 0-based voxel (i, j, k, 1) to world mm),
# datatype (the type the values were read as, e.g. "int16") and source (the
# file it came from, or NA). An image read from a NIfTI file also keeps the
# file's header (attribute nifti_header), so that results written with it
# overlay the input in any viewer. Arithmetic on the array keeps all of them.

# The NIfTI datatype codes, by the names the package uses for them.
nifti_types <- c(binary = 1L, uint8 = 2L, int16 = 4L, int32 = 8L, float32 = 16L,
                 complex64 = 32L, float64 = 64L, rgb24 = 128L, int8 = 256L,
                 uint16 = 512L, uint32 = 768L, int64 = 1024L, uint64 = 1280L,
                 float128 = 1536L, complex128 = 1792L, complex256 = 2048L,
                 rgba32 = 2304L)
scalar_types <- c("uint8", "int16", "int32", "float32", "float64", "int8",
                  "uint16", "uint32", "int64", "uint64")

nifti_type_name <- function(code) {
  name <- names(nifti_types)[match(code, nifti_types)]
  if (is.na(name)) sprintf("code %d", code) else name
}

type_description <- function(name) {
  if (grepl("^rgb", name)) return(sprintf("%s (colour)", name))
  if (grepl("^complex", name)) return(sprintf("%s (complex numbers)", name))
  name
}

need_rnifti <- function(call) {
  if (!requireNamespace("RNifti", quietly = TRUE))
    argument_error(paste("reading and writing NIfTI files needs the R package RNifti,",
                         "which is not installed: install.packages(\"RNifti\")"), call)
}

# The datatype of an array's storage, for images that do not come from a file.
array_datatype <- function(x) {
  switch(typeof(x), double = "float64", integer = "int32", logical = "uint8",
         typeof(x))
}

# The attributes that make an array an image, in one list (a voxel table's
# `reference`); values can be put back into such a geometry with as_image.
image_attributes <- function(img) {
  a <- attributes(img)
  a[c("voxel_size", "xform", "datatype", "source", "nifti_header")]
}

new_image <- function(values, voxel_size, xform, datatype, source = NA_character_,
                      nifti_header = NULL) {
  values <- finite_values(values)
  attr(values, "voxel_size") <- as.double(voxel_size)
  attr(values, "xform") <- xform
  attr(values, "datatype") <- datatype
  attr(values, "source") <- source
  attr(values, "nifti_header") <- nifti_header
  class(values) <- "sorvane_image"
  values
}

default_xform <- function(voxel_size) diag(c(voxel_size, 1))

# NaN and infinite voxels (a float file may hold both) become missing values:
# one infinite voxel would otherwise make the filters' spreads and the mask's
# histogram infinite or NaN for the whole image. How many were infinite is
# kept in the "infinite" attribute, which print() reports.
finite_values <- function(values) {
  if (!is.double(values)) return(values)
  seen <- value_histogram(values)
  if (seen$infinite == 0 && seen$nan == 0) return(values)
  infinite <- is.infinite(values)
  bad <- infinite | is.nan(values)
  if (!any(bad)) return(values)
  n <- sum(infinite)
  values[bad] <- NA
  if (n > 0L) attr(values, "infinite") <- n + infinite_count(values)
  values
}

# Settings in millimetres (volumes, margins) count voxels on an array given
# without its voxel size, which a user should hear of.
warn_assumed_voxel_size <- function(img, call) {
  if (isTRUE(attr(img, "assumed_voxel_size")))
    argument_warning(paste("image is an array without a header: its voxels are taken as 1 mm",
                           "cubes, so the settings in millimetres count voxels; give",
                           "sorvane_image(x, voxel_size = ) or a NIfTI file"), call)
}

infinite_count <- function(img) {
  n <- attr(img, "infinite", exact = TRUE)
  if (is.null(n)) 0L else n
}

# A 2-D matrix is one slice; extra trailing dimensions of extent 1 are dropped.
as_grid <- function(x) {
  d <- dim(x)
  if (length(d) == 2L) d <- c(d, 1L)
  if (length(d) > 3L && all(d[-(1:3)] == 1L)) d <- d[1:3]
  if (length(d) != 3L) return(NULL)
  values <- as.vector(x)
  if (!is.double(values) && !is.integer(values) && !is.logical(values)) return(NULL)
  dim(values) <- as.integer(d)
  values
}

# A plain copy of an RNifti transform (it carries attributes of its own).
plain_xform <- function(m) matrix(as.double(m), 4L, 4L)

image_from_rnifti <- function(nim, source = NA_character_, datatype = NULL) {
  header <- RNifti::niftiHeader(nim)
  values <- as_grid(as.array(nim))
  if (is.null(values)) return(NULL)
  size <- abs(RNifti::pixdim(nim))
  size <- c(size, rep(1, 3))[1:3]
  size[!is.finite(size) | size <= 0] <- 1
  if (is.null(datatype)) datatype <- nifti_type_name(header$datatype)
  new_image(values, size, plain_xform(RNifti::xform(nim)), datatype, source,
            unclass(header))
}

# The number of volumes of a 4-D array or NIfTI image object (1 otherwise).
volume_count <- function(x) {
  d <- if (inherits(x, "niftiImage") || is.array(x)) dim(x) else NULL
  if (length(d) == 4L && (is.numeric(x) || is.logical(x) || inherits(x, "niftiImage"))) d[4L]
  else 1L
}

# One volume of an image given as a file, a 4-D array or a NIfTI image
# object; with volume NULL, the image as it stands.
image_volume <- function(x, volume, call) {
  if (is.null(volume)) return(x)
  if (is.character(x) && length(x) == 1L && !is.na(x)) return(read_image_at(x, volume, call))
  n <- volume_count(x)
  k <- check_volume(volume, n, "image", call)
  if (n == 1L) return(x)
  if (inherits(x, "niftiImage")) {
    need_rnifti(call)
    return(image_from_rnifti(RNifti::asNifti(as.array(x)[, , , k], reference = x)))
  }
  x[, , , k]
}

# The image behind `x`, or NULL when x is none of the accepted forms.
coerce_image <- function(x, call) {
  if (inherits(x, "sorvane_image")) return(x)
  # A segmentation stands for its label image (write_image writes the labels,
  # with what each number stands for in the header).
  if (inherits(x, "sorvane_segmentation"))
    return(structure(x$labels, label_names = x$classes))
  if (is.character(x) && length(x) == 1L && !is.na(x)) return(read_image_at(x, NULL, call))
  if (inherits(x, "niftiImage")) {
    need_rnifti(call)
    return(image_from_rnifti(x))
  }
  if (methods::is(x, "nifti")) {
    need_rnifti(call)
    return(image_from_rnifti(RNifti::asNifti(x)))
  }
  if (is.array(x)) {
    values <- as_grid(x)
    if (is.null(values)) return(NULL)
    img <- new_image(values, c(1, 1, 1), default_xform(c(1, 1, 1)), array_datatype(values))
    # An array has no header: its voxel size is a guess until one is given.
    attr(img, "assumed_voxel_size") <- TRUE
    return(img)
  }
  NULL
}

check_voxel_size <- function(voxel_size, call) {
  if (!is.numeric(voxel_size) || !length(voxel_size) %in% c(1L, 3L) ||
      any(!is.finite(voxel_size)) || any(voxel_size <= 0))
    argument_error("voxel_size must be 1 or 3 finite positive numbers (mm along i, j, k)",
                   call)
  rep_len(as.double(voxel_size), 3L)
}

check_xform <- function(xform, call) {
  if (!is.numeric(xform) || !identical(dim(xform), c(4L, 4L)) || any(!is.finite(xform)) ||
      any(xform[4, ] != c(0, 0, 0, 1)))
    argument_error("xform must be a 4 x 4 matrix of finite numbers whose last row is 0 0 0 1",
                   call)
  plain_xform(xform)
}

# An image from a 3-D array (a 2-D matrix is one slice), a sorvane_image, a
# file path, an RNifti "niftiImage" or an oro.nifti "nifti" object.
sorvane_image <- function(x, voxel_size = NULL, xform = NULL) {
  call <- sys.call()
  img <- image_arg(x, call)
  if (!is.null(voxel_size)) img <- with_voxel_size(img, check_voxel_size(voxel_size, call))
  if (!is.null(xform)) attr(img, "xform") <- check_xform(xform, call)
  img
}

# The voxel size is held once, in the "voxel_size" attribute, and the
# voxel-to-world transform must agree with it: a new size scales each
# column of the transform by new / old, so that voxel (0, 0, 0) stays where it
# was in the world and the axes keep their directions.
with_voxel_size <- function(img, voxel_size) {
  old <- attr(img, "voxel_size")
  xform <- attr(img, "xform")
  xform[1:3, 1:3] <- sweep(xform[1:3, 1:3, drop = FALSE], 2L, voxel_size / old, `*`)
  attr(img, "xform") <- xform
  attr(img, "voxel_size") <- voxel_size
  attr(img, "assumed_voxel_size") <- NULL
  img
}

voxel_size <- function(x) {
  attr(image_arg(x, sys.call()), "voxel_size")
}

`voxel_size<-` <- function(x, value) {
  call <- sys.call()
  with_voxel_size(image_arg(x, call), check_voxel_size(value, call))
}

voxel_to_world <- function(x) {
  attr(image_arg(x, sys.call()), "xform")
}

image_arg <- function(x, call = sys.call(-1L)) {
  name <- deparse1(substitute(x))
  img <- coerce_image(x, call)
  n_volumes <- volume_count(x)
  if (is.null(img) && n_volumes > 1L)
    argument_error(sprintf(paste("%s is a 4-D image of %d volumes; choose one with volume =",
                                 "(1 to %d) in read_image or analyse_image, or x[, , , k]"),
                           name, n_volumes, n_volumes), call)
  if (is.null(img))
    argument_error(sprintf(paste("%s must be an image: a 3-D numeric or logical array,",
                                 "a sorvane_image, a NIfTI file name or a NIfTI image object"),
                           name), call)
  check_image_voxel_size(img, name, call)
  # An image changed after it was made (img[v] <- Inf) is made finite again.
  finite_values(img)
}

# Voxel sizes far from any scanner's (a voxel_size attribute set by hand)
# would turn millimetre settings into counts of voxels beyond any vector.
check_image_voxel_size <- function(img, name, call) {
  vs <- attr(img, "voxel_size")
  if (!is.numeric(vs) || length(vs) != 3L || any(!is.finite(vs)) || any(vs < 1e-6) ||
      any(vs > 1e6))
    argument_error(sprintf("%s has voxel_size %s: it must be 3 sizes from 1e-6 to 1e6 mm",
                           name, paste(format(vs), collapse = " x ")), call)
}

read_image <- function(path, volume = NULL) {
  call <- sys.call()
  if (!is.character(path) || length(path) != 1L || is.na(path))
    argument_error("path must be a single file name", call)
  read_image_at(path, volume, call)
}

# The file's header as the file holds it (datatype included), or an error
# naming `path` when the file is not a readable NIfTI image.
file_header <- function(path, call) {
  if (!file.exists(path)) argument_error(sprintf("path: no file %s", path), call)
  check_stored_dims(path, call)
  need_rnifti(call)
  said <- character()
  nim <- tryCatch(withCallingHandlers(RNifti::readNifti(path, internal = TRUE),
                                      warning = function(w) {
                                        said <<- c(said, conditionMessage(w))
                                        invokeRestart("muffleWarning")
                                      }),
                  error = function(e) {
                    said <<- c(said, conditionMessage(e))
                    NULL
                  })
  if (is.null(nim)) {
    reason <- ""
    if (length(said)) reason <- paste0(" (RNifti: ", paste(unique(said), collapse = "; "), ")")
    argument_error(sprintf("path: %s is not a NIfTI image that RNifti can read%s", path, reason),
                   call)
  }
  RNifti::niftiHeader(nim)
}

check_volume <- function(volume, n_volumes, path, call) {
  if (is.null(volume)) {
    if (n_volumes > 1L)
      argument_error(sprintf(
        "path: %s holds a 4-D image of %d volumes; choose one with volume = (1 to %d)",
        path, n_volumes, n_volumes), call)
    return(NULL)
  }
  if (!is.numeric(volume) || length(volume) != 1L || is.na(volume) ||
      volume != trunc(volume) || volume < 1 || volume > n_volumes)
    argument_error(sprintf("volume must be a whole number from 1 to %d (the volumes of %s)",
                           n_volumes, path), call)
  as.integer(volume)
}

# The header as the file stores it (NIfTI-1: its first 348 bytes, in the
# byte order that makes the header size 348), or NULL for another header.
stored_header <- function(path) {
  con <- tryCatch(gzfile(path, "rb"), error = function(e) NULL)
  if (is.null(con)) return(NULL)
  on.exit(close(con))
  bytes <- tryCatch(readBin(con, "raw", 348L), error = function(e) raw())
  if (length(bytes) < 348L) return(NULL)
  for (endian in c("little", "big")) {
    if (identical(readBin(bytes[1:4], "integer", size = 4L, endian = endian), 348L))
      return(list(bytes = bytes, endian = endian))
  }
  NULL
}

# `n` numbers of type `what` and `size` bytes each, from byte `at` of the
# stored header.
header_field <- function(header, at, what, n, size) {
  readBin(header$bytes[at - 1L + seq_len(n * size)], what, n, size = size,
          endian = header$endian)
}

# The dim field (eight 16-bit integers at byte 40) as the file stores it.
# RNifti reads a dim[0] of 0 as no image and an extent of 0 or below as 1,
# which would give an image of another shape without a word.
check_stored_dims <- function(path, call) {
  header <- stored_header(path)
  if (is.null(header)) return(invisible())
  dims <- header_field(header, 41L, "integer", 8L, 2L)
  check_extents(dims, path, call)
  check_file_length(header, dims, path, call)
  invisible()
}

# RNifti reads a file cut short with zeros for the missing voxels, and says
# so only on the console: an uncompressed file must hold every voxel.
check_file_length <- function(header, dims, path, call) {
  if (grepl("\\.gz$", path)) return(invisible())
  # "n+1": header and voxels in one file (a .hdr/.img pair says "ni1").
  if (!identical(header$bytes[345:347], charToRaw("n+1"))) return(invisible())
  bitpix <- header_field(header, 73L, "integer", 1L, 2L)
  offset <- header_field(header, 109L, "double", 1L, 4L)
  if (!is.finite(offset) || offset < 0 || bitpix <= 0) return(invisible())
  needed <- max(offset, 352) + prod(as.double(dims[1L + seq_len(dims[1L])])) * bitpix / 8
  held <- file.size(path)
  if (held < needed)
    argument_error(sprintf(
      "path: %s is cut short: its header asks for %.0f bytes, the file holds %.0f",
      path, needed, held), call)
  invisible()
}

check_extents <- function(dims, path, call) {
  if (dims[1L] < 1L || dims[1L] > 7L)
    argument_error(sprintf("path: %s has a header dim[0] of %d; it must count 1 to 7 dimensions",
                           path, dims[1L]), call)
  extents <- dims[1L + seq_len(dims[1L])]
  if (any(extents < 1L))
    argument_error(sprintf("path: %s has a header dim of %s; every extent must be 1 or more",
                           path, paste(extents, collapse = " x ")), call)
  invisible()
}

read_image_at <- function(path, volume, call) {
  header <- file_header(path, call)
  type <- nifti_type_name(header$datatype)
  if (!type %in% scalar_types)
    argument_error(sprintf(
      paste("path: %s holds voxels of type %s, not single numbers; only integer and",
            "floating-point images can be read"),
      path, type_description(type)), call)
  ndim <- header$dim[1L]
  extents <- header$dim[1L + seq_len(ndim)]
  if (ndim > 4L && any(extents[-(1:4)] > 1L))
    argument_error(sprintf(
      "path: %s has %d dimensions (%s); only 3-D images and 4-D series can be read",
      path, ndim, paste(extents, collapse = " x ")), call)
  n_volumes <- if (ndim >= 4L) extents[4L] else 1L
  volume <- check_volume(volume, n_volumes, path, call)
  nim <- if (n_volumes > 1L) RNifti::readNifti(path, volumes = volume) else RNifti::readNifti(path)
  img <- image_from_rnifti(nim, normalizePath(path), type)
  attr(img, "nifti_header") <- unclass(header)
  img
}

print.sorvane_image <- function(x, ...) {
  d <- dim(x)
  values <- unclass(x)
  missing <- sum(is.na(values))
  cat(sprintf("sorvane_image: %s voxels of %s mm, %s (%s)\n", paste(d, collapse = " x "),
              paste(format(attr(x, "voxel_size"), digits = 4), collapse = " x "),
              typeof(values), attr(x, "datatype")))
  if (missing < length(values)) {
    r <- range(values, na.rm = TRUE)
    infinite <- infinite_count(x)
    of_them <- if (infinite > 0L) sprintf(" (%d of them infinite in the input)", infinite) else ""
    cat(sprintf("values from %s to %s, %d missing%s\n", format(r[1], digits = 6),
                format(r[2], digits = 6), missing, of_them))
  } else {
    cat("every value missing\n")
  }
  src <- attr(x, "source")
  if (!is.null(src) && !is.na(src)) cat(sprintf("from %s\n", src))
  invisible(x)
}

# The values as a file stores them: labels (logical, integer) in the smallest
# integer type that holds them, missing labels as 0 (integer files have no
# missing value); maps as float32, missing values as NaN.
file_values <- function(img) {
  values <- unclass(img)
  attributes(values) <- list(dim = dim(img))
  if (is.double(values)) return(list(values = values, datatype = "float32"))
  storage.mode(values) <- "integer"
  # One scan of the labels for their missing ones and range, rather than a
  # grid of is.na() and two passes.
  seen <- value_histogram(values)
  if (seen$present < length(values)) {
    values[is.na(values)] <- 0L
    seen <- value_histogram(values)
  }
  r <- range(seen$min, seen$max, 0L)
  type <- if (r[1] >= 0L && r[2] <= 255L) "uint8" else
    if (r[1] >= -32768L && r[2] <= 32767L) "int16" else "int32"
  list(values = values, datatype = type)
}

# The geometry to write with: the reference's (an image or a file) or the
# image's own.
reference_geometry <- function(reference, img, call) {
  if (is.null(reference)) return(image_attributes(img))
  if (is.character(reference) && length(reference) == 1L && !is.na(reference)) {
    header <- file_header(reference, call)
    return(list(voxel_size = abs(header$pixdim[2:4]), xform = plain_xform(RNifti::xform(header)),
                nifti_header = unclass(header), dim = header$dim[2:4]))
  }
  ref <- image_arg(reference, call)
  c(image_attributes(ref), list(dim = dim(ref)))
}

write_image <- function(x, path, reference = NULL) {
  call <- sys.call()
  img <- image_arg(x, call)
  if (!is.character(path) || length(path) != 1L || is.na(path) ||
      !grepl("\\.nii(\\.gz)?$", path))
    argument_error("path must be a single file name ending in .nii or .nii.gz", call)
  if (!dir.exists(dirname(path)))
    argument_error(sprintf("path: no folder %s to write into", dirname(path)), call)
  need_rnifti(call)
  geometry <- reference_geometry(reference, img, call)
  if (!is.null(geometry$dim) && !identical(as.integer(geometry$dim), dim(img)))
    argument_error(sprintf("reference has a grid of %s voxels, x one of %s",
                           paste(geometry$dim, collapse = " x "),
                           paste(dim(img), collapse = " x ")), call)
  out <- file_values(img)
  # Made in the file's type: a double image converted while written costs a
  # second copy and a fifth of the time of writing a 1-mm map.
  nim <- RNifti::asNifti(out$values, reference = file_header_of(out$values, geometry, img),
                         datatype = out$datatype)
  write_nifti_safely(nim, path, out$datatype, dim(img), call)
  invisible(path)
}

# The header of the file: made on an image of at most two voxels per axis
# and then given to the voxels once, since each change of a NIfTI image's
# geometry or header copies all its voxels (a third of the time of writing a
# 1-mm map).
file_header_of <- function(values, geometry, img) {
  small <- array(values[1L], pmin(dim(values), 2L))
  head <- if (is.null(geometry$nifti_header)) RNifti::asNifti(small) else
    RNifti::asNifti(small, reference = structure(geometry$nifti_header, class = "niftiHeader"))
  # RNifti drops trailing axes of extent 1 (a single slice is a 2-D image).
  RNifti::pixdim(head) <- geometry$voxel_size[seq_along(dim(head))]
  if (is.null(geometry$nifti_header) ||
      !isTRUE(all.equal(plain_xform(RNifti::xform(head)), geometry$xform))) {
    RNifti::sform(head) <- structure(geometry$xform, code = 2L)
    RNifti::qform(head) <- structure(geometry$xform, code = 2L)
  }
  if (!is.null(attr(img, "label_names"))) head <- label_header(head, attr(img, "label_names"))
  RNifti::niftiHeader(head)
}

# A label image's header says it holds labels (NIfTI's label intent) and, in
# its description, which number is which class; the field holds 79
# characters, so a long list is cut with a final "...".
label_header <- function(nim, names) {
  key <- label_key(names)
  if (nchar(key) > 79L) key <- paste0(substr(key, 1L, 76L), "...")
  RNifti::updateNifti(nim, list(intent_code = 1002L, intent_name = "labels", descrip = key))
}

# Writes beside the target and renames, so that a failed write (a full disk,
# a quota) leaves any earlier file as it was; the file is read back before
# the rename, since RNifti reports no failed write.
write_nifti_safely <- function(nim, path, datatype, d, call) {
  ext <- if (grepl("\\.gz$", path)) ".nii.gz" else ".nii"
  partial <- tempfile(".sorvane-", tmpdir = dirname(path), fileext = ext)
  on.exit(unlink(partial), add = TRUE)
  fail <- function(why) io_error(sprintf("path: could not write %s (%s)", path, why), call)
  written <- tryCatch({
    RNifti::writeNifti(nim, partial, datatype = datatype)
    back <- RNifti::readNifti(partial, internal = TRUE)
    identical(as.integer(c(dim(back), 1L, 1L))[1:3], as.integer(d)[1:3])
  }, warning = function(w) fail(conditionMessage(w)), error = function(e) fail(conditionMessage(e)))
  if (!isTRUE(written)) fail("the file read back does not hold the image")
  if (!file.rename(partial, path)) fail("the finished file could not be renamed into place")
}
