// The .Call entry points. Each opens R's random-number scope, converts its
// arguments by kind (one line each), calls one computation and returns its
// result, kept protected until R holds it (call_in_rng_scope, r/frame.h);
// BEGIN_RCPP / END_RCPP turn exceptions into R errors after every C++
// destructor has run.
#include <R_ext/Rdynload.h>
#include <RcppArmadillo.h>

#include "core/threads.h"
#include "r/builders.h"
#include "r/filtering.h"
#include "r/frame.h"
#include "r/groups.h"
#include "r/hemispheres.h"
#include "r/lesions.h"
#include "r/morphology.h"
#include "r/potts.h"
#include "r/progress_scope.h"
#include "r/resample.h"

using namespace sorvane::frame;

extern "C" {

// Arguments reach an entry point by position, and the converted form of each carries a trailing
// underscore. The raw SEXP keeps the plain name and stays visible inside the lambda, so a dropped
// underscore in the call hands over the unconverted object wherever the types allow it. Here the
// slice, the operator and the coordinates are all matrices, so their shapes travel with them and
// no dims are passed.
SEXP Sorvane_filtrage2D_cpp(SEXP slice, SEXP operator_matrix, SEXP voxel_coords,
                            SEXP bilateral, SEXP propagate_na) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    // Conversions run in the order written, so when two arguments are bad it is the one declared
    // first that fails. The converted objects are locals of the lambda and end when it returns, so
    // a result must not refer to their storage.
    MatrixView slice_(slice);
    MatrixView operator_matrix_(operator_matrix);
    MatrixView voxel_coords_(voxel_coords);
    Flag bilateral_(bilateral);
    Flag propagate_na_(propagate_na);
    // threads_setting() is evaluated inside the lambda, once for this call, and nothing here keeps
    // its value between calls. It comes first in the argument list, ahead of the arguments that
    // came from R.
    return sorvane::filtrage2D_cpp(threads_setting(), slice_, operator_matrix_,
                                   voxel_coords_, bilateral_, propagate_na_);
  });
  END_RCPP
}

// Takes the arguments of Sorvane_filtrage2D_cpp without the bilateral flag, in the same order. The
// conversions the two share should stay of the same kind, so that one set of R objects can be
// given to either.
SEXP Sorvane_filtrage2Dmed_cpp(SEXP slice, SEXP operator_matrix, SEXP voxel_coords,
                               SEXP propagate_na) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    MatrixView slice_(slice);
    MatrixView operator_matrix_(operator_matrix);
    MatrixView voxel_coords_(voxel_coords);
    Flag propagate_na_(propagate_na);
    return sorvane::filtrage2Dmed_cpp(threads_setting(), slice_, operator_matrix_,
                                      voxel_coords_, propagate_na_);
  });
  END_RCPP
}

// A volume has three dimensions and a matrix two, so both the volume and the operator arrive as
// flat values with a separate integer dims vector. Values and dims must describe the same array: a
// 4 x 5 x 6 volume comes as 120 values with dims 4, 5, 6.
SEXP Sorvane_filtrage3D_cpp(SEXP volume_values, SEXP volume_dims, SEXP operator_values,
                            SEXP operator_dims, SEXP voxel_coords, SEXP bilateral,
                            SEXP propagate_na) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    // The volume pair and the operator pair have the same two types, Numeric then Integer.
    // Exchanging the pairs in the call below would still compile, so their order has to be checked
    // by eye.
    Numeric volume_values_(volume_values);
    Integer volume_dims_(volume_dims);
    Numeric operator_values_(operator_values);
    Integer operator_dims_(operator_dims);
    MatrixView voxel_coords_(voxel_coords);
    Flag bilateral_(bilateral);
    Flag propagate_na_(propagate_na);
    return sorvane::filtrage3D_cpp(threads_setting(), volume_values_, volume_dims_,
                                   operator_values_,
                                   operator_dims_, voxel_coords_, bilateral_,
                                   propagate_na_);
  });
  END_RCPP
}

// The three-dimensional counterpart of Sorvane_filtrage2Dmed_cpp: values and dims in pairs as in
// Sorvane_filtrage3D_cpp, and no bilateral flag.
SEXP Sorvane_filtrage3Dmed_cpp(SEXP volume_values, SEXP volume_dims,
                               SEXP operator_values, SEXP operator_dims,
                               SEXP voxel_coords, SEXP propagate_na) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Numeric volume_values_(volume_values);
    Integer volume_dims_(volume_dims);
    Numeric operator_values_(operator_values);
    Integer operator_dims_(operator_dims);
    MatrixView voxel_coords_(voxel_coords);
    Flag propagate_na_(propagate_na);
    return sorvane::filtrage3Dmed_cpp(threads_setting(), volume_values_, volume_dims_,
                                      operator_values_,
                                      operator_dims_, voxel_coords_, propagate_na_);
  });
  END_RCPP
}

