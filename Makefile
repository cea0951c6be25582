# The two commands a newcomer needs: `make demo` and `make test`.
PY     ?= python3
BUILD  ?= build/dev
JOBS   ?= $(shell nproc)
CMAKE_FLAGS = -G Ninja -DPython_EXECUTABLE=$(shell command -v $(PY))

.PHONY: deps build test test-native test-python demo bench sanitize asan fuzz install clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELTRANE_NATIVE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) -m pytest -q

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/tests/python $(PY) examples/demo.py

# The catalogue market list that gamma_bench reads is generated first.
bench: deps
	cmake -S . -B build/bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELTRANE_BENCH=ON -DVELTRANE_NATIVE_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	$(PY) tests/python/fakes/gamma_data.py > build/bench/gamma_markets.json
	for b in build/bench/*_bench; do [ -x "$$b" ] && GAMMA_MARKETS_JSON=$(CURDIR)/build/bench/gamma_markets.json "$$b"; done; true
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/convert.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/clients.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/pages.py

# Native tests and Python tests under AddressSanitizer and UBSan, the
# threaded native tests under ThreadSanitizer, then the JSON reader fuzzed
# for a minute. `sanitize` is the same without the fuzzing (CI runs it).
sanitize: deps
	scripts/sanitize address
	scripts/sanitize thread

asan: sanitize
	scripts/install-deps --fuzz
	scripts/fuzz-json 60

install: deps
	$(PY) -m pip install --no-build-isolation .

clean:
	rm -rf build build-*
