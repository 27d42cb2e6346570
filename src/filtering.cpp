// Image filtering: weighted (optionally bilateral) and median filters of
// slices and volumes over an operator window. Only the listed voxels are
// computed; every other voxel of a result is NA.
#include <RcppArmadillo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/checked_index.h"
#include "core/mask_scan.h"
#include "core/median.h"
#include "core/normal_density.h"
#include "core/parallel.h"
#include "core/r_na.h"
#include "core/window.h"
#include "r/filtering.h"
#include "r/r_memory.h"

namespace sorvane {
namespace {

// Gaussian similarity of a neighbour's value to the centre value, relative to
// the peak density. When every listed value is equal the spread is 0 and the
// ratio for an equal value is Inf/Inf; its limit 1 is used instead. Every
// other value keeps the ratio itself: 0 for a different number, NaN for a
// NaN neighbour, as with a positive spread.
struct Similarity {
  double spread;
  double peak;

  double operator()(double value, double centre) const {
    if (spread == 0 && value == centre) return 1.0;
    return normal_density(value - centre, 0.0, spread) / peak;
  }
};

// The sample standard deviation of n listed values (value(v) gives the v-th)
// with the arithmetic of Rcpp's sugar sd, in list order: a long double
// mean refined by a second pass, then the squared deviations summed in
// double; so the spread has the bits Rcpp::sd gives for the same vector,
// without the vector. The first sum alone is formed in parallel, and only
// when every value is a whole number of magnitude at most 2^31 and there
// are fewer than 2^31 of them: every partial sum is then an integer below
// 2^62, which a long double holds exactly, so no order of the additions
// can change it.
template <typename Value>
double listed_spread(Threads threads, std::size_t count, Value value) {
  const R_xlen_t n = static_cast<R_xlen_t>(count);
  struct Part {
    std::int64_t sum;
    bool whole;
  };
  std::vector<Part> parts(count / kBlockLength + (count % kBlockLength != 0));
  parallel_blocks(threads, count, [&](std::size_t from, std::size_t to) {
    Part part{0, true};
    for (std::size_t v = from; v < to; ++v) {
      const double x = value(v);
      if (!(std::fabs(x) <= 2147483648.0) || x != std::trunc(x)) {
        part.whole = false;
        break;
      }
      part.sum += static_cast<std::int64_t>(x);
    }
    parts[from / kBlockLength] = part;
  });
  bool whole = count < (std::size_t{1} << 31);
  std::int64_t total = 0;
  for (const Part& part : parts) {
    whole = whole && part.whole;
    total += part.sum;
  }
  long double s = 0.0L;
  if (whole) {
    s = static_cast<long double>(total);
  } else {
    for (std::size_t v = 0; v < count; ++v) s = s + value(v);
  }
  s /= n;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0.0;
    for (std::size_t v = 0; v < count; ++v) t += value(v) - s;
    s += t / n;
  }
  const double average = static_cast<double>(s);
  double sum_squared_deviations = 0.0;
  for (std::size_t v = 0; v < count; ++v)
    sum_squared_deviations += std::pow(value(v) - average, 2.0);
  return ::sqrt(sum_squared_deviations / (n - 1));
}

template <typename Voxels>
Similarity similarity_of(Threads threads, const Grid& grid, const Voxels& voxels) {
  const double spread = listed_spread(
      threads, voxels.size(), [&](std::size_t v) { return grid.values[voxels.at(v)]; });
  return Similarity{spread, normal_density(0.0, 0.0, spread)};
}

// The similarity of every difference a grid of whole numbers can hold, where
// that is a short list. Scanners write integer codes, so a voxel and its
// neighbours differ by one of few whole numbers; each is evaluated once, by
// the same function on the same argument (similarity(d, 0) forms d - 0 = d,
// and spread == 0 with d == 0 is the equal-value case), so a looked-up weight
// has the bits of a computed one. A difference that is not in the table (a
// NaN cell or centre) is computed as before.
class SimilarityTable {
 public:
  // The range of differences a table may cover: 2^17 + 1 entries (1 MB) cover
  // every pair of 16-bit codes.
  static constexpr double kMaxSpan = 65536.0;

  SimilarityTable(Threads threads, const Similarity& similarity, const double* values,
                  std::size_t n)
      : similarity_(similarity) {
    double low = 0, high = 0;
    if (!whole_range(threads, values, n, low, high)) return;
    offset_ = high - low;
    const std::size_t entries = static_cast<std::size_t>(2 * offset_) + 1;
    weights_.resize(entries);
    parallel_for(threads, entries, std::size_t{1} << 12, [&](std::size_t e) {
      weights_[e] = similarity_(static_cast<double>(e) - offset_, 0.0);
    });
  }

  bool empty() const { return weights_.empty(); }

  double operator()(double value, double centre) const {
    const double at = (value - centre) + offset_;
    if (at >= 0 && at < static_cast<double>(weights_.size()))
      return weights_[static_cast<std::size_t>(at)];
    return similarity_(value, centre);
  }

 private:
  // Whether every value that is a number is a whole one, all within kMaxSpan
  // of each other; NaNs (NA included) never reach the table. Blocks of the
  // grid are scanned in parallel; a minimum and a maximum do not depend on
  // the order in which the blocks are combined.
  static bool whole_range(Threads threads, const double* values, std::size_t n,
                          double& low, double& high) {
    struct Range {
      double low, high;
      bool whole;
    };
    std::vector<Range> ranges(n / kBlockLength + (n % kBlockLength != 0));
    parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
      Range r{std::numeric_limits<double>::infinity(),
              -std::numeric_limits<double>::infinity(), true};
      for (std::size_t i = from; i < to; ++i) {
        const double x = values[i];
        if (std::isnan(x)) continue;
        // An infinity is whole here; it fails the span test below.
        if (x != std::trunc(x)) r.whole = false;
        r.low = std::min(r.low, x);
        r.high = std::max(r.high, x);
      }
      ranges[from / kBlockLength] = r;
    });
    low = std::numeric_limits<double>::infinity();
    high = -low;
    for (const Range& r : ranges) {
      if (!r.whole) return false;
      low = std::min(low, r.low);
      high = std::max(high, r.high);
    }
    if (!(low <= high)) return false;  // no number at all
    return high - low <= kMaxSpan;
  }

  Similarity similarity_;
  double offset_ = 0;
  std::vector<double> weights_;
};

struct TableSimilarity {
  const SimilarityTable* table;
  double operator()(double value, double centre) const { return (*table)(value, centre); }
};

// The similarity with a memo of recent differences, for grids that are not
// whole numbers but whose values repeat (a volume resampled from 8-bit
// codes holds a few thousand values). A finite difference d = value - centre
// determines the weight (value == centre exactly when d == 0), so a weight
// kept under d's bits is the one the function gives; a difference that is
// not finite is always computed. A thread whose memo hits less than a
// quarter of the time turns it off: then values hardly repeat. The memo
// changes the time only, never a weight.
class RepeatedSimilarity {
 public:
  explicit RepeatedSimilarity(const Similarity& similarity)
      : similarity_(similarity), equal_(similarity(0.0, 0.0)), keys_(kSlots, kEmpty),
        weights_(kSlots) {}

