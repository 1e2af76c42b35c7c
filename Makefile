# The two commands a fresh machine needs: `make demo` and `make test`.
# Every target first makes sure the packages are there (scripts/install-deps).

PRESET ?= linux
BUILD_DIR := build/$(PRESET)
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: deps configure build test demo bench tsan clean

deps:
	@scripts/install-deps

configure: deps
	cmake --preset $(PRESET) $(CMAKE_FLAGS)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)
	$(MAKE) tsan

# The connection monitor's threads under ThreadSanitizer.
tsan: deps
	cmake --preset linux-tsan $(CMAKE_FLAGS)
	cmake --build --preset linux-tsan -j $(JOBS) --target core_tests
	TSAN_OPTIONS="halt_on_error=1" ctest --preset linux-tsan -j $(JOBS) -R 'Reconnect|Monitor|Unplug'

# An update of a simulated device (kind 3 at release 0x0137) from start to
# "FW up to date".
demo: build
	$(BUILD_DIR)/bin/tolv-update update --simulate 'class=3,rel=0x0137'

# Runs the benchmarks and writes their table to docs/benchmarks.md (commit it).
bench: deps
	cmake --preset linux-bench $(CMAKE_FLAGS)
	cmake --build --preset linux-bench -j $(JOBS)
	mkdir -p docs
	build/linux-bench/bin/tolv_bench --markdown docs/benchmarks.md

clean:
	rm -rf build

# tolv-update against a real kernel: a Debian kernel in QEMU with a USB HID
# device attached through USB/IP (tools/kernel-rig/README.md). Slow; not part
# of `test`.
.PHONY: kernel-test
kernel-test:
	tools/kernel-rig/run
