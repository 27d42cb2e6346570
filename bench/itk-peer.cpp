// ITK's median, bilateral and connected-component filters on a raw volume,
// the peer of bench/bench-filters.R and bench/bench-groups.R. Built by those
// scripts against Debian's libinsighttoolkit5-dev; never part of the package.
//
//   itk-peer JOB TYPE D0 D1 D2 THREADS ROUNDS IN OUT [RANGE_SIGMA]
//
// JOB is median (3x3x3), bilateral (3x3x3, domain sigma 1 voxel) or
// components (6-connected, of the voxels that are not 0). TYPE is int16,
// float64 or uint8: the element type of IN, a raw column-major array of
// D0 x D1 x D2 values (axis 0 fastest, as R stores it). The result is
// written to OUT as float64 (labels as their numbers) and the best of ROUNDS
// timed runs of the filter alone is printed in seconds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "itkBilateralImageFilter.h"
#include "itkConnectedComponentImageFilter.h"
#include "itkImage.h"
#include "itkImportImageFilter.h"
#include "itkMedianImageFilter.h"
#include "itkMultiThreaderBase.h"

namespace {

template <typename T>
using Volume = itk::Image<T, 3>;

template <typename T>
typename Volume<T>::Pointer imported(std::vector<T>& data, const std::size_t* d) {
  using Import = itk::ImportImageFilter<T, 3>;
  auto import = Import::New();
  typename Import::SizeType size;
  for (int a = 0; a < 3; ++a) size[a] = d[a];
  typename Import::IndexType start;
  start.Fill(0);
  typename Import::RegionType region;
  region.SetIndex(start);
  region.SetSize(size);
  import->SetRegion(region);
  import->SetImportPointer(data.data(), data.size(), false);
  import->Update();
  return import->GetOutput();
}

template <typename T>
std::vector<T> read_raw(const std::string& path, std::size_t n) {
  std::vector<T> v(n);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
  if (!in) {
    std::cerr << "itk-peer: cannot read " << n << " values from " << path << "\n";
    std::exit(2);
  }
  return v;
}

template <typename Image>
void write_raw(const std::string& path, const Image* image, std::size_t n) {
  std::vector<double> out(n);
  const auto* p = image->GetBufferPointer();
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(p[i]);
  std::ofstream o(path, std::ios::binary);
  o.write(reinterpret_cast<const char*>(out.data()),
          static_cast<std::streamsize>(n * sizeof(double)));
}

// The best of `rounds` runs of a fresh filter on `input`; the last output
// is written.
template <typename Make>
double best_of(int rounds, Make make, const std::string& out, std::size_t n) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto filter = make();
    const auto t0 = std::chrono::steady_clock::now();
    filter->Update();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    if (r + 1 == rounds) write_raw(out, filter->GetOutput(), n);
  }
  return best;
}

template <typename T>
double run(const std::string& job, std::vector<T>& data, const std::size_t* d,
           int rounds, const std::string& out, double range_sigma) {
  const std::size_t n = d[0] * d[1] * d[2];
  auto input = imported(data, d);
  using In = Volume<T>;
  if (job == "median") {
    using Filter = itk::MedianImageFilter<In, In>;
    return best_of(rounds, [&] {
      auto f = Filter::New();
      typename Filter::InputSizeType radius;
      radius.Fill(1);
      f->SetRadius(radius);
      f->SetInput(input);
      return f;
    }, out, n);
  }
  if (job == "bilateral") {
    using Filter = itk::BilateralImageFilter<In, Volume<double>>;
    return best_of(rounds, [&] {
      auto f = Filter::New();
      f->SetDomainSigma(1.0);
      f->SetRangeSigma(range_sigma);
      // A fine range table (the default has 100 entries), so that the
      // outputs can be compared closely; lookups cost the same.
      f->SetNumberOfRangeGaussianSamples(10000);
      f->SetAutomaticKernelSize(false);
      typename Filter::SizeType radius;
      radius.Fill(1);
      f->SetRadius(radius);
      f->SetInput(input);
      return f;
    }, out, n);
  }
  if (job == "components") {
    using Filter = itk::ConnectedComponentImageFilter<In, Volume<std::uint32_t>>;
    return best_of(rounds, [&] {
      auto f = Filter::New();
      f->SetFullyConnected(false);
      f->SetInput(input);
      return f;
    }, out, n);
  }
  std::cerr << "itk-peer: unknown job " << job << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::cerr << "usage: itk-peer JOB TYPE D0 D1 D2 THREADS ROUNDS IN OUT [RANGE_SIGMA]\n";
    return 2;
  }
  const std::string job = argv[1], type = argv[2];
  const std::size_t d[3] = {std::strtoul(argv[3], nullptr, 10),
                            std::strtoul(argv[4], nullptr, 10),
                            std::strtoul(argv[5], nullptr, 10)};
  const int threads = std::atoi(argv[6]);
  const int rounds = std::atoi(argv[7]);
  const double range_sigma = argc > 10 ? std::atof(argv[10]) : 1.0;
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(threads);
  const std::size_t n = d[0] * d[1] * d[2];
  double t;
  if (type == "int16") {
    auto v = read_raw<std::int16_t>(argv[8], n);
    t = run(job, v, d, rounds, argv[9], range_sigma);
  } else if (type == "uint8") {
    auto v = read_raw<std::uint8_t>(argv[8], n);
    t = run(job, v, d, rounds, argv[9], range_sigma);
  } else {
    auto v = read_raw<double>(argv[8], n);
    t = run(job, v, d, rounds, argv[9], range_sigma);
  }
  std::printf("%.6f\n", t);
  return 0;
}