  double operator()(double value, double centre) {
    // Equal finite values differ by a zero (of either sign, which the
    // density's absolute value makes one): the weight of 0 - 0. Grids hold
    // large regions of one value (the background of a scan).
    if (value == centre && std::isfinite(value)) return equal_;
    if (!on_) return similarity_(value, centre);
    const double d = value - centre;
    if (!std::isfinite(d)) return similarity_(value, centre);
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> 52);
    if (keys_[slot] == bits) {
      ++hits_;
      return weights_[slot];
    }
    const double w = similarity_(value, centre);
    keys_[slot] = bits;
    weights_[slot] = w;
    if (++misses_ == kTrial && 3 * hits_ < misses_) on_ = false;
    return w;
  }

  // The plain similarity once the memo has been turned off, for a caller
  // that works out many weights at once; null while the memo is on.
  const Similarity* plain() const { return on_ ? nullptr : &similarity_; }
  double equal() const { return equal_; }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 12;
  static constexpr std::uint64_t kTrial = std::uint64_t{1} << 16;
  // A NaN's bits: never those of a finite difference.
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  Similarity similarity_;
  double equal_;
  std::vector<std::uint64_t> keys_;
  std::vector<double> weights_;
  std::uint64_t hits_ = 0, misses_ = 0;
  bool on_ = true;
};

// The similarity of a voxel p to a neighbour q is that of q to p: the
// weight is a function of |value(q) - value(p)| (the density's argument is
// (q - p) / spread, then its absolute value, and q - p is exactly the
// negative of p - q). So where the values repeat too little for the memo, a
// weight is worked out once for both windows of a pair: a window laid
// wholly inside the grid at whole coordinates sees each neighbour at a fixed
// step of the grid index, and a voxel keeps the weights of its forward
// neighbours (steps above 0) for the window of that neighbour, which finds
// them under its own index and the cell that looks back. Weights are kept
// for finite values only: the weight of a NaN difference carries the bits
// of the NaN that comes first, which differ between p - q and q - p.
constexpr std::size_t kPairCacheCells = std::size_t{1} << 22;

struct PairLayout {
  std::size_t centre;    // the centre voxel's offset from the window's first cell
  std::size_t ring;      // one more than the longest step: rows of the cache
  std::size_t slots;     // cells that look back, per row
  std::vector<std::size_t> step;  // per cell, |grid step| to its voxel
  std::vector<int> slot;          // the slot a cell writes (forward) or reads (back); -1 none
  std::vector<unsigned char> forward;

  PairLayout(const Grid& grid, const Window& op) {
    const std::size_t n = op.o0 * op.o1 * op.o2;
    // Whole coordinates x put the first cell at x - ceil(centre) = x - o / 2.
    centre = grid.at(op.o0 / 2, op.o1 / 2, op.o2 / 2);
    std::vector<long long> delta;
    delta.reserve(n);
    for (std::size_t i = 0; i < op.o0; ++i)
      for (std::size_t j = 0; j < op.o1; ++j)
        for (std::size_t k = 0; k < op.o2; ++k)
          delta.push_back(static_cast<long long>(grid.at(i, j, k)) -
                          static_cast<long long>(centre));
    step.resize(n);
    slot.assign(n, -1);
    forward.assign(n, 0);
    slots = 0;
    std::size_t longest = 0;
    for (std::size_t t = 0; t < n; ++t) {
      step[t] = static_cast<std::size_t>(delta[t] < 0 ? -delta[t] : delta[t]);
      if (delta[t] >= 0) continue;
      const auto back = std::find(delta.begin(), delta.end(), -delta[t]);
      if (back == delta.end()) continue;
      slot[t] = static_cast<int>(slots);
      slot[static_cast<std::size_t>(back - delta.begin())] = static_cast<int>(slots);
      forward[static_cast<std::size_t>(back - delta.begin())] = 1;
      ++slots;
      longest = std::max(longest, step[t]);
    }
    ring = longest + 1;
  }
};

// One thread's weights kept for the windows of forward neighbours: a row
// per voxel, under its grid index, holding the weights of its forward cells
// (NaN where none was kept), rows reused around a ring. A window reads each
// back cell's weight in the row of the voxel that cell looks back to, so a
// voxel writes one row and reads a few groups of neighbouring rows, instead
// of touching a place per cell all over the ring. A row whose index is
// not the voxel looked for (that voxel was not computed here, or not yet)
// or a NaN weight sends the cell to the similarity itself, which gives the
// same bits.
class PairCache {
 public:
  explicit PairCache(const PairLayout* layout)
      : layout_(layout), index_(layout->ring, kNone),
        weight_(layout->ring * layout->slots, std::numeric_limits<double>::quiet_NaN()) {}

  // Starts the row of the window centred on grid index `at` (row = at % ring).
  void begin(std::size_t at, std::size_t row) {
    index_[row] = at;
    double* w = &weight_[row * layout_->slots];
    std::fill(w, w + layout_->slots, std::numeric_limits<double>::quiet_NaN());
  }

  // The similarity of cell t of the window begun at `at`.
  template <typename Weigh>
  double operator()(std::size_t t, std::size_t at, std::size_t row, double value,
                    double centre, Weigh& similarity) {
    double s;
    if (kept(t, at, row, s)) return s;
    s = similarity(value, centre);
    if (std::isfinite(value) && std::isfinite(centre)) keep(t, row, s);
    return s;
  }

  // The weight kept for cell t of the window centred on `at`, when t looks
  // back and the voxel it looks back to has left one.
  bool kept(std::size_t t, std::size_t at, std::size_t row, double& s) const {
    const int j = layout_->slot[t];
    if (j < 0 || layout_->forward[t]) return false;
    const std::size_t step = layout_->step[t];
    const std::size_t from = row >= step ? row - step : row + layout_->ring - step;
    if (index_[from] != at - step) return false;
    const double w = weight_[from * layout_->slots + static_cast<std::size_t>(j)];
    if (std::isnan(w)) return false;
    s = w;
    return true;
  }

  // Keeps the weight s of cell t (a finite value and centre) when t looks
  // forward, in the row begun for the window.
  void keep(std::size_t t, std::size_t row, double s) {
    const int j = layout_->slot[t];
    if (j < 0 || !layout_->forward[t]) return;
    weight_[row * layout_->slots + static_cast<std::size_t>(j)] = s;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const PairLayout* layout_;
  std::vector<std::size_t> index_;
  std::vector<double> weight_;
};

// Similarities worked out a window at a time, for values that hardly
// repeat. Each weight has the operations of Similarity and normal_density in
// their order: d / spread, its absolute value x, exp(-0.5 * x * x) by the
// scalar libm function, then times 1 / sqrt(2 pi), divided by the spread and
// by the peak. The divisions go two at a time (an IEEE division has the
// same bits in any vector width; no operation here can be fused into
// another, as none is an addition); so a weight is the one Similarity
// gives. Only a finite difference whose x is below 5 (the density's first
// branch) takes this way, and only with a finite positive spread; any other
// goes through Similarity itself.
class SimilarityBatch {
 public:
  SimilarityBatch(const Similarity& similarity, std::size_t cells)
      : similarity_(similarity), cell_(cells), d_(padded(cells)), x_(padded(cells)) {}

  static bool applies(const Similarity& similarity) {
    return similarity.spread > 0 && std::isfinite(similarity.spread);
  }

  void clear() { count_ = 0; }
  // A finite difference value - centre of cell `cell`.
  void add(std::size_t cell, double d) {
    cell_[count_] = cell;
    d_[count_] = d;
    ++count_;
  }

