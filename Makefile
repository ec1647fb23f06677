# The two entry points: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
BUILD_DIR ?= build
BENCH_DIR ?= build-bench
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
# How long `make fuzz` runs each fuzz target; `make test` runs each for a few seconds.
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run run-local test bench fuzz fuzz-build format clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/app/tilvaron

# The application against a home node, relay, account registry and discovery service of its own on
# this machine (the test fakes of the build tree); see "Trying it out on one machine" in README.md.
# Builds only what it starts. SECOND=1 starts a second user on the node of a local run going on.
LOCAL_TARGETS = tilvaron vx-llm-dovureza tv_fake_node tv_fake_https_server tv_fake_record_server tv_fake_relay_server
SECOND ?=
run-local: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(LOCAL_TARGETS)
	TV_LOCAL_SECOND=$(SECOND) scripts/run-local.sh $(BUILD_DIR)

test: build fuzz-build
	scripts/run-tests.sh $(BUILD_DIR) $(FUZZ_DIR)

# The libFuzzer targets (tests/fuzz), built with clang-16 under ASan and UBSan.
fuzz-build: deps
	cmake -S tests/fuzz -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ_DIR) -L hostile_input -j $(JOBS) --output-on-failure \
	  --timeout $$(( $(FUZZ_SECONDS) + 120 ))

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILVARON_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-benchmarks.sh $(BENCH_DIR)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR) $(FUZZ_DIR)
