# Thin wrapper over CMake so that the everyday commands stay short.
# `make run` builds only the tool (in build-run/), so it needs nothing but a
# compiler and CMake; `make test` builds everything in build/ and build-asan/.
BUILD ?= build-run
ARGS ?=

.PHONY: all build run test package clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPINCHK_TESTS=OFF
	cmake --build $(BUILD) -j$$(nproc) --target spinchk

run: build
	./$(BUILD)/spinchk $(ARGS)

test:
	scripts/test.sh

# The Debian package of the tool (and its manual pages), in $(BUILD)/.
package:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPINCHK_TESTS=OFF
	cmake --build $(BUILD) -j$$(nproc) --target package

clean:
	rm -rf build-run build build-asan