// The matrix W comes as two integer vectors and not as its S4 object. No vector of weights is
// passed, so the result can depend on which entries are stored but not on their values.
SEXP Sorvane_calcGroupsW_cpp(SEXP W_i, SEXP W_p, SEXP subset, SEXP max_groups,
                             SEXP verbose) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer W_i_(W_i);
    Integer W_p_(W_p);
    Integer subset_(subset);
    IntScalar max_groups_(max_groups);
    Flag verbose_(verbose);
    return sorvane::calcGroupsW_cpp(threads_setting(), W_i_, W_p_, subset_, max_groups_, verbose_);
  });
  END_RCPP
}

// Works from coordinates and offsets where Sorvane_calcGroupsW_cpp works from W_i and W_p.
// max_groups and verbose close both argument lists with the same conversions.
SEXP Sorvane_calcGroupsCoords_cpp(SEXP coords, SEXP linear_index, SEXP min_index,
                                  SEXP max_index, SEXP offsets, SEXP dims,
                                  SEXP max_groups, SEXP verbose) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    MatrixView coords_(coords);
    Integer linear_index_(linear_index);
    // The two bounds are neighbours of one type, so swapping them would compile without a warning.
    // They are passed as given, with no test here that the minimum is below the maximum.
    IntScalar min_index_(min_index);
    IntScalar max_index_(max_index);
    MatrixView offsets_(offsets);
    Integer dims_(dims);
    IntScalar max_groups_(max_groups);
    Flag verbose_(verbose);
    return sorvane::calcGroupsCoords_cpp(threads_setting(), coords_, linear_index_, min_index_,
                                         max_index_, offsets_, dims_, max_groups_, verbose_);
  });
  END_RCPP
}

// As in Sorvane_calcGroupsW_cpp, only the two integer vectors of W are passed. The distances and
// the window step are real numbers, while the site order is an integer vector.
SEXP Sorvane_calcBlockW_cpp(SEXP W_i, SEXP W_p, SEXP site_order, SEXP site_distance,
                            SEXP window_step, SEXP verbose) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer W_i_(W_i);
    Integer W_p_(W_p);
    Integer site_order_(site_order);
    Numeric site_distance_(site_distance);
    DoubleScalar window_step_(window_step);
    Flag verbose_(verbose);
    return sorvane::calcBlockW_cpp(threads_setting(), W_i_, W_p_, site_order_, site_distance_,
                                   window_step_, verbose_);
  });
  END_RCPP
}

// The threshold is one number and the weights a vector, so a single cut applies to the whole call.
SEXP Sorvane_calcRadius_cpp(SEXP coords, SEXP weights, SEXP threshold, SEXP mask,
                            SEXP verbose) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    MatrixView coords_(coords);
    Numeric weights_(weights);
    DoubleScalar threshold_(threshold);
    // R stores a logical as an int in which NA is a third value besides TRUE and FALSE. Code that
    // reads this mask must not treat an element as a plain C++ bool, because NA is nonzero and
    // would count as true.
    Logical mask_(mask);
    Flag verbose_(verbose);
    return sorvane::calcRadius_cpp(threads_setting(), coords_, weights_, threshold_, mask_,
                                   verbose_);
  });
  END_RCPP
}

// Both matrices arrive as whole S4 objects, so taking out their slots is left to the computation.
// The entry points that take W_i and W_p have this done on the R side.
SEXP Sorvane_calcMultiPotential_cpp(SEXP W_local, SEXP W_regional, SEXP membership,
                                    SEXP group_threshold, SEXP coords,
                                    SEXP ring_distances, SEXP min_group_size,
                                    SEXP split_groups, SEXP neutral_potential) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    S4Object W_local_(W_local);
    S4Object W_regional_(W_regional);
    Numeric membership_(membership);
    // group_threshold and neutral_potential are both DoubleScalar, so the compiler cannot tell
    // them apart if their places in the call are exchanged. Sorvane_calcPotts_cpp passes them side
    // by side, which makes the slip easier there.
    DoubleScalar group_threshold_(group_threshold);
    MatrixView coords_(coords);
    Numeric ring_distances_(ring_distances);
    IntScalar min_group_size_(min_group_size);
    Flag split_groups_(split_groups);
    DoubleScalar neutral_potential_(neutral_potential);
    return sorvane::calcMultiPotential_cpp(threads_setting(), 
        W_local_, W_regional_, membership_, group_threshold_, coords_, ring_distances_,
        min_group_size_, split_groups_, neutral_potential_);
  });
  END_RCPP
}

