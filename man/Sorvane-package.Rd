\name{Sorvane-package}
\alias{Sorvane-package}
\alias{Sorvane}
\docType{package}
\title{Voxel-wise filtering, Potts models and hemisphere symmetry for brain images}
\description{
Analyses brain images voxel by voxel: an image is read from its NIfTI file,
and each step of its analysis is one call that takes an image and gives an
image or a classed result. Underneath, voxels are held as tables of
coordinates and values, and a native library does the computations that
must be fast: weighted, bilateral and median filters of slices and volumes,
connected groups and block colouring of sparse neighbourhood graphs, the
radius of a region, Potts-model regularisation and simulation of label
fields, and symmetry measures between the two brain hemispheres.
}
\section{From an image to its analyses}{
  \describe{
    \item{Read and write NIfTI images}{\code{\link{read_image}},
      \code{\link{write_image}}; \code{\link{sorvane_image}} makes an image
      of an array or of another package's NIfTI object.}
    \item{Find the brain}{\code{\link{brain_mask}}.}
    \item{List voxels and put results back into an image}{\code{\link{voxel_table}},
      \code{\link{voxel_coordinates}}, \code{\link{as_image}}.}
    \item{Build the native functions' inputs}{\code{\link{neighbourhood_matrix}},
      \code{\link{regional_matrix}}, \code{\link{slice_lists}}.}
    \item{Smooth an image}{\code{\link{filter_image}}.}
    \item{Find the mid-sagittal line}{\code{\link{find_midline}}.}
    \item{Segment the tissues}{\code{\link{segment_tissues}}.}
    \item{Compare each voxel with the other hemisphere}{\code{\link{contralateral_map}}.}
    \item{Find and measure lesions}{\code{\link{find_lesions}}.}
    \item{All the analyses of one image, with their files}{\code{\link{analyse_image}}.}
    \item{Regularise or simulate label fields}{\code{\link{potts_regularise}},
      \code{\link{simulate_potts}}.}
    \item{Analyse a cohort}{\code{\link{run_pipeline}}, one subject per
      task of the future framework.}
    \item{Use several threads}{\code{\link{sorvane_threads}}.}
  }
}
\section{The native functions}{
  \describe{
    \item{Filter a slice or a volume}{\code{\link{filtrage2D}} and
      \code{\link{filtrage3D}} (weighted sums, optionally bilateral),
      \code{\link{filtrage2Dmed}} and \code{\link{filtrage3Dmed}}
      (medians).}
    \item{Split voxels into connected groups}{\code{\link{calcGroupsW}}
      (from a neighbourhood matrix), \code{\link{calcGroupsCoords}} (from
      grid positions).}
    \item{Measure a region}{\code{\link{calcRadius}}: weighted centre and
      radius.}
    \item{Split a graph into blocks of non-neighbours}{\code{\link{calcBlockW}}.}
    \item{Regularise class probabilities}{\code{\link{calcPotts}}, with the
      regional potential of \code{\link{calcMultiPotential}}.}
    \item{Simulate label fields}{\code{\link{simulPotts}} (local and
      regional potentials), \code{\link{simulPottsFast}} (local only).}
    \item{Find the mid-sagittal line}{\code{\link{calcHemi}}: the symmetry
      score of one candidate line, to be maximised over centres and
      angles.}
    \item{Compare each voxel with the other hemisphere}{\code{\link{calcContro}}.}
  }
}
\section{Conventions}{
  Voxel coordinates, row numbers of a voxel table, neighbour indices,
  subsets and visiting orders are 0-based; group numbers count from 1, with
  \code{-1} for a voxel in no group. An index vector whose first element is
  negative stands for all voxels, or for a random visiting order, as each
  page says. Neighbourhood matrices are square \code{dgCMatrix} objects of
  the Matrix package whose column \code{v} holds the neighbours of voxel
  \code{v}; the regional neighbourhood stores ring numbers, ring 0 as an
  explicit zero. Malformed arguments give R errors of class
  \code{"sorvane_argument_error"}.
}
\section{Conditions}{
  Every error the package raises inherits \code{"sorvane_error"}: a
  malformed argument found by the R functions is a
  \code{"sorvane_argument_error"}, data that cannot give a result (an empty
  mask, a constant image) a \code{"sorvane_data_error"}, a file that cannot
  be read or written a \code{"sorvane_io_error"}. An error found by the
  library is a \code{"sorvane_native_error"}, named after the function the
  user called, and its kind comes first among its classes:
  \code{"sorvane_bounds_error"} (also a \code{"sorvane_argument_error"}) for
  a listed position outside what it indexes (a voxel coordinate, a row, an
  entry of a slice list, a subset or a visiting order);
  \code{"sorvane_empty_error"} for a median or operator over no value;
  \code{"sorvane_size_error"} (also a \code{"sorvane_data_error"}) for a
  result larger than R or a \code{dgCMatrix} holds; and
  \code{"sorvane_argument_error"} for any other argument the library
  refuses. A user interrupt of a long computation is a condition of class
  \code{c("sorvane_interrupt", "interrupt", "condition")}. Warnings inherit
  \code{"sorvane_warning"}.
}
\section{Vignettes}{
  \code{vignette("Sorvane")}: from a NIfTI file to a lesion map, one call
  per step, each with its figure.

  \code{vignette("native-interface", package = "Sorvane")}: the fourteen
  native functions, their conventions and the Potts model's potentials, on a
  small generated volume.
}
\keyword{package}
