// Computations of the neighbourhood-graph subsystem. Their group searches
// run on core/group_search.h, which the regional potential shares.
#ifndef SORVANE_GROUPS_H
#define SORVANE_GROUPS_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "r/sparse_slots.h"

namespace sorvane {

// The structure of W restricted to the voxels of `subset` (any order,
// distinct, each in [0, w.n)) and renumbered 0 to m - 1 in ascending order of
// voxel index: the list ("W_i", "W_p") without values, rows ascending and
// listed once in every column.
Rcpp::List subsetW_hpp(Threads threads, const SparseView& w, std::vector<int> subset);

// Connected groups of the voxels of `subset` in the graph `w` (structure
// already checked): the group-result list ("group", "group_subset",
// "group_size", "nb_groups", "cv") with its special forms. subset[0] < 0
// stands for every voxel; otherwise subset holds ascending, distinct indices
// in [0, w.n), which the function verifies. subset_size must be at least 1.
Rcpp::List calcGroupsW_hpp(Threads threads, const SparseView& w, const int* subset,
                           std::size_t subset_size, int max_groups, bool verbose);

// The same from R's vectors; W_i and W_p are checked here.
Rcpp::List calcGroupsW_cpp(Threads threads, const Rcpp::IntegerVector& W_i,
                           const Rcpp::IntegerVector& W_p,
                           const Rcpp::IntegerVector& subset, int max_groups,
                           bool verbose);

// Connected groups of the voxels of an image on a grid: the voxel of row r of
// `coords` sits at linear index linear_index[r] (less min_index when that is
// positive), and its neighbours are the voxels at its position plus each row
// of `offsets`. The group-result list followed by "availableObs".
Rcpp::List calcGroupsCoords_hpp(Threads threads, const arma::mat& coords,
                                const int* linear_index,
                                std::size_t linear_index_size, int min_index,
                                int max_index, const arma::mat& offsets,
                                const int* dims, std::size_t dims_size,
                                int max_groups, bool verbose);

Rcpp::List calcGroupsCoords_cpp(Threads threads, const arma::mat& coords,
                                const Rcpp::IntegerVector& linear_index,
                                int min_index, int max_index,
                                const arma::mat& offsets,
                                const Rcpp::IntegerVector& dims, int max_groups,
                                bool verbose);

// Greedy colouring of the sites of W (structure already checked) in the
// order `site_order` (natural when its first element is negative), each site
// compared only with the block members inside a distance window: the list
// ("ls_groups", "size_groups", "n_groups").
Rcpp::List calcBlockW_hpp(const SparseView& w, const int* site_order,
                          std::size_t site_order_size, const double* site_distance,
                          std::size_t site_distance_size, double window_step,
                          bool verbose);

Rcpp::List calcBlockW_cpp(Threads threads, const Rcpp::IntegerVector& W_i,
                          const Rcpp::IntegerVector& W_p,
                          const Rcpp::IntegerVector& site_order,
                          const Rcpp::NumericVector& site_distance,
                          double window_step, bool verbose);

// Weighted centre, distances to it and weighted mean distance of the voxels
// with weights[k] > threshold and mask[k] set (mask holds R logicals): the
// list ("radius", "distance", "coord_bary"), empty for fewer than two voxels.
Rcpp::List calcRadius_hpp(Threads threads, const arma::mat& coords, const double* weights,
                          std::size_t n, double threshold, const int* mask,
                          std::size_t mask_size, bool verbose);

Rcpp::List calcRadius_cpp(Threads threads, const arma::mat& coords,
                          const Rcpp::NumericVector& weights, double threshold,
                          const Rcpp::LogicalVector& mask, bool verbose);

// Connected components of the TRUE voxels of a logical grid mask (6, 18 or
// 26 neighbours): an integer array of the grid, 0 outside, components
// numbered from 1 in the order of their first voxel, with their sizes in
// attribute "group_size" and each element of the named list `attributes`
// as an attribute of its name.
Rcpp::RObject voxel_coordinates_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                    const Rcpp::IntegerVector& dims, int axes, int origin);

Rcpp::IntegerVector label_components_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                         const Rcpp::IntegerVector& dims, int connectivity,
                                         const Rcpp::List& attributes);

}  // namespace sorvane

#endif
