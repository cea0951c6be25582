# The two commands a newcomer needs: `make demo` and `make test`.
#
# PYTHON names the interpreter, here and in every script: the project's
# virtual environment VENV is made from it (Debian's own /usr/bin/python3
# will do), and everything Python runs in that environment. To use another
# interpreter, by its full path: `make PYTHON=/usr/bin/python3 test` (the
# environment is made anew).
PYTHON   ?= python3
VENV     ?= $(CURDIR)/.venv
PY       := $(VENV)/bin/python
BUILD    ?= build/dev
# Parallel jobs: one per core, as many as free memory allows (scripts/jobs).
ifndef JOBS
JOBS     := $(shell scripts/jobs)
endif
# A compiler launcher, if wanted: ccache, or scripts/tu-cost to log each
# translation unit's peak memory and time.
LAUNCHER ?=
export PYTHON VENV JOBS LAUNCHER

CMAKE_FLAGS = -G Ninja -DPython_EXECUTABLE=$(PY) -DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER)
RUN_PY      = PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY)

.PHONY: deps configure module build test test-native test-python demo services reference \
        bench sanitize asan fuzz wheel install clean

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELTRANE_NATIVE_TESTS=ON

# The Python module alone.
module: configure
	cmake --build $(BUILD) -j $(JOBS) -t _veltrane

# The module and every native test suite.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: test-native test-python

# Each failing case in full and a summary, not a line per passing case.
test-native: build
	scripts/ctest-summary --test-dir $(BUILD) -j $(JOBS)

test-python: module
	$(RUN_PY) -m pytest -q

demo: module
	$(RUN_PY) examples/demo.py

# Starts the bundled loopback services and prints their base URLs (Ctrl-C
# ends them); the README's snippets can be tried against them.
services: deps
	$(PY) examples/services.py

# docs/reference.md, every public class and method, read from the built
# module (a Python test fails when the committed page no longer matches).
reference: module
	$(RUN_PY) scripts/make-reference

# The catalogue market list that gamma_bench reads is generated first.
# OLD_BUILD, a directory holding an older build's _veltrane (its build/dev/python),
# puts that build's system calls beside ours (bench/syscalls.py).
bench: deps
	cmake -S . -B build/bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DVELTRANE_BENCH=ON -DVELTRANE_NATIVE_TESTS=OFF
	cmake --build build/bench -j $(JOBS)
	$(PY) tests/python/fakes/gamma_data.py > build/bench/gamma_markets.json
	for b in build/bench/*_bench; do [ -x "$$b" ] && GAMMA_MARKETS_JSON=$(CURDIR)/build/bench/gamma_markets.json "$$b"; done; true
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/convert.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/clients.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/pages.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/memory.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/room_wait.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/lookup_churn.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/connecting.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/dead_resolver.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/time_outs.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/connect_layouts.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/connect_cost.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/wakeups.py
	PYTHONPATH=$(CURDIR)/build/bench/python:$(CURDIR)/tests/python $(PY) bench/syscalls.py $(if $(OLD_BUILD),--old $(OLD_BUILD))

# Native tests and Python tests under AddressSanitizer and UBSan, the
# threaded native tests under ThreadSanitizer, then the JSON reader fuzzed
# for a minute. `sanitize` is the same without the fuzzing (CI runs it).
sanitize: deps
	scripts/sanitize address
	scripts/sanitize thread

asan: sanitize fuzz

fuzz: deps
	scripts/install-deps --fuzz
	scripts/fuzz-json 60

# A wheel that installs on other Linux machines too: auditwheel copies the
# shared libraries it needs (libcurl, libsecp256k1, Crypto++, ICU and
# theirs) into it and gives it a manylinux tag; it is then installed in a
# fresh environment and imported there. ICU's data library is found first
# in build/wheel/icu, made from the system's with only the data the module
# reads. The wheel lands in dist/.
wheel: deps
	scripts/install-deps --wheel
	rm -rf build/wheel
	scripts/trim-icu-data build/wheel/icu
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel --no-build-isolation --no-deps -w build/wheel/plain .
	LD_LIBRARY_PATH=$(CURDIR)/build/wheel/icu PATH=$(VENV)/bin:$$PATH \
	  auditwheel repair -w build/wheel/repaired build/wheel/plain/*.whl
	scripts/check-wheel build/wheel/repaired/*.whl
	mkdir -p dist && cp build/wheel/repaired/*.whl dist/

# Builds the module and installs it into the project's environment (VENV).
install: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install --no-build-isolation .

clean:
	rm -rf build build-* dist
