// The lesion search's voxel loops: R's vectors checked and handed to the
// kernels of core/lesion_scores.h.
#ifndef SORVANE_R_LESIONS_H
#define SORVANE_R_LESIONS_H

#include <Rcpp.h>

#include "core/parallel.h"

namespace sorvane {

// The 1-based mirror voxel of each 1-based voxel of `cells` on the grid
// `dims` (3 axes), NA where it falls outside: `axes` the 1-based left-right,
// front-back and slice axes, `line` the centre's left-right, front-back and
// slice voxels (0-based), the slope, the two in-plane steps, the unit and
// the cosine and sine of the line's angle.
Rcpp::IntegerVector lesion_mirrors_cpp(Threads threads, const Rcpp::IntegerVector& cells,
                                       const Rcpp::IntegerVector& dims,
                                       const Rcpp::IntegerVector& axes,
                                       const Rcpp::NumericVector& line);

// The largest and the smallest value of `values` over the TRUE voxels of
// `usable` within steps[a] voxels along each axis of each 1-based voxel of
// `cells`: a matrix of one row per cell, columns high and low.
Rcpp::NumericVector lesion_box_extremes_cpp(Threads threads, const Rcpp::NumericVector& values,
                                            const Rcpp::LogicalVector& usable,
                                            const Rcpp::IntegerVector& dims,
                                            const Rcpp::NumericVector& steps,
                                            const Rcpp::IntegerVector& cells);

// The fitted relative trend at each 1-based voxel of `cells`: the line as
// for lesion_mirrors_cpp, `depth` the voxel size along the slice axis,
// `powers` the exponents of across, along and slice position (a matrix of
// one row per coefficient of `coef`).
Rcpp::NumericVector lesion_trend_cpp(Threads threads, const Rcpp::IntegerVector& cells,
                                     const Rcpp::IntegerVector& dims,
                                     const Rcpp::IntegerVector& axes,
                                     const Rcpp::NumericVector& line, double depth,
                                     const Rcpp::IntegerVector& powers,
                                     const Rcpp::NumericVector& coef);

// The block (1-based, R's order) of each 1-based voxel of `cells` in a grid
// cut into blocks of size[a] voxels, the blocks that hold a non-missing
// value (ascending) and the median of each one's `values` (one per cell): a
// list of `block`, `occupied` and `median`.
Rcpp::List lesion_block_medians_cpp(Threads threads, const Rcpp::IntegerVector& cells,
                                    const Rcpp::IntegerVector& dims,
                                    const Rcpp::NumericVector& size,
                                    const Rcpp::NumericVector& values);

}  // namespace sorvane

#endif
