# Calls an entry point by its registered name.
call_entry <- function(name, ...) .Call(name, ..., PACKAGE = "Sorvane")

# The condition raised by `expr`, or NULL when it succeeds.
caught <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)
