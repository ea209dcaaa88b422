# Thin front over CMake.  Every target installs what is missing first.
JOBS  ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
# Tests wait on sockets, timers and child processes more than they compute:
# run more of them at once than there are processors.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

# One AddressSanitizer+UndefinedBehaviorSanitizer build (clang) serves both
# the tests and the libFuzzer targets; ThreadSanitizer has a build of its own.
ASAN_FLAGS = -DQZ_SANITIZE=address -DQZ_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Sanitize \
             -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
TSAN_FLAGS = -DQZ_SANITIZE=thread -DCMAKE_BUILD_TYPE=Sanitize

.PHONY: setup configure build run test bench asan tsan fuzz clean

setup:
	@bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the program it runs.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target QZLoggerNode
	@bash scripts/run.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

asan:
	@$(MAKE) --no-print-directory test BUILD=build-asan CMAKE_FLAGS="$(ASAN_FLAGS)"

tsan:
	@$(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="$(TSAN_FLAGS)"

bench:
	@bash scripts/setup.sh --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZ_BUILD_BENCH=ON -DQZ_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2 || exit 1; done

# The fuzz targets live in the sanitizer build above: after `make asan` only
# they are left to link.
fuzz:
	@$(MAKE) --no-print-directory configure BUILD=build-asan CMAKE_FLAGS="$(ASAN_FLAGS)"
	cmake --build build-asan -j $(JOBS) --target fuzzers
	@bash scripts/fuzz.sh build-asan/fuzzers $${FUZZ_SECONDS:-20}

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
