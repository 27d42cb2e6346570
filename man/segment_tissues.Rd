\name{segment_tissues}
\alias{segment_tissues}
\alias{print.sorvane_segmentation}
\alias{summary.sorvane_segmentation}
\alias{plot.sorvane_segmentation}
\title{Segment an image into tissue classes with a hidden Potts field}
\description{
Classifies the voxels of a brain image (CSF, grey and white matter on a T1
scan) in one call. Each class has a Gaussian intensity model; the class
probabilities it gives every voxel are regularised by the Potts model over
the voxels' neighbourhood (\code{\link{calcPotts}}), and the means, spreads
and proportions are re-fitted from the regularised probabilities, together
with a smooth multiplicative bias field, until the labels settle: the
expectation-maximisation scheme of a hidden Markov random field, with the
expectation by mean field.
}
\usage{
segment_tissues(image, mask = NULL, classes = 3, connectivity = 6, strength = 4,
                bias_correction = TRUE, bias_degree = 2, regional = FALSE,
                regional_strength = 1, sweeps = 3, max_iterations = 30,
                tolerance = 5e-3, contrast = c("T1", "T2", "PD", "none"))

\method{print}{sorvane_segmentation}(x, ...)
\method{summary}{sorvane_segmentation}(object, ...)
\method{plot}{sorvane_segmentation}(x, slice = NULL, axis = NULL, ...)
}
\arguments{
  \item{image}{the image: a NIfTI file name, a \code{sorvane_image}, a 3-D
    array or anything else \code{\link{sorvane_image}} accepts.}
  \item{mask}{the voxels to classify: a mask image, a logical or 0/1 array
    or a file name of the image's grid; by default \code{\link{brain_mask}}
    of the image, which keeps most of the CSF of a skull-stripped T1 scan
    but much less of a head's, whose CSF at the brain's surface lies as dark
    as the skull beside it; give the scan's own brain mask when there is
    one. On mritc's T1 (misclassification against its truth, over its brain
    mask, with the voxels the mask leaves out counted wrong) the default
    mask gives 0.098 with 0 or NaN outside its brain (1.9 points of it CSF
    left out of the mask) and 0.170 on the head as shipped (9 points left
    out), against 0.079 in mritc's own mask. Voxels without a value are
    left out.}
  \item{classes}{the number of classes, at least 2 and at most the number of
    distinct intensities in the mask.}
  \item{connectivity}{the neighbourhood: 6, 18 or 26 neighbours, weighted by
    the inverse of their distance in millimetres
    (\code{\link{neighbourhood_matrix}}).}
  \item{strength}{the Potts interaction strength, fixed from the
    neighbourhood rather than estimated: the local weight \code{rho} is
    \code{strength} divided by the total weight of a complete neighbourhood,
    so a voxel surrounded by one class feels the same pull whatever the
    connectivity or the voxel size. Estimating it (by pseudo-likelihood)
    needs hard labels and comes out biased under the mean-field
    approximation, while a fixed value behaves the same on every image. The
    default 4 was chosen on the phantom of the tests and one T1 scan
    (mritc's): weaker leaves noise, stronger erodes thin grey matter.}
  \item{bias_correction}{\code{TRUE} to fit, at every iteration, a smooth
    multiplicative bias field (a polynomial in the voxel's position, fitted
    to the log intensities of about 30,000 voxels chosen by their grid
    position, so that a voxel more or less in the mask changes no other
    voxel's part in the fit) and classify the corrected intensities.}
  \item{bias_degree}{the degree of that polynomial, 1 to 4.}
  \item{regional}{\code{TRUE} to add the regional potential of the classes'
    groups (three rings of neighbours, \code{\link{regional_matrix}}); slower,
    and no better on the scans tried.}
  \item{regional_strength}{the weight of the regional potential.}
  \item{sweeps}{the mean-field sweeps over the voxels per iteration; every
    iteration starts them from the intensity probabilities of the re-fitted
    model.}
  \item{max_iterations}{the largest number of iterations.}
  \item{tolerance}{the labels have settled when at most this share of the
    voxels changed class in an iteration. The share falls by half or more
    from one iteration to the next, and on the phantom of the tests the
    iterations after the default's 0.5\% move the share of correctly
    classified voxels by less than 0.1 percentage point.}
  \item{contrast}{the image's contrast, which names the classes:
    \code{"T1"} (the default), \code{"T2"}, \code{"PD"} (proton density) or
    \code{"none"}. \strong{A T1 contrast is assumed unless this says
    otherwise}: a NIfTI header seldom records the contrast reliably, so it
    is not read from the file. It changes only the names, never the
    classification or the numbers (see Details).}
  \item{x, object}{a \code{sorvane_segmentation}.}
  \item{slice, axis}{\code{plot}: the 0-based slice to show (by default
    the one with the most classified voxels) and the voxel axis (1, 2 or 3)
    it is taken across; by default the axis the header makes the
    inferior-superior one (an axial slice, with left-right across and
    front-back up).}
  \item{...}{unused.}
}
\details{
Start: one-dimensional k-means of the masked intensities from the class
means of the exact k-means of their 256-bin histogram, which depends on no
random draw. Each iteration re-fits the bias
field and the class means and spreads from the current probabilities,
computes every voxel's class probabilities from its corrected intensity
alone, and regularises them with \code{sweeps} sweeps of the Potts model,
visiting the voxels in their own order. The mixture proportions are reported
but not used as a prior: the Potts field is the prior, and multiplying by the
proportions as well lets the largest class absorb the others. Classes are
numbered by increasing mean intensity. The result does not depend on R's
random-number generator.

Names: the labels stay numbered 1 to \code{classes} by increasing mean
intensity whatever the contrast; the contrast only names them. With three
classes, \code{"T1"} names them CSF, grey matter, white matter (CSF is
darkest), \code{"T2"} and \code{"PD"} white matter, grey matter, CSF (CSF
is brightest). Any other number of classes, and \code{contrast = "none"},
gives the names \code{"class 1"}, \code{"class 2"}, ..., which claim no
tissue: with two classes on a T1 brain mask, say, the dark class may be CSF
or grey matter. Checked on the phantom of the tests with T1, T2 and PD
orderings of its three tissues, on mritc's T1 scan in its own brain mask
(each named class overlaps its tissue in mritc's truth most, Dice above
0.9) and on oro.nifti's MNI T1 template. A wrong \code{contrast} gives
wrong names, not an error: the intensities alone cannot tell a T1 from a
T2.

The plot: one slice of the labels and, for up to four classes, the
probability of each class beside it, titled with its name; every panel
carries the anatomical sides from the header (L/R, P/A or I/S at the ends of
its axes, as the other plots of the package), and the colour key of the
labels (number and name) sits in a strip under the panels.
}
\value{
\code{segment_tissues} returns an object of class
\code{"sorvane_segmentation"}, a list:
  \item{labels}{integer \code{sorvane_image}: the class of every voxel, 1 to
    \code{classes} by increasing mean intensity, 0 outside the mask.}
  \item{classes}{the names of the classes 1 to \code{classes}, e.g.
    \code{c("CSF", "grey matter", "white matter")} (see Details).}
  \item{probabilities}{list of one \code{sorvane_image} per class, named by
    \code{classes}: the regularised class probabilities, 0 outside the
    mask.}
  \item{parameters}{data frame, one row per class: \code{class} (the
    label), \code{name}, \code{mean} and \code{sd} of the corrected intensities,
    \code{proportion} (mean probability), \code{voxels} and
    \code{volume_mm3} of the labels.}
  \item{bias_field}{the fitted multiplicative field as an image (geometric
    mean 1 over the mask, \code{NA} outside), or \code{NULL} without bias
    correction.}
  \item{iterations}{the number of iterations run.}
  \item{converged}{\code{TRUE} when the labels settled within
    \code{max_iterations}; otherwise \code{FALSE}, with a warning of class
    \code{"sorvane_convergence_warning"}, and
    \code{print} says the result is not to be trusted.}
  \item{changed}{the share of voxels that changed class at each iteration.}
  \item{settings, call}{the settings used (with the local and regional
    \code{rho}) and the call.}
\code{print} shows which label stands for which name, the classes and how
the fit ended, and returns \code{x};
\code{summary} returns \code{parameters} with each class's \code{share} of
the labelled voxels; \code{plot} draws one slice (see Details) and returns
\code{x}. \code{\link{write_image}} writes the label image of a
segmentation, with NIfTI's label intent and, in the header's description,
which number is which class (\code{"1 = CSF, 2 = grey matter, 3 = white
matter"}; cut to the field's 79 characters with \code{...}).
}
\section{Errors}{
  An error of class \code{"sorvane_argument_error"} naming the argument when
  \code{image} or \code{mask} is not an image (or not of one grid), when
  \code{classes} exceeds the number of distinct intensities in the mask, or
  when a setting is not a single value of its kind or \code{contrast} not
  one of its choices; an error of class
  \code{"sorvane_data_error"} when the mask selects no voxel with a value,
  when the image is constant within the mask, or when a class loses all its
  voxels during the fit.
}
\seealso{\code{\link{potts_regularise}} for class probabilities of one's
own; \code{\link{neighbourhood_matrix}}; the native function it calls:
\code{\link{calcPotts}}.}
\examples{
# a small two-tissue volume: a bright ball in a darker one, with noise
set.seed(1)
g <- expand.grid(i = 1:20, j = 1:20, k = 1:12)
r <- sqrt((g$i - 10.5)^2 + (g$j - 10.5)^2 + ((g$k - 6.5) * 1.5)^2)
vol <- array(ifelse(r < 5, 100, 60) + rnorm(nrow(g), sd = 12), c(20, 20, 12))
brain <- array(r < 9, dim(vol))
seg <- segment_tissues(vol, brain, classes = 2)
seg
summary(seg)
plot(seg)
truth <- ifelse(r < 5, 2L, 1L)[brain]
mean(unclass(seg$labels)[brain] == truth)
}
\keyword{classif}
