// Disk images kept safe as users meet them: our system booted on real image
// files, cpmtools reading the result.  One writer per image (in one process
// and across processes), the file changed only where the guest wrote, owner
// and hard links kept, images that cannot be written back refused before
// the guest runs, stale temporary files cleared.
#include "cpm_harness.h"
#include "machine_guest.h"
#include "pty_session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace cpm_test;

namespace {

const char ONE_DRIVE[] = "; with write-back an image can be on one drive only\n";

// A BIOS that prints "booted" before anything else, for refusals that must
// come before the guest runs; it writes a sector so a run that got through
// would change the image.
machine_guest::bytes booted_bios() {
    return machine_guest::print("booted") + machine_guest::write_bios(0, 40, 1, 0x66);
}

}  // namespace

// The same file on two drives, by any name, with write-back on either:
// refused at start-up with both drives and the file named, status 1, the
// terminal still as it was and the image untouched.  Read-only on both, or
// a later option taking write-back away, is fine.
TEST(DiskImages, OneFileOnTwoDrives) {
    temp_dir dir;
    std::string x = dir.file("x.img"), sym = dir.file("sym.img"), hard = dir.file("hard.img");
    make_disk(dir, x, {{"0:KEEP.TXT", std::string(300, 'k')}});
    ASSERT_EQ(symlink("x.img", sym.c_str()), 0);
    ASSERT_EQ(link(x.c_str(), hard.c_str()), 0);
    std::string before = read_file(x);
    struct {
        const char *name;
        std::vector<std::string> drives;
        std::string err;  // empty: the machine runs
    } cases[] = {
        {"one path twice", {"-A", x, "-B", x}, "Error: Disk image " + x + " is on drives A: and B:" + ONE_DRIVE},
        {"symbolic link", {"-a", x, "-D", sym},
         "Error: Disk images " + x + " (drive A:) and " + sym + " (drive D:) are the same file" + ONE_DRIVE},
        {"hard link", {"-C", hard, "-B", x},
         "Error: Disk images " + x + " (drive B:) and " + hard + " (drive C:) are the same file" + ONE_DRIVE},
        {"read-only on both", {"-a", x, "-b", sym}, ""},
        {"write-back taken back by a later option", {"-A", x, "-a", x, "-b", hard}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto argv = system_argv(cpmbox_bin(), c.drives);
        if (c.err.empty()) {
            run_result r = run_cpm(c.drives, "DIR B:\r", 20000000);
            EXPECT_NE(r.after.find("KEEP     TXT"), std::string::npos) << r.after;
        } else {
            pty_session s(argv, "", ICANON | ECHO);
            ASSERT_TRUE(s.wait_exit());
            EXPECT_EQ(s.exit_status(), 1);
            std::string screen = c.err;
            screen.insert(screen.size() - 1, "\r");
            EXPECT_EQ(s.output(), screen);
            EXPECT_FALSE(s.lflag(ICANON));  // the terminal was never touched
            EXPECT_FALSE(s.lflag(ECHO));
        }
        EXPECT_TRUE(read_file(x) == before);
    }
}

// Two cpmbox processes asking for write-back on one image: the second is
// refused while the first runs, also after the first has written back
// (which replaced the image's file by a rename) and by another name; a
// read-only second one runs and sees the first one's file.  Once the first
// has gone the image is free again, and nothing either wrote is lost.
TEST(DiskImages, SecondProcessWithWriteBackIsRefused) {
    temp_dir dir;
    std::string x = dir.file("x.img"), sym = dir.file("sym.img");
    make_disk(dir, x, {});
    ASSERT_EQ(symlink("x.img", sym.c_str()), 0);
    const std::string in_use = "Error: Disk image in use by another cpmbox: ";
    auto second = [&](const std::string &path) {
        return run_process(system_argv(cpmbox_bin(), {"-A", path}));
    };
    {
        cpm_session first({"-A", x});
        ASSERT_TRUE(first.boot());
        auto r = second(x);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, in_use + x + "\n");

        first.command("SAVE 1 P1.COM");
        for (const std::string &path : {x, sym}) {
            SCOPED_TRACE(path);
            r = second(path);
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, in_use + path + "\n");
        }
        run_result ro = run_cpm({"-a", x}, "DIR\r", 20000000);
        EXPECT_NE(ro.after.find("P1       COM"), std::string::npos) << ro.after;
        first.command("SAVE 1 P1B.COM");
        first.quit();
    }
    run_result r = run_cpm({"-A", x}, "SAVE 1 P2.COM\r", 20000000);
    EXPECT_EQ(r.proc.err.rfind(in_use, 0), std::string::npos) << r.proc.err;
    EXPECT_EQ(disk_files(x), (std::set<std::string>{"0:P1.COM", "0:P1B.COM", "0:P2.COM"}));
}

