# The two entry points: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
# Two trees: the tests' unoptimised one (BUILD_DIR) and an optimised one (RELEASE_DIR) for what
# people start: `make run`, `make run-local` and `make bench` build there what they start, and
# `make test` builds all of that too, so that a change that compiles in one configuration and not in
# the other fails the tests' run.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
BENCH_DIR ?= $(RELEASE_DIR)
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
# How long `make fuzz` runs each fuzz target; `make test` runs each for a few seconds.
FUZZ_SECONDS ?= 60

# What each command builds in the optimised tree: the application and the model gateway it starts;
# for the try-out, also the test fakes that stand in for the mesh; for the benchmarks, the
# application, their programs with the bare window the start-up benchmark compares it with, and the
# recorder of the page's replies.
RUN_TARGETS = tilvaron vx-llm-dovureza
LOCAL_TARGETS = $(RUN_TARGETS) tv_fake_node tv_fake_https_server tv_fake_record_server tv_fake_relay_server
BENCH_TARGETS = tilvaron bench_programs tv_page_replies
RELEASE_TARGETS = $(sort $(LOCAL_TARGETS) $(BENCH_TARGETS))
optimised_configure = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILVARON_BENCH=ON

.PHONY: all deps configure build release-configure release run run-local test bench fuzz fuzz-build format clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

release-configure: deps
	$(call optimised_configure,$(RELEASE_DIR))

# Every program of the optimised tree that a command here builds.
release: release-configure
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(RELEASE_TARGETS)

run: release-configure
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(RUN_TARGETS)
	$(RELEASE_DIR)/src/app/tilvaron

# The application against a home node, relay, account registry and discovery service of its own on
# this machine (the test fakes); see "Trying it out on one machine" in README.md. Builds only what
# it starts. SECOND=1 starts a second user on the node of a local run going on. A try-out kept
# under the unoptimised tree, where it ran before, moves to the optimised one with its node and
# accounts.
SECOND ?=
run-local: release-configure
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(LOCAL_TARGETS)
	@if [ -d $(BUILD_DIR)/local-run ] && [ ! -e $(RELEASE_DIR)/local-run ]; then \
	  echo "run-local: moving the try-out of $(BUILD_DIR)/local-run to $(RELEASE_DIR)/local-run"; \
	  mv $(BUILD_DIR)/local-run $(RELEASE_DIR)/local-run; \
	fi
	TV_LOCAL_SECOND=$(SECOND) scripts/run-local.sh $(RELEASE_DIR)

test: build fuzz-build release
	scripts/run-tests.sh $(BUILD_DIR) $(FUZZ_DIR)

# The libFuzzer targets (tests/fuzz), built with clang-16 under ASan and UBSan.
fuzz-build: deps
	cmake -S tests/fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_DIR) -L hostile_input -j $(JOBS) --output-on-failure \
	  --timeout $$(( $(FUZZ_SECONDS) + 120 ))

bench: deps
	$(call optimised_configure,$(BENCH_DIR))
	cmake --build $(BENCH_DIR) -j $(JOBS) --target $(BENCH_TARGETS)
	scripts/run-benchmarks.sh $(BENCH_DIR)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(BENCH_DIR) $(FUZZ_DIR)
