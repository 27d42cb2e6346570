// Computations of the hemispheres subsystem: the symmetry criterion of one
// candidate mid-sagittal line, and the normalisation of voxel values by their
// contralateral counterparts.
#ifndef SORVANE_HEMISPHERES_H
#define SORVANE_HEMISPHERES_H

#include <RcppArmadillo.h>

#include "core/parallel.h"

namespace sorvane {

Rcpp::List calcHemi_cpp(Threads threads, const Rcpp::IntegerVector& coord_x,
                        const Rcpp::IntegerVector& coord_y,
                        const Rcpp::List& slice_voxels, int n_slices,
                        const Rcpp::NumericVector& voxel_values,
                        int ignored_integer, double center_x, double center_y,
                        double angle, double penalty_na, double scale,
                        double power, bool similarity);

// The criterion of a batch of candidate lines over find_midline's slice
// groups, pooled line by line.
Rcpp::List hemi_lines_cpp(Threads threads, const Rcpp::IntegerVector& coord_x,
                          const Rcpp::IntegerVector& coord_y,
                          const Rcpp::List& groups,
                          const Rcpp::NumericVector& voxel_values,
                          const Rcpp::NumericVector& center_x, double center_y,
                          const Rcpp::NumericVector& angle,
                          const Rcpp::NumericVector& shift, double scale,
                          double power);

Rcpp::List calcContro_cpp(Threads threads, const arma::mat& param_values,
                          const arma::mat& hemi_coords,
                          const Rcpp::IntegerVector& index_k,
                          const Rcpp::IntegerVector& index_k_contro,
                          double window, double dist_weight, int match_column,
                          double value_scale, bool use_mean, bool use_median,
                          bool use_closest, bool record_matches);

}  // namespace sorvane

#endif
