// Resampling of a volume through an affine map of voxel positions, for
// align_midline and its inverse.
#ifndef SORVANE_R_RESAMPLE_H
#define SORVANE_R_RESAMPLE_H

#include <RcppArmadillo.h>

#include "core/parallel.h"

namespace sorvane {

// values: the input volume (in_dims voxels, column-major); map: the 3 x 4
// matrix taking output voxels to input positions (0-based); the result has
// out_dims voxels and `outside` where the map leaves the input.
Rcpp::NumericVector resample_cpp(Threads threads, const Rcpp::NumericVector& values,
                                 const Rcpp::IntegerVector& in_dims,
                                 const Rcpp::IntegerVector& out_dims,
                                 const Rcpp::NumericVector& map, bool nearest,
                                 double outside);

}  // namespace sorvane

#endif
