# make demo   set up (the native toolchain only), build the driver, the
#             simulator and zrkmon natively, and run zrkmon against the
#             simulator (make demo-wine: the Windows build under Wine)
# make test   set up, build, and run every test (native, Wine 64, Wine 32,
#             and the aarch64 cross build's under qemu)
# make dist   the SDK in dist/ and its archives: DLLs, header, import libraries,
#             CMake and pkg-config files, bindings, monitor, scope, simulator;
#             and the Linux archives, x86-64 and aarch64 (libzarnik.so, its
#             simulator, the same files), and the Debian packages
#             zrk-driver_<version>_amd64.deb and _arm64.deb
# make scope  the scope window against the simulator (needs a display)
BUILD   ?= build
JOBS    ?= $(shell nproc)
PREFIX  := $(abspath $(BUILD))/wineprefix
WINEENV := WINEPREFIX=$(PREFIX) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix that reports Windows 7, for the tests that run there too.
WIN7ENV := WINEPREFIX=$(PREFIX)-win7 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
CMAKE_GEN := -G Ninja

.PHONY: all setup setup-demo demo-wine build native win64 win32 aarch64 test test-native test-win64 test-win32 test-aarch64 dist demo scope bench bench-publish soak fuzz clean

all: build

setup:
	@bash tools/setup.sh $(BUILD)/wineprefix
# What make demo needs: the native compiler, CMake and rsvg-convert.
setup-demo:
	@bash tools/setup.sh --demo

$(BUILD)/native/build.ninja:
	cmake -S . -B $(BUILD)/native $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
$(BUILD)/win64/build.ninja:
	cmake -S . -B $(BUILD)/win64 $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
$(BUILD)/win32/build.ninja:
	cmake -S . -B $(BUILD)/win32 $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# The demo's own lean tree: the driver, the simulator and zrkmon, no tests.
$(BUILD)/demo-native/build.ninja:
	cmake -S . -B $(BUILD)/demo-native $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DZRK_TESTS=OFF
$(BUILD)/aarch64/build.ninja:
	cmake -S . -B $(BUILD)/aarch64 $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake

native: setup $(BUILD)/native/build.ninja
	cmake --build $(BUILD)/native -j $(JOBS)
win64: setup $(BUILD)/win64/build.ninja
	cmake --build $(BUILD)/win64 -j $(JOBS)
win32: setup $(BUILD)/win32/build.ninja
	cmake --build $(BUILD)/win32 -j $(JOBS)
aarch64: setup $(BUILD)/aarch64/build.ninja
	cmake --build $(BUILD)/aarch64 -j $(JOBS)

build: native win64 win32 aarch64

# ctest under Wine is fast only while a wine server is already up, and the
# Wine desktop and services must be started by a program of their own first:
# started from inside ctest they would inherit its output pipes and keep
# every test "running" until they exit. The box check creates windows, which
# starts them. The desktop ends some seconds after the last program that
# uses it (a stretch of tests of the other prefix, or without Wine, is
# enough), so a notepad of each prefix, with no display to show on, keeps
# it up until the server is ended after the run.
define wine_ctest
	$(WINEENV) wineserver -p || true
	$(WIN7ENV) wineserver -p || true
	cd $(BUILD)/$(1)/bin/bare && $(WINEENV) $(if $(filter win32,$(1)),/usr/lib/wine/wine,/usr/lib/wine/wine64) boxcheck.exe NUL </dev/null >/dev/null 2>&1 || true
	cd $(BUILD)/$(1)/bin/bare && $(WIN7ENV) $(if $(filter win32,$(1)),/usr/lib/wine/wine,/usr/lib/wine/wine64) boxcheck.exe NUL </dev/null >/dev/null 2>&1 || true
	$(WINEENV) /usr/lib/wine/wine64 notepad.exe </dev/null >/dev/null 2>&1 &
	$(WIN7ENV) /usr/lib/wine/wine64 notepad.exe </dev/null >/dev/null 2>&1 &
	$(WINEENV) ZRKSIM_SCENARIO= ctest --test-dir $(BUILD)/$(1) --output-on-failure -j 8 --timeout 300 $(CTEST_ARGS); rc=$$?; \
	  $(WINEENV) wineserver -k; $(WIN7ENV) wineserver -k; exit $$rc
endef

test-native: native
	ctest --test-dir $(BUILD)/native --output-on-failure -j $(JOBS) $(CTEST_ARGS)
test-win64: win64
	$(call wine_ctest,win64)
test-win32: win32
	$(call wine_ctest,win32)
# The aarch64 programs under qemu-user (the toolchain file's emulator).
test-aarch64: aarch64
	ctest --test-dir $(BUILD)/aarch64 --output-on-failure -j $(JOBS) --timeout 300 $(CTEST_ARGS)

test: build
	$(MAKE) --no-print-directory test-native
	$(MAKE) --no-print-directory test-win64
	$(MAKE) --no-print-directory test-win32
	$(MAKE) --no-print-directory test-aarch64

dist: native win64 win32 aarch64
	bash tools/dist.sh $(BUILD) dist

demo: setup-demo $(BUILD)/demo-native/build.ninja
	cmake --build $(BUILD)/demo-native -j $(JOBS) --target zrkmon
	bash tools/demo.sh $(BUILD) native

demo-wine: win64
	$(WINEENV) bash tools/demo.sh $(BUILD) wine

# make scope  zrkscope (64-bit) against the demo scenario, on this machine's
#             display; without one (DISPLAY unset) it says so and stops
scope: win64
	@bash tools/scope.sh $(BUILD)

# make bench          one run of every benchmark, unpinned and with the
#                     Wine session pinned to one CPU: a table, and
#                     RESULTS.md and results.json in $(BUILD)/bench
# make bench-publish  copies that run into bench/ (commit it from a quiet
#                     machine)
bench: native win64 win32
	$(WINEENV) bash bench/run.sh $(BUILD)

bench-publish:
	@test -f $(BUILD)/bench/RESULTS.md -a -f $(BUILD)/bench/results.json || \
	  { echo "no bench run in $(BUILD)/bench: run make bench first"; exit 1; }
	cp $(BUILD)/bench/RESULTS.md bench/RESULTS.md
	cp $(BUILD)/bench/results.json bench/results.json

# make soak   SOAK_SECONDS (default 600) of streaming at SOAK_RATE frames/s
#             with a command block every second: both bitnesses and both
#             delivery modes at once, each in a process of its own
SOAK_SECONDS ?= 600
SOAK_RATE ?= 2000
soak: win64 win32
	$(WINEENV) wineserver -p || true
	@rc=0; pids=; \
	for bits in 64 32; do for mode in CallerThread CrossThread; do \
	  ( cd $(BUILD)/win$$bits/bin && ZRK_SOAK_SECONDS=$(SOAK_SECONDS) ZRK_SOAK_RATE=$(SOAK_RATE) $(WINEENV) \
	    wine soak_test.exe --gtest_filter="*/$$mode" >../soak_$$mode.log 2>&1; \
	    s=$$?; echo "soak win$$bits $$mode: exit $$s"; grep -A4 '^soak (' ../soak_$$mode.log; exit $$s ) & \
	  pids="$$pids $$!"; \
	done; done; \
	for p in $$pids; do wait $$p || rc=1; done; exit $$rc

# make fuzz   every libFuzzer target for FUZZ_SECONDS (default 300) at once;
#             FUZZ_MERGE=1 keeps what adds coverage in fuzz/corpus
FUZZ_SECONDS ?= 300
fuzz: native
	bash fuzz/run.sh $(BUILD)/native $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) dist
