// The worker pool (core/thread_pool.h) and the loops on it (core/parallel.h)
// under load, for a build with ThreadSanitizer (make tsan): many short jobs
// of random sizes, grains, slot and thread counts, pauses that let the
// workers fall asleep between jobs or catch them spinning, nested loops,
// failing iterations, the pool stopped and started again, and two kernels
// whose threads claim or split shared arrays (the mirror grid's sort, the
// group search's layers) and the hemisphere kernels. Every result is checked against the same work
// done in order on one thread; a race the checks cannot see is
// ThreadSanitizer's to report.
//
//   pool_stress [rounds [seed]]
//
// Prints one line per kind of job and exits with 1 on a wrong result.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/group_search.h"
#include "core/hemispheres.h"
#include "core/mirror_grid.h"
#include "core/parallel.h"
#include "core/thread_pool.h"

namespace sorvane {
// The library keeps its count in src/threads.cpp and hands it to the loops
// from the entry points; here the calling thread sets it before each loop and
// hands it down the same way. It is a plain int on purpose: a worker reading
// it would be a race for ThreadSanitizer to report.
int threads_now = 1;
int thread_count() { return threads_now; }
}  // namespace sorvane

namespace {

int failures = 0;

void fail(const std::string& what) {
  if (++failures <= 20) std::fprintf(stderr, "pool_stress: %s\n", what.c_str());
}

std::size_t pick(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

// A short wait between jobs: none (the workers are spinning), a few
// microseconds, or longer than the spin so that they have gone to sleep.
void pause(std::mt19937_64& rng) {
  switch (pick(rng, 0, 5)) {
    case 0:
      std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 1, 50)));
      break;
    case 1:
      std::this_thread::sleep_for(std::chrono::microseconds(pick(rng, 250, 1500)));
      break;
    default:
      break;
  }
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// The pool itself: each run done exactly once, by a slot below the job's
// count, each slot used by one thread at a time (its record is written
// without a lock).
void raw_jobs(std::mt19937_64& rng, int rounds) {
  struct Ctx {
    std::vector<std::uint32_t> done;        // times each run was done
    std::vector<std::vector<std::size_t>> by_slot;  // runs each slot did
    std::size_t slots;
    std::atomic<int> bad_slot{0};
  };
  for (int k = 0; k < rounds; ++k) {
    Ctx ctx;
    const std::size_t runs = pick(rng, 0, 3) == 0 ? pick(rng, 0, 3) : pick(rng, 1, 400);
    ctx.slots = pick(rng, 1, 12);
    ctx.done.assign(runs, 0);
    ctx.by_slot.assign(ctx.slots, {});
    const sorvane::detail::PoolJob job{
        [](void* c, std::size_t slot, std::size_t r) noexcept {
          Ctx& x = *static_cast<Ctx*>(c);
          if (slot >= x.slots) {
            x.bad_slot.fetch_add(1);
            return;
          }
          x.done[r] += 1;
          x.by_slot[slot].push_back(r);
        },
        &ctx, runs, ctx.slots};
    sorvane::detail::run_on_threads(job);
    if (ctx.bad_slot.load() != 0) fail("a run was given a slot beyond the job's");
    std::size_t total = 0;
    for (auto& s : ctx.by_slot) total += s.size();
    if (total != runs) fail("raw job: " + std::to_string(total) + " runs for " +
                            std::to_string(runs));
    for (std::size_t r = 0; r < runs; ++r)
      if (ctx.done[r] != 1) {
        fail("raw job: run " + std::to_string(r) + " done " + std::to_string(ctx.done[r]) +
             " times");
        break;
      }
    pause(rng);
  }
}

// Workers asleep are woken by a job that can use them: after a pause longer
// than their spin, a job of slow runs is joined by some worker. (Were they
// never woken, the calling thread would do every run alone, correctly but
// on one thread.) The job is tried a few times, since a loaded machine may
// keep a woken worker off a processor for a while.
void waking(std::mt19937_64& rng, int rounds) {
  for (int k = 0; k < rounds; ++k) {
    bool joined = false;
    for (int attempt = 0; attempt < 5 && !joined; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::atomic<int> by_workers{0};
      const sorvane::detail::PoolJob job{
          [](void* c, std::size_t slot, std::size_t) noexcept {
            if (slot > 0) static_cast<std::atomic<int>*>(c)->fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          },
          &by_workers, 24, pick(rng, 2, 6)};
      sorvane::detail::run_on_threads(job);
      joined = by_workers.load() > 0;
    }
    if (!joined) fail("waking: no sleeping worker joined a job of slow runs");
  }
}

