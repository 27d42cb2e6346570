\name{run_pipeline}
\alias{run_pipeline}
\alias{sorvane_cohort}
\alias{print.sorvane_cohort}
\alias{summary.sorvane_cohort}
\alias{as.data.frame.sorvane_cohort}
\title{Run an analysis over a cohort of images, one subject per task}
\description{
Runs the main job's analyses (\code{\link{analyse_image}}: filtering, the
mid-line, the contralateral map and the lesions, written as NIfTI files and
\file{summary.dcf}), or another \code{analysis}, on every image of
\code{inputs}, each subject as one
task of the \pkg{future} framework (through \pkg{future.apply}), so the same
call runs in this session, on local worker processes or as jobs of a cluster
scheduler, whichever plan is set with \code{future::plan()}:
\code{plan(multisession)} on one machine, \pkg{future.batchtools}' plans
(\code{batchtools_slurm}, \code{batchtools_sge}, \dots) on a cluster. Each
subject writes its outputs to its own folder; a subject that fails is
recorded with its error and the others go on; a rerun skips the subjects
already finished.
}
\usage{
run_pipeline(inputs, output_dir, ..., analysis = analyse_image, seed = NULL,
             threads = NULL, redo = FALSE)

\method{print}{sorvane_cohort}(x, ...)
\method{summary}{sorvane_cohort}(object, ...)
\method{as.data.frame}{sorvane_cohort}(x, ...)
}
\arguments{
  \item{inputs}{the subjects: a character vector of image file paths, each
    subject named after its file without the image extension
    (\file{sub-01.nii.gz} is \code{"sub-01"}) unless the vector has names;
    or a named list of images (arrays or \code{sorvane_image} objects).
    Subject ids name folders: letters, digits, \code{.}, \code{_}, \code{-}
    and spaces, starting with a letter or a digit, no two alike.}
  \item{output_dir}{the folder of the cohort, created if needed; subject
    \code{id} writes to \file{output_dir/id}.}
  \item{...}{further arguments of \code{analysis}, the same for every
    subject (for \code{analyse_image}: \code{mask}, \code{filter},
    \code{threshold}, \dots).}
  \item{analysis}{the analysis of one subject: a function called as
    \code{analysis(input, output_dir = folder, ...)} with the subject's
    input (the file path or the image) and its own folder, which returns a
    one-row \code{data.frame} or a result whose \code{summary()} is one;
    by default \code{\link{analyse_image}}, whose summary's columns
    (mid-line, lesions, \dots) join the table.}
  \item{seed}{a whole number, the master seed; \code{NULL} draws one from
    the session's generator (so \code{set.seed()} before the call
    reproduces the run).}
  \item{threads}{the library's thread count within each subject;
    \code{NULL} shares the cores among the workers that run at once (see
    Details).}
  \item{redo}{\code{TRUE} to run every subject again, finished or not.}
  \item{x, object}{a \code{sorvane_cohort} result.}
}
\details{
\strong{Folders and reruns.} Before a subject runs, its folder is emptied.
When its analysis returns, the subject's record (its row of the table) is
written to \file{done.rds} in its folder, last and by a rename: a folder
without it (a run interrupted, a machine that went down) is redone by the
next call, one with it is skipped and its record reused. A failed subject
leaves \file{failed.rds} instead and is run again by the next call. The
analysis's warnings are collected in the table rather than printed.

\strong{Random numbers.} Each subject draws from its own L'Ecuyer-CMRG
stream (passed to \code{future.apply::future_lapply} as
\code{future.seed}), derived from the master seed and the subject's id:
its draws do not depend on the plan, on the number of workers or on its
position among the inputs, so a cohort run on a cluster gives the outputs
of the same cohort run in this session, and subjects added later leave the
others' draws as they were.

\strong{Threads.} On one machine (\code{sequential}, \code{multisession},
\code{multicore}, \code{batchtools_local}, \dots) each subject gets
\code{min(sorvane_threads(), availableCores()) \%/\% min(workers, subjects
to run)} threads (at least 1), so that workers times threads never exceeds
the session's own thread setting nor the cores
(\code{future::availableCores()} honours \code{mc.cores}, cgroup limits and
\code{_R_CHECK_LIMIT_CORES_}). A forked worker (\code{multicore}) computes on
one thread, and its subjects record 1. Under a scheduler's plan (the
\pkg{future.batchtools} template plans) each job uses the cores the
scheduler gave it, as its own \code{availableCores()} reads them.

