# make run  - install what is missing, build, start the app
# make test - install what is missing, build (plain and sanitized), run every test
BUILD ?= build
BUILD_ASAN ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan run test test-plain test-asan demo clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(BUILD_ASAN) -G Ninja -DVANTOREL_SANITIZE=ON -DVANTOREL_GUI=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_ASAN) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)

# The e2e test page served on 127.0.0.1:1420, and the app on it.
demo: build
	@scripts/demo $(BUILD)

test-plain: build
	@scripts/test-setup
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@scripts/test-setup
	@cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration'

test: test-plain test-asan

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
