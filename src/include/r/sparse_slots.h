// W as R hands it over: separate integer and double vectors, or the slots of
// a dgCMatrix-like S4 object. Each is checked once and read through a
// SparseView over R's memory.
#ifndef SORVANE_R_SPARSE_SLOTS_H
#define SORVANE_R_SPARSE_SLOTS_H

#include <Rcpp.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/sparse_view.h"

namespace sorvane {

inline SparseView checked_sparse_view(Threads threads, const Rcpp::IntegerVector& i,
                                      const Rcpp::IntegerVector& p,
                                      const std::string& name_i,
                                      const std::string& name_p) {
  check_sparse_structure(threads, i.begin(), i.size(), p.begin(), p.size(), name_i,
                         name_p);
  SparseView w;
  w.i = i.begin();
  w.p = p.begin();
  w.n = p.size() - 1;
  w.nnz = i.size();
  return w;
}

// Adds the values, which must be as many as the stored entries.
inline void attach_values(SparseView& w, const Rcpp::NumericVector& x,
                          const std::string& name_x) {
  if (static_cast<std::size_t>(x.size()) != w.nnz)
    throw std::invalid_argument(name_x + " must have one value per stored entry (" +
                                std::to_string(w.nnz) + ")");
  w.x = x.begin();
}

// The slots of a dgCMatrix-like S4 object, read in the order i, p, x and
// coerced to integer / double where they are of another numeric type.
struct SparseSlots {
  Rcpp::IntegerVector i;
  Rcpp::IntegerVector p;
  Rcpp::NumericVector x;
  SparseView view;

  SparseSlots(Threads threads, const Rcpp::S4& w, const std::string& name,
              bool with_values)
      : i(w.slot("i")), p(w.slot("p")) {
    view = checked_sparse_view(threads, i, p, name + "@i", name + "@p");
    if (with_values) {
      x = w.slot("x");
      attach_values(view, x, name + "@x");
    }
  }
};

}  // namespace sorvane

#endif