// The longest argument list here, 18 entries, all matched by position. Four flags stand in a row,
// from split_groups to excess_form, and an exchange among them would change the result without any
// error. The order must stay the same in the R call, this signature and the call below.
SEXP Sorvane_calcPotts_cpp(SEXP W_local, SEXP W_regional, SEXP initial_prob, SEXP rho,
                           SEXP coords, SEXP site_order, SEXP max_iterations,
                           SEXP cv_criterion, SEXP use_regional, SEXP ring_distances,
                           SEXP group_threshold, SEXP neutral_potential,
                           SEXP min_group_size, SEXP split_groups, SEXP last_vs_others,
                           SEXP use_prior, SEXP excess_form, SEXP trace_level) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    S4Object W_local_(W_local);
    S4Object W_regional_(W_regional);
    // R hands objects to .Call without copying them, so writing into an argument's own memory
    // would also change the caller's variable. The starting matrix is therefore taken as
    // MatrixCopy, unlike coords. Turning it into a view is possible only if the computation never
    // writes to it.
    MatrixCopy initial_prob_(initial_prob);
    Numeric rho_(rho);
    MatrixView coords_(coords);
    Integer site_order_(site_order);
    IntScalar max_iterations_(max_iterations);
    DoubleScalar cv_criterion_(cv_criterion);
    Flag use_regional_(use_regional);
    Numeric ring_distances_(ring_distances);
    DoubleScalar group_threshold_(group_threshold);
    DoubleScalar neutral_potential_(neutral_potential);
    IntScalar min_group_size_(min_group_size);
    Flag split_groups_(split_groups);
    Flag last_vs_others_(last_vs_others);
    Flag use_prior_(use_prior);
    Flag excess_form_(excess_form);
    IntScalar trace_level_(trace_level);
    // rho_ comes directly after the starting matrix here, but after coords_ and site_order_ in
    // Sorvane_simulPotts_cpp. Do not copy an argument list from one to the other.
    return sorvane::calcPotts_cpp(threads_setting(), 
        W_local_, W_regional_, initial_prob_, rho_, coords_, site_order_,
        max_iterations_, cv_criterion_, use_regional_, ring_distances_,
        group_threshold_, neutral_potential_, min_group_size_, split_groups_,
        last_vs_others_, use_prior_, excess_form_, trace_level_);
  });
  END_RCPP
}

// Shares the two S4 matrices, the coordinates, the site order and the stopping settings with
// Sorvane_calcPotts_cpp, but starts from labels instead of probabilities. Any draw taken from R's
// generator follows set.seed only because the lambda runs inside the random-number scope.
SEXP Sorvane_simulPotts_cpp(SEXP W_local, SEXP W_regional, SEXP initial_labels,
                            SEXP coords, SEXP site_order, SEXP rho, SEXP ring_distances,
                            SEXP max_iterations, SEXP cv_criterion, SEXP use_regional,
                            SEXP show_progress) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    S4Object W_local_(W_local);
    S4Object W_regional_(W_regional);
    // Taken as MatrixCopy for the same reason as initial_prob in Sorvane_calcPotts_cpp: the R
    // caller's matrix must keep its contents.
    MatrixCopy initial_labels_(initial_labels);
    MatrixView coords_(coords);
    Integer site_order_(site_order);
    Numeric rho_(rho);
    Numeric ring_distances_(ring_distances);
    IntScalar max_iterations_(max_iterations);
    DoubleScalar cv_criterion_(cv_criterion);
    Flag use_regional_(use_regional);
    Flag show_progress_(show_progress);
    return sorvane::simulPotts_cpp(threads_setting(), W_local_, W_regional_, initial_labels_, coords_,
                                   site_order_, rho_, ring_distances_, max_iterations_,
                                   cv_criterion_, use_regional_, show_progress_);
  });
  END_RCPP
}

// Takes the matrix as three separate vectors, its values W_x included, and has no regional matrix,
// no coordinates and no convergence criterion. The number of iterations is the only stopping
// setting it is given.
SEXP Sorvane_simulPottsFast_cpp(SEXP W_i, SEXP W_p, SEXP W_x, SEXP site_order,
                                SEXP initial_labels, SEXP rho_local, SEXP n_voxels,
                                SEXP n_classes, SEXP n_iterations) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer W_i_(W_i);
    Integer W_p_(W_p);
    Numeric W_x_(W_x);
    Integer site_order_(site_order);
    MatrixCopy initial_labels_(initial_labels);
    DoubleScalar rho_local_(rho_local);
    // Three integers in a row share one type, so a wrong order in the call below would compile and
    // change the sizes the computation works with.
    IntScalar n_voxels_(n_voxels);
    IntScalar n_classes_(n_classes);
    IntScalar n_iterations_(n_iterations);
    // This is the one computation whose return value goes through matrix_result before it leaves
    // the lambda. The conversion has to stay inside the lambda, so that what it allocates in R is
    // covered by the same scope and protection as the other results.
    return matrix_result(
        sorvane::simulPottsFast_cpp(threads_setting(), W_i_, W_p_, W_x_, site_order_,
                                    initial_labels_, rho_local_, n_voxels_, n_classes_,
                                    n_iterations_));
  });
  END_RCPP
}

