# Thin wrappers: the real work is in CMake, CTest and npm.
PRESET ?= default
JOBS ?= $(shell nproc)
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test test-native test-ui bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	scripts/run-dev $(BUILD_DIR)/src/kestrowl

test: build
	ctest --preset $(PRESET) -j $(JOBS)
	cd ui && npm test
	cd ui && KW_PAGE_DIST=$(CURDIR)/$(BUILD_DIR)/ui/dist \
	  KW_PAGE_POLICY="$$($(CURDIR)/$(BUILD_DIR)/tools/kw_print_policy)" npm run test:browser

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/run-bench build/bench
	cd ui && npm run bench

clean:
	rm -rf build ui/dist