  // Puts the weight of each difference added into s[cell].
  void run(double* s) {
    constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;
    const std::size_t n = count_;
    const std::size_t lanes = padded(n);
    if (lanes > n) d_[n] = 0.0;
    double* x = x_.data();
    divide(d_.data(), similarity_.spread, x, lanes);
    bool far = false;
    for (std::size_t k = 0; k < lanes; ++k) {
      const double a = std::fabs(x[k]);
      if (a < 5) {
        x[k] = kInvSqrt2Pi * std::exp(-0.5 * a * a);
      } else {
        x[k] = 0.0;
        far = true;
      }
    }
    divide(x, similarity_.spread, x, lanes);
    divide(x, similarity_.peak, x, lanes);
    for (std::size_t k = 0; k < n; ++k) s[cell_[k]] = x[k];
    if (!far) return;
    for (std::size_t k = 0; k < n; ++k)
      if (!(std::fabs(d_[k] / similarity_.spread) < 5))
        s[cell_[k]] = normal_density(d_[k], 0.0, similarity_.spread) / similarity_.peak;
  }

 private:
  static std::size_t padded(std::size_t n) { return n + (n & 1); }

  // out[k] = x[k] / by for k < lanes (even), two lanes at a time.
  static void divide(const double* x, double by, double* out, std::size_t lanes) {
#if defined(__GNUC__) || defined(__clang__)
    typedef double Two __attribute__((vector_size(16)));
    const Two b = {by, by};
    for (std::size_t k = 0; k < lanes; k += 2) {
      Two v;
      std::memcpy(&v, x + k, sizeof v);
      v = v / b;
      std::memcpy(out + k, &v, sizeof v);
    }
#else
    for (std::size_t k = 0; k < lanes; ++k) out[k] = x[k] / by;
#endif
  }

  Similarity similarity_;
  std::vector<std::size_t> cell_;
  std::vector<double> d_, x_;
  std::size_t count_ = 0;
};

// Listed voxels handed to a thread at a time: a few hundred windows, enough
// to outweigh the hand-out, few enough to balance a slice of some thousands.
constexpr std::size_t kVoxelsPerRun = 256;
// Coordinates converted by a thread at a time: a few microseconds of work,
// so that a slice's few thousand voxels are shared out too.
constexpr std::size_t kConversionsPerRun = std::size_t{1} << 11;

// When a listed coordinate lies outside the grid: the weighted filters read
// every listed value before filtering, so they fail before any voxel; the
// median filters fail when the offending voxel's turn comes, so an earlier
// voxel with nothing selected still reports "Empty" first.
enum class BoundsCheck { up_front, in_turn };

struct BadCoordinate {
  std::size_t voxel;
};

// The voxels to filter, as truncated grid positions, each checked against the
// grid before it is used.
struct ListedVoxels {
  const arma::mat& coords;
  int axes;                        // 2 for a slice, 3 for a volume
  // Linear grid index of each listed voxel, filled by the parallel
  // conversion (a vector would set all 7 M first, on one thread).
  ParallelBuffer<std::size_t> index;
  std::size_t n_valid;             // voxels before the first bad coordinate
  const char* bounds_message;
  // Per voxel, whether no later voxel of the list has the same grid place;
  // empty when no two voxels share one.
  std::vector<unsigned char> last;
  // Whether the places of the voxels before the first bad coordinate
  // ascend: each place is then listed once, and the list meets the grid in
  // its own order.
  bool ascending = true;

  ListedVoxels(Threads threads, const arma::mat& voxel_coords, const Grid& grid,
               int n_axes, const char* message, BoundsCheck when)
      : coords(voxel_coords), axes(n_axes), n_valid(voxel_coords.n_rows),
        bounds_message(message) {
    index.resize(listed_count(voxel_coords, n_axes));
    // The voxels are converted in parallel, a block at a time, each block
    // noting whether its places ascend; the first bad voxel in list order is
    // the one the loop reports.
    const std::size_t n = coords.n_rows;
    const std::size_t blocks = n / kConversionsPerRun + (n % kConversionsPerRun != 0);
    std::vector<unsigned char> ascending(blocks, 1);
    try {
      parallel_for(threads, blocks, 1, [&](std::size_t b) {
        convert_block(grid, b * kConversionsPerRun,
                      std::min(n, (b + 1) * kConversionsPerRun), ascending[b]);
      });
    } catch (const BadCoordinate& bad) {
      if (when == BoundsCheck::up_front) throw bounds_error(message);
      n_valid = bad.voxel;
    }
    this->ascending = strictly_ascending(ascending);
    if (!this->ascending) mark_last(grid.d0 * grid.d1 * grid.d2);
  }

  // The number of listed voxels, once the matrix is known to hold a column
  // per axis: a matrix of 2^31 - 1 rows and no column holds no coordinate,
  // and no table of 16 GB is made for it before that is found.
  static std::size_t listed_count(const arma::mat& coords, int axes) {
    if (coords.n_rows > 0 && coords.n_cols < static_cast<arma::uword>(axes))
      throw bounds_error(kMatBounds);
    return coords.n_rows;
  }

  struct Cursor {};

  std::size_t size() const { return index.size(); }
  std::size_t at(std::size_t v) const { return index[v]; }
  // Whether voxel v's result is the one left in its grid place. A voxel may
  // be listed again with other coordinates of the same truncation (2 and
  // 2.5), and so other sums; a loop in list order leaves the last one.
  bool is_last(std::size_t v) const { return last.empty() || last[v] != 0; }
  // Grid index of voxel v; throws when v is the first one out of bounds.
  std::size_t checked_at(std::size_t v) const {
    if (v >= n_valid) throw bounds_error(bounds_message);
    return index[v];
  }
  // Stored coordinate on `axis`; a slice has the single plane 0.
  double coord(std::size_t v, int axis) const {
    return axis < axes ? coords.at(v, axis) : 0.0;
  }
  PlacedWindow place(WindowWalk& walk, Cursor&, std::size_t v) const {
    return walk.place(coord(v, 0), coord(v, 1), coord(v, 2));
  }

 private:
  // Converts voxels [from, to) to grid indices; `ascending` is cleared when
  // a place is not above the one before it within the block. Throws at the
  // first bad coordinate, with the block's earlier voxels done.
  void convert_block(const Grid& grid, std::size_t from, std::size_t to,
                     unsigned char& ascending) {
    const std::size_t sizes[3] = {grid.d0, grid.d1, grid.d2};
    for (std::size_t v = from; v < to; ++v) {
      std::size_t pos[3] = {0, 0, 0};
      for (int a = 0; a < axes; ++a) {
        const double x = coords.at(v, a);
        if (!index_in_range(x, sizes[a])) throw BadCoordinate{v};
        pos[a] = static_cast<std::size_t>(x);
      }
      index[v] = grid.at(pos[0], pos[1], pos[2]);
      if (v > from && index[v - 1] >= index[v]) ascending = 0;
    }
  }

  // Voxel tables come ordered by grid place, which rules out any repeat:
  // every block ascends, and so does each step from one block to the next.
  bool strictly_ascending(const std::vector<unsigned char>& ascending) const {
    const std::size_t n = n_valid;
    for (std::size_t b = 0; b * kConversionsPerRun < n; ++b) {
      if (!ascending[b]) return false;
      const std::size_t first = b * kConversionsPerRun;
      if (first > 0 && index[first - 1] >= index[first]) return false;
    }
    return true;
  }

