# The two commands a fresh machine needs: `make demo` and `make test`.
# Every target first makes sure the packages it needs are there
# (scripts/install-deps with the target's profile): `make demo` brings only
# the compiler, CMake and the libraries of the programs; `make test` brings
# everything.

PRESET ?= linux
BUILD_DIR := build/$(PRESET)
# Builds run this many at once: the machine's cores, up to four.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ "$$n" -gt 4 ] && n=4; echo $$n)
# Tests run this many at once: twice the cores, up to four (more makes the
# tests that run in real time wait on each other). Most of a test's time is
# spent waiting in real time (simulated devices answer at their pace,
# restarts take their seconds), so on two cores four at once take about two
# thirds of the time two do.
TEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); n=$$((n * 2)); [ "$$n" -gt 4 ] && n=4; echo $$n)
CMAKE_FLAGS ?=
# What `deps` installs and whether the build has its tests; `make demo`
# builds the programs alone.
DEPS ?= check
TESTS ?= ON

.PHONY: deps configure build check test demo bench tsan asan fuzz clean install package windows windows-test

deps:
	@scripts/install-deps $(DEPS)

configure: deps
	cmake --preset $(PRESET) -DTOLV_BUILD_TESTS=$(TESTS) $(CMAKE_FLAGS)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

# The Linux suite alone: the inner loop of a change, a few minutes. Then the
# layout of every C++ file (scripts/check-format), last, so that a file to
# re-format never hides a test's result; either failing fails `check`.
# FORMAT_CHECK=no leaves it out (`test` runs it once, at its own end).
FORMAT_CHECK ?= yes
check: build
	@status=0; \
	ctest --preset $(PRESET) -j $(TEST_JOBS) || status=1; \
	echo "Figures from the test log:"; \
	awk '/^(fault matrix|endurance)/ {p = 1; print; next} p && /^  / {print; next} {p = 0}' \
	  $(BUILD_DIR)/Testing/Temporary/LastTest.log; \
	if [ "$(FORMAT_CHECK)" != no ]; then scripts/check-format || status=1; fi; \
	exit $$status

# Everything CI runs. Every package it needs, the real-kernel test's QEMU and
# kernel among them, is installed first, so that a machine can go offline
# after the first minutes. The real-kernel test goes last of the tests: it is
# the slowest and needs QEMU, and a failure there should not hide the others'
# results; the layout of the C++ files is looked at after everything.
test:
	@scripts/install-deps all
	@scripts/install-kernel-test-deps
	$(MAKE) check FORMAT_CHECK=no
	$(MAKE) tsan
	$(MAKE) windows-test
	$(MAKE) asan
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)
	$(MAKE) kernel-test
	scripts/check-format

# The connection monitor's threads, the shelf's (one per device) and the
# forwarder to the central database, under ThreadSanitizer.
tsan:
	@scripts/install-deps check
	cmake --preset linux-tsan $(CMAKE_FLAGS)
	cmake --build --preset linux-tsan -j $(JOBS) --target core_tests central_station_tests
	TSAN_OPTIONS="halt_on_error=1" ctest --preset linux-tsan -j $(TEST_JOBS) -R 'Reconnect|Monitor|Unplug|UpdateAll|StatusAll|Station'

# Both Windows programs: 64-bit (its tests run under wine64) and 32-bit
# (built and checked; these hosts cannot run 32-bit programs).
windows:
	@scripts/install-deps windows
	cmake --preset windows-x64 $(CMAKE_FLAGS)
	cmake --build --preset windows-x64 -j $(JOBS)
	cmake --preset windows-x86 $(CMAKE_FLAGS)
	cmake --build --preset windows-x86 -j $(JOBS)

# The suites under Wine print a line per case as they go (--verbose): each
# runs for minutes as one CTest test.
windows-test: windows
	@scripts/install-deps windows-test
	ctest --preset windows-x64 -j $(TEST_JOBS) --verbose
	ctest --preset windows-x86 -j $(TEST_JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer;
# any finding ends the test that made it.
asan:
	@scripts/install-deps check
	cmake --preset linux-asan $(CMAKE_FLAGS)
	cmake --build --preset linux-asan -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
	  ctest --preset linux-asan -j $(TEST_JOBS)

# libFuzzer targets (clang, ASan + UBSan), FUZZ_SECONDS each; `test` gives
# each TEST_FUZZ_SECONDS, enough to catch a regression on the seed corpus.
FUZZ_SECONDS ?= 60
TEST_FUZZ_SECONDS ?= 30
fuzz:
	@scripts/install-deps sanitizers
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_report_descriptor fuzz_sysfs_text fuzz_scenario fuzz_download fuzz_ledger fuzz_recording
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run


# An update of a simulated device (kind 3 at release 0x0137) from start to
# "FW up to date": in the window when there is a display, else on the
# terminal.
# Either command is shown before it runs, as it can be typed again.
DEMO_WINDOW := $(BUILD_DIR)/bin/Tolv_update_demo
DEMO_TERMINAL := $(BUILD_DIR)/bin/tolv-update update --simulate 'class=3,rel=0x0137'
demo:
	$(MAKE) build DEPS=demo TESTS=OFF
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "$(DEMO_WINDOW)"; $(DEMO_WINDOW); \
	else \
	  echo "no display: the update on the terminal:"; \
	  echo "$(DEMO_TERMINAL)"; $(DEMO_TERMINAL); \
	fi

# Programs, desktop entry, icons, udev rule and manual page into PREFIX
# (default /usr/local; DESTDIR is honoured). Installs what `make build` made
# and builds nothing itself, so `sudo make install` leaves the build tree
# alone.
install:
	@scripts/install-deps demo
	@test -f $(BUILD_DIR)/cmake_install.cmake || { echo "make install: run 'make build' first"; exit 1; }
	cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix $(PREFIX))

# A Debian package in $(BUILD_DIR)/package/, for `sudo apt install ./...deb`.
package:
	$(MAKE) build DEPS=check
	cd $(BUILD_DIR) && cpack -G DEB

# Runs the benchmarks and the whole programs, and writes every figure with
# its goal and floor to docs/benchmarks.md (commit it). The Windows programs
# are built (only they) to be weighed. BENCH_FLAGS go to tolv_bench, e.g.
# --idle-seconds 10 for a quick look.
BENCH_FLAGS ?=
bench:
	@scripts/install-deps bench windows
	cmake --preset linux-bench $(CMAKE_FLAGS)
	cmake --build --preset linux-bench -j $(JOBS)
	for preset in windows-x64 windows-x86; do \
	  cmake --preset $$preset $(CMAKE_FLAGS) && \
	  cmake --build --preset $$preset -j $(JOBS) --target tolv-update Tolv_update || exit 1; \
	done
	mkdir -p docs
	build/linux-bench/bin/tolv_bench --markdown docs/benchmarks.md \
	  --windows x64=build/windows-x64/bin --windows x86=build/windows-x86/bin $(BENCH_FLAGS)

clean:
	rm -rf build

# tolv-update against a real kernel: a Debian kernel in QEMU with a USB HID
# device attached through USB/IP (tools/kernel-rig/README.md). The last step
# of `test`.
.PHONY: kernel-test
kernel-test:
	tools/kernel-rig/run
