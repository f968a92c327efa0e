// Write-back through the real program: the image file is complete after a
// guest's sector write, and a write-back that fails leaves the old image as
// it was.
#include "machine_guest.h"
#include "pty_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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

namespace {

// The end-of-run line for a drive the guest wrote that keeps nothing.
std::string unsaved_line(char drive, const std::string &path) {
    std::string d(1, drive);
    if (path.empty()) {
        return "Warning: Drive " + d + ": the guest's changes are not saved (no image or folder); "
               "give one with -" + d + " to keep changes next time\n";
    }
    return "Warning: Drive " + d + ": the guest's changes are not saved in " + path +
           " (no write-back); give it with -" + d + " to keep changes next time\n";
}

}  // namespace

// A drive the guest wrote that keeps nothing gets one line at the end of
// the run, naming its file or folder and the upper-case option: an image
// or a folder given with a lower-case option or as the image argument, and
// a drive with neither.  A drive written back, and a drive the guest only
// read, get none.
TEST(MachineWriteBack, UnsavedDrivesAreNamedAtTheEnd) {
    machine_dir m("", system_image());
    std::string img = m.dir.file("disk.img"), folder = m.dir.file("work");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    auto then = [](bytes first, const bytes &second) {
        first.pop_back();  // its HALT
        return first + second;
    };
    struct {
        const char *name;
        bytes bios;
        std::vector<std::string> args;
        std::string after;  // on standard error after the fatal stop's message
    } cases[] = {
        {"-b image", write_bios(1, 5, 5, 0x11), {"-b", img}, unsaved_line('B', img)},
        {"the image argument", write_bios(0, 5, 5, 0x11), {img}, unsaved_line('A', img)},
        {"-c folder", write_bios(2, 5, 5, 0x11), {"-c", folder}, unsaved_line('C', folder)},
        {"a drive with nothing", write_bios(3, 5, 5, 0x11), {"-a", img}, unsaved_line('D', "")},
        {"two drives, in order", then(write_bios(1, 5, 5, 0x11), write_bios(0, 5, 5, 0x11)),
         {"-b", img, "-a", folder}, unsaved_line('A', folder) + unsaved_line('B', img)},
        {"-B image, written back", write_bios(1, 5, 5, 0x11), {"-B", img}, ""},
        {"-A folder, written back", write_bios(0, 5, 5, 0x11), {"-A", folder}, ""},
        {"-b image, only read", dump_bios({{1, 5, 5}}), {"-b", img}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(img, numbered_image(DISK_BYTES));
        write_file(m.bios, c.bios);
        auto r = run_process(m.argv(cpmbox_bin(), c.args));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, TEST_PROGRAM_END + c.after);
        if (std::string(c.name) != "-B image, written back") {
            EXPECT_TRUE(read_file(img) == numbered_image(DISK_BYTES));
        }
    }
}

// The line comes on every way out that ends the run from within: Ctrl-C,
// the end of a script, SIGTERM and SIGHUP, after the terminal is given
// back.
TEST(MachineWriteBack, UnsavedDriveLineOnEveryWayOut) {
    machine_dir m(write_bios(1, 5, 5, 0x11, true), system_image());
    std::string img = m.dir.file("disk.img");
    write_file(img, numbered_image(DISK_BYTES));
    const std::string line = unsaved_line('B', img);
    auto r = run_process(m.argv(cpmbox_bin(), {"-b", img}), "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "0W");
    EXPECT_EQ(r.err, "\n" + line);
    struct {
        const char *name;
        void (*end)(pty_session &);
        int signal;
    } ways[] = {
        {"Ctrl-C", [](pty_session &s) { s.send("\x03"); }, 0},
        {"SIGTERM", [](pty_session &s) { s.signal(SIGTERM); }, SIGTERM},
        {"SIGHUP", [](pty_session &s) { s.signal(SIGHUP); }, SIGHUP},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        pty_session s(m.argv(cpmbox_bin(), {"-b", img}));
        ASSERT_TRUE(s.wait_for("0W"));
        w.end(s);
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.term_signal(), w.signal);
        std::string crlf = line.substr(0, line.size() - 1) + "\r\n";
        EXPECT_NE(s.output().find(crlf), std::string::npos) << s.output();
        EXPECT_TRUE(s.lflag(ICANON) && s.lflag(ECHO));
    }
    EXPECT_TRUE(read_file(img) == numbered_image(DISK_BYTES));
}

// A write-back image the guest never writes is left as it was, bytes, size
// and time, also a short or a long one, whichever way the run ends; and no
// line says a drive was not saved.
TEST(MachineWriteBack, ImageTheGuestNeverWritesIsUntouched) {
    machine_dir m(echo_bios(">"), system_image());
    std::string img = m.dir.file("disk.img");
    for (size_t size : {(size_t)0, (size_t)89, DISK_BYTES, DISK_BYTES + 4096}) {
        SCOPED_TRACE(size);
        const std::string old = numbered_image(size);
        write_file(img, old);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};  // a time no write makes
        ASSERT_EQ(utimensat(AT_FDCWD, img.c_str(), times, 0), 0);
        auto r = run_process(m.argv(cpmbox_bin(), {"-A", img}), "dir\r");
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, ">dir\r");
        EXPECT_EQ(without_drive_warnings(r.err), "\n");
        EXPECT_EQ(r.err.find("not saved"), std::string::npos) << r.err;
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(strsignal(sig));
            pty_session s(m.argv(cpmbox_bin(), {"-A", img}));
            ASSERT_TRUE(s.wait_for(">"));
            s.send("x");
            ASSERT_TRUE(s.wait_for("x"));
            s.signal(sig);
            ASSERT_TRUE(s.wait_exit());
        }
        struct stat st;
        ASSERT_EQ(stat(img.c_str(), &st), 0);
        EXPECT_EQ((size_t)st.st_size, size);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_TRUE(read_file(img) == old);
    }
}