  // From the end of the list, the first voxel met at a place is its last.
  // A bit per place when the grid is not much larger than the list, a sort
  // of the places otherwise.
  void mark_last(std::size_t places) {
    const std::size_t n = n_valid;
    last.assign(n, 0);
    if (places / 64 <= n) {
      std::vector<bool> seen(places, false);
      for (std::size_t v = n; v-- > 0;) {
        if (seen[index[v]]) continue;
        seen[index[v]] = true;
        last[v] = 1;
      }
      return;
    }
    std::vector<std::size_t> by_place(n);
    for (std::size_t v = 0; v < n; ++v) by_place[v] = v;
    std::stable_sort(by_place.begin(), by_place.end(),
                     [&](std::size_t x, std::size_t y) { return index[x] < index[y]; });
    for (std::size_t k = 0; k < n; ++k)
      if (k + 1 == n || index[by_place[k + 1]] != index[by_place[k]])
        last[by_place[k]] = 1;
  }
};

// The voxels a high-level filter computes: the set cells of a grid mask in
// ascending order (every cell when `set` is null), at whole coordinates
// worked out from their index. A thread's cursor keeps the coordinates of
// its last voxel, so that the next cell of the grid takes a step instead of
// two divisions.
struct MaskedVoxels {
  const int* set;
  std::size_t n;
  std::size_t d0, d1;

  struct Cursor {
    bool placed = false;
    std::size_t at = 0, r = 0, c = 0, l = 0;
  };

  std::size_t size() const { return n; }
  std::size_t at(std::size_t v) const {
    return set ? static_cast<std::size_t>(set[v]) : v;
  }
  std::size_t checked_at(std::size_t v) const { return at(v); }
  bool is_last(std::size_t) const { return true; }
  PlacedWindow place(WindowWalk& walk, Cursor& cursor, std::size_t v) const {
    const std::size_t x = at(v);
    if (cursor.placed && x == cursor.at + 1) {
      if (++cursor.r == d0) {
        cursor.r = 0;
        if (++cursor.c == d1) {
          cursor.c = 0;
          ++cursor.l;
        }
      }
    } else {
      cursor.l = x / (d0 * d1);
      const std::size_t rest = x - cursor.l * d0 * d1;
      cursor.c = rest / d0;
      cursor.r = rest - cursor.c * d0;
    }
    cursor.at = x;
    cursor.placed = true;
    return walk.place(static_cast<double>(cursor.r), static_cast<double>(cursor.c),
                      static_cast<double>(cursor.l));
  }
};

// A usable cell (inside, value and weight not NA) added to the two sums.
template <bool bilateral, typename Weigh>
inline void add_usable_cell(double value, double weight, double centre_value,
                            bool zero_weight_keeps_one, Weigh& similarity,
                            double& m, double& w_sum) {
  double s = 1.0;
  if (bilateral && !(zero_weight_keeps_one && weight == 0))
    s = similarity(value, centre_value);
  const double w = weight * s;
  w_sum = w_sum + std::fabs(w);
  m = m + w * value;
}

// Where the two sums of a voxel go: the filters' two results, each sum in
// its own array.
struct SumsStore {
  double* m_out;
  double* w_out;
  void operator()(std::size_t at, double m, double w) const {
    m_out[at] = m;
    w_out[at] = w;
  }
};

// The weighted mean m / w itself, NA where it is not finite: what the two
// results of a filter divided in R, and their non-finite quotients set to
// NA, give (R's division is the same IEEE division).
struct MeanStore {
  double* out;
  double na;
  void operator()(std::size_t at, double m, double w) const {
    const double q = m / w;
    out[at] = std::isfinite(q) ? q : na;
  }
};

// What a filter loop does for voxel v before computing it: nothing, for
// results set to NA beforehand.
struct NoGaps {
  void operator()(std::size_t) const {}
};

// For voxels listed in ascending grid order (ListedVoxels::ascending): voxel
// v sets NA in the places between the voxel before it and itself, and the
// last voxel also in those after it, so that every place of the results is
// written once, by the thread that computes the voxel reaching it, instead
// of being filled with NA first in a loop of its own.
struct NaGaps {
  const ListedVoxels* voxels;
  std::size_t places;
  double* out[2];  // the second may be null
  double na;

  void operator()(std::size_t v) const {
    const std::size_t at = voxels->at(v);
    fill(v == 0 ? 0 : voxels->at(v - 1) + 1, at);
    if (v + 1 == voxels->size()) fill(at + 1, places);
  }

