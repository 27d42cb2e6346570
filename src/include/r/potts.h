// Computations of the Potts subsystem: the regional potential of a class,
// the regularisation of class probabilities, and the simulation of label
// fields (with and without the regional potential).
#ifndef SORVANE_POTTS_H
#define SORVANE_POTTS_H

#include <RcppArmadillo.h>

#include <vector>

#include "core/parallel.h"

namespace sorvane {

// The regional-potential list ("V", "Radius") of one class; interrupted, V is
// NA throughout and Radius empty.
Rcpp::List calcMultiPotential_hpp(Threads threads, const Rcpp::S4& W_local,
                                  const Rcpp::S4& W_regional,
                                  const Rcpp::NumericVector& membership,
                                  double group_threshold, const arma::mat& coords,
                                  std::vector<double> ring_distances,
                                  int min_group_size, bool split_groups,
                                  double neutral_potential);

// The same from R's vectors: ring_distances arrives as an R vector, where calcMultiPotential_hpp
// takes a std::vector of its own by value.
Rcpp::List calcMultiPotential_cpp(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                                  const Rcpp::NumericVector& membership,
                                  double group_threshold, const arma::mat& coords,
                                  const Rcpp::NumericVector& ring_distances,
                                  int min_group_size, bool split_groups,
                                  double neutral_potential);

// initial_prob is passed by value, so work done on it does not reach the caller's matrix, while
// coords is only read. In the set-up shared with the simulation (PottsSetup), W_local is read with
// its values in every case, but W_regional, coords and ring_distances are used only when
// use_regional is true.
Rcpp::List calcPotts_cpp(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                         arma::mat initial_prob, const Rcpp::NumericVector& rho,
                         const arma::mat& coords, const Rcpp::IntegerVector& site_order,
                         int max_iterations, double cv_criterion, bool use_regional,
                         const Rcpp::NumericVector& ring_distances,
                         double group_threshold, double neutral_potential,
                         int min_group_size, bool split_groups, bool last_vs_others,
                         bool use_prior, bool excess_form, int trace_level);

// Interrupts are polled before every sweep, and an interrupted run gives the usual shape filled
// with NA, so the R side must ask take_interrupt() to know why. A group search run while this bar
// is open borrows its monitor and does not advance it.
Rcpp::List simulPotts_cpp(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                          arma::mat initial_labels, const arma::mat& coords,
                          const Rcpp::IntegerVector& site_order,
                          const Rcpp::NumericVector& rho,
                          const Rcpp::NumericVector& ring_distances,
                          int max_iterations, double cv_criterion, bool use_regional,
                          bool show_progress);

// Takes the slots of W as plain vectors and has no regional inputs. The result is a C++ matrix,
// not an R object; frame::matrix_result copies such a matrix into R memory so that a failed
// allocation still frees it.
arma::mat simulPottsFast_cpp(Threads threads, const Rcpp::IntegerVector& W_i,
                             const Rcpp::IntegerVector& W_p,
                             const Rcpp::NumericVector& W_x,
                             const Rcpp::IntegerVector& site_order,
                             arma::mat initial_labels, double rho_local, int n_voxels,
                             int n_classes, int n_iterations);

}  // namespace sorvane

#endif
