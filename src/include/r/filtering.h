// Computations of the image-filtering subsystem.
#ifndef SORVANE_FILTERING_H
#define SORVANE_FILTERING_H

#include <RcppArmadillo.h>

namespace sorvane {

Rcpp::List filtrage2D_cpp(const arma::mat& slice, const arma::mat& operator_matrix,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na);

arma::mat filtrage2Dmed_cpp(const arma::mat& slice, const arma::mat& operator_matrix,
                            const arma::mat& voxel_coords, bool propagate_na);

Rcpp::List filtrage3D_cpp(const Rcpp::NumericVector& volume_values,
                          const Rcpp::IntegerVector& volume_dims,
                          const Rcpp::NumericVector& operator_values,
                          const Rcpp::IntegerVector& operator_dims,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na);

Rcpp::NumericVector filtrage3Dmed_cpp(const Rcpp::NumericVector& volume_values,
                                      const Rcpp::IntegerVector& volume_dims,
                                      const Rcpp::NumericVector& operator_values,
                                      const Rcpp::IntegerVector& operator_dims,
                                      const arma::mat& voxel_coords,
                                      bool propagate_na);

}  // namespace sorvane

#endif
