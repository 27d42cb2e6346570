// Computations of the image-filtering subsystem.
#ifndef SORVANE_FILTERING_H
#define SORVANE_FILTERING_H

#include <RcppArmadillo.h>

#include "core/parallel.h"

namespace sorvane {

Rcpp::List filtrage2D_cpp(Threads threads, const arma::mat& slice,
                          const arma::mat& operator_matrix,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na);

// The result: an R numeric matrix of the slice's dimensions.
Rcpp::NumericVector filtrage2Dmed_cpp(Threads threads, const arma::mat& slice,
                                      const arma::mat& operator_matrix,
                                      const arma::mat& voxel_coords, bool propagate_na);

Rcpp::List filtrage3D_cpp(Threads threads, const Rcpp::NumericVector& volume_values,
                          const Rcpp::IntegerVector& volume_dims,
                          const Rcpp::NumericVector& operator_values,
                          const Rcpp::IntegerVector& operator_dims,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na);

Rcpp::NumericVector filtrage3Dmed_cpp(Threads threads,
                                      const Rcpp::NumericVector& volume_values,
                                      const Rcpp::IntegerVector& volume_dims,
                                      const Rcpp::NumericVector& operator_values,
                                      const Rcpp::IntegerVector& operator_dims,
                                      const arma::mat& voxel_coords,
                                      bool propagate_na);

// The 0-based positions (n x 3, doubles) of the TRUE voxels of a logical
// grid mask, in ascending linear order: the voxel list of the filters.
Rcpp::NumericVector mask_positions_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                       const Rcpp::IntegerVector& dims);

// A logical array of the grid: TRUE where the box of half-widths `reach`
// (three counts of voxels) around a voxel holds a TRUE voxel of `mask`.
Rcpp::LogicalVector window_reach_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                     const Rcpp::IntegerVector& dims,
                                     const Rcpp::IntegerVector& reach);

// For filter_image: the number of voxels of the mask `inside` that hold a
// value (not NA or NaN), the smallest and largest of those values and the
// first in grid order, as c(count, min, max, first) (NA for none).
Rcpp::NumericVector image_scan_cpp(Threads threads, const Rcpp::RObject& values,
                                   const Rcpp::IntegerVector& dims,
                                   const Rcpp::LogicalVector& inside);

// filter_image's pass over a whole image (integer, logical or double
// values on the grid `dims`): the voxels of the mask `inside` filtered with
// the operator by `method` (0 the weighted mean, 1 the bilateral mean with
// the plain mean for voxels without a value, 2 the median over every cell
// of the operator's box), NA elsewhere; the voxels, values and arithmetic of
// the four filters called on the mask's voxels, in one result array.
Rcpp::NumericVector filter_image_cpp(Threads threads, const Rcpp::RObject& values,
                                     const Rcpp::IntegerVector& dims,
                                     const Rcpp::LogicalVector& inside,
                                     const Rcpp::NumericVector& operator_values,
                                     const Rcpp::IntegerVector& operator_dims, int method);

}  // namespace sorvane

#endif
