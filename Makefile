# One-command entry points: `make test`, `make run`, `make bench`.
# Each does all set-up itself (missing Debian packages are installed when run as root).

JOBS       ?= $(shell nproc)
TEST_DIR   ?= build/test
TSAN_DIR   ?= build/tsan
REL_DIR    ?= build/release
CHECK_DIR  ?= build/release-check
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
# Rebuilds after a fresh clone reuse earlier compilations when ccache is there.
LAUNCHER   := $(shell command -v ccache >/dev/null 2>&1 && echo "-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache")

.PHONY: all deps release release-check test tsan run bench clean

all: release

deps:
	@tools/install-deps.sh

test: deps
	cmake -S . -B $(TEST_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DTROV_SANITIZE=ON -DTROV_WERROR=ON \
	  -DTROV_TEST_PRODUCTS=ON -DTROV_BENCHMARKS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(TEST_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS) $(CTEST_ARGS) \
	  || { python3 tools/failed_tests_digest.py $(TEST_DIR); exit 1; }

# ThreadSanitizer tree and its whole unit label: run before stopping on a
# change to C or C++ code, beside `make test` and the gcc tree; not part of CI.
tsan: deps
	cmake -S . -B $(TSAN_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROV_TSAN=ON -DTROV_BENCHMARKS=OFF \
	  -DTROV_TEST_PRODUCTS=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(TSAN_DIR) -j $(JOBS)
	ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -L unit $(CTEST_ARGS) \
	  || { python3 tools/failed_tests_digest.py $(TSAN_DIR); exit 1; }

release: deps
	cmake -S . -B $(REL_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_DIR) -j $(JOBS)

# The gcc Release tree with warnings as errors, as far as `make run` and
# `make bench` build it (CI's check that gcc stays quiet).
release-check: deps
	cmake -S . -B $(CHECK_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DTROV_WERROR=ON \
	  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
	cmake --build $(CHECK_DIR) -j $(JOBS) --target run_and_bench

# Builds only what the run starts (the programs and the modules), so a test
# that does not build does not keep the appliance from running.
run: deps
	cmake -S . -B $(REL_DIR) $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(REL_DIR) -j $(JOBS) --target trov_daemon trov_scache product_modules
	@tools/run-appliance.sh $(REL_DIR)

bench: release
	@for b in $$(find $(REL_DIR) -type f -perm -u+x -name '*_bench' | sort); do \
	  echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf build
