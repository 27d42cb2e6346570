// Image filtering: weighted (optionally bilateral) and median filters of
// slices and volumes over an operator window. Only the listed voxels are
// computed; every other voxel of a result is NA.
#include <RcppArmadillo.h>
#include <Rmath.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checked_index.h"
#include "filtering.h"
#include "median.h"
#include "r_memory.h"
#include "window.h"

namespace sorvane {
namespace {

// Gaussian similarity of a neighbour's value to the centre value, relative to
// the peak density. When every listed value is equal the spread is 0 and the
// density ratio is Inf/Inf; its limit is used instead: 1 for an equal value,
// 0 for any other.
struct Similarity {
  double spread;
  double peak;

  double operator()(double value, double centre) const {
    if (spread == 0) return value == centre ? 1.0 : 0.0;
    return Rf_dnorm4(value - centre, 0.0, spread, 0) / peak;
  }
};

Similarity similarity_of(const Rcpp::NumericVector& listed) {
  const double spread = Rcpp::sd(listed);
  return Similarity{spread, Rf_dnorm4(0.0, 0.0, spread, 0)};
}

struct WeightedSums {
  double m;  // sum of w * value; NA when cut short
  double w;  // sum of |w| over the cells visited
};

// `zero_weight_keeps_one`: the slice filter leaves the similarity at 1 for a
// zero operator weight; the volume filter weighs every usable cell.
WeightedSums weighted_window(const Grid& grid, const Window& op, double r,
                             double c, double l, double centre_value,
                             bool bilateral, bool zero_weight_keeps_one,
                             bool propagate_na, const Similarity& similarity) {
  WeightedSums sums{0.0, 0.0};
  walk_window(grid, op, r, c, l,
              [&](std::size_t wi, bool inside, std::size_t gi) {
                const double weight = op.weights[wi];
                if (inside && !R_IsNA(grid.values[gi]) && !R_IsNA(weight)) {
                  const double value = grid.values[gi];
                  double s = 1.0;
                  if (bilateral && !(zero_weight_keeps_one && weight == 0))
                    s = similarity(value, centre_value);
                  const double w = weight * s;
                  sums.w = sums.w + std::fabs(w);
                  sums.m = sums.m + w * value;
                  return true;
                }
                if (propagate_na) {
                  sums.m = NA_REAL;
                  return false;
                }
                return true;
              });
  return sums;
}

// Fills `buffer` with the values selected under the window; false when the
// voxel is cut short. Rule order: outside, NA value, NA weight, zero weight.
bool median_window_values(const Grid& grid, const Window& op, double r,
                          double c, double l, bool propagate_na,
                          std::vector<double>& buffer) {
  buffer.clear();
  bool complete = true;
  walk_window(grid, op, r, c, l,
              [&](std::size_t wi, bool inside, std::size_t gi) {
                if (!inside || R_IsNA(grid.values[gi])) {
                  if (propagate_na) complete = false;
                  return complete;
                }
                const double weight = op.weights[wi];
                if (R_IsNA(weight) || weight == 0) return true;
                buffer.push_back(grid.values[gi]);
                return true;
              });
  return complete;
}

double buffer_median(std::vector<double>& buffer) {
  if (buffer.empty()) throw "Empty";
  sort_nan_last(buffer);
  return sorted_median(buffer);
}

// The voxels to filter, as truncated grid positions, each checked against the
// grid before any value is read.
struct ListedVoxels {
  const arma::mat& coords;
  int axes;                        // 2 for a slice, 3 for a volume
  std::vector<std::size_t> index;  // linear grid index of each listed voxel

