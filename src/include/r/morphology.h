// Grid morphology's computations: R's logical arrays checked and handed to
// the kernels of core/morphology.h, the result written into a new logical
// array of the same grid.
#ifndef SORVANE_R_MORPHOLOGY_H
#define SORVANE_R_MORPHOLOGY_H

#include <Rcpp.h>

#include "core/parallel.h"

namespace sorvane {

// The erosion (erode = true) or dilation of the logical array `cells` on the
// grid `dims` (any number of axes) by steps[a] face-neighbour rounds along
// axis a, cells beyond the grid counting as FALSE. No cell may be NA.
Rcpp::LogicalVector grid_morphology_cpp(Threads threads, const Rcpp::LogicalVector& cells,
                                        const Rcpp::IntegerVector& dims,
                                        const Rcpp::NumericVector& steps, bool erode);

// The logical array `cells` moved by one cell along `axis` (0-based),
// towards higher positions when `forward`; cells moved in are FALSE and NA
// moves like any value.
Rcpp::LogicalVector grid_shift_cpp(Threads threads, const Rcpp::LogicalVector& cells,
                                   const Rcpp::IntegerVector& dims, int axis, bool forward);

// The largest (maximum) or smallest value within steps[a] cells along each
// axis a, as a double array of the grid.
Rcpp::NumericVector grid_box_extreme_cpp(Threads threads, const Rcpp::NumericVector& values,
                                         const Rcpp::IntegerVector& dims,
                                         const Rcpp::NumericVector& steps, bool maximum);

// brain_mask's cells (R/mask.R) for the grid `values` (integer, logical or
// double, NA or NaN missing) of extents `dims`: above `threshold`, opened by
// `opening` voxels keeping the largest group, closed by `closing` within the
// voxels with a value, its edge above `low` taken in next to the
// `background` that reaches the grid's faces, and its holes filled when
// `fill`. A logical array of the grid, or logical(0) when no voxel lies
// above the threshold.
Rcpp::LogicalVector brain_mask_cpp(Threads threads, SEXP values, const Rcpp::IntegerVector& dims,
                                   double threshold, double opening, double closing,
                                   int connectivity, bool fill, double low, double background);

// The voxels of the logical `mask` (no NA) on the grid `dims`, ascending:
// their 0-based linear positions (index), their 0-based positions as an
// integer matrix of columns i, j, k (coords) and the values of `values`
// (integer, logical or double, one per voxel) there, made doubles.
Rcpp::List voxel_table_cpp(Threads threads, SEXP values, const Rcpp::LogicalVector& mask,
                           const Rcpp::IntegerVector& dims);

// The count, range and histogram of the values of `values` (an integer,
// logical or double vector) that are not missing, within the logical
// `mask` when it is not NULL: counts between the non-decreasing `breaks` as
// findInterval(rightmost.closed = TRUE) and tabulate() count them (no
// breaks, no counts), with the NaNs other than NA and the infinite values.
Rcpp::List value_histogram_cpp(Threads threads, SEXP values, const Rcpp::NumericVector& breaks,
                               SEXP mask);

}  // namespace sorvane

#endif
