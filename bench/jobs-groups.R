# Report jobs of the neighbourhood-graph computations (sourced after
# bench/harness.R): groups from the matrix and from coordinates against
# igraph's connected components, the block decomposition against igraph's
# greedy colouring, the radius of a region against its floor.

igraph_of <- function(W) {
  j <- rep(seq_len(ncol(W)) - 1L, diff(W@p))
  upper <- W@i < j
  igraph::make_graph(rbind(W@i[upper] + 1L, j[upper] + 1L), n = ncol(W),
                     directed = FALSE)
}
add_graph <- function(inp, ph) {
  inp$graph <- igraph_of(ph$W)
  inp
}
w_entries <- function(ph) length(ph$W@i)

same_partition <- function(groups, membership) {
  # Both number groups in the order of their smallest voxel.
  identical(as.integer(groups), as.integer(membership))
}

bench_job("calcGroupsW", needs = "Sorvane_calcGroupsW_cpp", entries = w_entries,
  setup = function(ph) list(args = list(ph$W@i, ph$W@p, -1L, 10000L, FALSE)),
  ref_setup = add_graph,
  ours = function(inp) do.call(call_entry, c("Sorvane_calcGroupsW_cpp", inp$args)),
  ref_name = "igraph::components", ref_kind = "peer",
  ref = function(inp) igraph::components(inp$graph),
  check = function(ours, theirs, inp) same_partition(ours$group, theirs$membership))

bench_job("calcGroupsCoords", needs = "Sorvane_calcGroupsCoords_cpp", entries = w_entries,
  setup = function(ph) {
    offsets <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
    offsets <- offsets[rowSums(offsets != 0) > 0, , drop = FALSE]
    storage.mode(offsets) <- "double"
    list(args = list(ph$coords, ph$linear, 0L, as.integer(prod(ph$dims) - 1), offsets,
                     ph$dims, 10000L, FALSE))
  },
  ref_setup = add_graph,
  ours = function(inp) do.call(call_entry, c("Sorvane_calcGroupsCoords_cpp", inp$args)),
  ref_name = "igraph::components", ref_kind = "peer",
  ref = function(inp) igraph::components(inp$graph),
  check = function(ours, theirs, inp) same_partition(ours$group, theirs$membership))

# Blocks in slice order with the slice as distance, which makes them a proper
# colouring of the 26-neighbour graph.
bench_job("calcBlockW", needs = "Sorvane_calcBlockW_cpp", entries = w_entries,
  setup = function(ph) {
    order0 <- order(ph$coords[, 3], seq_len(ph$n)) - 1L
    list(args = list(ph$W@i, ph$W@p, order0, as.numeric(ph$coords[, 3]), 1, FALSE))
  },
  ref_setup = function(inp, ph) {
    inp <- add_graph(inp, ph)
    inp$W <- ph$W
    inp
  },
  ours = function(inp) do.call(call_entry, c("Sorvane_calcBlockW_cpp", inp$args)),
  ref_name = "igraph::greedy_vertex_coloring", ref_kind = "peer",
  ref = function(inp) igraph::greedy_vertex_coloring(inp$graph),
  check = function(ours, theirs, inp) {
    block <- integer(ncol(inp$W))
    for (b in seq_along(ours$ls_groups)) block[ours$ls_groups[[b]] + 1L] <- b
    j <- rep(seq_len(ncol(inp$W)), diff(inp$W@p))
    all(block[inp$W@i + 1L] != block[j]) && all(block > 0)
  })

bench_job("calcRadius", needs = "Sorvane_calcRadius_cpp",
  setup = function(ph) list(args = list(ph$coords, ph$prob[, 2], 0.5,
                                        rep(TRUE, ph$n), FALSE)),
  ours = function(inp) do.call(call_entry, c("Sorvane_calcRadius_cpp", inp$args)),
  ref_name = "two passes over the region", ref_kind = "floor",
  ref = function(inp) do.call(floor_radius, inp$args[1:4]),
  check = function(ours, theirs, inp)
    isTRUE(all.equal(unname(ours[1:3]), theirs, check.attributes = FALSE)),
  superlinear = paste("its data (about 2 MB at 50,000 voxels, 34 MB at 800,000) leave",
                      "the cache as the size grows, and its floor, the same two passes",
                      "over the same data, grows alike"))
