# Convenience front end over CMake.
#   make          release build: cpmbox, cpmbox-fast, cbios.bin, cpm22.bin, demo disk
#   make run      build and boot the demo disk (write-back on; Ctrl-C ends it)
#   make demo-disk  replace build/demo.img with a fresh copy (your changes go)
#   make test     sanitizer build with clang, then every test and a short fuzz run
#   make bench    release build, then the benchmarks
BUILD ?= build
TEST_BUILD ?= build-test

.PHONY: all run demo-disk test bench clean

all:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: all
	cd $(BUILD) && ./cpmbox -A demo.img

demo-disk: all
	cmake --build $(BUILD) --target demo-disk-new

test:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DCPMBOX_SANITIZE=ON -DCPMBOX_FUZZ=ON
	cmake --build $(TEST_BUILD)
	cd $(TEST_BUILD) && ctest --output-on-failure -j2

bench: all
	$(BUILD)/bench/cpmbox_bench

clean:
	rm -rf $(TEST_BUILD)
	cmake --build $(BUILD) --target clean 2>/dev/null || true
