# The two commands: `make demo` and `make test`. `make app` starts the app; `make bench`
# runs the benchmark programs.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: deps configure build test app demo bench clean

deps:
	@bash scripts/install-deps

# ccache keeps rebuilds of other checkouts (CI's fresh clone among them) short.
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

configure: deps
	@CCACHE_BASEDIR=$(CURDIR) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LAUNCHER) >/dev/null

build: configure
	@CCACHE_BASEDIR=$(CURDIR) CCACHE_NOHASHDIR=1 cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/with-test-session ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

app: build
	@bash scripts/run-app $(BUILD)

# DEMO_DIR (default build/demo) receives the documents, the service's data and the logs;
# DEMO_SPEED runs the simulated phone and every timer that many times faster.
demo: build
	@BUILD=$(BUILD) bash scripts/demo

bench: build
	@$(BUILD)/bench/reconstruction/reconstruction-benchmark
	@$(BUILD)/bench/upload/upload-benchmark
	@$(BUILD)/bench/modeling/modeling-benchmark

clean:
	rm -rf $(BUILD)
