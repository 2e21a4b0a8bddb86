# The two commands of the README, and a few more for developers.
#   make run   installs what is missing, builds and starts the agent
#   make test  installs what is missing, builds and runs every test
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
# Extra CMake cache settings, for example CMAKE_ARGS=-DVANTOREL_WERROR=ON (CI).
CMAKE_ARGS ?=

.PHONY: run run-shell test build bootstrap configure asan-test tsan-test asan-align fuzz bench clean

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset $(PRESET) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The token line is the first line on standard output: whatever bootstrap
# and the build say goes to standard error, and CMake configures only when
# nothing is configured yet (the build re-runs it when a CMakeLists changes).
run:
	@scripts/bootstrap >&2
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vantorel-agent >&2
	@exec $(BUILD_DIR)/agent/vantorel-agent

# The desktop shell with the agent beside it (needs a display).
run-shell:
	@scripts/bootstrap >&2
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vantorel-shell vantorel-agent >&2
	@ln -sf ../agent/vantorel-agent $(BUILD_DIR)/shell/vantorel-agent
	@exec $(BUILD_DIR)/shell/vantorel-shell

test: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300

# The whole suite under AddressSanitizer and UBSan.
asan-test: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@ctest --test-dir build/asan -j $(JOBS) --output-on-failure --timeout 600

# The runtime, server and chat tests under ThreadSanitizer.
tsan-test: bootstrap
	@cmake --preset tsan >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target test_infra test_server test_chat
	@ctest --test-dir build/tsan -j $(JOBS) -R '^agent\.(infra|server|chat)\.' --output-on-failure --timeout 600

# Only the aligner and its suite under the sanitizers (part of CI).
asan-align: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build build/asan -j $(JOBS) --target vantorel-align test_align
	@ctest --test-dir build/asan -j $(JOBS) -R '^align\.' --output-on-failure --timeout 600

# Each fuzz target for FUZZ_SECONDS seconds (clang's libFuzzer).
FUZZ_SECONDS ?= 30
fuzz: bootstrap
	@if [ -x agent/tests/fuzz/run.sh ]; then agent/tests/fuzz/run.sh $(FUZZ_SECONDS); else echo "no fuzz targets"; fi

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
