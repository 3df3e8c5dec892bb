# The two commands of the README: `make test` and `make demo`. Plain `make`
# builds.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
SECONDS ?= 60
# The benchmarks (bench/) are part of a plain build; the test run leaves
# them out (BENCH=OFF): it runs none, and they are an eighth of its build.
BENCH ?= ON

.DEFAULT_GOAL := build
.PHONY: setup build build-asan build-fuzz fuzz-replay fuzz test test-fast test-load demo bench clean e2e-deps

setup:
	./scripts/setup

# Line tables (-g1) are all the debug information a backtrace or a sanitizer
# report needs, and they compile in about two thirds of the time of -g.
build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
	  -DLOREWICK_WERROR=ON -DLOREWICK_BENCH=$(BENCH)
	cmake --build $(BUILD) -j $(JOBS)

# clang++ with its libFuzzer runtime, when the machine has them: the
# sanitizer build then also links the fuzz harnesses, for the replay.
HAVE_LIBFUZZER := $(shell command -v clang++ >/dev/null 2>&1 && \
  ls "$$(clang++ -print-resource-dir)"/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 && echo yes)
ASAN_CXX := $(if $(HAVE_LIBFUZZER),-DCMAKE_CXX_COMPILER=clang++)

# The sanitizer build runs the tests: no benchmarks, no layer check (the
# plain build makes it), line tables for its reports, and -O1, which runs the
# tests about twice as fast as -O0 and reports the same faults.
build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(ASAN_CXX) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
	  -DLOREWICK_SANITIZE=ON -DLOREWICK_WERROR=ON -DLOREWICK_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The fuzz harnesses of fuzz/ and only what they link, built by clang with
# libFuzzer, ASan and UBSan, every library instrumented for coverage
# (fuzz/CMakeLists.txt): what `make fuzz` runs.
build-fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DLOREWICK_FUZZ=ON -DLOREWICK_WERROR=ON
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

# Every seed and every input that once found a fault (fuzz/corpus/), once
# through its harness as the sanitizer build linked it: seconds, not minutes.
fuzz-replay:
	@if [ -z "$(HAVE_LIBFUZZER)" ]; then \
	  echo "fuzz replay skipped: clang++ and its libFuzzer runtime are not installed (apt-get install clang libclang-rt-14-dev)"; \
	else \
	  $(MAKE) --no-print-directory build-asan && ./scripts/fuzz replay $(ASAN_BUILD); \
	fi

# `make fuzz SECONDS=N`: each harness for N seconds (default 60).
fuzz: build-fuzz
	./scripts/fuzz run $(FUZZ_BUILD) $(SECONDS)

# The agent programs of the end-to-end tests, from the lock file.
e2e-deps:
	./scripts/e2e-deps

# Everything, timed phase by phase (scripts/test): a missing agent program
# fails the run. `make test-fast` runs the plain build's tests only and skips
# (and counts) the end-to-end tests whose programs are missing.
test:
	./scripts/test

test-fast:
	./scripts/test --fast

# `make test` with its end-to-end phase beside three busy processes per core,
# as on a shared machine.
test-load:
	./scripts/test --load

# The demo's last job (generate) drives the real claude: installed here from
# the lock file when npm is there; without it that job says why it cannot
# run and the demo fails.
demo: build
	./scripts/e2e-deps --optional
	./examples/demo.sh $(BUILD)

bench: build
	for b in $(BUILD)/bench/bench_*; do $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
