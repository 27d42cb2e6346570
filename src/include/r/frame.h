// Argument kinds of the entry points. Each alias converts one R argument the
// way the entry-point table describes, and keeps any coerced copy protected
// for the duration of the call.
#ifndef SORVANE_FRAME_H
#define SORVANE_FRAME_H

#include <RcppArmadillo.h>

#include <algorithm>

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
using IntScalar = Arg<int>;                       // i
using DoubleScalar = Arg<double>;                 // d
using Flag = Arg<bool>;                           // b: NA and non-zero are true

// A dense matrix result as an R numeric matrix. The R vector is allocated
// under unwind protection, so a failed allocation unwinds (and frees) the
// C++ matrix before R reports the error.
inline SEXP matrix_result(const arma::mat& m) {
  Rcpp::NumericVector out(protected_alloc(REALSXP, static_cast<R_xlen_t>(m.n_elem)));
  std::copy(m.memptr(), m.memptr() + m.n_elem, out.begin());
  set_dims(out, {static_cast<int>(m.n_rows), static_cast<int>(m.n_cols)});
  return out;
}

}  // namespace frame
}  // namespace sorvane

#endif
