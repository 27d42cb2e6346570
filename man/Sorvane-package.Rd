\name{Sorvane-package}
\alias{Sorvane-package}
\alias{Sorvane}
\docType{package}
\title{Voxel-wise filtering, Potts models and hemisphere symmetry for brain images}
\description{
The native core of a brain-image analysis toolkit. Images are held in R as
tables of voxel coordinates and values; this package provides the
computations that must be fast: weighted, bilateral and median filters of
slices and volumes, connected groups and block colouring of sparse
neighbourhood graphs, the radius of a region, Potts-model regularisation and
simulation of label fields, and symmetry measures between the two brain
hemispheres.
}
\keyword{package}
