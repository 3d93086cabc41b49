# TAVIN Lumero launcher. `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all build run package test test-main test-sanitize test-asan test-tsan fuzz bench lint format format-check \
        install uninstall deps clean

all: build

deps:
	@scripts/deps.sh build

$(BUILD)/build.ninja:
	@scripts/deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DTAVIN_WERROR=ON $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	@scripts/deps.sh build
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/$$(sed -n 's/^TAVIN_APP_ID:[A-Z]*=//p' $(BUILD)/CMakeCache.txt)

# The Debian package and the RPM of what `make` built: $(BUILD)/<appid>_<version>_<arch>.deb and
# $(BUILD)/<appid>-<version>-1.<arch>.rpm.
package: build
	@scripts/deps.sh package
	cmake --build $(BUILD) --target tavin_deb tavin_rpm

# Everything CI runs: the main suite, then the sanitizer builds and the fuzz targets.
test: test-main test-sanitize fuzz

test-main:
	@scripts/deps.sh e2e
	@scripts/reserve-ports.sh
	$(MAKE) build
	cd $(BUILD) && TAVIN_PACKAGE_TESTS=1 ctest --output-on-failure -j $(JOBS) --timeout 900

test-sanitize: test-asan test-tsan

test-asan:
	@scripts/deps.sh test
	@scripts/reserve-ports.sh
	cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVIN_SANITIZE=address -DTAVIN_BENCH=OFF -DTAVIN_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -LE 'slow|load|e2e|fuzz|bench'

test-tsan:
	@scripts/deps.sh test
	@scripts/reserve-ports.sh
	cmake -S . -B build-tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVIN_SANITIZE=thread -DTAVIN_BENCH=OFF -DTAVIN_WERROR=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 -L concurrency

fuzz:
	@scripts/deps.sh test
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVIN_FUZZ=ON -DTAVIN_BENCH=OFF -DTAVIN_WERROR=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

bench:
	@scripts/deps.sh bench
	@scripts/reserve-ports.sh
	$(MAKE) build
	bench/run.sh $(BUILD)

# The gates beside the tests: the format, the architecture notes, the include layers and clang-tidy
# (.clang-tidy; every finding an error) over the launcher's and the tools' sources.
lint: build
	@scripts/deps.sh lint
	scripts/format.sh check
	scripts/check-docs.py
	scripts/check-layers.py launcher
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet '^$(CURDIR)/(launcher|tools)/'

format-check:
	@scripts/deps.sh build
	scripts/format.sh check

format:
	scripts/format.sh fix

install: build
	cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# The files of the last install, then the folders installs created, deepest first, when empty; a
# folder still in use (another program's files in it) stays listed for a later uninstall.
uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then xargs -r -d '\n' rm -fv -- < $(BUILD)/install_manifest.txt; \
	  else echo "nothing installed from $(BUILD)"; fi
	@if [ -f $(BUILD)/install_folders.txt ]; then \
	  rm -f $(BUILD)/install_folders.left; \
	  while IFS= read -r d; do \
	    [ -n "$$d" ] && [ -d "$$d" ] || continue; \
	    if rmdir -- "$$d" 2>/dev/null; then echo "removed directory '$$d'"; \
	    else printf '%s\n' "$$d" >> $(BUILD)/install_folders.left; fi; \
	  done < $(BUILD)/install_folders.txt; \
	  if [ -f $(BUILD)/install_folders.left ]; then mv $(BUILD)/install_folders.left $(BUILD)/install_folders.txt; \
	  else rm -f $(BUILD)/install_folders.txt; fi; \
	fi

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
