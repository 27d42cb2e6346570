\name{sorvane_threads}
\alias{sorvane_threads}
\alias{sorvane.threads}
\alias{SORVANE_THREADS}
\title{Threads of the native computations}
\description{
Gets or sets the number of threads that the package's native computations
use, one setting for the R process. The four filters, the contralateral
normalisation (\code{calcContro}), the symmetry criterion (\code{calcHemi}),
the regional potential (\code{calcMultiPotential}, and so every class
of \code{calcPotts} and \code{simulPotts} with the regional potential),
the graph builders \code{neighbourhood_matrix} and
\code{regional_matrix} and the distance transform of \code{brain_mask}
share their voxels out among the threads.

The results do not depend on the number of threads, to the bit: each thread
computes whole voxels (or, for \code{calcHemi}, whole slices) into places of
their own, every sum over voxels is then formed in the documented order on
R's thread, and an error is the one that the first failing voxel in list
order gives. Random draws, progress bars and interrupt checks stay on R's
thread, and no thread other than R's calls R.
}
\usage{
sorvane_threads(n = NULL)
}
\arguments{
  \item{n}{\code{NULL} to get the count, or a whole number of at least 1 to
    set it.}
}
\details{
When the package is loaded the count is taken from the option
\code{sorvane.threads} when it is set, else from the environment variable
\env{SORVANE_THREADS}, else it is half the number of processors this process
may use (its affinity mask where the system has one: \command{taskset}, a
batch scheduler's allocation), rounded down and at least 1, so that a
shared machine stays shared. A value that is not a whole number of at least
1 is ignored with a warning (of class \code{"sorvane_setting_warning"}). After
loading, only \code{sorvane_threads(n)}
changes the count.

Whatever its source, the count is bounded:
\itemize{
  \item by 2 when the environment variable \env{_R_CHECK_LIMIT_CORES_} is
    set to anything but \code{"false"}, as \command{R CMD check} does for
    CRAN (the same test as the \pkg{parallel} package's);
  \item by \env{OMP_THREAD_LIMIT} when it is set, and by 256;
  \item by 1 in a process forked from R (\code{parallel::mclapply}, the
    \code{multicore} plan of \pkg{future}): the package's worker threads
    do not exist in the child of a fork. Such workers run their
    computations on one thread each.
}
A count above the number of processors is allowed; it gives the same
results, only more slowly.

The computations hand their work out in small runs to R's own thread and
to the package's worker threads, which start at the first threaded
computation and sleep between computations. R's thread never waits for a
worker that has not started: on a machine busy with other work, a
computation uses the threads that get a processor and is never much slower
than on one thread.
}
\value{
With \code{n = NULL}, the count in effect (an integer). Otherwise the count
before the call, invisibly, so that \code{old <- sorvane_threads(1)} can be
undone with \code{sorvane_threads(old)}; the count now in effect (which the
bounds above may make smaller than \code{n}) is \code{sorvane_threads()}.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when \code{n} is
  neither \code{NULL} nor a single whole number of at least 1.
}
\seealso{\code{\link{run_pipeline}}, \code{\link{filtrage3D}}, \code{\link{calcHemi}}, \code{\link{calcContro}}.}
\examples{
old <- sorvane_threads(2)
vol <- array(rnorm(8000), c(20, 20, 20))
all_voxels <- as.matrix(expand.grid(0:19, 0:19, 0:19))
op <- array(1, c(3, 3, 3))
two <- filtrage3Dmed(vol, operator_values = op, voxel_coords = all_voxels,
                     propagate_na = FALSE)
sorvane_threads(1)
one <- filtrage3Dmed(vol, operator_values = op, voxel_coords = all_voxels,
                     propagate_na = FALSE)
identical(one, two)   # TRUE: the threads change nothing but the time
sorvane_threads(old)
}
\keyword{utilities}
