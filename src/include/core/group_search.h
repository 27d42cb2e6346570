// Connected groups by breadth-first search, over plain arrays: one search
// frame (seeds in index order, groups numbered from 1, at most a given number
// of groups, a poll after every layer) shared by the search over W, its
// restriction to a subset, and the search over grid coordinates.
#ifndef SORVANE_CORE_GROUP_SEARCH_H
#define SORVANE_CORE_GROUP_SEARCH_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/sparse_view.h"

namespace sorvane {

// Compressed columns over borrowed or owned arrays: column v holds the rows
// row[col[v]] to row[col[v + 1] - 1].
struct Graph {
  const int* col;
  const int* row;
  std::size_t n;
};

// W restricted to an ascending, distinct subset of its voxels (inside
// [0, w.n)) and renumbered 0 to m - 1 in that order, rows ascending and listed
// once per column. A membership table replaces the merge of every column with
// the whole subset, which would cost O(m) per column. The columns are
// restricted on threads in two passes: each column counts its rows, the
// counts are summed in column order, and each column then writes its rows
// from its own offset. The tables are kept from one restriction to the next.
class SubsetGraph {
 public:
  Graph restrict(Threads threads, const SparseView& w, const int* sorted, std::size_t m) {
    position_.resize(w.n, -1);
    parallel_for(threads, m, kColumnsPerRun,
                 [&](std::size_t k) { position_[sorted[k]] = static_cast<int>(k); });
    p_.assign(m + 1, 0);
    parallel_for(threads, m, kColumnsPerRun, [] { return std::vector<int>(); },
                 [&](std::vector<int>& column, std::size_t k) {
      p_[k + 1] = static_cast<int>(restricted_column(w, sorted[k], column).size());
    });
    for (std::size_t k = 0; k < m; ++k) p_[k + 1] += p_[k];
    i_.resize(static_cast<std::size_t>(p_[m]));
    parallel_for(threads, m, kColumnsPerRun, [] { return std::vector<int>(); },
                 [&](std::vector<int>& column, std::size_t k) {
      const std::vector<int>& rows = restricted_column(w, sorted[k], column);
      std::copy(rows.begin(), rows.end(), i_.begin() + p_[k]);
    });
    parallel_for(threads, m, kColumnsPerRun, [&](std::size_t k) { position_[sorted[k]] = -1; });
    return Graph{p_.data(), i_.data(), m};
  }

  const std::vector<int>& p() const { return p_; }
  const std::vector<int>& i() const { return i_; }

 private:
  static constexpr std::size_t kColumnsPerRun = 1024;

  // The rows of column v inside the subset, renumbered, ascending and
  // distinct, into `column`.
  const std::vector<int>& restricted_column(const SparseView& w, int v,
                                            std::vector<int>& column) const {
    column.clear();
    bool ascending = true;
    for (std::size_t e = w.begin(static_cast<std::size_t>(v));
         e < w.end(static_cast<std::size_t>(v)); ++e) {
      const int r = position_[w.i[e]];
      if (r < 0) continue;
      ascending &= column.empty() || column.back() < r;
      column.push_back(r);
    }
    if (!ascending) {
      std::sort(column.begin(), column.end());
      column.erase(std::unique(column.begin(), column.end()), column.end());
    }
    return column;
  }

