// Computations of the neighbourhood-graph subsystem and the group search
// that the regional potential shares.
#ifndef SORVANE_GROUPS_H
#define SORVANE_GROUPS_H

#include <Rcpp.h>

#include <cstddef>

#include "sparse_matrix.h"

namespace sorvane {

// Connected groups of the voxels of `subset` in the graph `w` (structure
// already checked): the group-result list ("group", "group_subset",
// "group_size", "nb_groups", "cv") with its special forms. subset[0] < 0
// stands for every voxel; otherwise subset holds ascending, distinct indices
// in [0, w.n), which the function verifies. subset_size must be at least 1.
Rcpp::List calcGroupsW_hpp(const SparseView& w, const int* subset,
                           std::size_t subset_size, int max_groups, bool verbose);

}  // namespace sorvane

#endif
