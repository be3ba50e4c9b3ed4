# Thin wrapper around CMake. Everything the project needs is checked here.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
TSAN_BUILD ?= build-tsan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

# The Debian packages each target needs: the programs need only the first
# group; the tests (GoogleTest, man to render the man pages, tmux for a real
# terminal, FUSE for the power-loss file system) and the benchmarks (Google
# Benchmark; the sqlite3 shell as another SQLite client) add theirs.
BUILD_PKGS := cmake g++ libsqlite3-dev
TEST_PKGS  := libgtest-dev libgmock-dev man-db groff-base tmux libfuse3-dev fuse3 pkg-config sqlite3
BENCH_PKGS := libbenchmark-dev

INSTALLED = dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q ' installed$$'
# $(call need,TARGET,PACKAGES): stop and name the first missing package.
need = @for p in $(2); do $(INSTALLED) || { echo "make$(if $(1), $(1)) needs the Debian package $$p (apt-get install $$p, or make install-deps)"; exit 1; }; done

.PHONY: all deps deps-build deps-test deps-bench install-deps test test-fast test-asan test-tsan demo install bench clean

all: deps-build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target kestrin profstore

# Which target needs which package, and which of them are missing.
deps:
	@missing=0; \
	show() { line="$$1"; shift; for p in "$$@"; do \
	    if $(INSTALLED); then line="$$line $$p"; else line="$$line $$p(missing)"; missing=1; fi; done; \
	  echo "$$line"; }; \
	show "make, make demo, make install:" $(BUILD_PKGS); \
	show "make test, in addition:       " $(TEST_PKGS); \
	show "make bench, in addition:      " $(BENCH_PKGS); \
	exit $$missing

deps-build:
	$(call need,,$(BUILD_PKGS))
deps-test: deps-build
	$(call need,test,$(TEST_PKGS))
deps-bench: deps-build
	$(call need,bench,$(BENCH_PKGS))

# Installs whatever of the above is missing (as root; CI calls it).
install-deps:
	@missing=$$(for p in $(BUILD_PKGS) $(TEST_PKGS) $(BENCH_PKGS); do $(INSTALLED) || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

test: test-fast test-asan

test-fast: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps-test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=ON -DKESTRIN_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer, in a build of its own; not part of
# make test (see docs/reliability.md for what it found).
test-tsan: deps-test
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_TESTS=ON -DCMAKE_CXX_FLAGS=-fsanitize=thread \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread $(CMAKE_FLAGS) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	bash tools/demo.sh $(BUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

bench: deps-bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRIN_TESTS=OFF -DKESTRIN_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(TSAN_BUILD)
