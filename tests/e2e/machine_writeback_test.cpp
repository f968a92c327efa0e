// Write-back through the real program: the image file is complete after a
// guest's sector write, and a write-back that fails leaves the old image as
// it was.
#include "machine_guest.h"
#include "pty_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

using namespace machine_guest;

namespace {

std::string system_image() {
    std::string s(0x1600, '\0');
    for (size_t k = 0; k < s.size(); k++) {
        s[k] = (char)(k * 7 + 3);
    }
    return s;
}

std::string numbered_image(size_t size) {
    std::string s(size, '\0');
    for (size_t k = 0; k < size; k++) {
        s[k] = (char)(k / 128 + k);
    }
    return s;
}

// What the file must hold after the guest wrote value to (track, sector):
// the old image's own bytes, the disk as the guest saw it (the system copy
// over empty sectors) where the old image had none, the sector, and the old
// tail.
std::string expected_image(const std::string &old, const std::string &sys, int track, int sector,
                           char value) {
    std::string disk(DISK_BYTES, (char)0xE5);
    disk.replace(128, sys.size(), sys);
    disk.replace(0, std::min(old.size(), DISK_BYTES), old.substr(0, DISK_BYTES));
    disk.replace(sector_offset(track, sector), 128, std::string(128, value));
    if (old.size() > DISK_BYTES) {
        disk += old.substr(DISK_BYTES);
    }
    return disk;
}

}  // namespace

