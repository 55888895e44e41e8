# Thin wrapper over CMake so that the everyday commands stay short.
BUILD ?= build
ARGS ?=

.PHONY: all build run test clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$$(nproc) --target spinchk

run: build
	./$(BUILD)/spinchk $(ARGS)

test:
	scripts/test.sh

clean:
	rm -rf build build-asan
