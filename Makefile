# Thin wrapper over CMake so that the everyday commands stay short.
# `make run` builds the two programs only (in build-run/: build-run/spinchk
# and build-run/map/spinchk-map), so it needs nothing but a compiler and
# CMake; `make test` builds everything in build/ and build-asan/.
BUILD ?= build-run
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build run test package clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPINCHK_TESTS=OFF
	cmake --build $(BUILD) -j$(JOBS) --target spinchk spinchk-map
	@echo "Built $(BUILD)/spinchk and $(BUILD)/map/spinchk-map"

# Without ARGS the tool prints its usage and the drive listing and ends with
# status 1, as it is meant to; that is not a failed build, so `make run` ends
# with 0 then. With ARGS the recipe ends with the tool's own status.
ifeq ($(strip $(ARGS)),)
run: build
	@echo $(BUILD)/spinchk; $(BUILD)/spinchk; status=$$?; [ $$status -eq 1 ] || exit $$status
else
run: build
	$(BUILD)/spinchk $(ARGS)
endif

test:
	scripts/test.sh

# The Debian package of the programs (and their manual pages), in $(BUILD)/,
# linked dynamically as a distribution links them.
package:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPINCHK_TESTS=OFF -DSPINCHK_STATIC=OFF
	cmake --build $(BUILD) -j$(JOBS) --target package

clean:
	rm -rf build-run build build-asan
