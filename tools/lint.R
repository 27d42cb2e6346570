# The R half of make lint: a short list of lintr rules, each for a slip that
# R CMD check does not catch (its code check already reports undefined
# names, so lintr's object-usage rule is left out).
#  - in the package's R code: <- for assignment, no `T`/`F`, no `== NA`,
#    no 1:length(x), && and || only in conditions, no is.na() inside any()
#    where anyNA() says it, no class(x) == "...", no sprintf() whose
#    arguments do not match its format, no argument given twice, no
#    commented-out code, no ifelse(x, TRUE, FALSE), no paste() inside
#    stop()/warning(), no code after return() or stop(), lines of at most
#    100 characters, no semicolons, tabs or trailing blanks;
#  - in the tests, benchmarks, tools and demos, the rules about correctness
#    only (a script may be terse).
# Prints each breach and exits non-zero when there is one.
suppressPackageStartupMessages(library(lintr))

correctness <- list(
  equals_na = equals_na_linter(),
  seq = seq_linter(),
  T_and_F = T_and_F_symbol_linter(),
  vector_logic = vector_logic_linter(),
  any_is_na = any_is_na_linter(),
  class_equals = class_equals_linter(),
  sprintf = sprintf_linter(),
  duplicate_argument = duplicate_argument_linter(),
  unreachable = unreachable_code_linter(),
  missing_argument = missing_argument_linter()
)
style <- list(
  assignment = assignment_linter(),
  line_length = line_length_linter(100L),
  semicolon = semicolon_linter(),
  no_tab = no_tab_linter(),
  trailing_whitespace = trailing_whitespace_linter(),
  trailing_blank_lines = trailing_blank_lines_linter(),
  commented_code = commented_code_linter(),
  redundant_ifelse = redundant_ifelse_linter(),
  condition_message = condition_message_linter()
)

lint_files <- function(files, linters) {
  found <- lapply(files, lint, linters = linters, parse_settings = FALSE)
  do.call(rbind, lapply(found, as.data.frame))
}

r_files <- function(dir) list.files(dir, pattern = "[.][Rr]$", full.names = TRUE)
package_code <- r_files("R")
scripts <- c(r_files("tests"), r_files("tests/testthat"), r_files("bench"), r_files("tools"),
             r_files("demo"))

breaches <- rbind(lint_files(package_code, c(correctness, style)),
                  lint_files(scripts, correctness))
if (!is.null(breaches) && nrow(breaches)) {
  where <- sub(paste0("^", getwd(), "/"), "", breaches$filename)
  cat(sprintf("lint: %s:%d: %s (%s)\n", where, breaches$line_number, breaches$message,
              breaches$linter), sep = "")
  cat(sprintf("lint: %d breach(es) of the R rules\n", nrow(breaches)))
  quit(status = 1L)
}
cat(sprintf("lint: R clean (%d package files, %d scripts)\n", length(package_code),
            length(scripts)))
