// Connected groups by breadth-first search, over plain arrays: one search
// frame (seeds in index order, groups numbered from 1, at most a given number
// of groups, a poll after every layer) shared by the search over W, its
// restriction to a subset, and the search over grid coordinates.
#ifndef SORVANE_CORE_GROUP_SEARCH_H
#define SORVANE_CORE_GROUP_SEARCH_H

#include <algorithm>
#include <cstddef>
#include <vector>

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
// the whole subset, which would cost O(m) per column. The tables are kept
// from one restriction to the next.
class SubsetGraph {
 public:
  Graph restrict(const SparseView& w, const int* sorted, std::size_t m) {
    position_.resize(w.n, -1);
    for (std::size_t k = 0; k < m; ++k) position_[sorted[k]] = static_cast<int>(k);
    p_.assign(m + 1, 0);
    i_.clear();
    for (std::size_t k = 0; k < m; ++k) {
      const std::size_t v = static_cast<std::size_t>(sorted[k]);
      column_.clear();
      for (std::size_t e = w.begin(v); e < w.end(v); ++e) {
        const int r = position_[w.i[e]];
        if (r >= 0) column_.push_back(r);
      }
      std::sort(column_.begin(), column_.end());
      column_.erase(std::unique(column_.begin(), column_.end()), column_.end());
      i_.insert(i_.end(), column_.begin(), column_.end());
      p_[k + 1] = p_[k] + static_cast<int>(column_.size());
    }
    for (std::size_t k = 0; k < m; ++k) position_[sorted[k]] = -1;
    return Graph{p_.data(), i_.data(), m};
  }

  const std::vector<int>& p() const { return p_; }
  const std::vector<int>& i() const { return i_; }

 private:
  std::vector<int> position_;  // voxel of W -> position in the subset, or -1
  std::vector<int> p_, i_, column_;
};

// The groups found, and the layer lists, kept from one search to the next.
struct GroupSearch {
  std::vector<int> labels;      // group number from 1, -1 when unassigned
  std::vector<int> group_size;  // one per group started
  bool complete = false;        // every voxel assigned
  bool interrupted = false;
  std::vector<int> front, next_front;
};

// The search frame. `space` says which voxels are still unassigned
// (unassigned(r), assign(r)) and finds the neighbours of voxel v:
// visit(v, found) claims every unassigned neighbour u (clearing its flag) and
// calls found(u), stopping when found returns true. `hooks.seeded()` runs
// after each seed and `hooks.layer_done(size)` after each layer; a true
// answer from the latter ends the search as interrupted.
template <typename Space, typename Hooks>
void breadth_first_groups(Space& space, std::size_t m, int max_groups,
                          GroupSearch& out, Hooks& hooks) {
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
      for (const int v : front)
        if (space.visit(v, found)) break;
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

// The voxels of a graph, one flag each.
class GraphSpace {
 public:
  explicit GraphSpace(const Graph& graph) : graph_(graph), unassigned_(graph.n, true) {}

  bool unassigned(std::size_t v) const { return unassigned_[v]; }
  void assign(std::size_t v) { unassigned_[v] = false; }

  template <typename Found>
  bool visit(int v, Found& found) {
    for (int e = graph_.col[v]; e < graph_.col[v + 1]; ++e) {
      const int u = graph_.row[e];
      if (!unassigned_[u]) continue;
      unassigned_[u] = false;
      if (found(u)) return true;
    }
    return false;
  }

 private:
  Graph graph_;
  std::vector<bool> unassigned_;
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
void search_groups(const Graph& graph, int max_groups, GroupSearch& out,
                   Aborted aborted) {
  GraphSpace space(graph);
  PollingHooks<Aborted> hooks{aborted};
  breadth_first_groups(space, graph.n, max_groups, out, hooks);
}

}  // namespace sorvane

#endif