// Coordinates come as two integer vectors, not as a matrix, and the voxels of the slices as a list
// with the number of slices beside it. The centre, the angle and the scoring settings are single
// numbers, so one call evaluates one position of the line.
SEXP Sorvane_calcHemi_cpp(SEXP coord_x, SEXP coord_y, SEXP slice_voxels, SEXP n_slices,
                          SEXP voxel_values, SEXP ignored_integer, SEXP center_x,
                          SEXP center_y, SEXP angle, SEXP penalty_na, SEXP scale,
                          SEXP power, SEXP similarity) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer coord_x_(coord_x);
    Integer coord_y_(coord_y);
    ListArg slice_voxels_(slice_voxels);
    IntScalar n_slices_(n_slices);
    Numeric voxel_values_(voxel_values);
    IntScalar ignored_integer_(ignored_integer);
    DoubleScalar center_x_(center_x);
    DoubleScalar center_y_(center_y);
    DoubleScalar angle_(angle);
    DoubleScalar penalty_na_(penalty_na);
    DoubleScalar scale_(scale);
    DoubleScalar power_(power);
    Flag similarity_(similarity);
    return sorvane::calcHemi_cpp(threads_setting(), coord_x_, coord_y_, slice_voxels_, n_slices_,
                                 voxel_values_, ignored_integer_, center_x_, center_y_,
                                 angle_, penalty_na_, scale_, power_, similarity_);
  });
  END_RCPP
}

// index_k and index_k_contro are two integer vectors of the same kind and must not be exchanged.
// Like the other index arguments here they are passed on unshifted, so whether counting starts at
// 0 or 1 is agreed between the R caller and the computation.
SEXP Sorvane_calcContro_cpp(SEXP param_values, SEXP hemi_coords, SEXP index_k,
                            SEXP index_k_contro, SEXP window, SEXP dist_weight,
                            SEXP match_column, SEXP value_scale, SEXP use_mean,
                            SEXP use_median, SEXP use_closest, SEXP record_matches) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    MatrixView param_values_(param_values);
    MatrixView hemi_coords_(hemi_coords);
    Integer index_k_(index_k);
    Integer index_k_contro_(index_k_contro);
    DoubleScalar window_(window);
    DoubleScalar dist_weight_(dist_weight);
    IntScalar match_column_(match_column);
    DoubleScalar value_scale_(value_scale);
    // The three choices are separate flags and pass through as given. What happens when two of
    // them are true is decided in calcContro_cpp, not here.
    Flag use_mean_(use_mean);
    Flag use_median_(use_median);
    Flag use_closest_(use_closest);
    Flag record_matches_(record_matches);
    return sorvane::calcContro_cpp(threads_setting(), param_values_, hemi_coords_, index_k_,
                                   index_k_contro_, window_, dist_weight_,
                                   match_column_, value_scale_, use_mean_, use_median_,
                                   use_closest_, record_matches_);
  });
  END_RCPP
}

// Takes many of the inputs of Sorvane_calcHemi_cpp, with groups in place of slice_voxels and
// without a slice count, an NA penalty or a similarity flag.
SEXP Sorvane_hemi_lines_cpp(SEXP coord_x, SEXP coord_y, SEXP groups, SEXP voxel_values,
                            SEXP center_x, SEXP center_y, SEXP angle, SEXP shift,
                            SEXP scale, SEXP power) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer coord_x_(coord_x);
    Integer coord_y_(coord_y);
    ListArg groups_(groups);
    Numeric voxel_values_(voxel_values);
    // center_x, angle and shift are vectors here, while center_y, scale and power stay single
    // numbers. In Sorvane_calcHemi_cpp center_x and angle are scalars, so the conversions of the
    // two entry points are not interchangeable.
    Numeric center_x_(center_x);
    DoubleScalar center_y_(center_y);
    Numeric angle_(angle);
    Numeric shift_(shift);
    DoubleScalar scale_(scale);
    DoubleScalar power_(power);
    return sorvane::hemi_lines_cpp(threads_setting(), coord_x_, coord_y_, groups_, voxel_values_,
                                   center_x_, center_y_, angle_, shift_, scale_,
                                   power_);
  });
  END_RCPP
}

// The grid is given by voxel indices and dims, not by coordinates, and index is passed on without
// any shift of its base. voxel_size is a vector, which leaves room for a different size along each
// axis.
SEXP Sorvane_neighbourhood_matrix_cpp(SEXP index, SEXP dims, SEXP connectivity,
                                      SEXP inverse_distance, SEXP voxel_size) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer index_(index);
    Integer dims_(dims);
    IntScalar connectivity_(connectivity);
    Flag inverse_distance_(inverse_distance);
    Numeric voxel_size_(voxel_size);
    return sorvane::neighbourhood_matrix_cpp(threads_setting(), index_, dims_,
                                             connectivity_, inverse_distance_,
                                             voxel_size_);
  });
  END_RCPP
}

