// Argument kinds of the entry points. Each alias converts one R argument the
// way the entry-point table describes, and keeps any coerced copy protected
// for the duration of the call.
#ifndef SORVANE_FRAME_H
#define SORVANE_FRAME_H

#include <RcppArmadillo.h>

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

}  // namespace frame
}  // namespace sorvane

#endif