  std::vector<int> position_;  // voxel of W -> position in the subset, or -1
  std::vector<int> p_, i_;
};

// The groups found, and the layer lists, kept from one search to the next.
struct GroupSearch {
  std::vector<int> labels;      // group number from 1, -1 when unassigned
  std::vector<int> group_size;  // one per group started
  bool complete = false;        // every voxel assigned
  bool interrupted = false;
  std::vector<int> front, next_front;
};

namespace detail {

// Whether a search space can find a layer's neighbours on threads: it says
// so with kExpandsOnThreads and has expand().
template <typename Space, typename = void>
struct expands_on_threads : std::false_type {};
template <typename Space>
struct expands_on_threads<Space, std::void_t<decltype(Space::kExpandsOnThreads)>>
    : std::integral_constant<bool, Space::kExpandsOnThreads> {};

}  // namespace detail

// Layers of at least this many voxels are searched on threads, where the
// space can.
constexpr std::size_t kLayerOnThreads = 4096;

template <typename Space>
void expand_layer(Threads threads, Space& space, const std::vector<int>& front, int g,
                  std::vector<int>& labels, std::vector<int>& next) {
  if constexpr (detail::expands_on_threads<Space>::value)
    space.expand(threads, front, g, labels, next);
}

// The search frame. `space` says which voxels are still unassigned
// (unassigned(r), assign(r)) and finds the neighbours of voxel v:
// visit(v, found) claims every unassigned neighbour u (clearing its flag) and
// calls found(u), stopping when found returns true. `hooks.seeded()` runs
// after each seed and `hooks.layer_done(size)` after each layer; a true
// answer from the latter ends the search as interrupted.
template <typename Space, typename Hooks>
void breadth_first_groups(Threads threads_given, Space& space, std::size_t m,
                          int max_groups, GroupSearch& out, Hooks& hooks) {
  out.labels.assign(m, -1);
  out.group_size.clear();
  out.complete = false;
  out.interrupted = false;
  std::vector<int>& front = out.front;
  std::vector<int>& next_front = out.next_front;
  std::size_t first_unassigned = 0;
  int g = 0;
  auto advance = [&] {
    while (first_unassigned < m && !space.unassigned(first_unassigned)) ++first_unassigned;
  };
  auto found = [&](int u) {
    next_front.push_back(u);
    out.labels[u] = g;
    if (first_unassigned == static_cast<std::size_t>(u)) advance();
    return first_unassigned == m;
  };
  constexpr bool kOnThreads = detail::expands_on_threads<Space>::value;
  const bool threads = kOnThreads && !in_pool_run() && threads_given.count() > 1;
  while (max_groups > 0 && first_unassigned < m && g < max_groups) {
    ++g;
    out.group_size.push_back(1);
    const std::size_t s = first_unassigned;
    out.labels[s] = g;
    space.assign(s);
    front.assign(1, static_cast<int>(s));
    advance();
    hooks.seeded();
    if (first_unassigned == m) break;
    while (!front.empty()) {
      next_front.clear();
      if (threads && front.size() >= kLayerOnThreads) {
        // The layer's voxels, found on threads in another order: the same
        // set, so the same labels, sizes and later layers.
        expand_layer(threads_given, space, front, g, out.labels, next_front);
        advance();
      } else {
        for (const int v : front)
          if (space.visit(v, found)) break;
      }
      front.swap(next_front);
      out.group_size[g - 1] += static_cast<int>(front.size());
      if (hooks.layer_done(front.size())) {
        out.interrupted = true;
        return;
      }
      if (first_unassigned == m) break;
    }
  }
  out.complete = first_unassigned == m;
}

// The voxels of a graph, one flag each (a byte, so that threads can claim
// voxels with atomic operations).
class GraphSpace {
 public:
  explicit GraphSpace(const Graph& graph) : graph_(graph), unassigned_(graph.n, 1) {}

  bool unassigned(std::size_t v) const { return unassigned_[v] != 0; }
  void assign(std::size_t v) { unassigned_[v] = 0; }

  // Claims on threads every unassigned neighbour of the voxels of `front`,
  // labels it g and lists it in `next`: each run of front voxels lists what
  // it claimed, and the lists follow each other in run order. A voxel that
  // several front voxels reach is claimed by one of them, whichever gets
  // there first, so the order within `next` may vary; the set does not.
  static constexpr bool kExpandsOnThreads = true;
  void expand(Threads threads, const std::vector<int>& front, int g,
              std::vector<int>& labels, std::vector<int>& next) {
    const std::size_t runs = front.size() / kFrontPerRun + (front.size() % kFrontPerRun != 0);
    if (found_.size() < runs) found_.resize(runs);
    unsigned char* flag = unassigned_.data();
    parallel_for(threads, runs, 1, [&](std::size_t r) {
      std::vector<int>& out = found_[r];
      out.clear();
      const std::size_t to = std::min(front.size(), (r + 1) * kFrontPerRun);
      for (std::size_t k = r * kFrontPerRun; k < to; ++k) {
        const int v = front[k];
        for (int e = graph_.col[v]; e < graph_.col[v + 1]; ++e) {
          const int u = graph_.row[e];
          // relaxed: the flag is the only thing the claim decides; the
          // labels and lists reach the calling thread when the loop ends.
          if (!__atomic_load_n(flag + u, __ATOMIC_RELAXED) ||
              !__atomic_exchange_n(flag + u, static_cast<unsigned char>(0), __ATOMIC_RELAXED))
            continue;
          labels[u] = g;
          out.push_back(u);
        }
      }
    });
    for (std::size_t r = 0; r < runs; ++r) next.insert(next.end(), found_[r].begin(), found_[r].end());
  }