// Shares index, dims and voxel_size with Sorvane_neighbourhood_matrix_cpp. The number of rings is
// an integer and their width a real number, so a width such as 2.5 is kept whole.
SEXP Sorvane_regional_matrix_cpp(SEXP index, SEXP dims, SEXP rings, SEXP ring_width,
                                 SEXP voxel_size) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer index_(index);
    Integer dims_(dims);
    IntScalar rings_(rings);
    DoubleScalar ring_width_(ring_width);
    Numeric voxel_size_(voxel_size);
    return sorvane::regional_matrix_cpp(threads_setting(), index_, dims_, rings_,
                                        ring_width_, voxel_size_);
  });
  END_RCPP
}

SEXP Sorvane_slice_lists_cpp(SEXP index, SEXP dims, SEXP axis) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer index_(index);
    Integer dims_(dims);
    IntScalar axis_(axis);
    // No threads_setting() here, unlike the neighbouring entry points: slice_lists_cpp has no
    // parameter for it, so the thread setting is not handed to this computation.
    return sorvane::slice_lists_cpp(index_, dims_, axis_);
  });
  END_RCPP
}

// The mask arrives as flat logical values with its dims, the form most of the grid entry points
// below use.
SEXP Sorvane_grid_distance_cpp(SEXP mask, SEXP dims) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical mask_(mask);
    Integer dims_(dims);
    return sorvane::grid_distance_cpp(threads_setting(), mask_, dims_);
  });
  END_RCPP
}

// Grid morphology (R/morphology.R).
SEXP Sorvane_grid_morphology_cpp(SEXP cells, SEXP dims, SEXP steps, SEXP erode) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical cells_(cells);
    Integer dims_(dims);
    // steps is a numeric vector, so it can hold more than one number and is not limited to whole
    // ones. The opening and closing of Sorvane_brain_mask_cpp are single numbers instead.
    Numeric steps_(steps);
    Flag erode_(erode);
    return sorvane::grid_morphology_cpp(threads_setting(), cells_, dims_, steps_, erode_);
  });
  END_RCPP
}

// One entry point serves both extremes, chosen by the maximum flag, in the way erode chooses the
// operation in Sorvane_grid_morphology_cpp. The values here are numeric and not logical.
SEXP Sorvane_grid_box_extreme_cpp(SEXP values, SEXP dims, SEXP steps, SEXP maximum) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Numeric values_(values);
    Integer dims_(dims);
    Numeric steps_(steps);
    Flag maximum_(maximum);
    return sorvane::grid_box_extreme_cpp(threads_setting(), values_, dims_, steps_, maximum_);
  });
  END_RCPP
}

// brain_mask's morphology (R/mask.R), the image read in its own type.
SEXP Sorvane_brain_mask_cpp(SEXP values, SEXP dims, SEXP threshold, SEXP opening, SEXP closing,
                            SEXP connectivity, SEXP fill, SEXP low, SEXP background) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer dims_(dims);
    DoubleScalar threshold_(threshold);
    DoubleScalar opening_(opening);
    DoubleScalar closing_(closing);
    IntScalar connectivity_(connectivity);
    Flag fill_(fill);
    DoubleScalar low_(low);
    DoubleScalar background_(background);
    // values is the raw SEXP, so brain_mask_cpp has to look at its type itself. Reading integers
    // as doubles would need a second copy: a 256 x 256 x 256 integer image takes 64 MiB, and its
    // double version 128 MiB more. R keeps the arguments of .Call alive until the call returns, so
    // the raw object needs no extra protection.
    return sorvane::brain_mask_cpp(threads_setting(), values, dims_, threshold_, opening_,
                                   closing_, connectivity_, fill_, low_, background_);
  });
  END_RCPP
}

// A voxel table's columns (R/voxels.R), the image read in its own type.
SEXP Sorvane_voxel_table_cpp(SEXP values, SEXP mask, SEXP dims) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical mask_(mask);
    Integer dims_(dims);
    // values is again passed raw and its type is settled in voxel_table_cpp, while mask and dims
    // are converted first.
    return sorvane::voxel_table_cpp(threads_setting(), values, mask_, dims_);
  });
  END_RCPP
}

// The lesion search's voxel loops (R/lesions.R).
SEXP Sorvane_lesion_mirrors_cpp(SEXP cells, SEXP dims, SEXP axes, SEXP line) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    // cells, dims, axes and line are read in the same way and order by Sorvane_lesion_trend_cpp.
    // Keep the two sets of conversions alike, so that the same R objects fit both.
    Integer cells_(cells);
    Integer dims_(dims);
    Integer axes_(axes);
    Numeric line_(line);
    return sorvane::lesion_mirrors_cpp(threads_setting(), cells_, dims_, axes_, line_);
  });
  END_RCPP
}

