// The .Call entry points. Each opens R's random-number scope, converts its
// arguments by kind (one line each), calls one computation and returns its
// result; BEGIN_RCPP / END_RCPP turn exceptions into R errors after every
// C++ destructor has run.
#include <RcppArmadillo.h>
#include <R_ext/Rdynload.h>

#include "filtering.h"
#include "frame.h"
#include "groups.h"

using namespace sorvane::frame;

extern "C" {

SEXP Sorvane_filtrage2D_cpp(SEXP slice, SEXP operator_matrix, SEXP voxel_coords,
                            SEXP bilateral, SEXP propagate_na) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  MatrixView slice_(slice);
  MatrixView operator_matrix_(operator_matrix);
  MatrixView voxel_coords_(voxel_coords);
  Flag bilateral_(bilateral);
  Flag propagate_na_(propagate_na);
  return sorvane::filtrage2D_cpp(slice_, operator_matrix_, voxel_coords_,
                                 bilateral_, propagate_na_);
  END_RCPP
}

SEXP Sorvane_filtrage2Dmed_cpp(SEXP slice, SEXP operator_matrix,
                               SEXP voxel_coords, SEXP propagate_na) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  MatrixView slice_(slice);
  MatrixView operator_matrix_(operator_matrix);
  MatrixView voxel_coords_(voxel_coords);
  Flag propagate_na_(propagate_na);
  return Rcpp::wrap(sorvane::filtrage2Dmed_cpp(slice_, operator_matrix_,
                                               voxel_coords_, propagate_na_));
  END_RCPP
}

SEXP Sorvane_filtrage3D_cpp(SEXP volume_values, SEXP volume_dims,
                            SEXP operator_values, SEXP operator_dims,
                            SEXP voxel_coords, SEXP bilateral, SEXP propagate_na) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  Numeric volume_values_(volume_values);
  Integer volume_dims_(volume_dims);
  Numeric operator_values_(operator_values);
  Integer operator_dims_(operator_dims);
  MatrixView voxel_coords_(voxel_coords);
  Flag bilateral_(bilateral);
  Flag propagate_na_(propagate_na);
  return sorvane::filtrage3D_cpp(volume_values_, volume_dims_, operator_values_,
                                 operator_dims_, voxel_coords_, bilateral_,
                                 propagate_na_);
  END_RCPP
}

SEXP Sorvane_filtrage3Dmed_cpp(SEXP volume_values, SEXP volume_dims,
                               SEXP operator_values, SEXP operator_dims,
                               SEXP voxel_coords, SEXP propagate_na) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  Numeric volume_values_(volume_values);
  Integer volume_dims_(volume_dims);
  Numeric operator_values_(operator_values);
  Integer operator_dims_(operator_dims);
  MatrixView voxel_coords_(voxel_coords);
  Flag propagate_na_(propagate_na);
  return sorvane::filtrage3Dmed_cpp(volume_values_, volume_dims_,
                                    operator_values_, operator_dims_,
                                    voxel_coords_, propagate_na_);
  END_RCPP
}

SEXP Sorvane_calcGroupsW_cpp(SEXP W_i, SEXP W_p, SEXP subset, SEXP max_groups,
                             SEXP verbose) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  Integer W_i_(W_i);
  Integer W_p_(W_p);
  Integer subset_(subset);
  IntScalar max_groups_(max_groups);
  Flag verbose_(verbose);
  return sorvane::calcGroupsW_cpp(W_i_, W_p_, subset_, max_groups_, verbose_);
  END_RCPP
}

SEXP Sorvane_calcGroupsCoords_cpp(SEXP coords, SEXP linear_index, SEXP min_index,
                                  SEXP max_index, SEXP offsets, SEXP dims,
                                  SEXP max_groups, SEXP verbose) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  MatrixView coords_(coords);
  Integer linear_index_(linear_index);
  IntScalar min_index_(min_index);
  IntScalar max_index_(max_index);
  MatrixView offsets_(offsets);
  Integer dims_(dims);
  IntScalar max_groups_(max_groups);
  Flag verbose_(verbose);
  return sorvane::calcGroupsCoords_cpp(coords_, linear_index_, min_index_,
                                       max_index_, offsets_, dims_, max_groups_,
                                       verbose_);
  END_RCPP
}

SEXP Sorvane_calcBlockW_cpp(SEXP W_i, SEXP W_p, SEXP site_order,
                            SEXP site_distance, SEXP window_step, SEXP verbose) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  Integer W_i_(W_i);
  Integer W_p_(W_p);
  Integer site_order_(site_order);
  Numeric site_distance_(site_distance);
  DoubleScalar window_step_(window_step);
  Flag verbose_(verbose);
  return sorvane::calcBlockW_cpp(W_i_, W_p_, site_order_, site_distance_,
                                 window_step_, verbose_);
  END_RCPP
}

SEXP Sorvane_calcRadius_cpp(SEXP coords, SEXP weights, SEXP threshold, SEXP mask,
                            SEXP verbose) {
  BEGIN_RCPP
  Rcpp::RNGScope rng_scope;
  MatrixView coords_(coords);
  Numeric weights_(weights);
  DoubleScalar threshold_(threshold);
  Logical mask_(mask);
  Flag verbose_(verbose);
  return sorvane::calcRadius_cpp(coords_, weights_, threshold_, mask_, verbose_);
  END_RCPP
}

static const R_CallMethodDef call_methods[] = {
    {"Sorvane_filtrage2D_cpp", (DL_FUNC)&Sorvane_filtrage2D_cpp, 5},
    {"Sorvane_filtrage2Dmed_cpp", (DL_FUNC)&Sorvane_filtrage2Dmed_cpp, 4},
    {"Sorvane_filtrage3D_cpp", (DL_FUNC)&Sorvane_filtrage3D_cpp, 7},
    {"Sorvane_filtrage3Dmed_cpp", (DL_FUNC)&Sorvane_filtrage3Dmed_cpp, 6},
    {"Sorvane_calcGroupsW_cpp", (DL_FUNC)&Sorvane_calcGroupsW_cpp, 5},
    {"Sorvane_calcGroupsCoords_cpp", (DL_FUNC)&Sorvane_calcGroupsCoords_cpp, 8},
    {"Sorvane_calcBlockW_cpp", (DL_FUNC)&Sorvane_calcBlockW_cpp, 6},
    {"Sorvane_calcRadius_cpp", (DL_FUNC)&Sorvane_calcRadius_cpp, 5},
    {NULL, NULL, 0}};

// Registration lets R check the argument count; lookup by name stays enabled
// so that .Call("Sorvane_...") keeps working.
void R_init_Sorvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, TRUE);
}

}  // extern "C"
