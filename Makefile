# Convenience front end over CMake.
#   make          release build: cpmbox, cpmbox-fast, cbios.bin, cpm22.bin, demo disk
#                 (the programs only: no tests, no benchmarks)
#   make run      build and boot the demo disk (write-back on; Ctrl-C ends it;
#                 INTR='^]' makes that key end it instead, and Ctrl-C a CP/M key)
#   make install  build, then install into PREFIX (default /usr/local; DESTDIR too)
#   make deb      a Debian package for /usr, built in build-deb/
#   make demo-disk  replace build/demo.img with a fresh copy (your changes go)
#   make test     sanitizer build with clang in build-test/ (the benchmarks compiled
#                 too), then every test and a short fuzz run
#   make bench    release build, then the benchmarks built and run
BUILD ?= build
TEST_BUILD ?= build-test
DEB_BUILD ?= build-deb
PREFIX ?= /usr/local

.PHONY: all run install deb demo-disk test bench clean

# The tests are built and run by `make test`, in a build of their own; the
# benchmarks are outside the default target, so this builds the programs,
# the guest images and the demo disk alone.
all:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCPMBOX_TESTS=OFF
	cmake --build $(BUILD)

# scripts/run keeps the Ctrl-C that ends cpmbox from reaching make.
run: all
	@scripts/run $(if $(INTR),-i '$(INTR)') $(BUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

deb:
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCPMBOX_TESTS=OFF -DCPMBOX_BENCH=OFF
	cmake --build $(DEB_BUILD)
	cd $(DEB_BUILD) && cpack -G DEB

demo-disk: all
	cmake --build $(BUILD) --target demo-disk-new

test:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DCPMBOX_SANITIZE=ON -DCPMBOX_FUZZ=ON
	cmake --build $(TEST_BUILD)
	cmake --build $(TEST_BUILD) --target cpmbox_bench  # the benchmarks must keep compiling
	cd $(TEST_BUILD) && ctest --output-on-failure -j2

bench: all
	cmake --build $(BUILD) --target cpmbox_bench
	$(BUILD)/bench/cpmbox_bench

clean:
	rm -rf $(TEST_BUILD)
	cmake --build $(BUILD) --target clean 2>/dev/null || true
