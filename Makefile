# A short menu over the CMake presets. `make test PRESET=asan` picks another one.

PRESET ?= release
JOBS ?= $(shell nproc)
SOURCES = $(shell find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print)

.PHONY: demo build test bench inference-cost lint format clean configure packages

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target qavren

demo: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target mobilenet
	build/$(PRESET)/bin/mobilenet

test: configure
	cmake --build --preset $(PRESET) -j $(JOBS)
	ctest --preset $(PRESET) -j $(JOBS)

bench: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target benchmarks compile-peak-memory inference-cost
	build/$(PRESET)/bin/benchmarks $(BENCH_ARGS)
	build/$(PRESET)/bin/compile-peak-memory
	scripts/inference-cost.sh build/$(PRESET)/bin/inference-cost

inference-cost: configure
	cmake --build --preset $(PRESET) -j $(JOBS) --target inference-cost
	scripts/inference-cost.sh build/$(PRESET)/bin/inference-cost

lint: packages
	@printf '%s\n' $(SOURCES) | xargs -P $(JOBS) -n 32 clang-format --dry-run -Werror
	scripts/check-layers.py

format: packages
	@printf '%s\n' $(SOURCES) | xargs -P $(JOBS) -n 32 clang-format -i

clean:
	rm -rf build

configure: packages
	cmake --preset $(PRESET)

packages:
	@scripts/install-packages.sh
