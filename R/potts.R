# The Potts model over a voxel neighbourhood graph: the regional potential of
# a class, regularisation of class probabilities, and simulation of label
# fields.

calcMultiPotential <- function(W_local, W_regional, membership, group_threshold,
                               coords, ring_distances, min_group_size, split_groups,
                               neutral_potential) {
  arg_numeric(membership)
  # A class-probability matrix would pass for n x G voxels.
  if (is_table(membership) && ncol(membership) > 1L)
    argument_error(sprintf(
      "membership must be a vector, one value per voxel (it is a %d x %d matrix: give one column)",
      nrow(membership), ncol(membership)), sys.call())
  n <- length(membership)
  W_local <- sparse_arg(W_local, n, finite = FALSE)
  W_regional <- sparse_arg(W_regional, n, finite = FALSE)
  group_threshold <- number_arg(group_threshold, finite = FALSE)
  arg_matrix(coords, rows = n)
  arg_numeric(ring_distances)
  min_group_size <- whole_arg(min_group_size)
  flag_arg(split_groups)
  neutral_potential <- number_arg(neutral_potential, finite = FALSE)
  native_call(.Call(Sorvane_calcMultiPotential_cpp, W_local, W_regional, membership,
                    group_threshold, coords, ring_distances, min_group_size, split_groups,
                    neutral_potential),
              interruptible = TRUE)
}

calcPotts <- function(W_local, W_regional, initial_prob, rho, coords, site_order,
                      max_iterations, cv_criterion, use_regional, ring_distances,
                      group_threshold, neutral_potential, min_group_size,
                      split_groups, last_vs_others, use_prior, excess_form,
                      trace_level = 0L) {
  arg_matrix(initial_prob)
  n <- nrow(initial_prob)
  W_local <- sparse_arg(W_local, n, finite = FALSE)
  W_regional <- sparse_arg(W_regional, n, finite = FALSE)
  flag_arg(use_regional)
  arg_numeric(rho, min_len = if (use_regional) 2L else 1L)
  arg_matrix(coords, rows = n)
  site_order <- arg_order(site_order, n)
  max_iterations <- whole_arg(max_iterations)
  cv_criterion <- number_arg(cv_criterion, finite = FALSE)
  arg_numeric(ring_distances)
  group_threshold <- number_arg(group_threshold, finite = FALSE)
  neutral_potential <- number_arg(neutral_potential, finite = FALSE)
  min_group_size <- whole_arg(min_group_size)
  flag_arg(split_groups)
  flag_arg(last_vs_others)
  flag_arg(use_prior)
  flag_arg(excess_form)
  trace_level <- whole_arg(trace_level)
  native_call(.Call(Sorvane_calcPotts_cpp, W_local, W_regional, initial_prob, rho, coords,
                    site_order, max_iterations, cv_criterion, use_regional, ring_distances,
                    group_threshold, neutral_potential, min_group_size, split_groups,
                    last_vs_others, use_prior, excess_form, trace_level),
              explain = index_base_explain(site_order, n, "site_order", "voxels"),
              interruptible = TRUE)
}

simulPotts <- function(W_local, W_regional, initial_labels, coords, site_order, rho,
                       ring_distances, max_iterations, cv_criterion, use_regional,
                       show_progress = FALSE) {
  arg_matrix(initial_labels)
  n <- nrow(initial_labels)
  W_local <- sparse_arg(W_local, n, finite = FALSE)
  W_regional <- sparse_arg(W_regional, n, finite = FALSE)
  arg_matrix(coords, rows = n)
  site_order <- arg_order(site_order, n)
  arg_numeric(rho, len = 2L)
  arg_numeric(ring_distances)
  max_iterations <- whole_arg(max_iterations)
  cv_criterion <- number_arg(cv_criterion, finite = FALSE)
  flag_arg(use_regional)
  flag_arg(show_progress)
  native_call(.Call(Sorvane_simulPotts_cpp, W_local, W_regional, initial_labels, coords,
                    site_order, rho, ring_distances, max_iterations, cv_criterion, use_regional,
                    show_progress),
              explain = index_base_explain(site_order, n, "site_order", "voxels"),
              interruptible = TRUE)
}

simulPottsFast <- function(W_i, W_p, W_x, site_order, initial_labels, rho_local,
                           n_voxels = nrow(initial_labels),
                           n_classes = ncol(initial_labels), n_iterations) {
  W <- arg_neighbourhood(W_i, W_p, W_x)
  arg_matrix(initial_labels)
  n_voxels <- whole_arg(n_voxels)
  n_classes <- whole_arg(n_classes)
  if (n_voxels != nrow(initial_labels) || n_classes != ncol(initial_labels))
    argument_error(sprintf(
      "n_voxels and n_classes (%d, %d) must be the rows and columns of initial_labels (%d, %d)",
      n_voxels, n_classes, nrow(initial_labels), ncol(initial_labels)), sys.call())
  W_p <- W$p
  W_p <- arg_integers(W_p, len = n_voxels + 1L)
  W_x <- W$x
  arg_numeric(W_x, len = length(W$i))
  site_order <- arg_order(site_order, n_voxels)
  rho_local <- number_arg(rho_local, finite = FALSE)
  n_iterations <- whole_arg(n_iterations)
  native_call(.Call(Sorvane_simulPottsFast_cpp, W$i, W_p, W_x, site_order, initial_labels,
                    rho_local, n_voxels, n_classes, n_iterations),
              explain = index_base_explain(site_order, n_voxels, "site_order", "voxels"),
              interruptible = TRUE)
}