// Upper-case options save the guest's sector write in the file: short
// images grow to a full disk, long ones keep their tail; lower-case options
// never touch the file.
TEST(MachineWriteBack, ImageIsCompleteAfterASectorWrite) {
    std::string sys = system_image();
    struct {
        const char *name;
        size_t size;
        const char *option;
    } cases[] = {
        {"full image", DISK_BYTES, "-A"},
        {"short image", 1000, "-A"},
        {"long image keeps its tail", DISK_BYTES + 4096, "-A"},
        {"write-back off", DISK_BYTES, "-a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        machine_dir m(write_bios(0, 30, 12, 0x5C), sys);
        std::string img = m.dir.file("disk.img");
        std::string old = numbered_image(c.size);
        write_file(img, old);
        auto r = run_process(m.argv(cpmbox_bin(), {c.option, img}));
        EXPECT_EQ(r.out, "0W");
        EXPECT_EQ(without_drive_warnings(r.err), TEST_PROGRAM_END);
        if (std::string(c.option) == "-a") {
            EXPECT_TRUE(read_file(img) == old);
        } else {
            EXPECT_TRUE(read_file(img) == expected_image(old, sys, 30, 12, 0x5C));
        }
        EXPECT_EQ(dir_names(m.dir.path()), (std::set<std::string>{"bios.bin", "disk.img", "sys.bin"}));
    }
}

// A guest that wrote a sector and is then stopped with Ctrl-C leaves the
// complete image behind.
TEST(MachineWriteBack, CtrlCAfterAWriteLeavesTheImage) {
    std::string sys = system_image();
    machine_dir m(write_bios(2, 76, 26, 0x61, true), sys);
    std::string img = m.dir.file("c.img");
    std::string old = numbered_image(DISK_BYTES);
    write_file(img, old);
    pty_session s(m.argv(cpmbox_bin(), {"-C", img}));
    ASSERT_TRUE(s.wait_for("0W"));
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_TRUE(read_file(img) == expected_image(old, sys, 76, 26, 0x61));
}

// A file system that runs out of room: the message names the file and the
// reason, the status is 1, and the image is exactly as it was, at its old
// length, with nothing left beside it.  A short image grows at the guest's
// first write to it, so a full disk stops it there; a whole image is written in
// place, so only a sector that the host refuses (here one past the file
// size limit) stops the run.  The file size limit stands in for a full disk
// everywhere; as root a small tmpfs is a full disk.
TEST(MachineWriteBack, FullDiskLeavesTheImageAsItWas) {
    struct {
        const char *name;
        size_t size;
        int track, sector;
        bool tmpfs;  // else the limit: 200 blocks of 512 bytes
        std::string reason;
    } cases[] = {
        {"short image, limit", 1000, 0, 3, false, "write: File too large"},
        {"whole image, sector past the limit", DISK_BYTES, 76, 26, false, "write: File too large"},
        {"short image, full tmpfs", 1000, 0, 3, true, "write: No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        machine_dir m(write_bios(0, c.track, c.sector, 0x77), system_image());
        std::string where = m.dir.file("fs");
        ASSERT_EQ(mkdir(where.c_str(), 0700), 0);
        std::vector<std::string> argv;
        if (c.tmpfs) {
            if (geteuid() != 0 ||
                run_process({"/bin/mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", where})
                        .exit_status != 0) {
                continue;  // no mounting here
            }
        } else {
            // SIGXFSZ ignored so the write fails with EFBIG instead of killing
            // the program.
            argv = {"/bin/sh", "-c", "ulimit -f 200; trap '' XFSZ; exec \"$0\" \"$@\""};
        }
        std::string img = where + "/disk.img";
        std::string old = numbered_image(c.size);
        write_file(img, old);
        for (const auto &a : m.argv(cpmbox_bin(), {"-A", img})) {
            argv.push_back(a);
        }
        auto r = run_process(argv);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        std::string short_line = "Warning: Drive A: disk image " + img + " is " +
                                 std::to_string(c.size) +
                                 " bytes, less than a disk (256256): the missing part reads as "
                                 "empty\n";
        EXPECT_EQ(r.err, (c.size < DISK_BYTES ? short_line : "") +
                             "Error: Failed to write back disk image: " + img + " (" + c.reason +
                             ")\n");
        EXPECT_TRUE(read_file(img) == old);
        EXPECT_EQ(dir_names(where), (std::set<std::string>{"disk.img"}));
        if (c.tmpfs) {
            EXPECT_EQ(run_process({"/bin/umount", where}).exit_status, 0);
        }
    }
}

// With two options for one drive, the second decides the file and whether
// it is written back.
TEST(MachineWriteBack, LastOptionForADriveDecides) {
    std::string sys = system_image();
    struct {
        const char *name;
        const char *first, *second;
        bool second_written;  // the first file is never written
    } cases[] = {
        {"-a then -A", "-a", "-A", true},
        {"-A then -a", "-A", "-a", false},
        {"-A then -A", "-A", "-A", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        machine_dir m(write_bios(1, 4, 4, 0x21), sys);
        std::string one = m.dir.file("one.img"), two = m.dir.file("two.img");
        std::string old_one = numbered_image(DISK_BYTES), old_two = numbered_image(5000);
        write_file(one, old_one);
        write_file(two, old_two);
        std::string first = std::string(c.first) == "-a" ? "-b" : "-B";
        std::string second = std::string(c.second) == "-a" ? "-b" : "-B";
        auto r = run_process(m.argv(cpmbox_bin(), {first, one, second, two}));
        EXPECT_EQ(r.out, "0W");
        EXPECT_TRUE(read_file(one) == old_one);
        if (c.second_written) {
            // The drive holds two.img over one.img's tail; the file keeps its
            // own bytes and gets the rest as the drive holds it.
            std::string expect = old_one;
            expect.replace(128, sys.size(), sys);
            expect.replace(0, old_two.size(), old_two);
            expect.replace(sector_offset(4, 4), 128, std::string(128, 0x21));
            EXPECT_TRUE(read_file(two) == expect);
        } else {
            EXPECT_TRUE(read_file(two) == old_two);
        }
    }
}

// The image argument goes into drive A last and always without write-back,
// so after "-A one" it takes the drive over and neither file is written.
TEST(MachineWriteBack, ImageArgumentAfterUpperCaseOptionIsNotWritten) {
    machine_dir m(write_bios(0, 4, 4, 0x21), system_image());
    std::string one = m.dir.file("one.img"), two = m.dir.file("two.img");
    std::string old_one = numbered_image(DISK_BYTES), old_two = numbered_image(DISK_BYTES - 128);
    write_file(one, old_one);
    write_file(two, old_two);
    auto r = run_process(m.argv(cpmbox_bin(), {"-A", one, two}));
    EXPECT_EQ(r.out, "0W");
    EXPECT_EQ(r.err, "Warning: Drive A: disk image " + two +
                         " is 256128 bytes, less than a disk (256256): the missing part reads as "
                         "the image before it on the drive left it\n" +
                         TEST_PROGRAM_END + "Warning: Drive A: the guest's changes are not saved in " +
                         two + " (no write-back); give it with -A to keep changes next time\n");
    EXPECT_TRUE(read_file(one) == old_one);
    EXPECT_TRUE(read_file(two) == old_two);
    EXPECT_EQ(dir_names(m.dir.path()),
              (std::set<std::string>{"bios.bin", "one.img", "sys.bin", "two.img"}));
}

// A block device (here a loop device over a file, as root) is written in
// place like a file: the guest's sector reaches the device at its offset,
// the rest stays, and the node stays the device.
TEST(MachineWriteBack, BlockDeviceIsWrittenInPlace) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "loop devices need root";
    }
    machine_dir m(write_bios(0, 30, 12, 0x5C), system_image());
    std::string backing = m.dir.file("backing.img");
    std::string old = numbered_image(DISK_BYTES + 256);  // whole 512-byte device sectors
    write_file(backing, old);
    auto attach = run_process({"/sbin/losetup", "-f", "--show", backing});
    if (attach.exit_status != 0) {
        GTEST_SKIP() << "no loop device: " << attach.err;
    }
    std::string device = attach.out.substr(0, attach.out.find('\n'));
    auto r = run_process(m.argv(cpmbox_bin(), {"-A", device}));
    struct stat st;
    EXPECT_EQ(stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(run_process({"/sbin/losetup", "-d", device}).exit_status, 0);
    EXPECT_EQ(r.out, "0W");
    EXPECT_EQ(r.err, TEST_PROGRAM_END);
    std::string expect = old;
    expect.replace(sector_offset(30, 12), 128, std::string(128, 0x5C));
    EXPECT_TRUE(read_file(backing) == expect);
}
