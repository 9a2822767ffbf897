# Thin wrappers: the real work is in CMake, CTest and npm.
PRESET ?= default
JOBS ?= $(shell nproc)
BUILD_DIR := build/$(PRESET)
# npm keeps its cache and logs in the build folder and asks about no update of its own: make
# writes nothing into the home.
export npm_config_cache := $(CURDIR)/build/npm
export npm_config_update_notifier := false
# Each suite runs with a new, empty HOME and fails when it wrote anything there.
IN_EMPTY_HOME := $(CURDIR)/scripts/home-stays-empty

.PHONY: all deps build run test test-native test-ui bench fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS)

# Builds only what it starts: the client and the stand-in service.
run: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET) -j $(JOBS) --target kestrowl kw_stand_in
	scripts/run-dev $(BUILD_DIR)/src/kestrowl $(BUILD_DIR)/tools/stand-in/kw_stand_in

# The tsan preset covers the native suites its test preset selects, not the page's.
NATIVE_ONLY_PRESETS := tsan

test: build
	$(IN_EMPTY_HOME) ctest --preset $(PRESET) -j $(JOBS)
ifeq ($(filter $(PRESET),$(NATIVE_ONLY_PRESETS)),)
	cd ui && $(IN_EMPTY_HOME) npm test
	cd ui && KW_PAGE_DIST=$(CURDIR)/$(BUILD_DIR)/ui/dist \
	  KW_PAGE_POLICY="$$($(CURDIR)/$(BUILD_DIR)/tools/kw_print_policy)" $(IN_EMPTY_HOME) npm run test:browser
endif

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/run-bench build/bench
	cd ui && KW_PAGE_DIST=$(CURDIR)/build/bench/ui/dist \
	  KW_PAGE_POLICY="$$($(CURDIR)/build/bench/tools/kw_print_policy)" npm run bench

# Fuzzes each target for FUZZ_SECONDS, at most FUZZ_JOBS at once; FUZZ_TARGETS names some of
# them (make fuzz FUZZ_TARGETS="json records"), every one when empty; FUZZ_FLAGS adds libFuzzer
# options to each run.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?=
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_FLAGS="$(FUZZ_FLAGS)" scripts/run-fuzz build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf build ui/dist
