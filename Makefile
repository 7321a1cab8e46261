# A short menu over the CMake presets. `make test PRESET=asan` picks another one.

PRESET ?= release
JOBS ?= $(shell nproc)
SOURCES = $(shell find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print)

.PHONY: demo build test bench inference-cost lint format clean configure packages tflite-runtime \
	arm64-sysroot fuzz fuzz-check fuzz-seeds

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target qavren

demo: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target mobilenet
	build/$(PRESET)/bin/mobilenet

test: configure tflite-runtime
	cmake --build --preset $(PRESET) -j $(JOBS)
	ctest --preset $(PRESET) -j $(JOBS)

bench: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target benchmarks compile-peak-memory \
		krix-compile-peak-memory inference-cost
	build/$(PRESET)/bin/benchmarks $(BENCH_ARGS)
	build/$(PRESET)/bin/compile-peak-memory
	build/$(PRESET)/bin/krix-compile-peak-memory
	build/$(PRESET)/bin/krix-compile-peak-memory deeplab
	scripts/inference-cost.sh build/$(PRESET)/bin/inference-cost

inference-cost: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target inference-cost
	scripts/inference-cost.sh build/$(PRESET)/bin/inference-cost

# The fuzz targets under clang, each run for FUZZ_SECONDS (default 60) side by side.
fuzz: packages
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh

# The fuzz targets built, and each run once over its seed corpus.
fuzz-check: packages
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh --seeds

# Writes the seed corpora that the library makes, and the option dictionary, into fuzz/.
fuzz-seeds: packages
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target seed_writer
	build/fuzz/bin/seed_writer fuzz/corpus fuzz/options.dict

# The layer order is checked against the includes and against the symbols that the objects of
# build/$(PRESET) reference, so the library must have been built (make build) before.
lint: packages
	@printf '%s\n' $(SOURCES) | xargs -P $(JOBS) -n 32 clang-format --dry-run -Werror
	scripts/check-layers.py --objects build/$(PRESET)

format: packages
	@printf '%s\n' $(SOURCES) | xargs -P $(JOBS) -n 32 clang-format -i

clean:
	rm -rf build

configure: packages
	cmake --preset $(PRESET)

packages:
	@scripts/install-packages.sh

# The runtime in which the tests run the exported TFLite models; they skip those runs without it.
tflite-runtime:
	@scripts/install-tflite-runtime.sh

# The arm64 build needs the cross compiler, qemu-user and a sysroot of the arm64 libraries.
ifeq ($(PRESET),arm64)
configure: arm64-sysroot
endif
arm64-sysroot: packages
	@scripts/arm64-sysroot.sh
