// Which image ends up in which drive: a BIOS that reads sectors and prints
// them shows the drives as the guest sees them.
#include "machine_guest.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace machine_guest;

namespace {

// A system image of 0x1600 printable bytes.
std::string system_image() {
    std::string s(0x1600, '\0');
    for (size_t k = 0; k < s.size(); k++) {
        s[k] = (char)('a' + (k / 128) % 26);
    }
    return s;
}

std::string e5() { return std::string(128, (char)0xE5); }

// What the dump BIOS prints for one good sector.
std::string ok(const std::string &bytes) { return "0" + bytes; }

// A full image whose every sector is filled with one letter.
std::string lettered(char letter) { return std::string(DISK_BYTES, letter); }

}  // namespace

// Drives without an image read as freshly formatted (0xE5), apart from the
// system area, which every drive gets from the system image at start-up.
TEST(MachineOptions, EmptyDrivesAndTheSystemArea) {
    std::string sys = system_image();
    machine_dir m(dump_bios({{0, 0, 1}, {0, 0, 2}, {3, 1, 19}, {1, 1, 20}, {2, 40, 9}, {0, 0, 0}}),
                  sys);
    auto r = run_process(m.argv(cpmbox_bin()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, TEST_PROGRAM_END);
    EXPECT_EQ(r.out, ok(e5()) + ok(sys.substr(0, 128)) + ok(sys.substr(0x1600 - 128)) + ok(e5()) +
                         ok(e5()) + "1" + e5());  // nothing read: the buffer keeps the last sector
}

// Options act in command-line order: a second image for a drive is read
// over the first (its tail stays when it is shorter), the image argument is
// loaded last and wins over -a, and anything after it is ignored, with a
// line naming it.  An image that is not a whole disk gets a line before the
// guest runs saying what the guest sees of it.
TEST(MachineOptions, OrderOfLoading) {
    std::string sys = system_image();
    machine_dir m(dump_bios({{0, 0, 1}, {0, 5, 1}, {1, 0, 1}, {1, 2, 3}}), sys);
    std::string big = m.dir.file("big.img"), small = m.dir.file("small.img"),
                other = m.dir.file("other.img");
    write_file(big, lettered('B'));
    write_file(small, std::string(1000, 'S'));
    write_file(other, lettered('O'));
    const std::string small_empty = "Warning: Drive A: disk image " + small +
                                    " is 1000 bytes, less than a disk (256256): the missing part "
                                    "reads as empty\n";
    const std::string small_over_big = "Warning: Drive A: disk image " + small +
                                       " is 1000 bytes, less than a disk (256256): the missing "
                                       "part reads as the image before it on the drive left it\n";
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string a0, a5, b0, b2;  // drive A track 0 / 5 sector 1, B track 0/1, 2/3
        std::string warnings;        // standard error before the guest runs
    } cases[] = {
        {"one image per drive", {"-a", big, "-b", other}, ok(std::string(128, 'B')),
         ok(std::string(128, 'B')), ok(std::string(128, 'O')), ok(std::string(128, 'O')), ""},
        {"second option for a drive reads over the first", {"-a", big, "-A", small},
         ok(std::string(128, 'S')), ok(std::string(128, 'B')), ok(e5()), ok(e5()), small_over_big},
        {"image argument after -a wins", {"-a", big, other}, ok(std::string(128, 'O')),
         ok(std::string(128, 'O')), ok(e5()), ok(e5()), ""},
        {"options after the image argument are ignored", {other, "-b", big, "-a", small},
         ok(std::string(128, 'O')), ok(std::string(128, 'O')), ok(e5()), ok(e5()),
         "Warning: Ignored after the disk image argument: -b " + big + " -a " + small + "\n"},
        {"the image argument alone", {small}, ok(std::string(128, 'S')), ok(e5()), ok(e5()),
         ok(e5()), small_empty},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_process(m.argv(cpmbox_bin(), c.args));
        EXPECT_EQ(r.err, c.warnings + TEST_PROGRAM_END);
        EXPECT_EQ(r.out, c.a0 + c.a5 + c.b0 + c.b2);
        // The guest writes nothing, so no file changes, a short write-back
        // image included.
        EXPECT_TRUE(read_file(small) == std::string(1000, 'S'));
        EXPECT_TRUE(read_file(big) == lettered('B'));
    }
}

// An image file that is not a whole disk gets one line before the guest
// runs: its size, and what the guest sees (the missing part as empty, the
// bytes past the disk not at all, and those stay in the file).  A whole
// disk gets none.  With write-back too, and the file is as it was.  A short
// image in the shape cpmtools writes (whole sectors, the directory's track
// complete) is the usual case and its line says so.
static const char CPMTOOLS_SHORT[] =
    "less than a disk (256256), as cpmtools writes one: the missing part reads as empty\n";

