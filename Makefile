# The two commands of the README:
#   make run   install what is missing, build, start a local coord
#   make test  install what is missing, build the tests (ASan + UBSan), run them
#   make bench build a release tree, run the benchmarks and the agent simulator,
#              print one table
#   make bench-build  build the benchmarks and load tools (release tree) without
#              running them: CI's step that keeps them compiling
JOBS ?= $(shell nproc)
BUILD_TEST ?= build/test
BUILD_RUN ?= build/release

.PHONY: run test build bench bench-build fuzz bootstrap clean

bootstrap:
	@scripts/bootstrap

$(BUILD_RUN)/build.ninja:
	cmake -S . -B $(BUILD_RUN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOORD_BENCH=ON >/dev/null

# The test build leaves the benchmarks out (under the sanitizers their figures
# mean nothing); bench-build keeps them compiling in the release tree.
$(BUILD_TEST)/build.ninja:
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCOORD_SANITIZE=ON -DCOORD_BENCH=OFF >/dev/null

build: bootstrap $(BUILD_RUN)/build.ninja
	cmake --build $(BUILD_RUN) -j $(JOBS) --target coord

run: build
	@scripts/run-local $(BUILD_RUN)/cmd/coord/coord

test: bootstrap $(BUILD_TEST)/build.ninja
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 1200

bench-build: bootstrap $(BUILD_RUN)/build.ninja
	cmake --build $(BUILD_RUN) -j $(JOBS) --target coord bench_tools

bench: bench-build
	@scripts/run-bench $(BUILD_RUN)

fuzz:
	@FUZZ=1 scripts/bootstrap
	@scripts/fuzz

clean:
	rm -rf build
