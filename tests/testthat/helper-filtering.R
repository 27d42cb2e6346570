# Plain R versions of the window filters, written from the rules directly so
# the compiled filters can be compared with them cell by cell.

slice_filter_reference <- function(slice, op, coords, bilateral, propagate_na) {
  centre <- c((nrow(op) - 1) / 2, (ncol(op) - 1) / 2)
  listed <- slice[cbind(trunc(coords[, 1]) + 1, trunc(coords[, 2]) + 1)]
  spread <- sd(listed)
  m_res <- w_res <- matrix(NA_real_, nrow(slice), ncol(slice))
  for (v in seq_len(nrow(coords))) {
    r <- coords[v, 1]; c <- coords[v, 2]
    at <- cbind(trunc(r) + 1, trunc(c) + 1)
    centre_value <- slice[at]
    m <- 0; w_sum <- 0; stopped <- FALSE
    for (i in seq_len(nrow(op)) - 1) {
      for (j in seq_len(ncol(op)) - 1) {
        pr <- i + r - centre[1]; pc <- j + c - centre[2]
        inside <- pr >= 0 && pr < nrow(slice) && pc >= 0 && pc < ncol(slice)
        weight <- op[i + 1, j + 1]
        value <- if (inside) slice[trunc(pr) + 1, trunc(pc) + 1] else NA_real_
        if (inside && !is_na_only(value) && !is_na_only(weight)) {
          s <- 1
          if (bilateral && weight != 0) {
            s <- if (isTRUE(spread == 0)) as.numeric(value == centre_value)
                 else dnorm(value - centre_value, 0, spread) / dnorm(0, 0, spread)
          }
          w <- weight * s
          w_sum <- w_sum + abs(w)
          m <- m + w * value
        } else if (propagate_na) {
          m <- NA_real_; stopped <- TRUE; break
        }
      }
      if (stopped) break
    }
    m_res[at] <- m; w_res[at] <- w_sum
  }
  list(Mres = m_res, Wres = w_res)
}

# R's NA only (a NaN that is not NA is an ordinary number here).
is_na_only <- function(x) is.na(x) && !is.nan(x)
