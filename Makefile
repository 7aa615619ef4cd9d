# Front door of the build: make, make test, make test-large, make test-asan, make test-tsan,
# make run, make bench, make deps.
BUILD ?= build
PORT ?= 12411
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: all build test test-large test-asan test-tsan run deps clean bench soak

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The tests of the large label (a file of more than 4 GiB, about 9 GB of disk) only run with
# test-large, which CI runs.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 -LE large

test-large: build
	cd $(BUILD) && ctest --output-on-failure --timeout 1800 -L large

# The sanitizer builds, each in its own directory, with clang: GCC 12 miscompiles
# src/audio/AudioInfo.cpp with the address and undefined-behaviour sanitizers together.
# scripts/test-sanitized runs the tests and fails on any report of the daemon, its tools or
# the test programs.
SANITIZER_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14

$(ASAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN_BUILD) $(SANITIZER_CMAKE) -DZED_SANITIZE=address,undefined

$(TSAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TSAN_BUILD) $(SANITIZER_CMAKE) -DZED_SANITIZE=thread

# Every unit and integration test under AddressSanitizer (with leak checks) and UBSan.
test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	scripts/test-sanitized address $(ASAN_BUILD) -j $(JOBS) --timeout 900 -LE large

# The integration tests under ThreadSanitizer: the daemon's threads against real clients.
test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	scripts/test-sanitized thread $(TSAN_BUILD) -j $(JOBS) --timeout 900 -L integration

# The server's data paths against references measured in the same run (uploads, small files,
# the status page against nginx, also while four burns run, audio decoding, idle connections;
# see bench/ServerBench.cpp), createImage against genisoimage alone and an on-the-fly burn
# against the emulated write time, verify throughput against a plain 1 MB block comparison and
# readImage against a plain copy of the disc, a large file uploaded through the burn page in
# Chromium against plinth (see bench/PageBench.cpp), and the growth figures: sessions of 1,000 to
# GROWTH_FILES (default 100,000) small files, 50 burns queued on 2 writers, writers burning at
# once (see bench/GrowthBench.cpp; not part of test). MB= sets the upload size (default 1024);
# IMAGE_MB= and BURN_MB= the image and burn sizes, VERIFY_MB= the size of the verified tree
# (default 1024), READ_MB= the size of the disc read (default 600). It fails at the end if any
# figure missed its goal.
bench: build
	cmake --build $(BUILD) --target server_bench burn_bench verify_bench read_bench growth_bench page_bench
	@status=0; $(BUILD)/bin/server_bench $(MB) || status=$$?; \
	$(BUILD)/bin/page_bench $(MB) || status=$$?; \
	$(BUILD)/bin/burn_bench $(IMAGE_MB) $(BURN_MB) || status=$$?; \
	$(BUILD)/bin/growth_bench $(GROWTH_FILES) || status=$$?; \
	$(BUILD)/bin/verify_bench $(VERIFY_MB) || status=$$?; \
	$(BUILD)/bin/read_bench $(READ_MB) || status=$$?; exit $$status

# 50 clients uploading and 4 burns on virtual writers for SOAK_SECONDS (default 300; CI runs 30),
# everything read back and compared, the server's threads, descriptors and memory flat at the end.
soak: build
	cmake --build $(BUILD) --target soak_test
	SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/tests/soak_test

run: build
	PORT=$(PORT) scripts/run-sandbox

# The libFuzzer targets of tests/fuzz, built with clang as the sanitizer builds are, in their own
# directory, and run one after the other for FUZZ_SECONDS each from their seed corpus
# (tests/fuzz/corpus/<target>). fuzz-smoke is the short run of CI; FUZZ_TARGETS= picks some.
# Findings land in $(FUZZ_BUILD)/findings.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 10

.PHONY: fuzz fuzz-build fuzz-smoke clean-fuzz

$(FUZZ_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(FUZZ_BUILD) $(SANITIZER_CMAKE) -DZED_FUZZ=ON

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) $(FUZZ_TARGETS)

clean-fuzz:
	rm -rf $(FUZZ_BUILD)

clean: clean-fuzz

# make install: the programs, the site, the service files and the man pages at their Debian
# places (DESTDIR, PREFIX; SYSCONFDIR, LOCALSTATEDIR, ZED_USER and the others in scripts/install).
# It installs what $(BUILD) holds: run make first.
PREFIX ?= /usr/local
.PHONY: install uninstall
install:
	BUILD=$(BUILD) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) scripts/install

uninstall:
	BUILD=$(BUILD) PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) scripts/install --uninstall

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