// parallel_for with scratch state: every iteration once, its own output,
// and a state never shared by two threads at once (its counter is plain).
void loops(std::mt19937_64& rng, int rounds) {
  struct State {
    std::vector<std::uint64_t> buffer;
    std::size_t uses = 0;
  };
  for (int k = 0; k < rounds; ++k) {
    const std::size_t n = pick(rng, 0, 4) == 0 ? pick(rng, 0, 8) : pick(rng, 1, 6000);
    const std::size_t grain = pick(rng, 1, 80);
    sorvane::threads_now = static_cast<int>(pick(rng, 1, 12));
    const std::uint64_t salt = rng();
    std::vector<std::uint64_t> out(n, 0);
    std::vector<std::uint8_t> seen(n, 0);
    std::atomic<std::size_t> states{0};
    sorvane::parallel_for(
        sorvane::Threads(sorvane::thread_count()), n, grain,
        [&] {
          states.fetch_add(1);
          return State{std::vector<std::uint64_t>(4), 0};
        },
        [&](State& st, std::size_t i) {
          st.uses += 1;
          st.buffer[i % 4] = mix(i ^ salt);
          out[i] = st.buffer[i % 4] + 1;
          seen[i] += 1;
        });
    for (std::size_t i = 0; i < n; ++i)
      if (out[i] != mix(i ^ salt) + 1 || seen[i] != 1) {
        fail("loop: iteration " + std::to_string(i) + " of " + std::to_string(n) +
             " wrong or repeated");
        break;
      }
    const std::size_t runs = (n + grain - 1) / grain;
    const std::size_t most = runs < 2 || sorvane::threads_now < 2
                                 ? 1
                                 : std::min<std::size_t>(sorvane::threads_now, runs);
    if (states.load() > most)
      fail("loop: " + std::to_string(states.load()) + " states for at most " +
           std::to_string(most) + " threads");
    pause(rng);
  }
}

// A loop started in an iteration of another stays on that iteration's
// thread, and both give every result.
void nested(std::mt19937_64& rng, int rounds) {
  for (int k = 0; k < rounds; ++k) {
    const std::size_t outer = pick(rng, 2, 40), inner = pick(rng, 1, 60);
    sorvane::threads_now = static_cast<int>(pick(rng, 2, 8));
    std::vector<std::uint64_t> out(outer * inner, 0);
    std::vector<std::uint8_t> moved(outer, 0);
    sorvane::parallel_for(sorvane::Threads(sorvane::thread_count()), outer, 1, [&](std::size_t i) {
      const std::thread::id here = std::this_thread::get_id();
      std::uint8_t away = 0;
      sorvane::parallel_for(sorvane::Threads(sorvane::thread_count()), inner, 1, [&](std::size_t j) {
        if (std::this_thread::get_id() != here) away = 1;
        out[i * inner + j] = mix(i * 1000003 + j);
      });
      moved[i] = away;
    });
    for (std::size_t i = 0; i < outer; ++i) {
      if (moved[i]) fail("nested: an inner loop left its outer iteration's thread");
      for (std::size_t j = 0; j < inner; ++j)
        if (out[i * inner + j] != mix(i * 1000003 + j)) {
          fail("nested: a wrong inner result");
          i = outer;
          break;
        }
    }
    pause(rng);
  }
}

// Several failing iterations: the lowest one's error comes back, every
// time; so does make_state's, as iteration 0.
void failing(std::mt19937_64& rng, int rounds) {
  for (int k = 0; k < rounds; ++k) {
    const std::size_t n = pick(rng, 2, 3000);
    const std::size_t grain = pick(rng, 1, 40);
    sorvane::threads_now = static_cast<int>(pick(rng, 1, 12));
    std::vector<std::uint8_t> bad(n, 0);
    const std::size_t count = pick(rng, 1, 6);
    std::size_t lowest = n;
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t at = pick(rng, 0, n - 1);
      bad[at] = 1;
      lowest = std::min(lowest, at);
    }
    const bool state_fails = pick(rng, 0, 9) == 0;
    std::atomic<int> made{0};
    std::string got = "none";
    try {
      sorvane::parallel_for(
          sorvane::Threads(sorvane::thread_count()), n, grain,
          [&] {
            // The second state made fails: only when a worker joined.
            if (state_fails && made.fetch_add(1) == 1) throw std::runtime_error("state");
            return 0;
          },
          [&](int&, std::size_t i) {
            if (bad[i]) throw std::runtime_error(std::to_string(i));
          });
    } catch (const std::exception& e) {
      got = e.what();
    }
    // A failed state is a failure of iteration 0, which may also fail itself.
    const bool state_failed = state_fails && made.load() > 1;
    const std::string want = state_failed ? "state" : std::to_string(lowest);
    if (got != want && !(state_failed && lowest == 0 && got == "0"))
      fail("failing: got error '" + got + "', want '" + want + "' (n " + std::to_string(n) +
           ", grain " + std::to_string(grain) + ")");
    pause(rng);
  }
}