 private:
  void fill(std::size_t from, std::size_t to) const {
    for (double* o : out)
      if (o) std::fill(o + from, o + to, na);
  }
};

// One window wholly inside the grid, its pair weights shared, once values
// no longer repeat: every weight the window needs is gathered first (kept by
// a neighbour, the equal-value one, or a difference to work out), those to
// work out go through the batch together, and the sums are then formed
// cell by cell in visiting order as in the other loops. Weights of cells
// past an NA that cuts the window short are worked out too; they are the
// weights those cells have, so keeping them changes nothing.
inline void batched_window(const PlacedWindow& cells, const double* values, std::size_t at,
                           std::size_t row, double centre_value, bool zero_weight_keeps_one,
                           bool propagate_na, double na, const RepeatedSimilarity& similarity,
                           PairCache& pairs, SimilarityBatch& batch, double* value_of,
                           double* s, double& m, double& w_sum) {
  const Similarity& plain = *similarity.plain();
  const double equal = similarity.equal();
  const bool centre_finite = std::isfinite(centre_value);
  pairs.begin(at, row);
  batch.clear();
  for (std::size_t t = 0; t < cells.n; ++t) {
    const double value = values[cells.offset[t]];
    value_of[t] = value;
    const double weight = cells.weight[t];
    if (is_r_na(value) || is_r_na(weight)) continue;
    if (zero_weight_keeps_one && weight == 0) {
      s[t] = 1.0;
      continue;
    }
    if (pairs.kept(t, at, row, s[t])) continue;
    if (value == centre_value && centre_finite) {
      s[t] = equal;
    } else if (centre_finite && std::isfinite(value)) {
      batch.add(t, value - centre_value);
    } else {
      s[t] = plain(value, centre_value);
    }
  }
  batch.run(s);
  if (centre_finite) {
    for (std::size_t t = 0; t < cells.n; ++t) {
      const double value = value_of[t];
      const double weight = cells.weight[t];
      if (is_r_na(value) || is_r_na(weight) || !std::isfinite(value) ||
          (zero_weight_keeps_one && weight == 0))
        continue;
      pairs.keep(t, row, s[t]);
    }
  }
  // Local sums, so that they stay in registers (the references could alias
  // the arrays).
  double m_local = m, w_local = w_sum;
  for (std::size_t t = 0; t < cells.n; ++t) {
    const double value = value_of[t];
    const double weight = cells.weight[t];
    if (!is_r_na(value) && !is_r_na(weight)) {
      const double w = weight * s[t];
      w_local = w_local + std::fabs(w);
      m_local = m_local + w * value;
    } else if (propagate_na) {
      m_local = na;
      break;
    }
  }
  m = m_local;
  w_sum = w_local;
}

// The two sums of every listed voxel: m = sum of w * value (NA when cut
// short), w = sum of |w| over the cells visited, handed to `store`.
// `zero_weight_keeps_one`: the slice filter leaves the similarity at 1 for
// a zero operator weight; the volume filter weighs every usable cell. The
// plain filter is compiled apart from the bilateral one so that, with no
// density call in its loop, the two sums stay in registers; a window wholly
// inside the grid has a loop of its own without the inside test.
// `make_weigh` makes each thread's similarity (which may keep a memo).
// With `layout` (bilateral only), the weights of windows wholly inside the
// grid are shared between the two voxels of a pair; a thread then takes
// runs of several slices, so that a voxel's forward neighbours are mostly
// its own. `gaps(v)` runs first for every voxel (NoGaps, or NaGaps above).
template <bool bilateral, typename Voxels, typename MakeWeigh, typename Store,
          typename Gaps>
void weighted_sums(Threads threads, const Grid& grid, const Window& op,
                   const Voxels& voxels, bool zero_weight_keeps_one, bool propagate_na,
                   MakeWeigh make_weigh, Store store, Gaps gaps,
                   const PairLayout* layout = nullptr) {
  // Only the voxel that leaves its result in a place is computed, so that
  // no two threads write one place. R's NA is read here, on the calling
  // thread.
  const double na = NA_REAL;
  using Weigh = decltype(make_weigh());
  struct Work {
    WindowWalk walk;
    Weigh similarity;
    typename Voxels::Cursor cursor;
    std::unique_ptr<PairCache> pairs;
    // Made once the memo gives up, when its similarity allows it.
    std::unique_ptr<SimilarityBatch> batch;
    std::vector<double> cell_value, cell_similarity;
    bool batch_tried = false;
  };
  // A run that shares pair weights starts with its forward weights unknown
  // for a ring of voxels, so runs span several rings; but no more than a
  // quarter of a thread's share, so that a volume of a few runs is still
  // spread evenly over the threads. The weights are the same whichever
  // run computes them.
  std::size_t grain = kVoxelsPerRun;
  if (layout) {
    const std::size_t share = voxels.size() / (4 * static_cast<std::size_t>(threads.count()));
    grain = std::max(kVoxelsPerRun, std::max(2 * layout->ring, std::min(8 * layout->ring, share)));
  }
  parallel_for(threads, voxels.size(), grain,
               [&] {
                 return Work{WindowWalk(grid, op), make_weigh(), {},
                             layout ? std::make_unique<PairCache>(layout) : nullptr};
               },
               [&](Work& work, std::size_t v) {
    WindowWalk& walk = work.walk;
    Weigh& similarity = work.similarity;
    gaps(v);
    if (!voxels.is_last(v)) return;
    const std::size_t at = voxels.at(v);
    const double centre_value = grid.values[at];
    const PlacedWindow cells = voxels.place(walk, work.cursor, v);
    double m = 0.0;
    double w_sum = 0.0;
    if (bilateral && cells.all_inside && work.pairs && at - cells.first == layout->centre) {
      PairCache& pairs = *work.pairs;
      const std::size_t row = at % layout->ring;
      const double* values = grid.values + cells.first;
      if constexpr (std::is_same<Weigh, RepeatedSimilarity>::value) {
        if (!work.batch_tried && similarity.plain()) {
          work.batch_tried = true;
          if (SimilarityBatch::applies(*similarity.plain())) {
            work.batch = std::make_unique<SimilarityBatch>(*similarity.plain(), cells.n);
            work.cell_value.resize(cells.n);
            work.cell_similarity.resize(cells.n);
          }
        }
        if (work.batch) {
          batched_window(cells, values, at, row, centre_value, zero_weight_keeps_one,
                         propagate_na, na, similarity, pairs, *work.batch,
                         work.cell_value.data(), work.cell_similarity.data(), m, w_sum);
          store(at, m, w_sum);
          return;
        }
      }
      pairs.begin(at, row);
      for (std::size_t t = 0; t < cells.n; ++t) {
        const double value = values[cells.offset[t]];
        const double weight = cells.weight[t];
        if (!is_r_na(value) && !is_r_na(weight)) {
          double s = 1.0;
          if (!(zero_weight_keeps_one && weight == 0))
            s = pairs(t, at, row, value, centre_value, similarity);
          const double w = weight * s;
          w_sum = w_sum + std::fabs(w);
          m = m + w * value;
        } else if (propagate_na) {
          m = na;
          break;
        }
      }
    } else if (cells.all_inside) {
      const double* values = grid.values + cells.first;
      for (std::size_t t = 0; t < cells.n; ++t) {
        const double value = values[cells.offset[t]];
        const double weight = cells.weight[t];
        if (!is_r_na(value) && !is_r_na(weight)) {
          add_usable_cell<bilateral>(value, weight, centre_value,
                                     zero_weight_keeps_one, similarity, m, w_sum);
        } else if (propagate_na) {
          m = na;
          break;
        }
      }
    } else {
      for (std::size_t t = 0; t < cells.n; ++t) {
        const double weight = cells.weight[t];
        if (cells.inside(t)) {
          const double value = grid.values[cells.grid_index(t)];
          if (!is_r_na(value) && !is_r_na(weight)) {
            add_usable_cell<bilateral>(value, weight, centre_value,
                                       zero_weight_keeps_one, similarity, m,
                                       w_sum);
            continue;
          }
        }
        if (propagate_na) {
          m = na;
          break;
        }
      }
    }
    store(at, m, w_sum);
  });
}

// Fills `buffer` with the values selected under the window; false when the
// voxel is cut short. Rule order: outside, NA value, NA weight, zero weight.
bool median_window_values(const Grid& grid, const PlacedWindow& cells,
                          bool propagate_na, std::vector<double>& buffer) {
  buffer.clear();
  for (std::size_t t = 0; t < cells.n; ++t) {
    if (!cells.inside(t) || is_r_na(grid.values[cells.grid_index(t)])) {
      if (propagate_na) return false;
      continue;
    }
    const double weight = cells.weight[t];
    if (is_r_na(weight) || weight == 0) continue;
    buffer.push_back(grid.values[cells.grid_index(t)]);
  }
  return true;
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
    // A short vector would be read past its end: the same failure as a
    // checked read there, worded with the rule.
    if (dims.size() < 3)
      throw std::out_of_range(dims_name + " must have three elements, not " +
                              std::to_string(dims.size()) +
                              " (index out of bounds)");
    if (dims.size() > 3)
      throw std::invalid_argument(dims_name + " must have three elements, not " +
                                  std::to_string(dims.size()));
    std::int64_t counts[3];
    for (int a = 0; a < 3; ++a) {
      if (dims[a] == NA_INTEGER)
        throw std::invalid_argument(dims_name + " must not be NA (position " +
                                    std::to_string(a + 1) + ")");
      if (dims[a] < 0)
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

Window volume_window_of(const double* weights, const Dimensions& dims) {
  return Window{weights, dims.d[0], dims.d[1], dims.d[2], centre_offset(dims.d[0]),
                centre_offset(dims.d[1]), centre_offset(dims.d[2])};
}

Window volume_window(const Rcpp::NumericVector& values, const Dimensions& dims) {
  return volume_window_of(values.begin(), dims);
}

Rcpp::NumericVector volume_result(Threads threads, const Dimensions& dims) {
  Rcpp::NumericVector out = numeric_filled(threads, dims.count, NA_REAL);
  set_dims(out, {static_cast<int>(dims.d[0]), static_cast<int>(dims.d[1]),
                 static_cast<int>(dims.d[2])});
  return out;
}

// A volume and its operator, both checked against their dimension vectors
// before any value is read.
struct VolumeInputs {
  Dimensions volume;
  Dimensions weights;
  Window op;
  Grid grid;

  VolumeInputs(const Rcpp::NumericVector& volume_values,
               const Rcpp::IntegerVector& volume_dims,
               const Rcpp::NumericVector& operator_values,
               const Rcpp::IntegerVector& operator_dims)
      : volume(volume_dims, volume_values.size(), "volume_dims", "volume_values"),
        weights(operator_dims, operator_values.size(), "operator_dims",
                "operator_values"),
        op(volume_window(operator_values, weights)),
        grid{volume_values.begin(), volume.d[0], volume.d[1], volume.d[2]} {}
};

// A slice and its operator matrix, seen as a one-plane grid and window.
struct SliceInputs {
  Window op;
  Grid grid;

  SliceInputs(const arma::mat& slice, const arma::mat& operator_matrix)
      : op(slice_window(operator_matrix)),
        grid{slice.memptr(), slice.n_rows, slice.n_cols, 1} {}
};

// The weighted filter of the listed voxels, bilateral or plain, its sums
// handed to `store`.
template <typename Voxels, typename Store, typename Gaps = NoGaps>
void weighted_filter(Threads threads, const Grid& grid, const Window& op,
                     const Voxels& voxels, bool bilateral, bool zero_weight_keeps_one,
                     bool propagate_na, Store store, Gaps gaps = Gaps()) {
  // The spread and peak serve only the similarity weights; without them
  // nothing reads the listed values.
  if (bilateral) {
    const Similarity similarity = similarity_of(threads, grid, voxels);
    const SimilarityTable table(threads, similarity, grid.values,
                                grid.d0 * grid.d1 * grid.d2);
    if (table.empty()) {
      const PairLayout layout(grid, op);
      // Each thread's cache holds ring x slots weights: beyond kPairCacheCells
      // (64 MB a thread) the weights are worked out in each window instead,
      // which gives the same bits.
      const bool shared = layout.slots > 0 && layout.slots <= kPairCacheCells / layout.ring;
      weighted_sums<true>(threads, grid, op, voxels, zero_weight_keeps_one,
                          propagate_na, [&] { return RepeatedSimilarity(similarity); },
                          store, gaps, shared ? &layout : nullptr);
    } else {
      weighted_sums<true>(threads, grid, op, voxels, zero_weight_keeps_one,
                          propagate_na, [&] { return TableSimilarity{&table}; }, store,
                          gaps);
    }
  } else {
    weighted_sums<false>(threads, grid, op, voxels, zero_weight_keeps_one, propagate_na,
                         [] { return Similarity{0.0, 0.0}; }, store, gaps);
  }
}

Rcpp::List weighted_sums_list(const Grid& grid, const Window& op,
                              const ListedVoxels& voxels, bool bilateral,
                              bool zero_weight_keeps_one, bool propagate_na,
                              Rcpp::NumericVector m_res, Rcpp::NumericVector w_res,
                              Threads threads) {
  weighted_filter(threads, grid, op, voxels, bilateral, zero_weight_keeps_one, propagate_na,
                  SumsStore{m_res.begin(), w_res.begin()});
  return Rcpp::List::create(Rcpp::Named("Mres") = m_res,
                            Rcpp::Named("Wres") = w_res);
}

// Scratch space of one thread of the median filters.
struct MedianWork {
  WindowWalk walk;
  std::vector<double> buffer;
  SectionMedians sections;
};

// Whether every cell of the operator is selected (no weight NA or 0), so
// that a window wholly inside the grid and free of NaN takes all its values.
bool selects_every_cell(const Window& op) {
  const std::size_t n = op.o0 * op.o1 * op.o2;
  for (std::size_t c = 0; c < n; ++c)
    if (is_r_na(op.weights[c]) || op.weights[c] == 0) return false;
  return op.o0 <= 64;
}

// A failing voxel (a bad coordinate, or nothing selected) fails the call
// with its own error even when a later voxel also fails, as in list order;
// so every voxel is computed, and only the last at a place is written.
template <typename Voxels, typename Gaps = NoGaps>
void median_filter(Threads threads, const Grid& grid, const Window& op,
                   const Voxels& voxels, bool propagate_na, double* result,
                   Gaps gaps = Gaps()) {
  const double na = NA_REAL;
  const bool every_cell = selects_every_cell(op);
  struct Work {
    MedianWork median;
    typename Voxels::Cursor cursor;
  };
  parallel_for(threads, voxels.size(), kVoxelsPerRun,
               [&] {
                 Work work{MedianWork{WindowWalk(grid, op), {},
                                      SectionMedians(grid.values, grid.d0, grid.d1,
                                                     every_cell ? op.o0 : 1, op.o1,
                                                     op.o2)},
                           {}};
                 work.median.buffer.reserve(op.o0 * op.o1 * op.o2);
                 return work;
               },
               [&](Work& work, std::size_t v) {
    const std::size_t at = voxels.checked_at(v);
    gaps(v);
    const PlacedWindow cells = voxels.place(work.median.walk, work.cursor, v);
    double median;
    if (!(every_cell && cells.all_inside &&
          work.median.sections.median(cells.first, median))) {
      const bool complete =
          median_window_values(grid, cells, propagate_na, work.median.buffer);
      median = complete ? median_nan_last(work.median.buffer) : na;
    }
    if (voxels.is_last(v)) result[at] = median;
  });
}

// The grid of a mask scan, checked: three positive axes of at most
// 2^31 - 1 voxels in all (positions are returned as R integers), and one
// mask value per voxel.
MaskShape checked_mask_shape(const Rcpp::LogicalVector& mask,
                             const Rcpp::IntegerVector& dims, const char* fn) {
  MaskShape shape{};
  checked_mask_grid(mask.size(), dims, fn, shape.d);
  return shape;
}

// One byte per voxel, set where the mask is TRUE (not NA).
std::vector<unsigned char> set_bytes(const Rcpp::LogicalVector& mask, Threads threads) {
  const std::size_t n = static_cast<std::size_t>(mask.size());
  const int* m = mask.begin();
  const int yes = TRUE;
  std::vector<unsigned char> set(n);
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  parallel_for(threads, n / kBlock + (n % kBlock != 0), 1, [&](std::size_t b) {
    for (std::size_t x = b * kBlock; x < std::min(n, (b + 1) * kBlock); ++x)
      set[x] = m[x] == yes;
  });
  return set;
}

}  // namespace

// The slice's results are allocated unset: a list in grid order (as the
// voxel tables come) sets every place once in the filter's own loop, any
// other list after an NA fill.
Rcpp::List filtrage2D_cpp(Threads threads, const arma::mat& slice,
                          const arma::mat& operator_matrix,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na) {
  const SliceInputs in(slice, operator_matrix);
  const ListedVoxels voxels(threads, voxel_coords, in.grid, 2, kMatBounds,
                            BoundsCheck::up_front);
  const R_xlen_t places = static_cast<R_xlen_t>(slice.n_elem);
  Rcpp::NumericVector m_res(protected_alloc(REALSXP, places));
  Rcpp::NumericVector w_res(protected_alloc(REALSXP, places));
  set_dims(m_res, {static_cast<int>(slice.n_rows), static_cast<int>(slice.n_cols)});
  set_dims(w_res, {static_cast<int>(slice.n_rows), static_cast<int>(slice.n_cols)});
  const SumsStore store{m_res.begin(), w_res.begin()};
  const double na = NA_REAL;
  if (voxels.ascending && voxels.size() > 0) {
    weighted_filter(threads, in.grid, in.op, voxels, bilateral, true, propagate_na,
                    store,
                    NaGaps{&voxels, slice.n_elem, {m_res.begin(), w_res.begin()}, na});
  } else {
    fill_parallel(threads, m_res.begin(), slice.n_elem, na);
    fill_parallel(threads, w_res.begin(), slice.n_elem, na);
    weighted_filter(threads, in.grid, in.op, voxels, bilateral, true, propagate_na,
                    store);
  }
  return Rcpp::List::create(Rcpp::Named("Mres") = m_res, Rcpp::Named("Wres") = w_res);
}

// The result is made as the R matrix itself, not as a matrix copied into
// one afterwards, and set as the weighted filter's are.
Rcpp::NumericVector filtrage2Dmed_cpp(Threads threads, const arma::mat& slice,
                                      const arma::mat& operator_matrix,
                                      const arma::mat& voxel_coords, bool propagate_na) {
  const SliceInputs in(slice, operator_matrix);
  const ListedVoxels voxels(threads, voxel_coords, in.grid, 2, kMatBounds,
                            BoundsCheck::in_turn);
  Rcpp::NumericVector result(
      protected_alloc(REALSXP, static_cast<R_xlen_t>(slice.n_elem)));
  set_dims(result, {static_cast<int>(slice.n_rows), static_cast<int>(slice.n_cols)});
  const double na = NA_REAL;
  // A list cut short by a bad coordinate fails before its last voxel, so
  // the places after the last good one need no NA.
  if (voxels.ascending && voxels.size() > 0) {
    median_filter(threads, in.grid, in.op, voxels, propagate_na, result.begin(),
                  NaGaps{&voxels, slice.n_elem, {result.begin(), nullptr}, na});
  } else {
    fill_parallel(threads, result.begin(), slice.n_elem, na);
    median_filter(threads, in.grid, in.op, voxels, propagate_na, result.begin());
  }
  return result;
}

Rcpp::List filtrage3D_cpp(Threads threads, const Rcpp::NumericVector& volume_values,
                          const Rcpp::IntegerVector& volume_dims,
                          const Rcpp::NumericVector& operator_values,
                          const Rcpp::IntegerVector& operator_dims,
                          const arma::mat& voxel_coords, bool bilateral,
                          bool propagate_na) {
  const VolumeInputs in(volume_values, volume_dims, operator_values, operator_dims);
  const ListedVoxels voxels(threads, voxel_coords, in.grid, 3, kCubeBounds,
                            BoundsCheck::up_front);
  return weighted_sums_list(in.grid, in.op, voxels, bilateral, false, propagate_na,
                            volume_result(threads, in.volume), volume_result(threads, in.volume), threads);
}

Rcpp::NumericVector filtrage3Dmed_cpp(Threads threads,
                                      const Rcpp::NumericVector& volume_values,
                                      const Rcpp::IntegerVector& volume_dims,
                                      const Rcpp::NumericVector& operator_values,
                                      const Rcpp::IntegerVector& operator_dims,
                                      const arma::mat& voxel_coords,
                                      bool propagate_na) {
  const VolumeInputs in(volume_values, volume_dims, operator_values, operator_dims);
  const ListedVoxels voxels(threads, voxel_coords, in.grid, 3, kCubeBounds,
                            BoundsCheck::in_turn);
  Rcpp::NumericVector result = volume_result(threads, in.volume);
  median_filter(threads, in.grid, in.op, voxels, propagate_na, result.begin());
  return result;
}

}  // namespace sorvane

namespace sorvane {

Rcpp::NumericVector mask_positions_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                       const Rcpp::IntegerVector& dims) {
  const MaskShape shape = checked_mask_shape(mask, dims, "mask_positions");
  const std::vector<unsigned char> set = set_bytes(mask, threads);
  std::vector<int> index;
  std::vector<std::size_t> counts;
  mask_index(threads, set.data(), shape, index, counts);
  const std::int64_t n = static_cast<std::int64_t>(index.size());
  const std::int64_t cells[2] = {n, 3};
  Rcpp::NumericVector out(protected_alloc(REALSXP, checked_element_count(cells, 2, "positions")));
  set_dims(out, {static_cast<int>(n), 3});
  positions_of(threads, index, shape, out.begin());
  return out;
}

Rcpp::LogicalVector window_reach_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                     const Rcpp::IntegerVector& dims,
                                     const Rcpp::IntegerVector& reach) {
  const MaskShape shape = checked_mask_shape(mask, dims, "window_reach");
  if (reach.size() != 3)
    throw std::invalid_argument("window_reach: reach must have 3 elements");
  std::size_t r[3];
  for (int a = 0; a < 3; ++a) {
    if (reach[a] == NA_INTEGER || reach[a] < 0)
      throw std::invalid_argument("window_reach: reach must be non-negative whole numbers");
    r[a] = static_cast<std::size_t>(reach[a]);
  }
  const std::vector<unsigned char> set = set_bytes(mask, threads);
  std::vector<unsigned char> reached(shape.size()), work;
  window_reach(threads, set.data(), shape, r, reached.data(), work);
  Rcpp::LogicalVector out(protected_alloc(LGLSXP, static_cast<R_xlen_t>(shape.size())));
  int* o = out.begin();
  const std::size_t n = shape.size();
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  parallel_for(threads, n / kBlock + (n % kBlock != 0), 1, [&](std::size_t b) {
    for (std::size_t x = b * kBlock; x < std::min(n, (b + 1) * kBlock); ++x)
      o[x] = reached[x] ? TRUE : FALSE;
  });
  set_dims(out, {dims[0], dims[1], dims[2]});
  return out;
}

}  // namespace sorvane

