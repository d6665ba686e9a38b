# A thin front for CMake. Every target installs what it needs first (groups of
# scripts/install-deps), so each works on a fresh Debian machine; make run
# needs only what building and running the relay take.

ARGS ?=
CTEST_ARGS ?=
BASELINE ?=
SOURCES := $(shell find src tests bench -name '*.cpp' -o -name '*.h' 2>/dev/null)

FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

# Quiet for the make inside the release build and for our own sub-makes.
MAKEFLAGS += --no-print-directory

.PHONY: deps dev-deps test-deps fuzz-deps bench-deps tools-deps release build run test check \
	asan tsan fuzz fuzz-merge fuzz-build soak bench format tidy clean

# Each group's target comes after the one before, so two installs never run at once under -j.
deps:
	@scripts/install-deps

dev-deps: deps
	@scripts/install-deps dev

# The browser test's driver (playwright-core, which uses Debian's chromium).
test-deps: dev-deps
	@scripts/install-deps test
	@scripts/npm-install tests/browser

fuzz-deps: deps
	@scripts/install-deps fuzz

bench-deps: dev-deps
	@scripts/install-deps bench
	@scripts/npm-install bench/peers/ws-relay

tools-deps: deps
	@scripts/install-deps tools

# The relay as anyone builds it from the source: no tests, no warnings as errors.
release: deps
	@cmake -S . -B _build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build _build/release -j $(shell nproc)

# The developers' build: warnings as errors, tests and micro-benchmarks.
build: dev-deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# Runs the relay in the foreground; stop it with Ctrl-C. Extra words: make run ARGS='serve --port 9000'
run: release
	./_build/release/halvetra $(ARGS)

# Every test: unit tests and the black-box suite against the optimized build,
# a short soak, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of every fuzz target. The plain
# release build compiles the same sources as the optimized one, so only its
# configuration (no tests, no benchmarks) is checked here: compiling it again
# would add two minutes.
test: build test-deps
	@cmake -S . -B _build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	ctest --preset default $(CTEST_ARGS)
	/usr/bin/python3 tests/soak/soak.py --short
	$(MAKE) asan
	$(MAKE) fuzz FUZZ_SECONDS=10

# The optimized build's tests alone, for a quick round while working.
check: build test-deps
	ctest --preset default $(CTEST_ARGS)

asan: test-deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan $(CTEST_ARGS)

tsan: test-deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	ctest --preset tsan $(CTEST_ARGS)

# Every fuzz target for FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=600 for a long run;
# FUZZ_TARGETS='HttpConversation WebSocketConversation' for some). Each keeps its
# working corpus in _build/fuzz/corpus between runs.
fuzz: fuzz-build
	scripts/run-fuzzers $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# What the runs found that adds coverage goes into fuzz/corpus, to be committed.
fuzz-merge: fuzz-build
	scripts/run-fuzzers --merge $(FUZZ_TARGETS)

fuzz-build: fuzz-deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

# Churn with slow readers, 16 MiB messages, hostile clients and DNS-SD daemon restarts
# mixed in, then a stop, against the built relay: a little over 3 minutes (make soak
# SOAK_ARGS='--duration 1800' for longer; --short is the quick CI run). See docs/soak.md.
soak: build test-deps
	/usr/bin/python3 tests/soak/soak.py $(SOAK_ARGS)

# The relay and the Node ws baseline side by side on loopback (about 12 minutes;
# BENCH_ARGS=--quick for a 3-minute round): micro-benchmarks, then results,
# table and chart in _build/bench. BASELINE=<commit> also builds the relay at
# that commit (in _build/baseline, kept for the next run) and runs it beside
# this build, case by case, for a change's effect before and after.
bench: build bench-deps
	@mkdir -p _build/bench
	./_build/default/halvetra_micro --benchmark_out=_build/bench/micro.json --benchmark_out_format=json
	/usr/bin/python3 bench/run.py $(if $(BASELINE),--baseline $(BASELINE)) $(BENCH_ARGS)

format: tools-deps
	clang-format -i $(SOURCES)

tidy: build tools-deps
	clang-tidy -p _build/default --quiet $(filter %.cpp,$(SOURCES))

clean:
	rm -rf _build
