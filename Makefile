# The two commands: `make demo` and `make test`. `make app` starts the app; `make bench`
# runs the benchmark programs.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

# SANITIZE=address,undefined builds into a folder of its own and runs the tests with the
# sanitizers stopping at the first report. GCC 12's runtime guesses the bounds of a
# dynamic TLS block from a glibc 2.19 header whenever the block sits 16 bytes into a page;
# with today's glibc that header is heap data, and the leak check then scans a wild range
# and dies. Without that tracking, those blocks stay reachable as the heap chunks they are.
SANITIZE ?=
ifneq ($(SANITIZE),)
comma := ,
BUILD := build-sanitize-$(subst $(comma),-,$(SANITIZE))
SANITIZE_FLAGS := -fsanitize=$(SANITIZE) -fno-omit-frame-pointer -fno-sanitize-recover=all
SANITIZE_CMAKE := "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE_FLAGS)"
SANITIZE_ENV := ASAN_OPTIONS=suppressions=$(CURDIR)/reliability/asan.supp:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/reliability/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/reliability/ubsan.supp
endif

.PHONY: deps configure build test app demo demo-pool bench clean fuzz reliability

deps:
	@bash scripts/install-deps

# ccache keeps rebuilds of other checkouts (CI's fresh clone among them) short. Looked up
# when the recipe runs, after `deps` has installed it: deciding when the Makefile is read
# would configure a fresh machine without it and the next command with it, building twice.
LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

configure: deps
	@CCACHE_BASEDIR=$(CURDIR) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LAUNCHER) $(SANITIZE_CMAKE) >/dev/null

build: configure
	@CCACHE_BASEDIR=$(CURDIR) CCACHE_NOHASHDIR=1 cmake --build $(BUILD) -j $(JOBS)

test: build
	@$(SANITIZE_ENV) bash scripts/with-test-session ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

app: build
	@bash scripts/run-app $(BUILD)

# DEMO_DIR (default build/demo) receives the documents, the service's data and the logs;
# DEMO_SPEED runs the simulated phone and every timer that many times faster.
demo: build
	@BUILD=$(BUILD) bash scripts/demo

# The video path with its take modelled on a pool: Redis, the service and two workers.
demo-pool: build
	@BUILD=$(BUILD) bash scripts/demo-pool

bench: build
	@$(BUILD)/bench/reconstruction/reconstruction-benchmark
	@echo "--- three passes, the second after a flip, found again in a tracking frame of its own ---"
	@$(BUILD)/bench/reconstruction/reconstruction-benchmark --flipped-pass
	@echo "--- a phone without a depth sensor: pose, no depth ---"
	@$(BUILD)/bench/reconstruction/reconstruction-benchmark --no-depth
	@echo "--- photos alone, with the height a user measured ---"
	@$(BUILD)/bench/reconstruction/reconstruction-benchmark --photos-alone
	@echo "--- the little-texture vase ---"
	@$(BUILD)/bench/reconstruction/reconstruction-benchmark --object vase
	@$(BUILD)/bench/upload/upload-benchmark
	@$(BUILD)/bench/photogrammetry/photogrammetry-benchmark
	@$(BUILD)/bench/rgbd/rgbd-benchmark --out $(BUILD)/bench/rgbd/out
	@$(BUILD)/bench/modeling/modeling-benchmark
	@$(BUILD)/bench/modeling-pool/modeling-pool-benchmark

clean:
	rm -rf $(BUILD)

# libFuzzer on every parser of outside input (clang; not part of `make test`). Each target
# runs FUZZ_SECONDS; findings land in build-fuzz/findings/<target>/.
FUZZ_SECONDS ?= 60
fuzz: deps
	@CCACHE_BASEDIR=$(CURDIR) cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) >/dev/null
	@CCACHE_BASEDIR=$(CURDIR) cmake --build build-fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run build-fuzz

# Fault schedules against the chunk uploader, hostile peers for every request, crashes of
# the app and the service; one line per family. Not part of `make test`.
reliability: configure
	@CCACHE_BASEDIR=$(CURDIR) CCACHE_NOHASHDIR=1 cmake --build $(BUILD) -j $(JOBS) --target reliability-tools
	@bash scripts/with-test-session bash reliability/run $(BUILD)
