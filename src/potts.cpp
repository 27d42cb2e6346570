// The Potts subsystem: regional potential, regularisation of class
// probabilities and Gibbs simulation of label fields.
//
// The sweeps keep every per-voxel table row-major (voxel v's G classes side by
// side), so that one pass over a column of W_local yields the G sums of the
// voxel at once. Each sum still adds its terms in storage order, so the
// results are those of one pass per class.
#include "r/potts.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "r/groups.h"
#include "r/progress_scope.h"
#include "r/r_memory.h"
#include "r/regional_potential.h"
#include "r/sparse_slots.h"
#include "r/visiting_order.h"

namespace sorvane {

namespace {

constexpr int kMaxGroups = 10000;
constexpr double kInf = std::numeric_limits<double>::infinity();

void require_same_voxels(std::size_t count, const std::string& what,
                         std::size_t n, const std::string& reference) {
  if (count != n)
    throw std::invalid_argument(what + " must describe the " + std::to_string(n) +
                                " voxels of " + reference + " (it describes " +
                                std::to_string(count) + ")");
}

// Calls body(std::integral_constant<int, K>) with K = G for the common small
// class counts and K = 0 (count read at run time) otherwise, so that the
// per-class accumulators of the sweeps live in registers.
template <class Body>
void dispatch_classes(int G, Body&& body) {
  switch (G) {
    case 1: body(std::integral_constant<int, 1>()); break;
    case 2: body(std::integral_constant<int, 2>()); break;
    case 3: body(std::integral_constant<int, 3>()); break;
    case 4: body(std::integral_constant<int, 4>()); break;
    default: body(std::integral_constant<int, 0>()); break;
  }
}

// The per-class loops of the sweeps run over a handful of classes; unrolled,
// their accumulators stay in registers.
#if defined(__clang__)
#define SORVANE_UNROLL _Pragma("unroll 4")
#elif defined(__GNUC__)
#define SORVANE_UNROLL _Pragma("GCC unroll 4")
#else
#define SORVANE_UNROLL
#endif

// A matrix of n rows and G columns for R, from a row-major table.
Rcpp::NumericVector matrix_from_rows(const double* rows, std::size_t n, int G) {
  const std::size_t cells = n * static_cast<std::size_t>(G);
  Rcpp::NumericVector out(protected_alloc(REALSXP, static_cast<R_xlen_t>(cells)));
  double* o = out.begin();
  for (int g = 0; g < G; ++g)
    for (std::size_t v = 0; v < n; ++v) o[v + n * g] = rows[v * G + g];
  set_dims(out, {static_cast<int>(n), G});
  return out;
}

Rcpp::NumericVector na_matrix(std::size_t n, int G) {
  Rcpp::NumericVector out =
      numeric_filled(static_cast<R_xlen_t>(n * static_cast<std::size_t>(G)), NA_REAL);
  set_dims(out, {static_cast<int>(n), G});
  return out;
}

std::vector<double> rows_from_matrix(const arma::mat& m) {
  const std::size_t n = m.n_rows;
  const std::size_t G = m.n_cols;
  std::vector<double> rows(n * G);
  for (std::size_t g = 0; g < G; ++g) {
    const double* col = m.colptr(g);
    for (std::size_t v = 0; v < n; ++v) rows[v * G + g] = col[v];
  }
  return rows;
}

// Column g of a row-major table.
void extract_column(const double* rows, std::size_t n, int G, int g, double* out) {
  for (std::size_t v = 0; v < n; ++v) out[v] = rows[v * G + g];
}

}  // namespace

// ---------------------------------------------------------------------------
// Regional potential

RegionalGraphs::RegionalGraphs(const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                               std::size_t n, const std::string& reference,
                               const arma::mat& coords,
                               std::vector<double> ring_distances, bool read_local)
    : n_(n), ring_distances_(std::move(ring_distances)) {
  if (read_local) {
    local_.emplace(W_local, "W_local", false);
    require_same_voxels(local_->view.n, "W_local", n, reference);
    local_view_ = local_->view;
  }
  read_regional(W_regional, reference, coords);
}

RegionalGraphs::RegionalGraphs(const SparseView& local, const Rcpp::S4& W_regional,
                               std::size_t n, const std::string& reference,
                               const arma::mat& coords,
                               std::vector<double> ring_distances)
    : n_(n), local_view_(local), ring_distances_(std::move(ring_distances)) {
  read_regional(W_regional, reference, coords);
}

void RegionalGraphs::read_regional(const Rcpp::S4& W_regional,
                                   const std::string& reference,
                                   const arma::mat& coords) {
  regional_.emplace(W_regional, "W_regional", true);
  const SparseView& r = regional_->view;
  require_same_voxels(r.n, "W_regional", n_, reference);
  require_same_voxels(coords.n_rows, "coords", n_, reference);
  // Ring numbers index ring_distances; anything else would read outside it.
  const double rings = static_cast<double>(ring_distances_.size());
  for (std::size_t k = 0; k < r.nnz; ++k) {
    const double x = r.x[k];
    if (!(x >= 0 && x < rings && x == std::floor(x)))
      throw std::invalid_argument(
          "W_regional@x must hold whole ring numbers in [0, length(ring_distances)) = [0, " +
          std::to_string(ring_distances_.size()) + ") (position " +
          std::to_string(k + 1) + ")");
  }
  coords_ = coords.memptr();
  dims_ = coords.n_cols;
}

RegionalPotential::RegionalPotential(const RegionalGraphs& graphs)
    : graphs_(graphs),
      ring_sum_(graphs.ring_distances().size()),
      ring_entries_(graphs.ring_distances().size()) {}

bool RegionalPotential::compute(const double* membership,
                                const RegionalSettings& settings, double* V,
                                std::vector<double>& radius) {
  std::fill(V, V + graphs_.n(), 0.0);
  if (!form_groups(membership, settings, V)) return false;
  compute_radii(membership, settings.group_threshold, radius);
  add_viewer_potentials(membership, radius, settings.neutral_potential, V);
  return true;
}

// Group numbers of every voxel (1 … G for retained groups, -1 otherwise);
// voxels of a discarded group start at the neutral potential.
bool RegionalPotential::form_groups(const double* membership,
                                    const RegionalSettings& settings, double* V) {
  const std::size_t n = graphs_.n();
  const double threshold = settings.group_threshold;
  group_.assign(n, -1);
  if (!settings.split_groups) {
    for (std::size_t v = 0; v < n; ++v)
      if (membership[v] >= threshold) group_[v] = 1;
    n_groups_ = 1;
    return true;
  }
  eligible_.clear();
  for (std::size_t v = 0; v < n; ++v)
    if (membership[v] >= threshold) eligible_.push_back(static_cast<int>(v));

  // The group search answers one eligible voxel or none with forms that do
  // not cover every voxel; those cases are settled here: no group, or one
  // group holding the single voxel.
  std::vector<int> sizes;
  if (eligible_.empty()) {
    n_groups_ = 0;
    return true;
  }
  if (eligible_.size() == 1) {
    group_[eligible_[0]] = 1;
    sizes.assign(1, 1);
  } else {
    Rcpp::List found = calcGroupsW_hpp(graphs_.local(), eligible_.data(),
                                       eligible_.size(), kMaxGroups, false);
    SEXP nb = found[3];
    // The interrupted form carries NA_real_ in place of the group count.
    if (TYPEOF(nb) != INTSXP || Rf_xlength(nb) != 1 || INTEGER(nb)[0] == NA_INTEGER)
      return false;
    SEXP labels = found[0];
    SEXP group_size = found[2];
    const int count = INTEGER(nb)[0];
    if (TYPEOF(labels) != INTSXP || static_cast<std::size_t>(Rf_xlength(labels)) != n ||
        TYPEOF(group_size) != INTSXP || Rf_xlength(group_size) != count || count < 0)
      throw std::logic_error("the group search returned a malformed group list");
    std::copy(INTEGER(labels), INTEGER(labels) + n, group_.begin());
    sizes.assign(INTEGER(group_size), INTEGER(group_size) + count);
  }

  const int found_groups = static_cast<int>(sizes.size());
  renumber_.assign(found_groups + 1, -1);
  int kept = 0;
  for (int g = 1; g <= found_groups; ++g)
    if (sizes[g - 1] >= settings.min_group_size) renumber_[g] = ++kept;
  for (std::size_t v = 0; v < n; ++v) {
    const int g = group_[v];
    if (g <= 0) continue;
    if (g > found_groups) throw std::logic_error("the group search numbered a group it did not count");
    if (renumber_[g] < 0) {
      group_[v] = -1;
      V[v] = settings.neutral_potential;
    } else {
      group_[v] = renumber_[g];
    }
  }
  n_groups_ = static_cast<std::size_t>(kept);
  return true;
}

// Membership-weighted mean distance of each group's members (membership
// strictly above the threshold) to their weighted centre. One ascending pass
// over the voxels fills every group's sums, so each sum runs over its members
// in ascending voxel order.
void RegionalPotential::compute_radii(const double* membership, double threshold,
                                      std::vector<double>& radius) {
  const std::size_t n = graphs_.n();
  const std::size_t G = n_groups_;
  const std::size_t d = graphs_.dims();
  const double* coords = graphs_.coords();
  members_.assign(G + 1, 0);
  weight_sum_.assign(G + 1, 0.0);
  centre_.assign((G + 1) * d, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    const int g = group_[v];
    if (g <= 0 || !(membership[v] > threshold)) continue;
    const double w = membership[v];
    ++members_[g];
    weight_sum_[g] += w;
    double* c = centre_.data() + g * d;
    for (std::size_t a = 0; a < d; ++a) c[a] += coords[v + n * a] * w;
  }
  for (std::size_t g = 1; g <= G; ++g) {
    if (members_[g] < 2) continue;
    for (std::size_t a = 0; a < d; ++a) centre_[g * d + a] /= weight_sum_[g];
  }
  distance_sum_.assign(G + 1, 0.0);
  weight_sum_.assign(G + 1, 0.0);
  for (std::size_t v = 0; v < n; ++v) {
    const int g = group_[v];
    if (g <= 0 || members_[g] < 2 || !(membership[v] > threshold)) continue;
    const double w = membership[v];
    const double* c = centre_.data() + g * d;
    double squares = 0.0;
    for (std::size_t a = 0; a < d; ++a) {
      const double diff = c[a] - coords[v + n * a];
      squares += diff * diff;
    }
    distance_sum_[g] += std::sqrt(squares) * w;
    weight_sum_[g] += w;
  }
  radius.assign(G, 0.0);
  for (std::size_t g = 1; g <= G; ++g)
    if (members_[g] >= 2) radius[g - 1] = distance_sum_[g] / weight_sum_[g];
}

// A voxel v sees group g when one of its regional neighbours belongs to g and
// the ring of that entry lies within g's radius. Instead of a table of n x G
// flags, a marker per group remembers the last voxel that saw it: voxels are
// walked in ascending order, so "already seen by v" is "marker = v". A first
// walk counts the viewers of every group (a group with one viewer gives it the
// neutral potential); a second walk gives every viewer its potential for each
// group it sees. That potential depends on the group only through its ring
// count m, and the ring sums do not depend on m, so they are formed once per
// viewer. V keeps the largest value, which does not depend on the order in
// which the groups are taken (a NaN never replaces).
void RegionalPotential::add_viewer_potentials(const double* membership,
                                              const std::vector<double>& radius,
                                              double neutral_potential, double* V) {
  const std::size_t n = graphs_.n();
  const std::size_t G = n_groups_;
  const SparseView& w = graphs_.regional();
  const std::vector<double>& rings = graphs_.ring_distances();
  const std::size_t n_rings = rings.size();
  if (G == 0) return;

  ring_count_.assign(G + 1, 0);
  for (std::size_t g = 1; g <= G; ++g) {
    std::size_t m = 0;
    while (m < n_rings && rings[m] <= radius[g - 1]) ++m;  // NaN ends the scan
    ring_count_[g] = static_cast<int>(m);
  }

  auto sees = [&](std::size_t j, int g) {
    const std::size_t ring = static_cast<std::size_t>(w.x[j]);
    return radius[g - 1] >= rings[ring];
  };

  last_viewer_.assign(G + 1, -1);
  viewers_.assign(G + 1, 0);
  for (std::size_t v = 0; v < n; ++v) {
    const int vi = static_cast<int>(v);
    for (std::size_t j = w.begin(v); j < w.end(v); ++j) {
      const int g = group_[w.i[j]];
      if (g <= 0 || last_viewer_[g] == vi || !sees(j, g)) continue;
      last_viewer_[g] = vi;
      ++viewers_[g];
    }
  }

  last_viewer_.assign(G + 1, -1);
  for (std::size_t v = 0; v < n; ++v) {
    const int vi = static_cast<int>(v);
    seen_.clear();
    for (std::size_t j = w.begin(v); j < w.end(v); ++j) {
      const int g = group_[w.i[j]];
      if (g <= 0 || last_viewer_[g] == vi || !sees(j, g)) continue;
      last_viewer_[g] = vi;
      seen_.push_back(g);
    }
    if (seen_.empty()) continue;
    bool sums_ready = false;
    for (const int g : seen_) {
      double potential = neutral_potential;
      const int m = ring_count_[g];
      if (viewers_[g] != 1 && m > 0) {
        if (!sums_ready) {
          std::fill(ring_sum_.begin(), ring_sum_.end(), 0.0);
          std::fill(ring_entries_.begin(), ring_entries_.end(), 0);
          for (std::size_t j = w.begin(v); j < w.end(v); ++j) {
            const std::size_t ring = static_cast<std::size_t>(w.x[j]);
            ring_sum_[ring] += membership[w.i[j]];
            ++ring_entries_[ring];
          }
          sums_ready = true;
        }
        double total = 0.0;
        int used = 0;
        for (int r = 0; r < m; ++r) {
          if (ring_entries_[r] <= 0) continue;
          total += ring_sum_[r] / ring_entries_[r];
          ++used;
        }
        potential = used > 0 ? total / used : std::numeric_limits<double>::quiet_NaN();
      }
      if (potential > V[v]) V[v] = potential;
    }
  }
}

Rcpp::List calcMultiPotential_hpp(const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                                  const Rcpp::NumericVector& membership,
                                  double group_threshold, const arma::mat& coords,
                                  std::vector<double> ring_distances,
                                  int min_group_size, bool split_groups,
                                  double neutral_potential) {
  const std::size_t n = membership.size();
  RegionalGraphs graphs(W_local, W_regional, n, "membership", coords,
                        std::move(ring_distances), split_groups);
  RegionalPotential potential(graphs);
  const RegionalSettings settings{group_threshold, min_group_size, split_groups,
                                  neutral_potential};
  Rcpp::NumericVector V(protected_alloc(REALSXP, static_cast<R_xlen_t>(n)));
  std::vector<double> radius;
  if (!potential.compute(membership.begin(), settings, V.begin(), radius))
    throw std::runtime_error("the group search of the regional potential was interrupted");
  Rcpp::NumericVector radius_out(protected_alloc(REALSXP, static_cast<R_xlen_t>(radius.size())));
  std::copy(radius.begin(), radius.end(), radius_out.begin());
  return Rcpp::List::create(Rcpp::Named("V") = V, Rcpp::Named("Radius") = radius_out);
}

Rcpp::List calcMultiPotential_cpp(const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                                  const Rcpp::NumericVector& membership,
                                  double group_threshold, const arma::mat& coords,
                                  const Rcpp::NumericVector& ring_distances,
                                  int min_group_size, bool split_groups,
                                  double neutral_potential) {
  return calcMultiPotential_hpp(
      W_local, W_regional, membership, group_threshold, coords,
      std::vector<double>(ring_distances.begin(), ring_distances.end()), min_group_size,
      split_groups, neutral_potential);
}

// ---------------------------------------------------------------------------
// Gibbs simulation

namespace {

// The per-voxel step of both samplers: G potentials in, the G probabilities
// handed to R's rmultinom out. exp(q) / sum is used wherever its sum is a
// positive finite number, so those results are untouched. Where the sum is 0
// or infinite (a potential beyond the range of exp), the same probabilities
// are formed with the largest potential subtracted; classes at +Inf share the
// probability and classes at -Inf get none. A NaN potential, or potentials all
// at -Inf, have no distribution and are reported instead of being drawn from.
//
// The probabilities passed on are then finite, in [0, 1], and sum to 1 within
// a few G ulps, so rmultinom's own checks (which end in an R error) cannot
// fail.
void class_probabilities(const double* q, double* e, int G, std::size_t w,
                         double* p) {
  double s = 0.0;
  for (int g = 0; g < G; ++g) {
    e[g] = std::exp(q[g]);
    s += e[g];
  }
  if (!(s > 0.0 && s < kInf)) {
    double top = -kInf;
    for (int g = 0; g < G; ++g) {
      if (std::isnan(q[g]))
        throw std::runtime_error("the potential of voxel " + std::to_string(w) +
                                 " for class " + std::to_string(g + 1) +
                                 " is NaN (check W_local@x, rho and the labels)");
      if (q[g] > top) top = q[g];
    }
    if (top == -kInf)
      throw std::runtime_error("every class of voxel " + std::to_string(w) +
                               " has potential -Inf");
    s = 0.0;
    for (int g = 0; g < G; ++g) {
      e[g] = top == kInf ? (q[g] == kInf ? 1.0 : 0.0) : std::exp(q[g] - top);
      s += e[g];
    }
  }
  for (int g = 0; g < G; ++g) p[g] = e[g] / s;
}

struct GibbsField {
  const SparseView* w;       // with values
  std::size_t n;
  int G;
  double* labels;            // row-major n x G, updated in place
  const double* regional;    // row-major n x G, or null when its term is 0
  double rho_local;
  double rho_regional;
};

struct GibbsWorkspace {
  explicit GibbsWorkspace(int G) : acc(G), q(G), e(G), p(G), counts(G) {}
  std::vector<double> acc, q, e, p;
  std::vector<int> counts;
};

// One sweep in `order`. When `stored` is given, it holds every voxel's
// probabilities of its previous update; with `measure`, maxdiff takes the
// largest change.
template <int K>
void gibbs_sweep(const GibbsField& f, const int* order, GibbsWorkspace& ws,
                 double* stored, bool measure, double& maxdiff) {
  const int G = K > 0 ? K : f.G;
  const SparseView& w = *f.w;
  double* labels = f.labels;
  double* q = ws.q.data();
  double* p = ws.p.data();
  int* counts = ws.counts.data();
  double acc_fixed[K > 0 ? K : 1];
  double* acc = K > 0 ? acc_fixed : ws.acc.data();
  for (std::size_t k = 0; k < f.n; ++k) {
    const std::size_t v = static_cast<std::size_t>(order[k]);
    SORVANE_UNROLL
    for (int g = 0; g < G; ++g) acc[g] = 0.0;
    const std::size_t end = w.end(v);
    for (std::size_t j = w.begin(v); j < end; ++j) {
      const double c = w.x[j];
      const double* row = labels + static_cast<std::size_t>(w.i[j]) * G;
      SORVANE_UNROLL
      for (int g = 0; g < G; ++g) acc[g] += c * row[g];
    }
    if (f.regional) {
      const double* reg = f.regional + v * G;
      for (int g = 0; g < G; ++g) q[g] = f.rho_local * acc[g] + f.rho_regional * reg[g];
    } else {
      for (int g = 0; g < G; ++g) q[g] = f.rho_local * acc[g];
    }
    class_probabilities(q, ws.e.data(), G, v, p);
    if (stored) {
      double* previous = stored + v * G;
      for (int g = 0; g < G; ++g) {
        if (measure) {
          const double d = std::fabs(previous[g] - p[g]);
          if (d > maxdiff) maxdiff = d;
        }
        previous[g] = p[g];
      }
    }
    R::rmultinom(1, p, G, counts);
    double* row = labels + v * G;
    for (int g = 0; g < G; ++g) row[g] = counts[g];
  }
}

void run_gibbs_sweep(const GibbsField& f, const int* order, GibbsWorkspace& ws,
                     double* stored, bool measure, double& maxdiff) {
  dispatch_classes(f.G, [&](auto k) {
    gibbs_sweep<decltype(k)::value>(f, order, ws, stored, measure, maxdiff);
  });
}

void require_classes(int G, const char* what) {
  if (G < 1)
    throw std::invalid_argument(std::string(what) +
                                " must have at least one column (one per class)");
}

}  // namespace

arma::mat simulPottsFast_cpp(const Rcpp::IntegerVector& W_i, const Rcpp::IntegerVector& W_p,
                             const Rcpp::NumericVector& W_x,
                             const Rcpp::IntegerVector& site_order,
                             arma::mat initial_labels, double rho_local, int n_voxels,
                             int n_classes, int n_iterations) {
  if (n_voxels < 0 || static_cast<std::size_t>(n_voxels) != initial_labels.n_rows)
    throw std::invalid_argument("n_voxels (" + std::to_string(n_voxels) +
                                ") must equal the rows of initial_labels (" +
                                std::to_string(initial_labels.n_rows) + ")");
  if (n_classes < 0 || static_cast<std::size_t>(n_classes) != initial_labels.n_cols)
    throw std::invalid_argument("n_classes (" + std::to_string(n_classes) +
                                ") must equal the columns of initial_labels (" +
                                std::to_string(initial_labels.n_cols) + ")");
  require_classes(n_classes, "initial_labels");
  if (W_p.size() != static_cast<R_xlen_t>(n_voxels) + 1)
    throw std::invalid_argument("W_p must have n_voxels + 1 = " +
                                std::to_string(static_cast<long long>(n_voxels) + 1) +
                                " elements (it has " + std::to_string(W_p.size()) + ")");
  SparseView w = checked_sparse_view(W_i, W_p, "W_i", "W_p");
  attach_values(w, W_x, "W_x");
  VisitingOrder order(site_order, w.n);

  std::vector<double> labels = rows_from_matrix(initial_labels);
  GibbsField field{&w, w.n, n_classes, labels.data(), nullptr, rho_local, 0.0};
  GibbsWorkspace ws(n_classes);
  double unused = 0.0;
  for (int t = 0; t < n_iterations; ++t)
    run_gibbs_sweep(field, order.next(), ws, nullptr, false, unused);

  for (int g = 0; g < n_classes; ++g) {
    double* col = initial_labels.colptr(g);
    for (std::size_t v = 0; v < w.n; ++v) col[v] = labels[v * n_classes + g];
  }
  return initial_labels;
}

Rcpp::List simulPotts_cpp(const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                          arma::mat initial_labels, const arma::mat& coords,
                          const Rcpp::IntegerVector& site_order,
                          const Rcpp::NumericVector& rho,
                          const Rcpp::NumericVector& ring_distances,
                          int max_iterations, double cv_criterion, bool use_regional,
                          bool show_progress) {
  ProgressScope progress(show_progress ? 51 : 0, show_progress);
  const std::size_t n = initial_labels.n_rows;
  const int G = static_cast<int>(initial_labels.n_cols);
  require_classes(G, "initial_labels");
  if (rho.size() != 2)
    throw std::invalid_argument("rho must hold two values (local, regional), not " +
                                std::to_string(rho.size()));
  SparseSlots local(W_local, "W_local", true);
  require_same_voxels(local.view.n, "W_local", n, "initial_labels");
  VisitingOrder order(site_order, n);
  std::optional<RegionalGraphs> graphs;
  if (use_regional)
    graphs.emplace(local.view, W_regional, n, "initial_labels", coords,
                   std::vector<double>(ring_distances.begin(), ring_distances.end()));

  std::vector<double> labels = rows_from_matrix(initial_labels);
  std::vector<double> regional(n * G, 0.0);
  const bool test_on = cv_criterion > 0;
  std::vector<double> stored(test_on ? n * G : 0);
  double maxdiff = cv_criterion + 1;
  double next_tick = 0;

  // With use_regional false the regional term is rho[1] x 0, which is exactly
  // 0 for a finite rho[1]; it is then left out. A non-finite rho[1] keeps it
  // (and makes every potential NaN, as the formula says).
  const double rho_regional = rho[1];
  const bool regional_term = use_regional || !std::isfinite(rho_regional);
  GibbsField field{&local.view, n, G, labels.data(),
                   regional_term ? regional.data() : nullptr, rho[0], rho_regional};
  GibbsWorkspace ws(G);
  std::optional<RegionalPotential> potential;
  std::vector<double> membership, V, radius;
  if (use_regional) {
    potential.emplace(*graphs);
    membership.resize(n);
    V.resize(n);
  }
  const RegionalSettings settings{0.01, 1, true, 0.5};

  auto interrupted = [&]() {
    return Rcpp::List::create(Rcpp::Named("simulation") = na_matrix(n, G),
                              Rcpp::Named("V") = na_matrix(n, G),
                              Rcpp::Named("cv") = false);
  };
  auto finished = [&](int cv) {
    Rcpp::LogicalVector cv_out(1);
    cv_out[0] = cv;
    return Rcpp::List::create(Rcpp::Named("simulation") = matrix_from_rows(labels.data(), n, G),
                              Rcpp::Named("V") = matrix_from_rows(regional.data(), n, G),
                              Rcpp::Named("cv_criterion") = cv_criterion,
                              Rcpp::Named("cv") = cv_out);
  };

  for (int i = 0; i < max_iterations; ++i) {
    if (show_progress && i >= next_tick) {
      next_tick = std::min(next_tick + static_cast<double>(max_iterations) / 51.0,
                           static_cast<double>(max_iterations));
      progress.increment();
    }
    if (progress.aborted()) return interrupted();
    const int* visit = order.next();
    if (use_regional) {
      for (int g = 0; g < G; ++g) {
        extract_column(labels.data(), n, G, g, membership.data());
        if (!potential->compute(membership.data(), settings, V.data(), radius))
          return interrupted();
        for (std::size_t v = 0; v < n; ++v) regional[v * G + g] = V[v];
      }
    }
    if (test_on && i >= 1) maxdiff = 0;
    run_gibbs_sweep(field, visit, ws, test_on ? stored.data() : nullptr,
                    test_on && i >= 1, maxdiff);
    if (test_on && cv_criterion > maxdiff) return finished(TRUE);
  }
  return finished(test_on ? FALSE : NA_LOGICAL);
}

// ---------------------------------------------------------------------------
// Regularisation

namespace {

struct RegularisationField {
  const SparseView* w;  // with values
  std::size_t n;
  int G;
  double* predicted;          // row-major n x G
  const arma::mat* prior;     // Y, n x G
  const double* regional;     // row-major n x G, or null without the regional term
  double* local_potential;    // row-major n x G
  double rho_local;
  double rho_regional;
  bool excess_form;
};

// One sequential sweep. The row of voxel v is read before its update: every
// voxel is visited once per sweep, so that row is its value at the start of
// the sweep and stands in for a copy of the whole table.
template <int K>
void regularisation_sweep(const RegularisationField& f, const int* order,
                          double& maxdiff, double& totaldiff) {
  const int G = K > 0 ? K : f.G;
  const SparseView& w = *f.w;
  double* predicted = f.predicted;
  const std::size_t n = f.n;
  const double* prior = f.prior->memptr();
  std::vector<double> dynamic(K > 0 ? 0 : 3 * static_cast<std::size_t>(G));
  double acc_fixed[K > 0 ? K : 1], y_fixed[K > 0 ? K : 1], old_fixed[K > 0 ? K : 1];
  double* acc = K > 0 ? acc_fixed : dynamic.data();
  double* y = K > 0 ? y_fixed : dynamic.data() + G;
  double* old = K > 0 ? old_fixed : dynamic.data() + 2 * G;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t v = static_cast<std::size_t>(order[k]);
    double* row = predicted + v * G;
    SORVANE_UNROLL
    for (int g = 0; g < G; ++g) {
      acc[g] = 0.0;
      y[g] = prior[v + n * g];
      old[g] = row[g];
    }
    const std::size_t end = w.end(v);
    if (f.excess_form) {
      for (std::size_t j = w.begin(v); j < end; ++j) {
        const double c = w.x[j];
        const double* nb = predicted + static_cast<std::size_t>(w.i[j]) * G;
        SORVANE_UNROLL
        for (int g = 0; g < G; ++g) {
          const double diff = nb[g] - y[g];
          acc[g] += nb[g] * c * (diff > 0.0 ? diff : 0.0);  // NaN counts as 0
        }
      }
    } else {
      for (std::size_t j = w.begin(v); j < end; ++j) {
        const double c = w.x[j];
        const double* nb = predicted + static_cast<std::size_t>(w.i[j]) * G;
        SORVANE_UNROLL
        for (int g = 0; g < G; ++g) acc[g] += c * nb[g];
      }
    }
    double* local = f.local_potential + v * G;
    double s = 0.0;
    for (int g = 0; g < G; ++g) {
      local[g] = acc[g];
      double q = f.rho_local * acc[g];
      if (f.regional) q = f.rho_local * acc[g] + f.rho_regional * f.regional[v * G + g];
      row[g] = std::exp(q) * y[g];
      s += row[g];
    }
    for (int g = 0; g < G; ++g) {
      row[g] = row[g] / s;
      const double d = std::fabs(old[g] - row[g]);
      totaldiff += d;
      if (d > maxdiff) maxdiff = d;  // a NaN change leaves maxdiff as it is
    }
  }
}

}  // namespace

