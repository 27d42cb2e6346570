// Grid morphology's computations: R's logical arrays checked and handed to
// the kernels of core/morphology.h, the result written into a new logical
// array of the same grid.
#ifndef SORVANE_R_MORPHOLOGY_H
#define SORVANE_R_MORPHOLOGY_H

#include <Rcpp.h>

namespace sorvane {

// The erosion (erode = true) or dilation of the logical array `cells` on the
// grid `dims` (any number of axes) by steps[a] face-neighbour rounds along
// axis a, cells beyond the grid counting as FALSE. No cell may be NA.
Rcpp::LogicalVector grid_morphology_cpp(const Rcpp::LogicalVector& cells,
                                        const Rcpp::IntegerVector& dims,
                                        const Rcpp::NumericVector& steps, bool erode);

// The logical array `cells` moved by one cell along `axis` (0-based),
// towards higher positions when `forward`; cells moved in are FALSE and NA
// moves like any value.
Rcpp::LogicalVector grid_shift_cpp(const Rcpp::LogicalVector& cells,
                                   const Rcpp::IntegerVector& dims, int axis, bool forward);

// The largest (maximum) or smallest value within steps[a] cells along each
// axis a, as a double array of the grid.
Rcpp::NumericVector grid_box_extreme_cpp(const Rcpp::NumericVector& values,
                                         const Rcpp::IntegerVector& dims,
                                         const Rcpp::NumericVector& steps, bool maximum);

// The count, range and histogram of the values of `values` (an integer,
// logical or double vector) that are not missing, within the logical
// `mask` when it is not NULL: counts between the non-decreasing `breaks` as
// findInterval(rightmost.closed = TRUE) and tabulate() count them (no
// breaks, no counts), with the NaNs other than NA and the infinite values.
Rcpp::List value_histogram_cpp(SEXP values, const Rcpp::NumericVector& breaks, SEXP mask);

}  // namespace sorvane

#endif
