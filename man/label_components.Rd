\name{label_components}
\alias{label_components}
\title{Connected components of a mask}
\description{
Labels the connected groups of the voxels of a mask on its grid: voxels are
neighbours when they share a face (6), a face or an edge (18), or any of
these or a corner (26). The groups are numbered as
\code{\link{calcGroupsCoords}} numbers them when it is given the mask's
voxels in linear order: 1, 2, \dots in the order of each group's first voxel
(axis 1 fastest, then 2, then 3).
}
\usage{
label_components(mask, connectivity = 6)
}
\arguments{
  \item{mask}{the voxels to group: a logical or 0/1 array (a matrix is one
    slice), a \code{\link{sorvane_image}}, a NIfTI file name or an RNifti or
    oro.nifti image. Missing values are taken as outside the mask, with a
    warning.}
  \item{connectivity}{6, 18 or 26.}
}
\details{
The work is done natively on the package's threads (see
\code{\link{sorvane_threads}}): the maximal runs of mask voxels along the
first axis are found, then runs of neighbouring rows that touch are joined in
a union-find, plane by plane and then across planes. The labels depend only
on the groups, so they are the same at every thread count. Unlike
\code{\link{calcGroupsCoords}}, no coordinate table or linear index is
needed and no limit on the number of groups applies.
}
\value{
A \code{\link{sorvane_image}} of integers with the mask's geometry: the
group number of every mask voxel, 0 elsewhere. Attribute \code{group_size}
holds the number of voxels of each group, in group order (empty when the
mask has no voxel), and \code{connectivity} the neighbourhood used.
}
\section{Errors}{
An error of class \code{"sorvane_argument_error"} for a mask that is not an
image, holds values other than 0 and 1, or a connectivity other than 6, 18
or 26.
}
\seealso{\code{\link{calcGroupsCoords}}, \code{\link{calcGroupsW}} for
  groups of a voxel table or a neighbourhood graph; \code{\link{brain_mask}}.}
\examples{
m <- array(FALSE, c(8, 8, 3))
m[2:3, 2:3, 1:2] <- TRUE
m[6:7, 6:7, 2:3] <- TRUE
m[4, 4, 2] <- TRUE
g6 <- label_components(m)
attr(g6, "group_size")
g26 <- label_components(m, connectivity = 26)
attr(g26, "group_size")
}
\keyword{cluster}
