# Shortcuts for scripts/test, which installs what it needs first (scripts/install-deps is
# idempotent) and works where make is not yet installed.
export JOBS ?= $(shell nproc)

.PHONY: deps test test-debug test-asan test-tsan test-armhf fuzz lint ci build format clean kernel-test

deps:
	bash scripts/install-deps

build:
	ZO_BUILD_ONLY=1 bash scripts/test release

test:
	bash scripts/test release

test-debug:
	bash scripts/test debug

test-asan:
	bash scripts/test asan

test-tsan:
	bash scripts/test tsan

test-armhf:
	bash scripts/test armhf

# Every fuzz target under libFuzzer with ASan+UBSan, two minutes each (as CI runs them).
fuzz:
	bash scripts/fuzz-ci

# clang-format check, clang-tidy over the module and the sim, cppcheck over the module,
# the searches of scripts/lint-search.
lint:
	bash scripts/lint

ci:
	bash .ci/run

# zodemux.ko and the kernel layer's self-test built against Debian's kernel, loaded in a
# guest of it under qemu (scripts/kernel-test).
kernel-test:
	bash scripts/kernel-test

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