// Adds a depth, the powers and the coefficients to the four arguments of
// Sorvane_lesion_mirrors_cpp. powers is an integer vector and coef a numeric one, so the compiler
// can tell these two apart.
SEXP Sorvane_lesion_trend_cpp(SEXP cells, SEXP dims, SEXP axes, SEXP line, SEXP depth,
                              SEXP powers, SEXP coef) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer cells_(cells);
    Integer dims_(dims);
    Integer axes_(axes);
    Numeric line_(line);
    DoubleScalar depth_(depth);
    Integer powers_(powers);
    Numeric coef_(coef);
    return sorvane::lesion_trend_cpp(threads_setting(), cells_, dims_, axes_, line_, depth_,
                                     powers_, coef_);
  });
  END_RCPP
}

// size and values are both Numeric and adjacent, so exchanging them in the call would go unnoticed
// by the compiler.
SEXP Sorvane_lesion_block_medians_cpp(SEXP cells, SEXP dims, SEXP size, SEXP values) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Integer cells_(cells);
    Integer dims_(dims);
    Numeric size_(size);
    Numeric values_(values);
    return sorvane::lesion_block_medians_cpp(threads_setting(), cells_, dims_, size_, values_);
  });
  END_RCPP
}

// cells comes last here, while the other lesion entry points take it first. The usable mask is a
// separate logical vector, so values need not carry a marker for the voxels to leave out.
SEXP Sorvane_lesion_box_extremes_cpp(SEXP values, SEXP usable, SEXP dims, SEXP steps,
                                     SEXP cells) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Numeric values_(values);
    Logical usable_(usable);
    Integer dims_(dims);
    Numeric steps_(steps);
    Integer cells_(cells);
    return sorvane::lesion_box_extremes_cpp(threads_setting(), values_, usable_, dims_, steps_,
                                            cells_);
  });
  END_RCPP
}

// The scans of a grid's values (R/mask.R): the grid and the mask are read
// in their own types.
SEXP Sorvane_value_histogram_cpp(SEXP values, SEXP breaks, SEXP mask) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Numeric breaks_(breaks);
    // Only the breaks are converted. The mask is passed raw as well, unlike in the entry points
    // that read it as Logical, so value_histogram_cpp must accept whatever R type it receives.
    return sorvane::value_histogram_cpp(threads_setting(), values, breaks_, mask);
  });
  END_RCPP
}

// The voxel lists of the high-level filters, from their masks.
SEXP Sorvane_mask_positions_cpp(SEXP mask, SEXP dims) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical mask_(mask);
    Integer dims_(dims);
    return sorvane::mask_positions_cpp(threads_setting(), mask_, dims_);
  });
  END_RCPP
}

// The high-level filter over a whole image, its values read as they are.
SEXP Sorvane_image_scan_cpp(SEXP values, SEXP dims, SEXP inside) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    // AnyVector wraps the values without naming an element type, where Sorvane_brain_mask_cpp and
    // Sorvane_voxel_table_cpp hand over the bare SEXP. Sorvane_filter_image_cpp reads its first
    // three arguments in the same way as this one.
    AnyVector values_(values);
    Integer dims_(dims);
    Logical inside_(inside);
    return sorvane::image_scan_cpp(threads_setting(), values_, dims_, inside_);
  });
  END_RCPP
}

// The whole image and a mask take the place of the coordinate matrix of Sorvane_filtrage3D_cpp.
// The filter is chosen by an integer code instead of by separate entry points and flags, and the
// code is passed on unchecked, so its meaning must agree between R and filter_image_cpp.
SEXP Sorvane_filter_image_cpp(SEXP values, SEXP dims, SEXP inside, SEXP operator_values,
                              SEXP operator_dims, SEXP method) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    AnyVector values_(values);
    Integer dims_(dims);
    Logical inside_(inside);
    Numeric operator_values_(operator_values);
    Integer operator_dims_(operator_dims);
    IntScalar method_(method);
    return sorvane::filter_image_cpp(threads_setting(), values_, dims_, inside_, operator_values_,
                                     operator_dims_, method_);
  });
  END_RCPP
}

// axis is an integer passed on as it stands, and forward gives the direction, so both shifts along
// an axis use this one entry point.
SEXP Sorvane_grid_shift_cpp(SEXP cells, SEXP dims, SEXP axis, SEXP forward) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical cells_(cells);
    Integer dims_(dims);
    IntScalar axis_(axis);
    Flag forward_(forward);
    return sorvane::grid_shift_cpp(threads_setting(), cells_, dims_, axis_, forward_);
  });
  END_RCPP
}

