# make test   installs what is missing, builds everything and runs every suite
#             (C++ tests, the same under the sanitizers, the fuzz targets over
#             their seeds, the Python tests)
# make demo   the main job end to end: trains a tokenizer on a small corpus,
#             tokenizes the corpus into shards and shows the results
# make fuzz   runs every fuzz target for FUZZ_SECONDS each, one after another
# make bench  runs the main benchmarks (not tests; minutes each)
# make wheel  builds the self-contained wheel into dist/ (scripts/build_wheel.sh)
PYTHON ?= python3
JOBS ?= $(shell nproc)
SAN_BUILD := build/sanitize
TSAN_BUILD := build/tsan
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: setup install test test-cpp test-sanitize test-tsan test-fuzz fuzz-build fuzz test-python wheel test-wheel demo bench clean

# System libraries and Python packages the build and the tests need.
setup:
	bash scripts/setup.sh

# Builds the module, the programs and the C++ tests in one tree (build/py),
# then installs the module into the current Python.
install: setup
	$(PYTHON) -m pip install --no-build-isolation -q \
	  -Cbuild-dir=build/py -Ccmake.define.QM_BUILD_TESTS=ON .

# The GoogleTest suite of the build/py tree.
test-cpp: install
	ctest --test-dir build/py --output-on-failure -j $(JOBS)

# The GoogleTest suite built with ASan and UBSan in its own tree (no module).
test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQM_SANITIZE=ON -DQM_BUILD_TESTS=ON -DQM_BUILD_PYTHON=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# The tests of types and runs shared across threads (the Tokenizer's load,
# encode and decode from many threads; training's counting workers and chunk
# merge), built with ThreadSanitizer in their own tree.
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQM_TSAN=ON -DQM_BUILD_PYTHON=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer targets of tests/fuzz, built with clang, ASan and UBSan in
# their own tree (the normal build stays with the default compiler).
fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DQM_BUILD_FUZZ=ON -DQM_BUILD_PYTHON=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# Runs each fuzz target once over its committed seeds and regressions.
test-fuzz: fuzz-build
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

fuzz: fuzz-build
	bash tests/fuzz/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The pytest suite against the installed module; the programs installed by
# pip live in the interpreter's scripts directory.
test-python: install
	PATH="$$($(PYTHON) -c 'import sysconfig; print(sysconfig.get_path("scripts"))'):$$PATH" \
	  $(PYTHON) -m pytest -q tests/python

# One wheel with every native library it needs (Release build in build/wheel,
# bundled by auditwheel), for machines with only Python.
wheel: setup
	PYTHON=$(PYTHON) JOBS=$(JOBS) bash scripts/build_wheel.sh

# The wheel in a fresh virtual environment (numpy comes from the package index).
test-wheel: wheel
	QM_WHEEL="$$(ls dist/quillmere_cpp-*.whl)" $(PYTHON) -m pytest -q tests/python/test_wheel.py

test: test-cpp test-sanitize test-tsan test-fuzz test-python test-wheel

# The main benchmarks (minutes each; not part of the tests); the other
# programs and scripts of bench/ are run by hand. C++ programs are built into
# build/bench with -DQM_BUILD_BENCH=ON.
bench: install
	cmake -S . -B build/bench -G Ninja -DQM_BUILD_BENCH=ON -DQM_BUILD_PYTHON=OFF
	cmake --build build/bench -j $(JOBS)
	$(PYTHON) bench/load_bench.py
	$(PYTHON) bench/encode_bench.py
	$(PYTHON) bench/encode_peers_bench.py
	$(PYTHON) bench/tiktoken_bench.py --pipeline
	$(PYTHON) bench/tokenize_bench.py --limit-mb 40 --scale10
	$(PYTHON) bench/tokenize_bench.py --tokenizer gpt2 --no-alternative
	$(PYTHON) bench/inputs_bench.py --build build/bench
	$(PYTHON) bench/parquet_bench.py build/bench/parquet_read_bench
	$(PYTHON) bench/train_bench.py
	$(PYTHON) bench/train_bench.py --scale10 --budget-mb 0,256
	$(PYTHON) bench/distributed_bench.py
	build/bench/count_bench
	build/bench/count_caps_bench
	build/bench/bpe_train_bench
	build/bench/pre_tokenize_bench

demo: install
	$(PYTHON) scripts/demo.py

clean:
	rm -rf build
