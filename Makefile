# Build, test and check the Sorvane package. Every target bootstraps what is
# missing first, so a fresh machine needs no other step.
R ?= R
RSCRIPT ?= Rscript
LIB := .lib
PKG := Sorvane
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
# Parallel compilation: the -jN given to make (make -j4), else JOBS=N, else
# half the cores, so that a shared machine stays shared.
JOBS ?= $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(shell n=$$(nproc 2>/dev/null || echo 2); echo $$(( n > 1 ? n / 2 : 1 ))))
DEMO_OUT ?= demo-output

.PHONY: bootstrap deps install test gctorture check site figures bench demo clean \
	sanitize-install sanitize valgrind fuzz fuzz-short tsan lint format

# What the vignettes are built and checked with (make check, make site).
VIGNETTE_DEPS := knitr rmarkdown pandoc qpdf

SAN_LIB := .lib-san
# Seconds of malformed calls per entry point: a long run for make fuzz, a
# short one (for CI) for make fuzz-short. Both run under the sanitizer build.
FUZZ_SECONDS ?= 120
FUZZ_SHORT_SECONDS ?= 8
FUZZ_SEED ?= 1

bootstrap:
	@bash tools/bootstrap.sh

# The bootstrap, then a check that every package DESCRIPTION names loads.
deps: bootstrap
	@$(RSCRIPT) tools/check_deps.R

install: bootstrap
	@mkdir -p $(LIB)
	MAKEFLAGS="-j$(JOBS)" $(R) CMD INSTALL --no-test-load -l $(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)
	@echo "installed $(PKG) into $(LIB)"

test: install
	$(RSCRIPT) tools/run_tests.R $(LIB)

# Every registered routine under gctorture(TRUE), each case in a child
# process, compared with the same call without it.
gctorture: install
	$(RSCRIPT) tools/gctorture.R $(LIB)

# The tarball is built with its vignettes, which the check builds again.
# Nothing here may reach CRAN's web database, which the package registry
# reachable from the build machines does not serve: the incoming checks run
# without their remote part (_R_CHECK_CRAN_INCOMING_REMOTE_), and
# _R_CHECK_ORPHANED_, which --as-cran turns on and which looks up in that
# database any suggested package that is not installed, is turned off.
check: bootstrap
	@bash tools/bootstrap.sh $(VIGNETTE_DEPS)
	MAKEFLAGS="-j$(JOBS)" R_MAKEVARS_USER="$(CURDIR)/tools/check.Makevars" \
	  $(R) CMD build --no-manual . > $(PKG).build.log 2>&1 || (cat $(PKG).build.log; exit 1)
	@echo "built $(TARBALL) with its vignettes"
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 \
	  _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_ORPHANED_=false MAKEFLAGS="-j$(JOBS)" \
	  R_MAKEVARS_USER="$(CURDIR)/tools/check.Makevars" \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)
	@grep -qx 'Status: OK' $(PKG).Rcheck/00check.log || \
	  { echo "check: not clean ($$(grep '^Status:' $(PKG).Rcheck/00check.log))"; exit 1; }
	@echo "check: Status: OK"

# The web site (pkgdown) into docs/: help pages, vignettes, README and NEWS.
# Fails on any warning.
site: install
	@bash tools/bootstrap.sh pkgdown $(VIGNETTE_DEPS)
	$(RSCRIPT) tools/site.R $(LIB)

# The README's figures (man/figures/README-*.png), drawn by the main vignette.
figures: install
	@bash tools/bootstrap.sh $(VIGNETTE_DEPS)
	$(RSCRIPT) tools/figures.R $(LIB)

bench: install
	@bash tools/bootstrap.sh terra igraph RANN
	@bash bench/run.sh $(LIB)

# The main job: the whole pipeline on a brain phantom (or on a NIfTI volume
# with DEMO_ARGS=--input=FILE); figures and summary go to $(DEMO_OUT).
# DEMO_ARGS=--cohort=N runs it over N phantoms instead, as make cohort does.
demo: install
	$(if $(findstring --cohort=,$(DEMO_ARGS)),\
	  $(RSCRIPT) demo/cohort.R $(DEMO_OUT)/cohort --lib=$(LIB) $(DEMO_ARGS),\
	  $(RSCRIPT) demo/pipeline.R $(DEMO_OUT) --lib=$(LIB) $(DEMO_ARGS))

# The main job over N phantoms on local worker processes, one subject per
# task; the phantoms, the subjects' folders and summary.csv go to
# $(DEMO_OUT)/cohort.
N ?= 8
.PHONY: cohort
cohort: install
	$(RSCRIPT) demo/cohort.R $(DEMO_OUT)/cohort --cohort=$(N) --lib=$(LIB) $(DEMO_ARGS)

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize-install: bootstrap
	@bash tools/sanitize.sh install

# The test suite under both sanitizers; fails on any report.
sanitize: sanitize-install
	@bash tools/sanitize.sh run $(RSCRIPT) tools/run_tests.R $(SAN_LIB)

# The test suite under valgrind's memcheck; fails on any error or leak.
valgrind: install
	@bash tools/valgrind.sh $(LIB)

# The malformed-input run under the sanitizer build.
fuzz: sanitize-install
	@bash tools/sanitize.sh run bash tools/fuzz.sh $(SAN_LIB) $(FUZZ_SECONDS) $(FUZZ_SEED)

fuzz-short: sanitize-install
	@bash tools/sanitize.sh run bash tools/fuzz.sh $(SAN_LIB) $(FUZZ_SHORT_SECONDS) $(FUZZ_SEED)

# The worker pool and the parallel loops under a stress test built with
# ThreadSanitizer (plain C++, no R); fails on any report or wrong result.
TSAN_ROUNDS ?= 120
TSAN_SEED ?= 1
tsan:
	@bash tools/tsan.sh $(TSAN_ROUNDS) $(TSAN_SEED)

# The layout rules (no R in src/include/core/, every header listed in
# src/Makevars, no banner comments), then lintr's rules over the R code
# (tools/lint.R lists them and why).
lint:
	@bash tools/lint.sh
	@bash tools/bootstrap.sh lintr
	@$(RSCRIPT) tools/lint.R

# clang-format (.clang-format) over the C++ files that differ from main, or
# over FILES="a.cpp b.h"; the tree is never reformatted as a whole.
FORMAT_BASE ?= main
format:
	@bash tools/bootstrap.sh clang-format
	@files="$(FILES)"; \
	[ -n "$$files" ] || files=$$(git diff --name-only --diff-filter=AMR $(FORMAT_BASE) -- \
	  'src/*.cpp' 'src/*.h' 'tests/testthat/*.cpp' 'bench/*.cpp'); \
	if [ -z "$$files" ]; then echo "format: no C++ file differs from $(FORMAT_BASE)"; \
	else clang-format -i $$files && echo "format: $$files"; fi

clean:
	rm -rf $(LIB) $(SAN_LIB) .lib-tsan $(PKG).Rcheck $(PKG)_*.tar.gz $(PKG).build.log docs src/*.o src/*.so