// reach is an integer vector, not a scalar, so it can hold a separate value for each dimension.
SEXP Sorvane_window_reach_cpp(SEXP mask, SEXP dims, SEXP reach) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical mask_(mask);
    Integer dims_(dims);
    Integer reach_(reach);
    return sorvane::window_reach_cpp(threads_setting(), mask_, dims_, reach_);
  });
  END_RCPP
}

SEXP Sorvane_label_components_cpp(SEXP mask, SEXP dims, SEXP connectivity,
                                  SEXP attributes) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical mask_(mask);
    Integer dims_(dims);
    IntScalar connectivity_(connectivity);
    // The attributes come from R as a list and are handed to the computation, so this wrapper sets
    // none on the result itself.
    ListArg attributes_(attributes);
    return sorvane::label_components_cpp(threads_setting(), mask_, dims_, connectivity_,
                                         attributes_);
  });
  END_RCPP
}

// The coordinates of a mask's voxels (R/voxels.R).
SEXP Sorvane_voxel_coordinates_cpp(SEXP mask, SEXP dims, SEXP axes, SEXP origin) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    Logical mask_(mask);
    Integer dims_(dims);
    // axes is a single integer here, while the lesion entry points take a vector under the same
    // name.
    IntScalar axes_(axes);
    IntScalar origin_(origin);
    return sorvane::voxel_coordinates_cpp(threads_setting(), mask_, dims_, axes_, origin_);
  });
  END_RCPP
}

// Whether an interrupt ended a computation since the last ask (R/checks.R,
// native_call); asking clears it.
SEXP Sorvane_interrupted_cpp() {
  // Goes through protected_result and not call_in_rng_scope, as does Sorvane_threads_cpp. Neither
  // of them runs a computation that needs random numbers.
  BEGIN_RCPP
  return protected_result([&] { return Rcpp::LogicalVector::create(sorvane::take_interrupt()); });
  END_RCPP
}

// The thread setting of the process (R/threads.R): with an integer, sets
// the count first; returns the count in effect and what bounds it.
SEXP Sorvane_threads_cpp(SEXP n) {
  BEGIN_RCPP
  return protected_result([&] {
    // NULL means a plain query: the setting is left alone and only the report below is built. The
    // conversion stands inside the test so that it is never tried on NULL.
    if (!Rf_isNull(n)) {
      IntScalar n_(n);
      sorvane::set_thread_count(n_);
    }
    // Read after the count may have been set, and read once, so that cores, limit and forked in
    // the list come from the same snapshot.
    const sorvane::ThreadCapacity c = sorvane::thread_capacity();
    // threads is what thread_count() returns, not the number asked for, so R should rely on this
    // element and not on its own request. The R side finds the elements by these names.
    return Rcpp::List::create(Rcpp::Named("threads") = sorvane::thread_count(),
                              Rcpp::Named("cores") = c.cores,
                              Rcpp::Named("limit") = c.limit,
                              Rcpp::Named("forked") = c.forked);
  });
  END_RCPP
}

// Resampling (align_midline).
SEXP Sorvane_resample_cpp(SEXP values, SEXP in_dims, SEXP out_dims, SEXP map,
                          SEXP nearest, SEXP outside) {
  BEGIN_RCPP
  return call_in_rng_scope([&] {
    // in_dims and out_dims are both Integer and next to each other. Exchanged, they would still
    // compile but describe the wrong grids.
    Numeric values_(values);
    Integer in_dims_(in_dims);
    Integer out_dims_(out_dims);
    Numeric map_(map);
    Flag nearest_(nearest);
    DoubleScalar outside_(outside);
    return sorvane::resample_cpp(threads_setting(), values_, in_dims_, out_dims_, map_, nearest_,
                                 outside_);
  });
  END_RCPP
}

