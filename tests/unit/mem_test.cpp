#include "panic_trap.h"
#include "temp_dir.h"
#include "mem.h"
#include "stop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct scratch_dir : temp_dir {
    // An empty vector still creates the file, which the empty-file case relies on.
    std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const {
        std::string path = file(name);
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }
};

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++) {
        // The cast keeps the low 8 bits, so values run 1, 8, 15 and so on, repeating every 256
        // bytes. Byte 73 is 512, stored as 0.
        v[k] = (uint8_t)(k * 7 + 1);
    }
    return v;
}

}  // namespace

// The loader puts byte i at (address + i) mod 64 KiB, for any length that
// gives every byte an address of its own.
TEST(MemLoad, PlacesBytesWrappingAt64K) {
    struct {
        const char *name;
        size_t length;
        uint16_t address;
    } cases[] = {
        {"a small file", 10, 0x1000},
        {"past the top at 0xFFFF", 3, 0xFFFF},
        {"a BIOS of exactly 0x600 bytes", 0x600, 0xFA00},
        {"one byte more lands at 0x0000", 0x601, 0xFA00},
        {"a whole 64 KiB from 0x0000", 65536, 0x0000},
        {"a whole 64 KiB from high up, round to just below", 65536, 0xE400},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        static uint8_t mem[MEM_SIZE];
        mem_init(mem);
        std::vector<uint8_t> bytes = counting(c.length);
        std::string file = dir.write("image.bin", bytes);
        ASSERT_EQ(mem_load_from_file(mem, file.c_str(), c.address), 0);
        std::vector<uint8_t> expect(MEM_SIZE, 0);
        for (size_t k = 0; k < bytes.size(); k++) {
            expect[(uint16_t)(c.address + k)] = bytes[k];
        }
        for (uint32_t a = 0; a < MEM_SIZE; a++) {
            ASSERT_EQ(mem[a], expect[a]) << "address " << a;
        }
    }
}

// Empty files load nothing and succeed; files that cannot be opened or read
// fail (a directory opens but every read fails).
TEST(MemLoad, EmptyMissingAndUnreadableFiles) {
    scratch_dir dir;
    std::string empty = dir.write("empty.bin", {});
    struct {
        const char *name;
        std::string path;
        int result;
    } cases[] = {
        {"empty", empty, 0},
        {"missing", dir.file("nope.bin"), -1},
        {"a directory", dir.path(), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        static uint8_t mem[MEM_SIZE];
        memset(mem, 0x5A, sizeof mem);
        EXPECT_EQ(mem_load_from_file(mem, c.path.c_str(), 0x8000), c.result);
        // True for the empty and missing rows; for the directory only the return value is checked.
        if (c.result == 0 || c.path != dir.path()) {
            for (uint32_t a = 0; a < MEM_SIZE; a++) {
                ASSERT_EQ(mem[a], 0x5A);
            }
        }
    }
}

// More than 64 KiB would overwrite the file's own start: refused, memory as
// it was, and a device without an end is not read for ever.
TEST(MemLoad, LongerThanMemoryIsRefused) {
    scratch_dir dir;
    struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"one byte more than 64 KiB", dir.write("big.bin", counting(65537))},
        {"far more", dir.write("huge.bin", counting(300000))},
        {"an endless device of zeros", "/dev/zero"},
        {"an endless device of noise", "/dev/urandom"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        static uint8_t mem[MEM_SIZE];
        memset(mem, 0x5A, sizeof mem);
        errno = 0;
        EXPECT_EQ(mem_load_from_file(mem, c.path.c_str(), 0xE400), -1);
        EXPECT_EQ(errno, EFBIG);
        for (uint32_t a = 0; a < MEM_SIZE; a++) {
            ASSERT_EQ(mem[a], 0x5A) << "address " << a;
        }
    }
}

// A FIFO whose writer never writes: the load waits until a stop signal
// comes, then fails (EINTR) with memory as it was; so does one recorded
// before the load.
static void check_load_gives_way(bool before) {
    scratch_dir dir;
    std::string fifo = dir.file("slow");
    mkfifo(fifo.c_str(), 0600);
    int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a writer that never writes
    stop_hooks_t hooks = {};
    stop_install(&hooks);
    if (before) {
        raise(SIGTERM);
    } else {
        alarm(1);  // SIGALRM is a stop signal
    }
    static uint8_t mem[MEM_SIZE];
    memset(mem, 0x5A, sizeof mem);
    int result = mem_load_from_file(mem, fifo.c_str(), 0xE400);
    int error = errno;
    bool unchanged = mem[0xE400] == 0x5A;
    close(writer);
    unlink(fifo.c_str());  // exit skips the directory's own clean-up
    rmdir(dir.path().c_str());
    fprintf(stderr, "%d %s %s %s\n", result, error == EINTR ? "EINTR" : strerror(error),
            stop_pending() ? "recorded" : "not recorded", unchanged ? "unchanged" : "changed");
    exit(7);
}

TEST(MemLoad, WaitOnAFifoGivesWayToAStop) {
    EXPECT_EXIT(check_load_gives_way(false), testing::ExitedWithCode(7),
                "^-1 EINTR recorded unchanged\n$");
    EXPECT_EXIT(check_load_gives_way(true), testing::ExitedWithCode(7),
                "^-1 EINTR recorded unchanged\n$");
}

TEST(MemInit, ClearsEveryByte) {
    static uint8_t mem[MEM_SIZE];
    // A static array starts out zero, so without this fill the test would pass even if mem_init
    // did nothing.
    memset(mem, 0xFF, sizeof mem);
    mem_init(mem);
    for (uint32_t a = 0; a < MEM_SIZE; a++) {
        ASSERT_EQ(mem[a], 0);
    }
}

// Area transfers run in ascending order and wrap like single bytes.
TEST(MemArea, TransfersWrapAt64K) {
    struct {
        uint16_t start;
        // 0xFFC0 with 128 bytes puts 64 at the top and 64 from 0x0000.
        uint32_t length;
    } cases[] = {{0x0000, 128}, {0xFFC0, 128}, {0xFFFF, 2}, {0xE400, 0x1600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        static uint8_t mem[MEM_SIZE];
        mem_init(mem);
        std::vector<uint8_t> src = counting(c.length), back(c.length, 0);
        mem_write_area(mem, c.start, src.data(), c.length);
        for (uint32_t k = 0; k < c.length; k++) {
            ASSERT_EQ(mem_read(mem, (uint16_t)(c.start + k)), src[k]);
        }
        mem_read_area(mem, c.start, back.data(), c.length);
        EXPECT_EQ(back, src);
        // Nothing outside the range changed.
        uint32_t touched = 0, nonzero = 0;
        for (uint32_t a = 0; a < MEM_SIZE; a++) {
            touched += mem[a] != 0;
        }
        // Zeros in the source are left out of both counts: 128 bytes give 127.
        for (uint8_t v : src) {
            nonzero += v != 0;
        }
        EXPECT_EQ(touched, nonzero);
    }
}
