// The graph builders' computations: the checked path from R's vectors (a
// voxel table's linear positions and its grid) to the kernels of
// grid_graph.h and back to R's vectors.
#ifndef SORVANE_BUILDERS_H
#define SORVANE_BUILDERS_H

#include <Rcpp.h>

#include "core/parallel.h"

namespace sorvane {

// The neighbourhood matrix of the voxels at `index` (ascending linear
// positions on the grid `dims`) as the list (i, p, x) of a symmetric n x n
// dgCMatrix: 6, 18 or 26 neighbours, values 1 or the inverse of the
// distance in the units of `voxel_size`.
Rcpp::List neighbourhood_matrix_cpp(Threads threads, const Rcpp::IntegerVector& index,
                                    const Rcpp::IntegerVector& dims, int connectivity,
                                    bool inverse_distance,
                                    const Rcpp::NumericVector& voxel_size);

// The regional matrix of the same voxels: (i, p, x) with x the ring number
// 0 .. rings - 1 of each pair at distance in (0, rings * ring_width].
Rcpp::List regional_matrix_cpp(Threads threads, const Rcpp::IntegerVector& index,
                               const Rcpp::IntegerVector& dims, int rings,
                               double ring_width, const Rcpp::NumericVector& voxel_size);

// One integer vector of 0-based table rows per slice along `axis` (0, 1, 2).
Rcpp::List slice_lists_cpp(const Rcpp::IntegerVector& index,
                           const Rcpp::IntegerVector& dims, int axis);

// For every TRUE voxel of a logical grid mask, its city-block distance to the
// nearest FALSE voxel or the outside of the grid; 0 for the others. An
// integer array of the grid.
Rcpp::IntegerVector grid_distance_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                      const Rcpp::IntegerVector& dims);

}  // namespace sorvane

#endif
