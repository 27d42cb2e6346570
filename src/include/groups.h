// Computations of the neighbourhood-graph subsystem and the group search
// that the regional potential shares.
#ifndef SORVANE_GROUPS_H
#define SORVANE_GROUPS_H

#include <Rcpp.h>

#include <cstddef>
#include <vector>

#include "sparse_matrix.h"

namespace sorvane {

// The structure of W restricted to the voxels of `subset` (any order,
// distinct, each in [0, w.n)) and renumbered 0 to m - 1 in ascending order of
// voxel index: the list ("W_i", "W_p") without values, rows ascending and
// listed once in every column.
Rcpp::List subsetW_hpp(const SparseView& w, std::vector<int> subset);

// Connected groups of the voxels of `subset` in the graph `w` (structure
// already checked): the group-result list ("group", "group_subset",
// "group_size", "nb_groups", "cv") with its special forms. subset[0] < 0
// stands for every voxel; otherwise subset holds ascending, distinct indices
// in [0, w.n), which the function verifies. subset_size must be at least 1.
Rcpp::List calcGroupsW_hpp(const SparseView& w, const int* subset,
                           std::size_t subset_size, int max_groups, bool verbose);

// The same from R's vectors; W_i and W_p are checked here.
Rcpp::List calcGroupsW_cpp(const Rcpp::IntegerVector& W_i,
                           const Rcpp::IntegerVector& W_p,
                           const Rcpp::IntegerVector& subset, int max_groups,
                           bool verbose);

}  // namespace sorvane

#endif
