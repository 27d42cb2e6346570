# Build, test and check the Sorvane package. Every target bootstraps what is
# missing first, so a fresh machine needs no other step.
R ?= R
RSCRIPT ?= Rscript
LIB := .lib
PKG := Sorvane
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz

.PHONY: bootstrap install test check bench clean

bootstrap:
	@bash tools/bootstrap.sh

install: bootstrap
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-test-load -l $(LIB) . > $(LIB)/install.log 2>&1 || (cat $(LIB)/install.log; exit 1)
	@echo "installed $(PKG) into $(LIB)"

test: install
	$(RSCRIPT) tools/run_tests.R $(LIB)

check: bootstrap
	$(R) CMD build --no-manual --no-build-vignettes . > /dev/null
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 \
	  _R_CHECK_FORCE_SUGGESTS_=false \
	  $(R) CMD check --as-cran --no-manual $(TARBALL)

bench: install
	@bash bench/run.sh $(LIB)

clean:
	rm -rf $(LIB) $(PKG).Rcheck $(PKG)_*.tar.gz src/*.o src/*.so
