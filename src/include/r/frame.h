// Argument kinds of the entry points. Each alias converts one R argument the
// way the entry-point table describes, and keeps any coerced copy protected
// for the duration of the call.
#ifndef SORVANE_FRAME_H
#define SORVANE_FRAME_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <type_traits>

#include "core/parallel.h"
#include "core/threads.h"
#include "r/r_memory.h"

namespace sorvane {
namespace frame {

template <typename T>
using Arg = typename Rcpp::traits::input_parameter<T>::type;

using MatrixView = Arg<const arma::mat&>;         // M: R's memory, read only
using MatrixCopy = Arg<arma::mat>;                // Mc: private copy
using Numeric = Arg<Rcpp::NumericVector>;         // N
using Integer = Arg<Rcpp::IntegerVector>;         // I
using Logical = Arg<Rcpp::LogicalVector>;         // L
using S4Object = Arg<Rcpp::S4>;                   // S4
using ListArg = Arg<Rcpp::List>;                  // list
using AnyVector = Arg<Rcpp::RObject>;             // any R object, as it stands
using IntScalar = Arg<int>;                       // i
using DoubleScalar = Arg<double>;                 // d
using Flag = Arg<bool>;                           // b: NA and non-zero are true

// A dense matrix result as an R numeric matrix. The R vector is allocated
// under unwind protection, so a failed allocation unwinds (and frees) the
// C++ matrix before R reports the error.
inline Rcpp::NumericVector matrix_result(const arma::mat& m) {
  Rcpp::NumericVector out(protected_alloc(REALSXP, static_cast<R_xlen_t>(m.n_elem)));
  std::copy(m.memptr(), m.memptr() + m.n_elem, out.begin());
  set_dims(out, {static_cast<int>(m.n_rows), static_cast<int>(m.n_cols)});
  return out;
}

// The threads of the computation about to run: the process's setting
// (sorvane_threads()), read on the calling thread and handed down to its
// loops.
inline Threads threads_setting() { return Threads(thread_count()); }

template <typename Work>
constexpr bool returns_rcpp_object() {
  return !std::is_same<std::decay_t<std::invoke_result_t<Work>>, SEXP>::value;
}

// The one way an entry point hands its result to R. `work` converts the
// arguments and runs the computation; it must return an Rcpp object, which
// keeps the result protected, never a bare SEXP. The result is then held in
// an RObject declared outside whatever closes after the work (the
// random-number scope, whose PutRNGstate allocates), so that no collection
// can free it before R has it.
template <typename Work>
SEXP protected_result(Work&& work) {
  static_assert(returns_rcpp_object<Work>(),
                "an entry point's work must return an Rcpp object, not a SEXP");
  Rcpp::RObject result;
  result = work();
  return result;
}

// The same inside R's random-number scope: the state is fetched before the
// arguments are converted and stored back after the computation, with the
// result protected across the store.
template <typename Work>
SEXP call_in_rng_scope(Work&& work) {
  static_assert(returns_rcpp_object<Work>(),
                "an entry point's work must return an Rcpp object, not a SEXP");
  Rcpp::RObject result;
  {
    Rcpp::RNGScope rng_scope;
    result = work();
  }
  return result;
}

}  // namespace frame
}  // namespace sorvane

#endif