Rcpp::List calcPotts_cpp(const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                         arma::mat initial_prob, const Rcpp::NumericVector& rho,
                         const arma::mat& coords, const Rcpp::IntegerVector& site_order,
                         int max_iterations, double cv_criterion, bool use_regional,
                         const Rcpp::NumericVector& ring_distances,
                         double group_threshold, double neutral_potential,
                         int min_group_size, bool split_groups, bool last_vs_others,
                         bool use_prior, bool excess_form, int trace_level) {
  const std::size_t n = initial_prob.n_rows;
  const int G = static_cast<int>(initial_prob.n_cols);
  SparseSlots local(W_local, "W_local", true);
  require_same_voxels(local.view.n, "W_local", n, "initial_prob");
  // Without a sweep no potential exists to build spatialPrior from, so the
  // settings that run none are refused.
  if (max_iterations < 1)
    throw std::invalid_argument("max_iterations must be at least 1 (got " +
                                std::to_string(max_iterations) + ")");
  if (!(cv_criterion + 1 > cv_criterion))
    throw std::invalid_argument(
        "cv_criterion must be a finite number of magnitude below 2^53: NaN, "
        "infinite or larger values run no sweep");
  const R_xlen_t rho_needed = use_regional ? 2 : 1;
  if (rho.size() < rho_needed)
    throw std::invalid_argument("rho must hold at least " + std::to_string(rho_needed) +
                                " value(s) (local" +
                                (use_regional ? std::string(", regional") : "") + ")");
  VisitingOrder order(site_order, n);
  std::optional<RegionalGraphs> graphs;
  if (use_regional)
    graphs.emplace(local.view, W_regional, n, "initial_prob", coords,
                   std::vector<double>(ring_distances.begin(), ring_distances.end()));

  std::vector<double> predicted = rows_from_matrix(initial_prob);
  if (!use_prior) initial_prob.fill(1.0);
  std::vector<double> local_potential(n * G, 0.0);
  std::vector<double> regional(use_regional ? n * G : 0, 0.0);
  std::optional<RegionalPotential> potential;
  std::vector<double> membership, V, radius;
  if (use_regional) {
    potential.emplace(*graphs);
    membership.resize(n);
    V.resize(n);
  }
  const RegionalSettings settings{group_threshold, min_group_size, split_groups,
                                  neutral_potential};
  RegularisationField field{&local.view,  n,      G,
                            predicted.data(), &initial_prob,
                            use_regional ? regional.data() : nullptr,
                            local_potential.data(), rho[0],
                            use_regional ? rho[1] : 0.0, excess_form};

  auto recompute_regional = [&]() {
    for (int g = G - 1; g >= 0; --g) {
      if (last_vs_others && g < G - 1) {
        for (std::size_t v = 0; v < n; ++v)
          regional[v * G + g] = 1 - regional[v * G + (G - 1)];
        continue;
      }
      extract_column(predicted.data(), n, G, g, membership.data());
      if (!potential->compute(membership.data(), settings, V.data(), radius))
        throw std::runtime_error("the group search of the regional potential was interrupted");
      for (std::size_t v = 0; v < n; ++v)
        regional[v * G + g] = excess_form ? (V[v] - membership[v]) * V[v] : V[v];
    }
  };

  int j = 0;
  double maxdiff = cv_criterion + 1;
  double totaldiff = 0;
  double recompute_threshold = static_cast<double>(n) * cv_criterion;
  int last_regional = 0;
  while (j < max_iterations &&
         (maxdiff > cv_criterion || (use_regional && last_regional != j))) {
    ++j;
    const int* visit = order.next();
    if (use_regional) {
      if (j == 1 || cv_criterion >= maxdiff || totaldiff > recompute_threshold) {
        recompute_regional();
        last_regional = j;
      } else {
        recompute_threshold /= 1.1;
      }
    }
    maxdiff = 0;
    totaldiff = 0;
    dispatch_classes(G, [&](auto k) {
      regularisation_sweep<decltype(k)::value>(field, visit, maxdiff, totaldiff);
    });
    if (trace_level == 1) {
      Rcpp::Rcout << "*";
    } else if (trace_level == 2) {
      Rcpp::Rcout << "iteration " << j << " : totaldiff = " << totaldiff
                  << " | maxdiff = " << maxdiff << std::endl;
    }
  }
  if (trace_level == 1) Rcpp::Rcout << std::endl;

  const int* visit = order.last();
  Rcpp::NumericVector prior(protected_alloc(REALSXP, static_cast<R_xlen_t>(n * G)));
  double* out = prior.begin();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t v = static_cast<std::size_t>(visit[k]);
    for (int g = 0; g < G; ++g) {
      double q = field.rho_local * local_potential[v * G + g];
      if (use_regional)
        q = field.rho_local * local_potential[v * G + g] +
            field.rho_regional * regional[v * G + g];
      out[v + n * g] = std::exp(q);
    }
  }
  set_dims(prior, {static_cast<int>(n), G});

  Rcpp::List classes(protected_alloc(VECSXP, G));
  for (int g = 0; g < G; ++g) {
    Rcpp::NumericVector column(protected_alloc(REALSXP, static_cast<R_xlen_t>(n)));
    extract_column(predicted.data(), n, G, g, column.begin());
    classes[g] = column;
  }
  Rcpp::LogicalVector cv(1);
  cv[0] = cv_criterion >= maxdiff;
  Rcpp::IntegerVector iter_max(1);
  iter_max[0] = j;
  return Rcpp::List::create(Rcpp::Named("predicted") = classes,
                            Rcpp::Named("spatialPrior") = prior,
                            Rcpp::Named("cv") = cv, Rcpp::Named("iter_max") = iter_max);
}

}  // namespace sorvane
