# Thin wrapper around CMake. Everything the project needs is checked here.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps test-deps test test-fast test-asan demo install bench clean

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Name the Debian package that is missing instead of failing deep in CMake.
deps:
	@for p in cmake g++ libsqlite3-dev libgtest-dev libgmock-dev libbenchmark-dev; do \
	  dpkg -s $$p >/dev/null 2>&1 || { echo "missing Debian package: $$p (apt-get install $$p)"; exit 1; }; \
	done

# The power-loss suite mounts a FUSE file system. As root (as CI runs) the
# packages it needs are installed when missing; otherwise the suite skips
# itself. Building the programs never needs them.
POWERLOSS_PACKAGES = libfuse3-dev fuse3
test-deps:
	@missing=""; for p in $(POWERLOSS_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing$$missing for the power-loss suite"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y $$missing </dev/null || \
	      { apt-get update </dev/null && apt-get install -y $$missing </dev/null; } || exit 1; \
	  else \
	    echo "not root: the power-loss suite will skip itself (missing:$$missing)"; \
	  fi; \
	fi

test: test-fast test-asan

test-fast: test-deps all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps test-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	bash tools/demo.sh $(BUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKESTRIN_TESTS=OFF -DKESTRIN_BENCH=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD)
