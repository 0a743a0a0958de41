# Build, test and demo entry points. Everything goes through .venv, which
# scripts/setup.sh creates (and fills) on first use.
PY := .venv/bin/python
BUILD := build/core
JOBS ?= 2

.PHONY: setup install test test-cpp test-python check-layers demo sanitize fuzz clean bench wheel check-wheel

setup:
	bash scripts/setup.sh

# One CMake build tree serves both the core tests and the extension module.
install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
	  -Cbuild-dir=$(BUILD) -Ccmake.define.KESTRUNE_BUILD_TESTS=ON ".[test]"

test-cpp: install
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-python: install
	$(PY) -m pytest -q tests/python

# Includes must follow the layer order of docs/ARCHITECTURE.md.
check-layers: setup
	$(PY) scripts/check_layers.py

test: check-layers test-cpp test-python

demo: install
	$(PY) examples/demo.py

# Core tests under AddressSanitizer+UBSan and ThreadSanitizer (separate trees).
# The address tree also builds the extension module that `make fuzz` runs, so
# the core is compiled once per sanitizer.
SAN_ADDRESS := build/san-address
SAN_PYTHON = -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

sanitize: setup
	cmake -S . -B $(SAN_ADDRESS) -DKESTRUNE_SANITIZE=address -DKESTRUNE_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SAN_PYTHON)
	cmake --build $(SAN_ADDRESS) -j$(JOBS)
	cd $(SAN_ADDRESS) && ctest --output-on-failure -j$(JOBS)
	cmake -S . -B build/san-thread -DKESTRUNE_SANITIZE=thread -DKESTRUNE_BUILD_TESTS=ON \
	  -DKESTRUNE_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/san-thread -j$(JOBS)
	cd build/san-thread && ctest --output-on-failure -j$(JOBS)

# Mutation fuzzing of the readers and decoders (tests/python/fuzz_driver.py)
# with the extension module of the address tree: any sanitizer report ends
# the mutant's child process and counts as a crash.
FUZZ_MUTANTS ?= 2000
fuzz: setup
	cmake -S . -B $(SAN_ADDRESS) -DKESTRUNE_SANITIZE=address -DKESTRUNE_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(SAN_PYTHON)
	cmake --build $(SAN_ADDRESS) -j$(JOBS) --target pykestrune
	PYTHONPATH=$(SAN_ADDRESS) LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(PY) tests/python/fuzz_driver.py --sanitized --mutants $(FUZZ_MUTANTS) --jobs $(JOBS) --timeout 60 \
	  --progress 60 --summary

# The self-contained manylinux wheel with its own audio-only FFmpeg (built
# once into build/ffmpeg), in build/wheel/dist.
wheel: setup
	JOBS=$(JOBS) bash scripts/build_wheel.sh

# The wheel installed into a fresh venv, its libraries checked, the Python
# tests run against it.
check-wheel: setup
	JOBS=$(JOBS) bash scripts/check_wheel.sh

bench: install
	$(PY) bench/run_all.py

clean:
	rm -rf build