// Tracks 0-1 of an image holding something else (another system, data):
// the guest runs our system from memory, warm boots included, and the file
// keeps those bytes exactly; only the sectors the guest wrote change.
TEST(DiskImages, ForeignSystemTracksAreKept) {
    const size_t SYSTEM_TRACKS = 2 * 26 * 128;  // 6656 bytes
    for (const char *drive : {"-A", "-B"}) {
        SCOPED_TRACE(drive);
        temp_dir dir;
        std::string a = dir.file("a.img"), b = dir.file("b.img");
        make_disk(dir, a, {});
        make_disk(dir, b, {});
        std::string &foreign = std::string(drive) == "-A" ? a : b;
        std::string before = read_file(foreign);
        before.replace(0, SYSTEM_TRACKS, std::string(SYSTEM_TRACKS, (char)0xAA));
        write_file(foreign, before);

        cpm_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        // SAVE ends in a warm boot, which reloads the system from drive A's
        // system tracks as memory holds them.
        s.command("SAVE 1 B:X.COM");
        s.command("SAVE 2 A:Y.COM");
        EXPECT_NE(s.command("DIR B:").find("X        COM"), std::string::npos);
        s.quit();

        // mkfs.cpm writes a short image; beyond its end the disk goes to the
        // file as the guest sees it: empty sectors.
        std::string after = read_file(foreign);
        before.resize(machine_guest::DISK_BYTES, (char)0xE5);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_TRUE(after.compare(0, SYSTEM_TRACKS, before, 0, SYSTEM_TRACKS) == 0);
        // Only the directory and the file's own blocks changed.
        for (size_t k = 0; k < after.size(); k++) {
            if (after[k] != before[k]) {
                long record = (long)(k / 128);
                bool ok = false;
                for (int n = 0; n < 16 && !ok; n++) {  // directory: blocks 0-1
                    ok = image_record(n) / 128 == record;
                }
                for (int n = 16; n < 32 && !ok; n++) {  // the first files' blocks
                    ok = image_record(n) / 128 == record;
                }
                ASSERT_TRUE(ok) << "byte " << k << " changed";
            }
        }
        std::string name = std::string(drive) == "-A" ? "0:Y.COM" : "0:X.COM";
        EXPECT_EQ(disk_files(foreign), std::set<std::string>{name});
    }
}

