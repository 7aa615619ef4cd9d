# Front door of the build: make, make test, make run, make deps.
BUILD ?= build
PORT ?= 12411
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test run deps clean bench

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Upload throughput against a plain loopback copy, createImage against genisoimage alone, an
# on-the-fly burn against the emulated write time, and verify throughput against cmp (not part
# of test), readImage against a plain copy of the disc. MB= sets the upload size; IMAGE_MB= and
# BURN_MB= the image and burn sizes, VERIFY_MB= the size of the verified tree (default 1024),
# READ_MB= the size of the disc read (default 600).
bench: build
	cmake --build $(BUILD) --target spool_bench burn_bench verify_bench read_bench
	@status=0; $(BUILD)/bin/spool_bench $(MB) || status=$$?; \
	$(BUILD)/bin/burn_bench $(IMAGE_MB) $(BURN_MB) || status=$$?; \
	$(BUILD)/bin/verify_bench $(VERIFY_MB) || status=$$?; \
	$(BUILD)/bin/read_bench $(READ_MB) || status=$$?; exit $$status

run: build
	PORT=$(PORT) scripts/run-sandbox

clean:
	rm -rf $(BUILD)
