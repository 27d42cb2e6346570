\name{brain_mask}
\alias{brain_mask}
\title{A mask of the brain found automatically}
\description{
A default mask for users without one: the voxels above an automatic
threshold, freed from what thin bridges join to them (scalp, neck), closed
over the dark CSF that tissue encloses (and, in a skull-stripped image, the
CSF between the tissue and the image's edge), and kept as one connected
region whose holes are filled.
}
\usage{
brain_mask(image, threshold = NULL, opening = 4, connectivity = 6L, fill = TRUE,
           closing = 8)
}
\arguments{
  \item{image}{the image (anything \code{\link{sorvane_image}} accepts).}
  \item{threshold}{voxels whose value lies above it are candidates. By
    default Otsu's threshold: the cut of a 256-bin histogram of the
    non-missing values that maximises the variance between its two sides.}
  \item{opening}{in mm: the candidates are eroded by a ball of this radius
    (in city-block distance, in voxels of the smallest voxel side), the
    largest connected part of what remains is kept and grown back inside
    the candidates. Structures joined to the brain by bridges thinner than
    twice the radius are cut off. 0 keeps the largest connected group of the
    candidates as it is.}
  \item{connectivity}{6, 18 or 26: the neighbours through which voxels are
    connected.}
  \item{fill}{\code{TRUE} to add the holes: the groups of voxels outside the
    mask (connected through faces) that touch no face of the grid.}
  \item{closing}{in mm: after the opening the mask is dilated and then
    eroded by a ball of this radius (city-block distance, in voxels of the
    smallest voxel side), and the voxels this adds are kept where the image
    has a value: it takes in the CSF of sulci and ventricles, darker than the
    threshold but enclosed by tissue. Where the image ends within this
    distance of the mask (a skull-stripped image: missing, or at its lowest
    value, from the brain out to the grid's faces), the voxels lying within
    it of both the mask and that background and brighter than halfway from
    the background to the threshold are added too: the CSF on the brain's
    surface, which no tissue encloses. Missing voxels are never added. 0
    turns both off. The default of 8 mm was chosen on mritc's T1 (2 mm
    voxels, with its own truth) taken with zero and with NaN outside its
    brain mask and with its head as shipped, and checked on oro.nifti's MNI
    template \code{mniLR}, RNifti's example brain and the first volume of
    oro.nifti's \code{filtered_func_data}. On mritc's T1 with a zero (NaN)
    background it keeps 84.1\% (83.9\%) of the voxels holding CSF (89.6\%
    of those whose largest share is CSF), 97.4\% of those holding grey and
    99.8\% of those holding white matter (48.9\%, 92.6\% and 99.7\%
    with \code{closing = 0}; 81.8\%, 97.2\% and 99.8\% with 6 mm), with
    0.09\% (0\%) of the mask outside the truth mask (10\% of the CSF
    voxels lie outside it); with the head 64.2\% CSF, 95.0\% grey, 99.8\%
    white matter and 1.43\% outside (41.1\%, 90.1\%, 99.7\% and 1.35\%
    without; 61.6\% CSF and 1.39\% outside with 6 mm). Against 6 mm it
    takes the misclassification of \code{\link{segment_tissues}} without
    a mask on the zero and NaN twins from 0.105 to 0.098 (0.079 in mritc's
    own mask). The MNI template's mask stays one region without holes, 39\%
    of the grid (36\% without, 38\% with 6 mm: the voxels 8 mm adds are
    the dark layer between the cortex and the skull and the CSF of the
    posterior fossa); RNifti's example grows by 0.5\%,
    \code{filtered_func_data} not at all. 4 mm keeps 76.8\% of mritc's
    CSF, 10 mm 85.7\% with 1.48\% of the head's mask outside.}
}
\value{
A logical \code{\link{sorvane_image}} of the image's geometry, with the
threshold used as attribute \code{threshold}.
}
\section{Errors}{
  An error of class \code{"sorvane_data_error"} when the image has no value,
  is constant, or has no value above the threshold; of class
  \code{"sorvane_argument_error"} for malformed arguments.
}
\seealso{\code{\link{read_image}}, \code{\link{voxel_table}}, \code{\link{filter_image}}, \code{\link{find_midline}}.}
\examples{
# a bright ball of radius 8 with a dark core, in noise
d <- c(24, 24, 24)
r <- sqrt(rowSums(sweep(arrayInd(seq_len(prod(d)), d), 2, 12.5)^2))
values <- array(ifelse(r < 8 & r > 2, 100, 10) + rnorm(prod(d)), d)
mask <- brain_mask(values)
sum(mask)            # the ball, its core included
attr(mask, "threshold")
}
\keyword{manip}