\strong{Worker processes.} Workers of the \code{multisession} and
\pkg{future.batchtools} plans are new R processes, which must find this
package (install it in a library they see, or set \env{R_LIBS}). When a
worker dies (a crash, a process killed for its memory), the future
framework stops the map: the subjects finished by then are kept and the
others are reported as failed (\code{"not finished: ..."}) until a later
call, under a fresh plan, runs them.
}
\value{
An object of class \code{"sorvane_cohort"}, a list:
  \item{subjects}{the summary table, a \code{data.frame} with one row per
    subject in the order of \code{inputs}: \code{subject} (its id),
    \code{status} (\code{"done"}; \code{"skipped"}: done by an earlier call;
    \code{"failed"}), \code{error} (the failure's call and message, \code{NA}
    otherwise), \code{warnings} (the analysis's warnings, separated by
    \code{"; "}, or \code{NA}), \code{seconds} (the analysis's time),
    \code{threads} (the count the library used), \code{output} (the
    subject's folder), then the columns
    of the analysis's summary (\code{NA} for a failed subject; a column
    whose name is one of these is prefixed with \code{"result."}).}
  \item{output_dir}{the cohort's folder, absolute.}
  \item{summary_csv}{the path of \file{summary.csv} in \code{output_dir},
    the table written by \code{utils::write.csv}.}
  \item{seed}{the master seed.}
  \item{plan, workers}{the name of the future plan and its number of
    workers.}
  \item{threads}{the threads per subject of this call (\code{NA}: each
    job's own cores, or no subject to run).}
  \item{seconds}{the call's elapsed time.}
\code{print} shows the counts per status, the plan and each subject's
status, time and error; \code{summary} and \code{as.data.frame} return the
table.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when \code{inputs} is
  not a character vector of paths or a named list, holds NA or empty
  paths, or gives two subjects the same id or an id that cannot name a
  folder; when \code{output_dir} is not a single folder that can be
  created; when \code{analysis} is not a function; or when \code{seed},
  \code{threads} or \code{redo} is not a single value of its kind. A
  subject's own failure (an unreadable file, an analysis error) is not an
  error of the call: it is recorded in the table.
}
\seealso{\code{\link{sorvane_threads}}, \code{\link{read_image}}.}
\examples{
# three small volumes and an analysis that smooths each and writes it
volumes <- lapply(1:3, function(s) array(rnorm(6^3, mean = 10 * s), c(6, 6, 6)))
names(volumes) <- c("a", "b", "c")
volumes$c[] <- NA                       # this subject will fail
smooth_volume <- function(volume, output_dir, size = 3) {
  voxels <- as.matrix(expand.grid(0:5, 0:5, 0:5))
  smooth <- filtrage3Dmed(volume + rnorm(length(volume)),
                          operator_values = array(1, rep(size, 3)),
                          voxel_coords = voxels, propagate_na = FALSE)
  if (all(is.na(smooth))) stop("the volume holds no value")
  saveRDS(smooth, file.path(output_dir, "smooth.rds"))
  data.frame(mean = mean(smooth))
}
out <- file.path(tempdir(), "cohort-example")
cohort <- run_pipeline(volumes, out, analysis = smooth_volume, seed = 1)
cohort
list.files(out, recursive = TRUE)
# a rerun skips the subjects already done
summary(run_pipeline(volumes, out, analysis = smooth_volume, seed = 1))$status
unlink(out, recursive = TRUE)
}
\keyword{utilities}
