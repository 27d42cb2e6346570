// order_hpp and rank_hpp from the library's header, exported to R for the
// ranking tests; compiled by ranking_functions() in helper-potts.R.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include "r/visiting_order.h"

// [[Rcpp::export]]
Rcpp::IntegerVector order_hpp_(Rcpp::NumericVector x) { return sorvane::order_hpp(x); }

// [[Rcpp::export]]
Rcpp::IntegerVector rank_hpp_(Rcpp::NumericVector x) { return sorvane::rank_hpp(x); }
