# The two commands a fresh machine needs: `make demo` and `make test`.
# Every target first makes sure the packages are there (scripts/install-deps).

PRESET ?= linux
BUILD_DIR := build/$(PRESET)
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: deps configure build test demo bench tsan clean install package windows windows-test

deps:
	@scripts/install-deps

configure: deps
	cmake --preset $(PRESET) $(CMAKE_FLAGS)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(JOBS)
	$(MAKE) tsan
	$(MAKE) windows-test

# The connection monitor's threads under ThreadSanitizer.
tsan: deps
	cmake --preset linux-tsan $(CMAKE_FLAGS)
	cmake --build --preset linux-tsan -j $(JOBS) --target core_tests
	TSAN_OPTIONS="halt_on_error=1" ctest --preset linux-tsan -j $(JOBS) -R 'Reconnect|Monitor|Unplug'

# Both Windows programs: 64-bit (its tests run under wine64) and 32-bit
# (built and checked; these hosts cannot run 32-bit programs).
windows: deps
	cmake --preset windows-x64 $(CMAKE_FLAGS)
	cmake --build --preset windows-x64 -j $(JOBS)
	cmake --preset windows-x86 $(CMAKE_FLAGS)
	cmake --build --preset windows-x86 -j $(JOBS)

windows-test: windows
	ctest --preset windows-x64 -j $(JOBS)
	ctest --preset windows-x86 -j $(JOBS)

# An update of a simulated device (kind 3 at release 0x0137) from start to
# "FW up to date": in the window when there is a display, else on the
# terminal.
demo: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "$(BUILD_DIR)/bin/Tolv_update_demo"; $(BUILD_DIR)/bin/Tolv_update_demo; \
	else \
	  echo "no display: the update on the terminal"; \
	  $(BUILD_DIR)/bin/tolv-update update --simulate 'class=3,rel=0x0137'; \
	fi

# Programs, desktop entry, icons, udev rule and manual page into PREFIX
# (default /usr/local; DESTDIR is honoured). Installs what `make build` made
# and builds nothing itself, so `sudo make install` leaves the build tree
# alone.
install: deps
	@test -f $(BUILD_DIR)/cmake_install.cmake || { echo "make install: run 'make build' first"; exit 1; }
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# A Debian package in $(BUILD_DIR)/package/, for `sudo apt install ./...deb`.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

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
