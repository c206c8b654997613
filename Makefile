# Entry points; each installs what it needs first (scripts/install-deps is idempotent).
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: deps test test-debug test-asan test-tsan test-armhf ci build format clean

deps:
	bash scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build build/release -j $(JOBS)

test: build
	ctest --test-dir build/release $(CTEST_FLAGS)

# Configure, build and run the suite of one preset (pattern rules do not apply to
# phony targets, so each preset has its own target below).
SANITIZER_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
define run_preset
	cmake --preset $(1) >/dev/null
	cmake --build build/$(1) -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir build/$(1) $(CTEST_FLAGS)
endef

test-debug: deps
	$(call run_preset,debug)

test-asan: deps
	$(call run_preset,asan)

test-tsan: deps
	$(call run_preset,tsan)

test-armhf:
	bash scripts/install-deps --armhf
	$(call run_preset,armhf)

ci: test test-asan test-tsan test-armhf

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