  template <typename Found>
  bool visit(int v, Found& found) {
    for (int e = graph_.col[v]; e < graph_.col[v + 1]; ++e) {
      const int u = graph_.row[e];
      if (!unassigned_[u]) continue;
      unassigned_[u] = 0;
      if (found(u)) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kFrontPerRun = 512;

  Graph graph_;
  std::vector<unsigned char> unassigned_;
  std::vector<std::vector<int>> found_;  // per run of a layer on threads
};

// Hooks for a search that shows nothing and polls `aborted` after each layer.
template <typename Aborted>
struct PollingHooks {
  Aborted aborted;
  void seeded() {}
  bool layer_done(std::size_t) { return aborted(); }
};

// Connected groups of every voxel of `graph`, at most max_groups of them.
template <typename Aborted>
void search_groups(Threads threads, const Graph& graph, int max_groups, GroupSearch& out,
                   Aborted aborted) {
  GraphSpace space(graph);
  PollingHooks<Aborted> hooks{aborted};
  breadth_first_groups(threads, space, graph.n, max_groups, out, hooks);
}

// The same groups as the breadth-first search over W restricted to an
// ascending subset, found by threads. The search numbers a group after its
// first voxel in subset order, its seed; when the restricted graph is
// symmetric, a group is the whole connected component of its seed, so the
// seeds are the components' smallest voxels and the g-th group is the
// component with the g-th smallest least voxel. A union-find that always
// links the larger root under the smaller one ends with that least voxel as
// the root, whatever the order of the unions, and counting the roots in
// voxel order gives the numbers. The graph is symmetric when every column of
// a subset voxel is strictly ascending, every edge to a larger subset voxel
// has its reverse, and edges to larger and to smaller subset voxels are as
// many. Otherwise (or with max_groups below 1) search() declines and the
// breadth-first search must run.
class ConcurrentGroups {
 public:
  // `sorted`: m >= 2 ascending voxels of w. `parent`: one int per voxel of w,
  // negative outside the subset (those are left as they are); the subset's
  // entries serve as the union-find and are left overwritten. Fills
  // out.labels, group_size and complete as breadth_first_groups does;
  // returns false, leaving `out` as it was, when the graph is not of the kind
  // described above.
  bool search(Threads threads, const SparseView& w, const int* sorted, std::size_t m,
              int* parent, int max_groups, GroupSearch& out) {
    if (max_groups < 1) return false;
    parallel_for(threads, m, kBlockLength,
                 [&](std::size_t k) { store(parent + sorted[k], sorted[k]); });

    // Edges to larger and to smaller subset voxels, counted per thread (a
    // cache line each).
    struct alignas(64) EdgeCount {
      std::size_t up = 0, down = 0;
    };
    std::vector<EdgeCount> counts(static_cast<std::size_t>(threads.count()));
    std::atomic<std::size_t> next_count{0};
    std::atomic<bool> symmetric{true};
    // Runs of many voxels keep the threads apart in the parent table.
    parallel_for(threads, m, kUnionRun, [&] { return &counts[next_count++]; },
                 [&](EdgeCount* c, std::size_t k) {
      const int v = sorted[k];
      int previous = -1;
      int root = v;  // of v's set, when last looked at
      std::size_t up = 0, down = 0;
      bool regular = true;
      for (std::size_t e = w.begin(v); e < w.end(v); ++e) {
        const int u = w.i[e];
        regular &= u > previous;
        previous = u;
        if (u == v || load(parent + u) < 0) continue;
        if (u < v) {
          ++down;
          continue;
        }
        ++up;
        regular &= column_holds(w, u, v);
        root = unite(parent, root, u);
      }
      c->up += up;
      c->down += down;
      if (!regular) symmetric.store(false, std::memory_order_relaxed);
    });
    std::size_t up = 0, down = 0;
    for (const EdgeCount& c : counts) {
      up += c.up;
      down += c.down;
    }
    if (!symmetric.load() || up != down) return false;

    // Every voxel straight to its root; the roots counted block by block.
    const std::size_t blocks = m / kBlockLength + (m % kBlockLength != 0);
    block_roots_.assign(blocks + 1, 0);
    parallel_blocks(threads, m, [&](std::size_t from, std::size_t to) {
      std::size_t roots = 0;
      for (std::size_t k = from; k < to; ++k) {
        const int v = sorted[k];
        const int r = find(parent, v);
        store(parent + v, r);
        roots += r == v;
      }
      block_roots_[from / kBlockLength + 1] = roots;
    });
    for (std::size_t b = 0; b < blocks; ++b) block_roots_[b + 1] += block_roots_[b];
    const std::size_t components = block_roots_[blocks];
    const std::size_t groups = std::min(components, static_cast<std::size_t>(max_groups));

    // A root holds minus its group number (from 1), the other voxels their
    // root (>= 0).
    parallel_blocks(threads, m, [&](std::size_t from, std::size_t to) {
      int number = static_cast<int>(block_roots_[from / kBlockLength]);
      for (std::size_t k = from; k < to; ++k) {
        const int v = sorted[k];
        if (parent[v] == v) parent[v] = -++number;
      }
    });
    out.labels.resize(m);
    sizes_.resize(static_cast<std::size_t>(threads.count()));
    std::atomic<std::size_t> next_sizes{0};
    parallel_for(threads, m, kBlockLength,
                 [&] {
                   std::vector<int>* s = &sizes_[next_sizes++];
                   s->assign(groups + 1, 0);
                   return s;
                 },
                 [&](std::vector<int>* s, std::size_t k) {
      const int p = parent[sorted[k]];
      const int number = p < 0 ? -p : -parent[p];
      const bool kept = static_cast<std::size_t>(number) <= groups;
      out.labels[k] = kept ? number : -1;
      if (kept) ++(*s)[number];
    });
    out.group_size.assign(groups, 0);
    for (std::size_t t = 0; t < next_sizes; ++t)
      for (std::size_t g = 1; g <= groups; ++g) out.group_size[g - 1] += sizes_[t][g];
    out.complete = components <= groups;
    out.interrupted = false;
    return true;
  }

 private:
  static constexpr std::size_t kUnionRun = 8192;

  // The union-find's reads and writes, atomic while the unions run.
  static int load(const int* at) { return __atomic_load_n(at, __ATOMIC_RELAXED); }
  static void store(int* at, int value) { __atomic_store_n(at, value, __ATOMIC_RELAXED); }
  static bool replace(int* at, int expected, int value) {
    return __atomic_compare_exchange_n(at, &expected, value, false, __ATOMIC_RELAXED,
                                       __ATOMIC_RELAXED);
  }

  // Whether column u holds row v, by bisection: a column that is not
  // ascending answers at random, but it is then found out and the answer
  // discarded.
  static bool column_holds(const SparseView& w, int u, int v) {
    std::size_t lo = w.begin(u), hi = w.end(u);
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (w.i[mid] < v) lo = mid + 1;
      else hi = mid;
    }
    return lo < w.end(u) && w.i[lo] == v;
  }

  // Every parent is at most its child, so the chains end at the smallest
  // voxel of a component; halving shortens them as they are walked.
  static int find(int* parent, int x) {
    int p = load(parent + x);
    while (p != x) {
      const int grand = load(parent + p);
      if (grand != p) replace(parent + x, p, grand);
      x = grand;
      p = load(parent + x);
    }
    return x;
  }

  // Joins the sets of a and b; returns the root of the union as it was then.
  static int unite(int* parent, int a, int b) {
    for (;;) {
      a = find(parent, a);
      b = find(parent, b);
      if (a == b) return a;
      if (a < b) std::swap(a, b);
      if (replace(parent + a, a, b)) return b;
    }
  }

  std::vector<std::size_t> block_roots_;
  std::vector<std::vector<int>> sizes_;  // per thread, per group
};

}  // namespace sorvane

#endif