namespace sorvane {
namespace {

// An image's values as R gives them to filter_image: integer, logical or
// double, one per voxel of `shape`.
void check_image_values(const Rcpp::RObject& values, const MaskShape& shape,
                        const char* fn) {
  const int type = TYPEOF(values);
  if (type != INTSXP && type != LGLSXP && type != REALSXP)
    throw std::invalid_argument(std::string(fn) +
                                ": values must be a numeric or logical vector");
  if (static_cast<std::size_t>(Rf_xlength(values)) != shape.size())
    throw std::invalid_argument(std::string(fn) + ": values must have " +
                                std::to_string(shape.size()) +
                                " elements, one per voxel of dims");
}

// The values as doubles with NA outside the mask, as as.double() and
// values[!inside] <- NA make them in R (a missing integer becomes NA); a
// double image wholly inside its mask is read where it stands. The pointers
// into R's memory are taken here, on the calling thread.
class WorkingGrid {
 public:
  WorkingGrid(Threads threads, const Rcpp::RObject& values, const unsigned char* inside,
              bool whole, std::size_t n) {
    const double na = NA_REAL;
    const int na_int = NA_INTEGER;
    if (TYPEOF(values) == REALSXP) {
      const double* in = REAL(values);
      if (whole) {
        data_ = in;
        return;
      }
      buffer_.resize(n);
      double* out = buffer_.data();
      blocks(threads, n, [&](std::size_t x) { out[x] = inside[x] ? in[x] : na; });
    } else {
      const int* in = TYPEOF(values) == INTSXP ? INTEGER(values) : LOGICAL(values);
      buffer_.resize(n);
      double* out = buffer_.data();
      blocks(threads, n, [&](std::size_t x) {
        out[x] = inside[x] && in[x] != na_int ? static_cast<double>(in[x]) : na;
      });
    }
    data_ = buffer_.data();
  }