  ListedVoxels(const arma::mat& voxel_coords, const Grid& grid, int n_axes,
               const char* bounds_message)
      : coords(voxel_coords), axes(n_axes), index(voxel_coords.n_rows) {
    const std::size_t n = coords.n_rows;
    if (n > 0 && coords.n_cols < static_cast<arma::uword>(axes))
      throw std::out_of_range(kMatBounds);
    const std::size_t sizes[3] = {grid.d0, grid.d1, grid.d2};
    for (std::size_t v = 0; v < n; ++v) {
      std::size_t pos[3] = {0, 0, 0};
      for (int a = 0; a < axes; ++a)
        pos[a] = checked_index(coords.at(v, a), sizes[a], bounds_message);
      index[v] = grid.at(pos[0], pos[1], pos[2]);
    }
  }

  std::size_t size() const { return index.size(); }
  // Stored coordinate on `axis`; a slice has the single plane 0.
  double coord(std::size_t v, int axis) const {
    return axis < axes ? coords.at(v, axis) : 0.0;
  }
};

Rcpp::NumericVector listed_values(const Grid& grid, const ListedVoxels& voxels) {
  Rcpp::NumericVector listed(protected_alloc(REALSXP, voxels.size()));
  for (std::size_t v = 0; v < voxels.size(); ++v)
    listed[v] = grid.values[voxels.index[v]];
  return listed;
}

Window slice_window(const arma::mat& op) {
  return Window{op.memptr(), op.n_rows, op.n_cols, 1,
                centre_offset(op.n_rows), centre_offset(op.n_cols), 0.0};
}

// A value vector with its dimension vector, checked before any value is read.
struct Dimensions {
  std::size_t d[3];
  R_xlen_t count;

