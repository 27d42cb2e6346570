# Renders the main vignette against the package installed in the library
# given as first argument and copies some of its figures to man/figures/,
# where README.md shows them: README-<chunk>.png for each chunk named below.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
chunks <- c("filter-figure", "midline-figure", "lesions-figure")

work <- tempfile("sorvane-figures-")
dir.create(work)
rmarkdown::render("vignettes/Sorvane.Rmd", output_dir = work, intermediates_dir = work,
                  output_options = list(self_contained = FALSE), quiet = TRUE)
made <- file.path(work, "Sorvane_files", "figure-html", paste0(chunks, "-1.png"))
missing <- chunks[!file.exists(made)]
if (length(missing))
  stop("the vignette drew no figure in the chunk(s) ", paste(missing, collapse = ", "),
       call. = FALSE)
dir.create("man/figures", showWarnings = FALSE)
target <- file.path("man/figures", paste0("README-", chunks, ".png"))
invisible(file.copy(made, target, overwrite = TRUE))
cat(sprintf("figures: %s (%.0f kB)\n", target, file.size(target) / 1024), sep = "")
unlink(work, recursive = TRUE)
