// Neighbourhood graphs and spatial groups: restriction of W to a subset,
// connected groups by breadth-first search (from W or from grid
// coordinates), the greedy block decomposition and the radius of a region.
#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "groups.h"
#include "progress_scope.h"
#include "r_memory.h"
#include "sparse_matrix.h"

namespace sorvane {
namespace {

std::string position_text(std::size_t k) {
  return " (position " + std::to_string(k + 1) + ")";
}

// Compressed columns over borrowed or owned arrays: column v holds the rows
// row[col[v]] to row[col[v + 1] - 1].
struct Graph {
  const int* col;
  const int* row;
  std::size_t n;
};

struct SubGraph {
  std::vector<int> p;
  std::vector<int> i;
};

// The sub-matrix on `sorted` (ascending, distinct, inside [0, w.n)). A
// membership table replaces the merge of every column with the whole subset,
// which would cost O(m) per column; the retained rows are the same, sorted
// and listed once.
SubGraph subset_graph(const SparseView& w, const int* sorted, std::size_t m) {
  std::vector<int> position(w.n, -1);
  for (std::size_t k = 0; k < m; ++k) position[sorted[k]] = static_cast<int>(k);
  SubGraph sub;
  sub.p.assign(m + 1, 0);
  std::vector<int> column;
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t v = static_cast<std::size_t>(sorted[k]);
    column.clear();
    for (std::size_t e = w.begin(v); e < w.end(v); ++e) {
      const int r = position[w.i[e]];
      if (r >= 0) column.push_back(r);
    }
    std::sort(column.begin(), column.end());
    column.erase(std::unique(column.begin(), column.end()), column.end());
    sub.i.insert(sub.i.end(), column.begin(), column.end());
    sub.p[k + 1] = sub.p[k] + static_cast<int>(column.size());
  }
  return sub;
}

// Throws unless subset[0 .. m) is ascending without repeats inside [0, n).
void check_ascending_subset(const int* subset, std::size_t m, std::size_t n) {
  for (std::size_t k = 0; k < m; ++k) {
    if (subset[k] < 0 || static_cast<std::size_t>(subset[k]) >= n)
      throw std::invalid_argument("subset must lie in [0, " + std::to_string(n) +
                                  ")" + position_text(k));
    if (k > 0 && subset[k] <= subset[k - 1])
      throw std::invalid_argument("subset must be ascending without repeats" +
                                  position_text(k));
  }
}

struct GroupSearch {
  std::vector<int> labels;      // group number from 1, -1 when unassigned
  std::vector<int> group_size;  // one per group started
  bool complete = false;        // every voxel assigned
  bool interrupted = false;
};

// Breadth-first search from the smallest unassigned voxel, one group per
// seed, at most max_groups groups. `aborted` is polled after every layer.
template <typename Aborted>
GroupSearch search_groups(const Graph& graph, int max_groups, Aborted aborted) {
  const std::size_t m = graph.n;
  GroupSearch out;
  out.labels.assign(m, -1);
  std::vector<bool> unassigned(m, true);
  std::vector<int> front, next_front;
  std::size_t first_unassigned = 0;
  int g = 0;
  auto advance = [&] {
    while (first_unassigned < m && !unassigned[first_unassigned]) ++first_unassigned;
  };
  while (max_groups > 0 && first_unassigned < m && g < max_groups) {
    ++g;
    out.group_size.push_back(1);
    const std::size_t s = first_unassigned;
    out.labels[s] = g;
    unassigned[s] = false;
    front.assign(1, static_cast<int>(s));
    advance();
    if (first_unassigned == m) break;
    while (!front.empty()) {
      next_front.clear();
      for (const int v : front) {
        for (int e = graph.col[v]; e < graph.col[v + 1]; ++e) {
          const int u = graph.row[e];
          if (!unassigned[u]) continue;
          next_front.push_back(u);
          out.labels[u] = g;
          unassigned[u] = false;
          if (first_unassigned == static_cast<std::size_t>(u)) {
            advance();
            if (first_unassigned == m) break;
          }
        }
        if (first_unassigned == m) break;
      }
      front.swap(next_front);
      out.group_size[g - 1] += static_cast<int>(front.size());
      if (aborted()) {
        out.interrupted = true;
        return out;
      }
      if (first_unassigned == m) break;
    }
  }
  out.complete = first_unassigned == m;
  return out;
}

Rcpp::IntegerVector integer_copy(const std::vector<int>& values) {
  Rcpp::IntegerVector out(protected_alloc(INTSXP, values.size()));
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

Rcpp::NumericVector na_real() { return Rcpp::NumericVector::create(NA_REAL); }

Rcpp::List group_list(SEXP group, SEXP group_subset, SEXP group_size,
                      SEXP nb_groups, bool cv) {
  return Rcpp::List::create(
      Rcpp::Named("group") = group, Rcpp::Named("group_subset") = group_subset,
      Rcpp::Named("group_size") = group_size, Rcpp::Named("nb_groups") = nb_groups,
      Rcpp::Named("cv") = Rcpp::LogicalVector::create(cv));
}

Rcpp::List no_voxel_form() {
  return group_list(na_real(), na_real(), na_real(),
                    Rcpp::IntegerVector::create(0), true);
}

Rcpp::List one_voxel_form() {
  return group_list(Rcpp::IntegerVector::create(1), na_real(),
                    Rcpp::IntegerVector::create(1), Rcpp::IntegerVector::create(1),
                    true);
}

Rcpp::List interrupted_form() {
  return group_list(na_real(), na_real(), na_real(), na_real(), false);
}

}  // namespace

Rcpp::List subsetW_hpp(const SparseView& w, std::vector<int> subset) {
  std::sort(subset.begin(), subset.end());
  check_ascending_subset(subset.data(), subset.size(), w.n);
  const SubGraph sub = subset_graph(w, subset.data(), subset.size());
  return Rcpp::List::create(Rcpp::Named("W_i") = integer_copy(sub.i),
                            Rcpp::Named("W_p") = integer_copy(sub.p));
}

Rcpp::List calcGroupsW_hpp(const SparseView& w, const int* subset,
                           std::size_t subset_size, int max_groups, bool verbose) {
  if (subset_size == 0)
    throw std::invalid_argument("subset must have at least one element");
  const bool all_voxels = subset[0] < 0;  // NA_integer_ included
  const std::size_t n = w.n;
  if (!all_voxels) check_ascending_subset(subset, subset_size, n);

  ProgressScope progress(verbose ? 51 : 0, verbose);
  const std::size_t m = all_voxels ? n : subset_size;
  if (m == 0) return no_voxel_form();
  if (m == 1) return one_voxel_form();

  SubGraph sub;
  Graph graph{w.p, w.i, n};
  if (!all_voxels) {
    sub = subset_graph(w, subset, m);
    graph = Graph{sub.p.data(), sub.i.data(), m};
  }
  const GroupSearch found =
      search_groups(graph, max_groups, [&progress] { return progress.aborted(); });
  if (found.interrupted) return interrupted_form();

  const Rcpp::IntegerVector nb_groups =
      Rcpp::IntegerVector::create(static_cast<int>(found.group_size.size()));
  if (all_voxels)
    return group_list(integer_copy(found.labels), na_real(),
                      integer_copy(found.group_size), nb_groups, found.complete);
  Rcpp::IntegerVector group = integer_filled(static_cast<R_xlen_t>(n), -1);
  for (std::size_t k = 0; k < m; ++k) group[subset[k]] = found.labels[k];
  return group_list(group, integer_copy(found.labels),
                    integer_copy(found.group_size), nb_groups, found.complete);
}

Rcpp::List calcGroupsW_cpp(const Rcpp::IntegerVector& W_i,
                           const Rcpp::IntegerVector& W_p,
                           const Rcpp::IntegerVector& subset, int max_groups,
                           bool verbose) {
  const SparseView w = checked_sparse_view(W_i, W_p, "W_i", "W_p");
  return calcGroupsW_hpp(w, subset.begin(), subset.size(), max_groups, verbose);
}

}  // namespace sorvane