  Dimensions(const Rcpp::IntegerVector& dims, R_xlen_t available,
             const std::string& dims_name, const std::string& values_name) {
    if (dims.size() != 3)
      throw std::invalid_argument(dims_name + " must have three elements");
    std::int64_t counts[3];
    for (int a = 0; a < 3; ++a) {
      if (dims[a] == NA_INTEGER || dims[a] < 0)
        throw std::invalid_argument(dims_name +
                                    " must hold non-negative counts (position " +
                                    std::to_string(a + 1) + ")");
      counts[a] = dims[a];
      d[a] = static_cast<std::size_t>(dims[a]);
    }
    count = checked_element_count(counts, 3, dims_name.c_str());
    if (available < count)
      throw std::invalid_argument(values_name + " holds " +
                                  std::to_string(available) +
                                  " values, fewer than the " +
                                  std::to_string(count) + " of " + dims_name);
  }
};

Window volume_window(const Rcpp::NumericVector& values, const Dimensions& dims) {
  return Window{values.begin(), dims.d[0], dims.d[1], dims.d[2],
                centre_offset(dims.d[0]), centre_offset(dims.d[1]),
                centre_offset(dims.d[2])};
}

Rcpp::NumericVector volume_result(const Dimensions& dims) {
  Rcpp::NumericVector out = numeric_filled(dims.count, NA_REAL);
  set_dims(out, {static_cast<int>(dims.d[0]), static_cast<int>(dims.d[1]),
                 static_cast<int>(dims.d[2])});
  return out;
}

Rcpp::List weighted_filter(const Grid& grid, const Window& op,
                           const ListedVoxels& voxels, bool bilateral,
                           bool zero_weight_keeps_one, bool propagate_na,
                           Rcpp::NumericVector m_res, Rcpp::NumericVector w_res) {
  const Similarity similarity = similarity_of(listed_values(grid, voxels));
  for (std::size_t v = 0; v < voxels.size(); ++v) {
    const std::size_t at = voxels.index[v];
    const WeightedSums sums = weighted_window(
        grid, op, voxels.coord(v, 0), voxels.coord(v, 1), voxels.coord(v, 2),
        grid.values[at], bilateral, zero_weight_keeps_one, propagate_na,
        similarity);
    m_res[at] = sums.m;
    w_res[at] = sums.w;
  }
  return Rcpp::List::create(Rcpp::Named("Mres") = m_res,
                            Rcpp::Named("Wres") = w_res);
}

void median_filter(const Grid& grid, const Window& op,
                   const ListedVoxels& voxels, bool propagate_na,
                   double* result) {
  std::vector<double> buffer;
  buffer.reserve(op.o0 * op.o1 * op.o2);
  for (std::size_t v = 0; v < voxels.size(); ++v) {
    const bool complete =
        median_window_values(grid, op, voxels.coord(v, 0), voxels.coord(v, 1),
                             voxels.coord(v, 2), propagate_na, buffer);
    result[voxels.index[v]] = complete ? buffer_median(buffer) : NA_REAL;
  }
}

}  // namespace

Rcpp::List filtrage2D_cpp(const arma::mat& slice, const arma::mat& operator_matrix,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na) {
  const Window op = slice_window(operator_matrix);
  const Grid grid{slice.memptr(), slice.n_rows, slice.n_cols, 1};
  const ListedVoxels voxels(voxel_coords, grid, 2, kMatBounds);
  Rcpp::NumericVector m_res = numeric_filled(slice.n_elem, NA_REAL);
  Rcpp::NumericVector w_res = numeric_filled(slice.n_elem, NA_REAL);
  set_dims(m_res, {static_cast<int>(slice.n_rows), static_cast<int>(slice.n_cols)});
  set_dims(w_res, {static_cast<int>(slice.n_rows), static_cast<int>(slice.n_cols)});
  return weighted_filter(grid, op, voxels, bilateral, true, propagate_na, m_res,
                         w_res);
}

arma::mat filtrage2Dmed_cpp(const arma::mat& slice, const arma::mat& operator_matrix,
                            const arma::mat& voxel_coords, bool propagate_na) {
  const Window op = slice_window(operator_matrix);
  const Grid grid{slice.memptr(), slice.n_rows, slice.n_cols, 1};
  const ListedVoxels voxels(voxel_coords, grid, 2, kMatBounds);
  arma::mat result(slice.n_rows, slice.n_cols);
  result.fill(NA_REAL);
  median_filter(grid, op, voxels, propagate_na, result.memptr());
  return result;
}

Rcpp::List filtrage3D_cpp(const Rcpp::NumericVector& volume_values,
                          const Rcpp::IntegerVector& volume_dims,
                          const Rcpp::NumericVector& operator_values,
                          const Rcpp::IntegerVector& operator_dims,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na) {
  const Dimensions vdims(volume_dims, volume_values.size(), "volume_dims",
                         "volume_values");
  const Dimensions odims(operator_dims, operator_values.size(), "operator_dims",
                         "operator_values");
  const Window op = volume_window(operator_values, odims);
  const Grid grid{volume_values.begin(), vdims.d[0], vdims.d[1], vdims.d[2]};
  const ListedVoxels voxels(voxel_coords, grid, 3, kCubeBounds);
  return weighted_filter(grid, op, voxels, bilateral, false, propagate_na,
                         volume_result(vdims), volume_result(vdims));
}

Rcpp::NumericVector filtrage3Dmed_cpp(const Rcpp::NumericVector& volume_values,
                                      const Rcpp::IntegerVector& volume_dims,
                                      const Rcpp::NumericVector& operator_values,
                                      const Rcpp::IntegerVector& operator_dims,
                                      const arma::mat& voxel_coords,
                                      bool propagate_na) {
  const Dimensions vdims(volume_dims, volume_values.size(), "volume_dims",
                         "volume_values");
  const Dimensions odims(operator_dims, operator_values.size(), "operator_dims",
                         "operator_values");
  const Window op = volume_window(operator_values, odims);
  const Grid grid{volume_values.begin(), vdims.d[0], vdims.d[1], vdims.d[2]};
  const ListedVoxels voxels(voxel_coords, grid, 3, kCubeBounds);
  Rcpp::NumericVector result = volume_result(vdims);
  median_filter(grid, op, voxels, propagate_na, result.begin());
  return result;
}

}  // namespace sorvane
