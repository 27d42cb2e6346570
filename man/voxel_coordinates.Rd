\name{voxel_coordinates}
\alias{voxel_coordinates}
\title{Grid coordinates of the voxels of a mask}
\description{
The grid coordinates of a mask's voxels, one row per voxel in the order of
\code{which(mask)} and a column per axis, found natively on the package's
threads. With \code{origin = 1} the matrix is \code{arrayInd(which(mask),
dim(mask))}; with \code{origin = 0} it is that matrix less 1, as doubles:
the 0-based coordinates that \code{\link{calcGroupsCoords}} and the
filters (\code{\link{filtrage3D}}, \code{\link{filtrage3Dmed}}) take.
}
\usage{
voxel_coordinates(mask, origin = 1)
}
\arguments{
  \item{mask}{the voxels to list: a logical matrix or 3-D array (missing
    values are left out, as \code{which} leaves them), or a 0/1 or logical
    \code{\link{sorvane_image}}, a NIfTI file name or an RNifti or oro.nifti
    image (missing values are left out with a warning).}
  \item{origin}{0 or 1: the coordinate of the first voxel of each axis.}
}
\details{
The set voxels are found block by block of the grid, and their coordinates
written, on the threads set by \code{\link{sorvane_threads}}; the result is
the same at every thread count. On a head-sized grid (7.2 M voxels) this
takes a fraction of the time of \code{arrayInd(which(mask), dim(mask))}.
Only the coordinates are returned, without the image's header; the linear
positions calcGroupsCoords also takes are \code{which(mask) - 1L}.
}
\value{
A matrix of \code{sum(mask)} rows (\code{TRUE} voxels only) and as many
columns as \code{mask} has dimensions: integers for \code{origin = 1},
doubles for \code{origin = 0}.
}
\section{Errors}{
An error of class \code{"sorvane_argument_error"} for an origin other than
0 or 1, or a mask that is not an image or holds values other than 0 and 1.
A grid of more than 2147483647 voxels fails in the native code.
}
\seealso{\code{\link{calcGroupsCoords}}, \code{\link{label_components}},
  \code{\link{voxel_table}}.}
\examples{
m <- array(FALSE, c(5, 4, 3))
m[2:3, 2, 1:2] <- TRUE
xyz <- voxel_coordinates(m)
identical(xyz, arrayInd(which(m), dim(m)))
groups <- calcGroupsCoords(voxel_coordinates(m, origin = 0), which(m) - 1L, 0L,
                           length(m) - 1L, rbind(diag(3), -diag(3)), dim(m))
groups$group
}
\keyword{manip}
