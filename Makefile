# Entry points; each installs what it needs first (scripts/install-deps is idempotent).
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: deps test test-asan test-tsan test-armhf ci build format clean

deps:
	bash scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

test: build
	ctest --test-dir build/release $(CTEST_FLAGS)

test-%: deps
	@if [ "$*" = armhf ]; then bash scripts/install-deps --armhf; fi
	cmake --preset $* >/dev/null
	cmake --build build/$* -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
	ctest --test-dir build/$* $(CTEST_FLAGS)

ci: test test-asan test-tsan test-armhf

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
