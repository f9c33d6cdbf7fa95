# The commands a newcomer runs. `make test` installs what is missing, builds the tests normally,
# under AddressSanitizer + UndefinedBehaviorSanitizer and the threaded ones under
# ThreadSanitizer, and runs them; the fuzz targets run from fixed seeds.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
DEBS := build-essential g++ cmake ninja-build pkg-config clang clang-format-14 clang-tidy-14 libclang-rt-14-dev \
        libcurl4-openssl-dev libsimdjson-dev libsqlite3-dev sqlite3 libfmt-dev libcpp-httplib-dev zlib1g-dev \
        libgtest-dev libgmock-dev libbenchmark-dev ca-certificates curl procps chromium valgrind heaptrack time \
        libpq-dev postgresql dpkg-dev file man-db slurm-wlm munge
CMAKE_COMMON := -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON

.PHONY: all deps build asan tsan odr-check layout-check tidy test test-release test-asan test-tsan test-fuzz test-memcheck format-check demo bench fuzz memcheck install deb clean

all: build

# Idempotent: asks apt-get only for the packages that are not installed yet.
deps:
	@missing=""; for p in $(DEBS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -q --no-install-recommends $$missing; \
	fi

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release

build/asan/build.ninja:
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON

build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_TSAN=ON

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)

test-release: build
	ctest --test-dir build/release --output-on-failure -j $(JOBS)

test-asan: asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The threaded code's tests under ThreadSanitizer: the offline replay's threads and readers, the
# rate file shared between threads and processes, concurrent store writers, and a symbol's
# series and funding taken by several threads.
TSAN_TESTS := main_grid_test main_store_test exchange_rate_limit_test store_backends_test main_funding_test
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)

# Of the store's run tests, only the offline ones replay on several threads.
test-tsan: tsan
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/main_grid_test
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/main_funding_test
	TSAN_OPTIONS=halt_on_error=1 VANTREL_BIN_DIR=$(CURDIR)/build/tsan \
	  XDG_RUNTIME_DIR=$(CURDIR)/build/tsan/tests/runtime \
	  build/tsan/tests/main_store_test --gtest_filter='Store.Offline*'
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/exchange_rate_limit_test
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/store_backends_test --gtest_filter='*Concurrent*'

# Two different classes of one name in one namespace crash a program that links both; a
# link-time-optimised link of every library finds them (-Wodr) before any program does.
build/lto/build.ninja:
	cmake -S . -B build/lto $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
	  -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF "-DCMAKE_EXE_LINKER_FLAGS=-Wodr -Werror"

odr-check: deps build/lto/build.ninja
	cmake --build build/lto -j $(JOBS) --target vantrel-odr-check

# clang-tidy over every product source and its headers, with the checks of .clang-tidy as errors.
build/tidy/build.ninja:
	# Without -Werror: the compiler's own warnings are the other builds' to fail on, and clang-tidy
	# does not know some of GCC's (-Wno-restrict).
	cmake -S . -B build/tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_CLANG_TIDY=ON \
	  -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF

tidy: deps build/tidy/build.ninja
	cmake --build build/tidy -j $(JOBS)

# Each folder includes only the folders below it, and no other folder's internal header.
layout-check:
	@scripts/check-layout

# One pinned formatter: another version lays the same code out differently.
format-check: deps
	@files=$$(git ls-files '*.cpp' '*.h'); \
	clang-format-14 --dry-run --Werror $$files

# The fuzzers and memcheck go first, so that CTest's summary closes the output.
test: format-check layout-check odr-check tidy test-fuzz test-memcheck test-tsan test-release test-asan

# libFuzzer under ASan + UBSan from each target's corpus; a failing input is kept in
# fuzz/artifacts/ and fails the run. The gate runs a fixed number of inputs from a fixed seed, so
# that a find is the same on every machine; `make fuzz` is a campaign of FUZZ_SECONDS a target
# from random seeds.
FUZZ_SECONDS ?= 600
fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

test-fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz --gate

# valgrind's memcheck over a history run against the simulator, then peak memory per series.
memcheck: build
	@scripts/memcheck build/release

test-memcheck: memcheck

demo: build
	@scripts/demo

# The programs, their man pages and the guide under PREFIX (bin, share/man/man1, share/doc/vantrel).
PREFIX ?= /usr/local
install: build
	cmake --install build/release --prefix $(PREFIX)

# build/release/vantrel_<version>_<arch>.deb, depending on the libraries the programs link;
# apt-get install ./build/release/vantrel_*.deb installs it.
deb: build
	cd build/release && cpack -G DEB

bench: build
	@for b in build/release/bench/*_bench; do $$b; done

clean:
	rm -rf build