// The cast to DL_FUNC drops the signature, so the compiler cannot check the counts: each must be
// kept equal to the number of SEXP parameters by hand, 18 for Sorvane_calcPotts_cpp and 0 for
// Sorvane_interrupted_cpp. Adding an argument means changing the signature, the conversions, the
// call, this count and the R caller together. R reads the table until the row of nulls, which must
// stay last.
static const R_CallMethodDef call_methods[] = {
    {"Sorvane_filtrage2D_cpp", (DL_FUNC)&Sorvane_filtrage2D_cpp, 5},
    {"Sorvane_filtrage2Dmed_cpp", (DL_FUNC)&Sorvane_filtrage2Dmed_cpp, 4},
    {"Sorvane_filtrage3D_cpp", (DL_FUNC)&Sorvane_filtrage3D_cpp, 7},
    {"Sorvane_filtrage3Dmed_cpp", (DL_FUNC)&Sorvane_filtrage3Dmed_cpp, 6},
    {"Sorvane_calcGroupsW_cpp", (DL_FUNC)&Sorvane_calcGroupsW_cpp, 5},
    {"Sorvane_calcGroupsCoords_cpp", (DL_FUNC)&Sorvane_calcGroupsCoords_cpp, 8},
    {"Sorvane_calcBlockW_cpp", (DL_FUNC)&Sorvane_calcBlockW_cpp, 6},
    {"Sorvane_calcRadius_cpp", (DL_FUNC)&Sorvane_calcRadius_cpp, 5},
    {"Sorvane_calcMultiPotential_cpp", (DL_FUNC)&Sorvane_calcMultiPotential_cpp, 9},
    {"Sorvane_calcPotts_cpp", (DL_FUNC)&Sorvane_calcPotts_cpp, 18},
    {"Sorvane_simulPotts_cpp", (DL_FUNC)&Sorvane_simulPotts_cpp, 11},
    {"Sorvane_simulPottsFast_cpp", (DL_FUNC)&Sorvane_simulPottsFast_cpp, 9},
    {"Sorvane_calcHemi_cpp", (DL_FUNC)&Sorvane_calcHemi_cpp, 13},
    {"Sorvane_calcContro_cpp", (DL_FUNC)&Sorvane_calcContro_cpp, 12},
    {"Sorvane_hemi_lines_cpp", (DL_FUNC)&Sorvane_hemi_lines_cpp, 10},
    {"Sorvane_neighbourhood_matrix_cpp", (DL_FUNC)&Sorvane_neighbourhood_matrix_cpp, 5},
    {"Sorvane_regional_matrix_cpp", (DL_FUNC)&Sorvane_regional_matrix_cpp, 5},
    {"Sorvane_slice_lists_cpp", (DL_FUNC)&Sorvane_slice_lists_cpp, 3},
    {"Sorvane_grid_distance_cpp", (DL_FUNC)&Sorvane_grid_distance_cpp, 2},
    {"Sorvane_grid_morphology_cpp", (DL_FUNC)&Sorvane_grid_morphology_cpp, 4},
    {"Sorvane_grid_shift_cpp", (DL_FUNC)&Sorvane_grid_shift_cpp, 4},
    {"Sorvane_grid_box_extreme_cpp", (DL_FUNC)&Sorvane_grid_box_extreme_cpp, 4},
    {"Sorvane_brain_mask_cpp", (DL_FUNC)&Sorvane_brain_mask_cpp, 9},
    {"Sorvane_voxel_table_cpp", (DL_FUNC)&Sorvane_voxel_table_cpp, 3},
    {"Sorvane_value_histogram_cpp", (DL_FUNC)&Sorvane_value_histogram_cpp, 3},
    {"Sorvane_lesion_mirrors_cpp", (DL_FUNC)&Sorvane_lesion_mirrors_cpp, 4},
    {"Sorvane_lesion_box_extremes_cpp", (DL_FUNC)&Sorvane_lesion_box_extremes_cpp, 5},
    {"Sorvane_lesion_trend_cpp", (DL_FUNC)&Sorvane_lesion_trend_cpp, 7},
    {"Sorvane_lesion_block_medians_cpp", (DL_FUNC)&Sorvane_lesion_block_medians_cpp, 4},
    {"Sorvane_mask_positions_cpp", (DL_FUNC)&Sorvane_mask_positions_cpp, 2},
    {"Sorvane_window_reach_cpp", (DL_FUNC)&Sorvane_window_reach_cpp, 3},
    {"Sorvane_image_scan_cpp", (DL_FUNC)&Sorvane_image_scan_cpp, 3},
    {"Sorvane_filter_image_cpp", (DL_FUNC)&Sorvane_filter_image_cpp, 6},
    {"Sorvane_label_components_cpp", (DL_FUNC)&Sorvane_label_components_cpp, 4},
    {"Sorvane_voxel_coordinates_cpp", (DL_FUNC)&Sorvane_voxel_coordinates_cpp, 4},
    {"Sorvane_threads_cpp", (DL_FUNC)&Sorvane_threads_cpp, 1},
    {"Sorvane_interrupted_cpp", (DL_FUNC)&Sorvane_interrupted_cpp, 0},
    {"Sorvane_resample_cpp", (DL_FUNC)&Sorvane_resample_cpp, 6},
    {NULL, NULL, 0}};

// Registration lets R check the argument count; lookup by name stays enabled
// so that .Call("Sorvane_...") keeps working.
void R_init_Sorvane(DllInfo* dll) {
  // The table goes in the .Call place; the NULLs stand for the .C, .Fortran and .External tables,
  // which this library does not have. R finds R_init_Sorvane by its name when it loads the
  // library, so the function must keep that name and its C linkage.
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // Runs while the library is loading, before R code can reach an entry point, so the thread state
  // is set up before the first threads_setting(). R_unload_Sorvane is its counterpart.
  sorvane::init_threads();
  R_useDynamicSymbols(dll, TRUE);
}

// Worker threads run the library's code: they are joined before it goes.
void R_unload_Sorvane(DllInfo*) { sorvane::stop_threads(); }

}  // extern "C"