  const double* data() const { return data_; }

 private:
  template <typename Body>
  static void blocks(Threads threads, std::size_t n, Body body) {
    constexpr std::size_t kBlock = std::size_t{1} << 15;
    parallel_for(threads, n / kBlock + (n % kBlock != 0), 1, [&](std::size_t b) {
      for (std::size_t x = b * kBlock; x < std::min(n, (b + 1) * kBlock); ++x) body(x);
    });
  }

  const double* data_ = nullptr;
  ParallelBuffer<double> buffer_;
};

// The ascending positions of the voxels for which keep(x) holds.
template <typename Keep>
std::vector<int> positions_where(Threads threads, std::size_t n, Keep keep) {
  std::vector<int> out;
  std::vector<std::size_t> counts;
  select_parallel(threads, n, keep, out, counts);
  return out;
}

MaskedVoxels masked_voxels(const std::vector<int>& index, bool every, const MaskShape& shape) {
  return MaskedVoxels{every ? nullptr : index.data(), index.size(), shape.d[0], shape.d[1]};
}

}  // namespace

Rcpp::NumericVector image_scan_cpp(Threads threads, const Rcpp::RObject& values,
                                   const Rcpp::IntegerVector& dims,
                                   const Rcpp::LogicalVector& inside) {
  const MaskShape shape = checked_mask_shape(inside, dims, "image_scan");
  check_image_values(values, shape, "image_scan");
  const std::vector<unsigned char> set = set_bytes(inside, threads);
  const std::size_t n = shape.size();
  const bool real = TYPEOF(values) == REALSXP;
  const double* reals = real ? REAL(values) : nullptr;
  const int* ints = real ? nullptr
                         : (TYPEOF(values) == INTSXP ? INTEGER(values) : LOGICAL(values));
  const int na_int = NA_INTEGER;
  struct Part {
    double count, low, high, first;
  };
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t blocks = n / kBlock + (n % kBlock != 0);
  std::vector<Part> parts(blocks);
  // Blocks are combined in grid order, with the comparisons of a loop in
  // that order, so the first value and the extremes are those R finds.
  parallel_for(threads, blocks, 1, [&](std::size_t b) {
    Part part{0, 0, 0, 0};
    for (std::size_t x = b * kBlock; x < std::min(n, (b + 1) * kBlock); ++x) {
      if (!set[x]) continue;
      double value;
      if (real) {
        value = reals[x];
        if (std::isnan(value)) continue;
      } else {
        if (ints[x] == na_int) continue;
        value = static_cast<double>(ints[x]);
      }
      if (part.count == 0) {
        part.first = part.low = part.high = value;
      } else {
        if (value < part.low) part.low = value;
        if (value > part.high) part.high = value;
      }
      ++part.count;
    }
    parts[b] = part;
  });
  Part all{0, NA_REAL, NA_REAL, NA_REAL};
  for (const Part& part : parts) {
    if (part.count == 0) continue;
    if (all.count == 0) {
      all = part;
      continue;
    }
    if (part.low < all.low) all.low = part.low;
    if (part.high > all.high) all.high = part.high;
    all.count += part.count;
  }
  return Rcpp::NumericVector::create(all.count, all.low, all.high, all.first);
}

Rcpp::NumericVector filter_image_cpp(Threads threads, const Rcpp::RObject& values,
                                     const Rcpp::IntegerVector& dims,
                                     const Rcpp::LogicalVector& inside,
                                     const Rcpp::NumericVector& operator_values,
                                     const Rcpp::IntegerVector& operator_dims, int method) {
  const MaskShape shape = checked_mask_shape(inside, dims, "filter_image");
  check_image_values(values, shape, "filter_image");
  const Dimensions weights(operator_dims, operator_values.size(), "operator_dims",
                           "operator_values");
  if (method < 0 || method > 2)
    throw std::invalid_argument("filter_image: method must be 0 (gaussian), 1 (bilateral) "
                                "or 2 (median)");
  const std::size_t n = shape.size();
  const std::vector<unsigned char> set = set_bytes(inside, threads);
  const std::vector<int> inside_index =
      positions_where(threads, n, [&](std::size_t x) { return set[x] != 0; });
  const bool whole = inside_index.size() == n;
  const WorkingGrid working(threads, values, set.data(), whole, n);
  const Grid grid{working.data(), shape.d[0], shape.d[1], shape.d[2]};
  const double* v = grid.values;
  // Voxels of the mask without a value (NA, or NaN: R's is.na).
  const std::vector<int> missing_index =
      positions_where(threads, n, [&](std::size_t x) { return set[x] && std::isnan(v[x]); });
  const bool complete = missing_index.empty();
  const MaskedVoxels in_mask = masked_voxels(inside_index, whole, shape);

  Rcpp::NumericVector out = numeric_filled(threads, static_cast<R_xlen_t>(n), NA_REAL);
  set_dims(out, {dims[0], dims[1], dims[2]});
  const MeanStore mean{out.begin(), NA_REAL};
  // A single slice goes through the slice filter's rule for zero weights.
  const bool slice = shape.d[2] == 1;
  if (method == 0) {
    weighted_filter(threads, grid, volume_window(operator_values, weights), in_mask, false, slice,
                    false, mean);
    return out;
  }
  std::vector<int> present_index;
  if (!complete)
    present_index =
        positions_where(threads, n, [&](std::size_t x) { return set[x] && !std::isnan(v[x]); });
  const MaskedVoxels present = complete ? in_mask : masked_voxels(present_index, false, shape);
  if (method == 1) {
    const Window op = volume_window(operator_values, weights);
    weighted_filter(threads, grid, op, present, true, slice, false, mean);
    // Voxels without a value keep the plain Gaussian mean of their neighbours.
    if (!complete)
      weighted_filter(threads, grid, op, masked_voxels(missing_index, false, shape), false, slice,
                      false, mean);
    return out;
  }
  // The median of every cell of the window: a voxel whose whole window is
  // missing has no median and stays NA.
  const std::vector<double> ones(static_cast<std::size_t>(weights.count), 1.0);
  const Window op = volume_window_of(ones.data(), weights);
  if (complete) {
    median_filter(threads, grid, op, in_mask, false, out.begin());
    return out;
  }
  std::vector<unsigned char> has_value(n), reached(n), work;
  const std::size_t reach[3] = {(weights.d[0] - 1) / 2, (weights.d[1] - 1) / 2,
                                (weights.d[2] - 1) / 2};
  for (int x : present_index) has_value[static_cast<std::size_t>(x)] = 1;
  window_reach(threads, has_value.data(), shape, reach, reached.data(), work);
  const std::vector<int> listed =
      positions_where(threads, n, [&](std::size_t x) { return set[x] && reached[x]; });
  median_filter(threads, grid, op, masked_voxels(listed, false, shape), false, out.begin());
  return out;
}

}  // namespace sorvane