// Write-back as root on an image owned by another user: owner, group and
// permission bits stay, so that user can still load it.
TEST(DiskImages, OwnerAndGroupAreKept) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    temp_dir dir;
    std::string x = dir.file("x.img");
    make_disk(dir, x, {});
    ASSERT_EQ(chown(x.c_str(), 4242, 4343), 0);
    ASSERT_EQ(chmod(x.c_str(), 0640), 0);
    run_cpm({"-A", x}, "SAVE 1 OWN.COM\r", 20000000);
    struct stat st;
    ASSERT_EQ(stat(x.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(disk_files(x), std::set<std::string>{"0:OWN.COM"});
}

// An image with a second hard link is written in place: both names still
// share one file, and both see the guest's change.
TEST(DiskImages, HardLinkedImageIsWrittenInPlace) {
    temp_dir dir;
    std::string x = dir.file("x.img"), other = dir.file("other.img");
    make_disk(dir, x, {});
    ASSERT_EQ(link(x.c_str(), other.c_str()), 0);
    struct stat before, after;
    ASSERT_EQ(stat(x.c_str(), &before), 0);
    run_cpm({"-A", x}, "SAVE 1 HL.COM\r", 20000000);
    ASSERT_EQ(stat(x.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(disk_files(other), std::set<std::string>{"0:HL.COM"});
    EXPECT_EQ(dir_names(dir.path()), (std::set<std::string>{"other.img", "x.img"}));
}

// An image that could not be written back is refused before the guest runs
// (nothing on the screen from it, the terminal untouched), with the file and
// the reason.  Root passes permission bits, so as root the cases that need
// them run the program as user nobody.  An image in a directory nobody may
// write to is written in place like any other (nothing is made beside it),
// so it runs.
TEST(DiskImages, UnwritableImagesAreRefusedAtStartUp) {
    machine_guest::machine_dir m(booted_bios());
    // Everything readable for nobody: the program, the images, the way there.
    ASSERT_EQ(chmod(m.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(m.sys.c_str(), 0644), 0);
    ASSERT_EQ(chmod(m.bios.c_str(), 0644), 0);
    std::string ro_file = m.dir.file("ro.img"), ro_dir = m.dir.file("ro"), fifo = m.dir.file("fifo");
    write_file(ro_file, std::string(machine_guest::DISK_BYTES, 'r'));
    ASSERT_EQ(chmod(ro_file.c_str(), 0444), 0);
    ASSERT_EQ(mkdir(ro_dir.c_str(), 0755), 0);
    std::string in_ro_dir = ro_dir + "/disk.img";
    write_file(in_ro_dir, std::string(machine_guest::DISK_BYTES, 'd'));
    ASSERT_EQ(chmod(in_ro_dir.c_str(), 0666), 0);
    ASSERT_EQ(chmod(ro_dir.c_str(), 0555), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string runs = "runs";  // the guest boots and writes its sector
    bool root = geteuid() == 0;
    const std::string cannot = "Error: Cannot write back disk image: ";
    struct {
        const char *name;
        std::string image;
        bool needs_permissions;
        std::string err;
    } cases[] = {
        {"read-only file", ro_file, true, cannot + ro_file + " (file not writable: Permission denied)"},
        {"read-only directory: not refused", in_ro_dir, true, runs},
        {"FIFO without a reader", fifo, false, cannot + fifo + " (a FIFO with no reader)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = c.image == fifo ? "" : read_file(c.image);
        std::vector<std::string> argv;
        if (root && c.needs_permissions) {
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        for (const auto &a : m.argv(cpmbox_bin(), {"-A", c.image})) {
            argv.push_back(a);
        }
        pid_t writer = -1;
        if (c.image == fifo) {
            // Loading reads the FIFO, so someone has to write it, and go.
            writer = fork();
            if (writer == 0) {
                alarm(60);
                int fd = open(fifo.c_str(), O_WRONLY);
                ssize_t ignored = write(fd, "fifo", 4);
                (void)ignored;
                _exit(0);
            }
        }
        pty_session s(argv, "", ICANON | ECHO);
        if (c.err == runs) {
            ASSERT_TRUE(s.wait_exit());
            // The message starts on a line of its own below the guest's screen.
            const std::string tail = "\r\nUnimplemented HALT\r\n";
            EXPECT_NE(s.output().find("booted0W"), std::string::npos) << s.output();
            ASSERT_GE(s.output().size(), tail.size());
            EXPECT_EQ(s.output().substr(s.output().size() - tail.size()), tail) << s.output();
            std::string expect = before;
            expect.replace(machine_guest::sector_offset(40, 1), 128, std::string(128, 0x66));
            EXPECT_TRUE(read_file(c.image) == expect);
            continue;
        }
        ASSERT_TRUE(s.wait_exit());
        if (writer > 0) {
            waitpid(writer, nullptr, 0);
        }
        EXPECT_EQ(s.exit_status(), 1);
        EXPECT_EQ(s.output(), c.err + "\r\n");
        EXPECT_FALSE(s.lflag(ICANON));
        EXPECT_FALSE(s.lflag(ECHO));
        if (c.image != fifo) {
            EXPECT_TRUE(read_file(c.image) == before);
        }
    }
    chmod(ro_dir.c_str(), 0755);
    EXPECT_EQ(dir_names(ro_dir), std::set<std::string>{"disk.img"});
}

// Temporary files that a killed run left beside the image are removed when
// the image is next used with write-back, but only ours (the image's name,
// our pattern, a regular file) and only when their process is gone.
TEST(DiskImages, StaleTemporaryFilesOfDeadProcessesAreRemoved) {
    temp_dir dir;
    std::string x = dir.file("x.img");
    make_disk(dir, x, {});
    // Above the highest pid the system hands out: certainly not running.
    long dead = std::stol(read_file("/proc/sys/kernel/pid_max")) + 1;
    std::string live = std::to_string(getpid());
    std::string stale = ".x.img." + std::to_string(dead) + "-1-42.tmp";
    std::set<std::string> kept = {
        "x.img",
        ".x.img." + live + "-1-42.tmp",                         // a live process's
        ".other.img." + std::to_string(dead) + "-1-42.tmp",     // another image's
        ".x.img." + std::to_string(dead) + "-1-42.tmp.keep",    // not our pattern
        ".x.img." + std::to_string(dead) + "-1.tmp",            // not our pattern
        "x.img." + std::to_string(dead) + "-1-42.tmp",          // no leading dot
    };
    for (const auto &name : kept) {
        if (name != "x.img") {
            write_file(dir.file(name), "temp");
        }
    }
    std::string stale_dir = ".x.img." + std::to_string(dead) + "-2-42.tmp";  // not a file
    ASSERT_EQ(mkdir(dir.file(stale_dir).c_str(), 0700), 0);
    kept.insert(stale_dir);
    write_file(dir.file(stale), std::string(machine_guest::DISK_BYTES, 's'));

    // Read-only use leaves everything alone.
    run_cpm({"-a", x}, "DIR\r", 20000000);
    std::set<std::string> all = kept;
    all.insert(stale);
    EXPECT_EQ(dir_names(dir.path()), all);

    run_cpm({"-A", x}, "DIR\r", 20000000);
    EXPECT_EQ(dir_names(dir.path()), kept);
}