// select_parallel and fill_parallel against the loops in order.
void helpers(std::mt19937_64& rng, int rounds) {
  std::vector<int> out;
  std::vector<std::size_t> counts;
  for (int k = 0; k < rounds; ++k) {
    const std::size_t n = pick(rng, 0, 40000);
    sorvane::threads_now = static_cast<int>(pick(rng, 1, 10));
    const std::uint64_t salt = rng();
    auto keep = [&](std::size_t i) { return (mix(i ^ salt) & 7) == 0; };
    sorvane::select_parallel(sorvane::Threads(sorvane::thread_count()), n, keep, out, counts);
    std::vector<int> want;
    for (std::size_t i = 0; i < n; ++i)
      if (keep(i)) want.push_back(static_cast<int>(i));
    if (out != want) fail("select_parallel differs from the loop in order");
    std::vector<double> filled(n, -1.0);
    sorvane::fill_parallel(sorvane::Threads(sorvane::thread_count()), filled.data(), n, 2.5);
    for (std::size_t i = 0; i < n; ++i)
      if (filled[i] != 2.5) {
        fail("fill_parallel left a place unset");
        break;
      }
    pause(rng);
  }
}

// Two kernels whose threads share one array with atomic claims or write
// disjoint ranges found at run time: the mirror grid's sort of targets into
// cells (by bands on threads) must visit, for every query, the same targets
// in the same order as the grid built on one thread; the breadth-first
// search with its large layers on threads must label every voxel as the
// search on one thread.
void kernels(std::mt19937_64& rng, int rounds) {
  for (int k = 0; k < rounds; ++k) {
    // In one round of three: each takes as long as the other kinds together.
    if (pick(rng, 0, 2) != 0) continue;
    const int threads = static_cast<int>(pick(rng, 2, 10));
    const std::size_t n = pick(rng, 20000, 40000);
    std::uniform_real_distribution<double> at(-40.0, 40.0);
    std::vector<double> x0(n), x1(n);
    for (std::size_t g = 0; g < n; ++g) {
      x0[g] = at(rng);
      x1[g] = at(rng) * 20;
    }
    x0[pick(rng, 0, n - 1)] = std::numeric_limits<double>::quiet_NaN();
    const double window = pick(rng, 0, 1) ? 1.5 : 0.25;
    sorvane::MirrorGrid one, many;
    one.build(sorvane::Threads(1), x0.data(), x1.data(), n, window);
    many.build(sorvane::Threads(threads), x0.data(), x1.data(), n, window);
    // A query at every target: each target is visited by its own.
    std::vector<std::size_t> a, b;
    for (std::size_t q = 0; q < n; ++q) {
      const double q0 = x0[q], q1 = x1[q];
      a.clear();
      b.clear();
      one.visit(q0, q1, [&](std::size_t g, double, double) { a.push_back(g); });
      many.visit(q0, q1, [&](std::size_t g, double, double) { b.push_back(g); });
      if (a != b) {
        fail("the mirror grid sorted on threads visits other targets");
        break;
      }
    }

    // Three random out-neighbours per voxel: layers of thousands of voxels.
    const std::size_t m = pick(rng, 12000, 30000);
    std::vector<int> col(m + 1, 0), row;
    for (std::size_t v = 0; v < m; ++v) {
      for (int e = 0; e < 3; ++e) row.push_back(static_cast<int>(pick(rng, 0, m - 1)));
      col[v + 1] = static_cast<int>(row.size());
    }
    const sorvane::Graph graph{col.data(), row.data(), m};
    sorvane::GroupSearch first, second;
    auto never = [] { return false; };
    sorvane::search_groups(sorvane::Threads(1), graph, 1 << 30, first, never);
    sorvane::search_groups(sorvane::Threads(threads), graph, 1 << 30, second, never);
    if (first.labels != second.labels || first.group_size != second.group_size)
      fail("the breadth-first search on threads labels voxels otherwise");

    // The hemisphere kernels on a jittered grid of voxels split into
    // slices: the line's sums and the contralateral values, flags and
    // matches must be the same bits at every thread count.
    const std::size_t voxels = pick(rng, 5000, 20000);
    const int side = 60;
    std::vector<int> xs(voxels), ys(voxels), positions(voxels);
    std::vector<double> values(voxels), coords(2 * voxels), params(2 * voxels);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    for (std::size_t v = 0; v < voxels; ++v) {
      xs[v] = static_cast<int>(v % side) - side / 2;
      ys[v] = static_cast<int>((v / side) % side);
      values[v] = at(rng);
      positions[v] = static_cast<int>(v);
      coords[v] = xs[v] + jitter(rng);
      coords[voxels + v] = ys[v] + jitter(rng);
      params[v] = values[v];
      params[voxels + v] = at(rng);
    }
    sorvane::hemi::SliceList slices;
    const std::size_t per_slice = static_cast<std::size_t>(side) * side;
    for (std::size_t from = 0; from < voxels; from += per_slice)
      slices.add(positions.data() + from, std::min(per_slice, voxels - from));
    const sorvane::hemi::HemiVoxels hv{xs.data(), ys.data(), values.data()};
    const sorvane::hemi::HemiLine line{0.3, 0.0, std::cos(0.05), std::sin(0.05)};
    const sorvane::hemi::ScoreRule rule{1.5, std::pow(10.0, 1.5), true};
    const sorvane::hemi::LineSums s1 =
        sorvane::hemi::score_line(sorvane::Threads(1), slices, hv, line, rule);
    const sorvane::hemi::LineSums sk =
        sorvane::hemi::score_line(sorvane::Threads(threads), slices, hv, line, rule);
    if (s1.num == 0) fail("the line associated no voxel: nothing to compare");
    if (s1.num != sk.num || !(s1.crit == sk.crit))
      fail("the line's sums differ on threads");
    std::vector<int> right, left;
    for (std::size_t v = 0; v < voxels; ++v) (coords[v] > 0 ? right : left).push_back(static_cast<int>(v));
    const sorvane::hemi::ControSettings settings{1.5, 0.1, 0, 5.0, pick(rng, 0, 1) == 1,
                                                 pick(rng, 0, 1) == 1, true, true};
    auto contro = [&](int count, std::vector<double>& result, std::vector<int>& flags) {
      result.assign(2 * right.size(), -1.0);
      flags.assign(right.size() + left.size(), 0);
      sorvane::hemi::ControKernel kernel(sorvane::Threads(count), {params.data(), voxels}, 2,
                                         {coords.data(), voxels}, right.data(), right.size(),
                                         left.data(), left.size(), settings);
      kernel.run(result.data(), flags.data(), flags.data() + right.size());
    };
    std::vector<double> r1, rk;
    std::vector<int> f1, fk;
    contro(1, r1, f1);
    contro(threads, rk, fk);
    if (f1 != fk || std::memcmp(r1.data(), rk.data(), r1.size() * sizeof(double)) != 0)
      fail("the contralateral kernel differs on threads");
    pause(rng);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  struct Kind {
    const char* name;
    void (*run)(std::mt19937_64&, int);
    int per_round;
  };
  const Kind kinds[] = {{"raw jobs", raw_jobs, 60},  {"loops", loops, 40},
                        {"nested loops", nested, 10}, {"failing loops", failing, 30},
                        {"select and fill", helpers, 8}, {"waking", waking, 1},
                        {"grid and search", kernels, 1}};
  for (int round = 0; round < rounds; ++round) {
    for (const Kind& kind : kinds) kind.run(rng, kind.per_round);
    // Stopped with workers spinning or asleep, then started again by the
    // next job (as when the library is unloaded and loaded again).
    if (pick(rng, 0, 2) == 0) pause(rng);
    sorvane::stop_thread_pool();
  }
  for (const Kind& kind : kinds)
    std::printf("pool_stress: %-16s %d jobs\n", kind.name, kind.per_round * rounds);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("pool_stress: %d rounds (seed %lu) in %.1f s, %d wrong result(s)\n", rounds, seed,
              seconds, failures);
  return failures == 0 ? 0 : 1;
}