TEST(MachineOptions, ImageSizeLine) {
    machine_dir m(dump_bios({{0, 76, 26}}), system_image());
    std::string img = m.dir.file("disk.img");
    struct {
        size_t size;
        std::string line;  // after "Warning: Drive A: disk image PATH is SIZE bytes, "
        std::string last;  // the guest's last sector
    } cases[] = {
        {0, "less than a disk (256256): the missing part reads as empty\n", e5()},
        {89, "less than a disk (256256): the missing part reads as empty\n", e5()},
        // Whole sectors, but ending before the directory's track is done.
        {3 * 26 * 128 - 128, "less than a disk (256256): the missing part reads as empty\n", e5()},
        // What mkfs.cpm writes, and what cpmcp adds to it: whole sectors
        // from the directory's track on.
        {3 * 26 * 128, CPMTOOLS_SHORT, e5()},
        {3 * 26 * 128 + 51 * 128, CPMTOOLS_SHORT, e5()},
        {DISK_BYTES - 128, CPMTOOLS_SHORT, e5()},
        {3 * 26 * 128 + 1, "less than a disk (256256): the missing part reads as empty\n", e5()},
        {DISK_BYTES, "", std::string(128, 'L')},
        {DISK_BYTES + 1, "more than a disk (256256): the bytes past the disk are kept and not used\n",
         std::string(128, 'L')},
    };
    for (const auto &c : cases) {
        for (const char *option : {"-a", "-A"}) {
            SCOPED_TRACE(std::to_string(c.size) + " " + option);
            std::string old = lettered('L').substr(0, std::min(c.size, DISK_BYTES));
            old.resize(c.size, 'T');
            write_file(img, old);
            auto r = run_process(m.argv(cpmbox_bin(), {option, img}));
            std::string line = c.line.empty() ? "" : "Warning: Drive A: disk image " + img + " is " +
                                                         std::to_string(c.size) + " bytes, " + c.line;
            EXPECT_EQ(r.err, line + TEST_PROGRAM_END);
            EXPECT_EQ(r.out, ok(c.last));
            EXPECT_TRUE(read_file(img) == old);
        }
    }
    // The real tools: a new disk from mkfs.cpm, then a file put on it with
    // cpmcp, each gets the cpmtools line.
    std::string made = m.dir.file("made.img"), file = m.dir.file("big.dat");
    write_file(file, std::string(5000, 'F'));
    ASSERT_EQ(run_process({"/usr/bin/mkfs.cpm", "-f", "ibm-3740", made}).exit_status, 0);
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "after cpmcp" : "after mkfs.cpm");
        if (with_file) {
            ASSERT_EQ(run_process({"/usr/bin/cpmcp", "-f", "ibm-3740", made, file, "0:"}).exit_status, 0);
        }
        size_t size = read_file(made).size();
        ASSERT_LT(size, DISK_BYTES);
        auto r = run_process(m.argv(cpmbox_bin(), {"-a", made}));
        EXPECT_EQ(r.err, "Warning: Drive A: disk image " + made + " is " + std::to_string(size) +
                             " bytes, " + CPMTOOLS_SHORT + TEST_PROGRAM_END);
    }
}

// The system area of a loaded image is replaced by the system image, in
// memory; the rest of the image's first two tracks stays.
TEST(MachineOptions, SystemAreaOverwritesLoadedImages) {
    std::string sys = system_image();
    machine_dir m(dump_bios({{1, 0, 1}, {1, 0, 2}, {1, 1, 19}, {1, 1, 20}}), sys);
    std::string img = m.dir.file("disk.img");
    write_file(img, lettered('L'));
    auto r = run_process(m.argv(cpmbox_bin(), {"-b", img}));
    EXPECT_EQ(r.out, ok(std::string(128, 'L')) + ok(sys.substr(0, 128)) + ok(sys.substr(0x1580, 128)) +
                         ok(std::string(128, 'L')));
    EXPECT_EQ(read_file(img), lettered('L'));
}

// Start-up loads the CP/M image, then the BIOS over it, and only then copies
// the system to the drives.  A CP/M image one byte into the BIOS area (a HALT
// there) is overwritten by the BIOS; a 64 KiB BIOS image wraps round over the
// whole system area, and the drives get those bytes, not the CP/M image's.
TEST(MachineOptions, LoadOrderOfTheSystemImages) {
    std::string sys = system_image();
    {
        machine_dir m(print("B") + b({0x76}), sys + b({0x76}));
        auto r = run_process(m.argv(cpmbox_bin()));
        EXPECT_EQ(r.out, "B");
        EXPECT_EQ(r.err, TEST_PROGRAM_END);
    }
    {
        std::string wrapped(0x1600, '\0');
        for (size_t k = 0; k < wrapped.size(); k++) {
            wrapped[k] = (char)('A' + (k / 128) % 26);
        }
        std::string bios = dump_bios({{0, 0, 2}, {2, 1, 19}});
        bios.resize(0x10000 - wrapped.size(), '\0');
        bios += wrapped;  // file offset 0xEA00 lands at 0xE400
        machine_dir m(bios, sys);
        auto r = run_process(m.argv(cpmbox_bin()));
        EXPECT_EQ(r.err, TEST_PROGRAM_END);
        EXPECT_EQ(r.out, ok(wrapped.substr(0, 128)) + ok(wrapped.substr(0x1580)));
    }
}
