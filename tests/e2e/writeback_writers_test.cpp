// Write-back against other writers and sudden ends, through the real
// program on real files: a second cpmbox that loaded the image early never
// puts back a stale copy, a name swapped for a link never redirects a write,
// cpmtools' change to a running image is never written over, and kill -9 at
// any moment leaves the old image plus a prefix of the guest's writes.
#include "cpm_harness.h"
#include "machine_guest.h"
#include "pty_session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace machine_guest;

namespace {

std::string numbered_image() {
    std::string s(DISK_BYTES, '\0');
    for (size_t k = 0; k < s.size(); k++) {
        s[k] = (char)(k / 128 + k);
    }
    return s;
}

std::string with_sector(std::string image, int track, int sector, int value) {
    image.replace(sector_offset(track, sector), 128, std::string(128, (char)value));
    return image;
}

// write_bios without its HALT, to go on with more code.
bytes write_then(int drive, int track, int sector, int value) {
    bytes out = write_bios(drive, track, sector, value);
    out.pop_back();
    return out;
}

// IN A,(1): waits for a key.
bytes wait_key() { return b({0xDB, 0x01}); }

// Waits until some process has the FIFO open for reading, then returns its
// write end (or -1 after 20 s).
int open_fifo_writer(const std::string &fifo) {
    for (int k = 0; k < 2000; k++) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            return fd;
        }
        usleep(10000);
    }
    return -1;
}

}  // namespace

// Two cpmbox processes on one image, the second (B) loading it before the
// first (A) ends: B's load waits on a FIFO for drive B, as a slow device
// would.  Whoever locks first keeps the image; the other is refused, and
// the image holds exactly the writes of the one that ran.
TEST(WriteBackWriters, SecondProcessNeverWritesAStaleCopy) {
    machine_dir m(write_then(0, 30, 12, 0x5C) + wait_key() + b({0x76}));
    std::string img = m.dir.file("disk.img"), fifo = m.dir.file("slow");
    const std::string in_use = "Error: Disk image in use by another cpmbox: " + img;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A runs and has written; B loads the image, then waits on the FIFO
    // while A ends.  B was refused the lock at its load, and stays refused.
    {
        write_file(img, numbered_image());
        pty_session a(m.argv(cpmbox_bin(), {"-A", img}));
        ASSERT_TRUE(a.wait_for("0W"));
        pty_session b_run(m.argv(cpmbox_bin(), {"-A", img, "-b", fifo}), "", ICANON | ECHO);
        int writer = open_fifo_writer(fifo);  // B is past its image
        ASSERT_GE(writer, 0);
        a.send("\x03");
        ASSERT_TRUE(a.wait_exit());
        EXPECT_EQ(a.exit_status(), 0);
        ASSERT_EQ(write(writer, "x", 1), 1);
        close(writer);
        ASSERT_TRUE(b_run.wait_exit());
        EXPECT_EQ(b_run.exit_status(), 1);
        EXPECT_EQ(b_run.output(), in_use + "\r\n");
        EXPECT_TRUE(read_file(img) == with_sector(numbered_image(), 30, 12, 0x5C));
    }

    // B loads first and waits on the FIFO holding the lock: A is refused;
    // B then runs and writes.
    {
        write_file(img, numbered_image());
        pty_session b_run(m.argv(cpmbox_bin(), {"-A", img, "-b", fifo}));
        int writer = open_fifo_writer(fifo);
        ASSERT_GE(writer, 0);
        auto a = run_process(m.argv(cpmbox_bin(), {"-A", img}));
        EXPECT_EQ(a.exit_status, 1);
        EXPECT_EQ(a.err, in_use + "\n");
        ASSERT_EQ(write(writer, "x", 1), 1);
        close(writer);
        ASSERT_TRUE(b_run.wait_for("0W"));
        b_run.send("\x03");
        ASSERT_TRUE(b_run.wait_exit());
        EXPECT_TRUE(read_file(img) == with_sector(numbered_image(), 30, 12, 0x5C));
    }
}

// Root runs cpmbox on an image in a directory another user owns; that user
// swaps the image for a symbolic link to a file of root's while the guest
// runs.  The guest's next write ends the run with the message; the file the
// link points to is untouched, and the real image holds only the write
// made before the swap.
TEST(WriteBackWriters, SymlinkSwapMidRunRedirectsNothing) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as root and swap as another user";
    }
    machine_dir m(write_then(0, 3, 3, 0x11) + wait_key() + write_bios(0, 3, 4, 0x22));
    std::string shared = m.dir.file("shared"), img = shared + "/disk.img";
    std::string moved = shared + "/moved.img", victim = m.dir.file("victim");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(m.dir.path().c_str(), 0755), 0);
    write_file(img, numbered_image());
    ASSERT_EQ(chown(img.c_str(), 65534, 65534), 0);
    const std::string secret(DISK_BYTES, 's');
    write_file(victim, secret);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

    pty_session s(m.argv(cpmbox_bin(), {"-A", img}));
    ASSERT_TRUE(s.wait_for("0W"));
    pid_t swapper = fork();
    if (swapper == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0 || rename(img.c_str(), moved.c_str()) != 0 ||
            symlink(victim.c_str(), img.c_str()) != 0) {
            _exit(1);
        }
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    s.send("k");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 1);
    EXPECT_NE(s.output().find("Error: Disk image " + img +
                              " no longer names the file cpmbox opened (another file is there "
                              "now); the run ends without writing\r\n"),
              std::string::npos)
        << s.output();
    EXPECT_TRUE(read_file(victim) == secret);
    EXPECT_TRUE(read_file(moved) == with_sector(numbered_image(), 3, 3, 0x11));
}

// cpmcp puts a file on an image while our system runs on it with
// write-back.  The guest's next save would write its stale directory over
// cpmtools' entry; instead the run ends with the message, and cpmtools
// still finds the file, whole.  What the guest's first write finds changed
// is the sector on a whole image, and the size on a short one (mkfs.cpm
// writes the tracks it formats only), which grows at that write.
TEST(WriteBackWriters, CpmcpIntoARunningImageSurvives) {
    using namespace cpm_test;
    struct {
        const char *name;
        bool whole;
        const char *seen;
    } cases[] = {
        {"a whole image", true, "the sector at byte "},
        {"a short image, as mkfs.cpm makes it", false, "it is no longer "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string img = dir.file("x.img");
        make_disk(dir, img, {{"0:KEEP.TXT", std::string(300, 'k')}});
        if (c.whole) {
            std::string bytes = read_file(img);
            bytes.resize(machine_guest::DISK_BYTES, (char)0xE5);
            write_file(img, bytes);
        }
        cpm_session s({"-A", img});
        ASSERT_TRUE(s.boot());
        std::string host = dir.file("hello.txt"), text = "written by cpmcp meanwhile\r\n";
        write_file(host, text);
        ASSERT_EQ(tool({"/usr/bin/cpmcp", "-f", FORMAT, img, host, "0:HELLO.TXT"}).exit_status, 0);
        s.send("SAVE 1 X.COM\r");
        ASSERT_TRUE(s.wait_for("the run ends without writing over it"));
        EXPECT_NE(s.screen().find("Error: Disk image " + img + " was changed by another program (" +
                                  c.seen),
                  std::string::npos)
            << s.screen();
        EXPECT_EQ(disk_files(img), (std::set<std::string>{"0:HELLO.TXT", "0:KEEP.TXT"}));
        std::string back = disk_read(dir, img, "0:HELLO.TXT");
        EXPECT_EQ(back.substr(0, text.size()), text);
        EXPECT_EQ(disk_read(dir, img, "0:KEEP.TXT").substr(0, 300), std::string(300, 'k'));
    }
}

namespace {

// Writes every sector of drive A, track 0 sector 1 to track 76 sector 26,
// over and over: in pass p sector number k (0 to 2001) is filled with
// (p + 7k) mod 256.  The pass is in E, the fill value at 9000h.
bytes writing_forever() {
    return b({
        0x1E, 0x00,              // LD E,0
        0x7B,                    // pass: LD A,E
        0x32, 0x00, 0x90,        // LD (9000h),A
        0x16, 0x00,              // LD D,0
        0x0E, 0x01,              // track: LD C,1
        0x3A, 0x00, 0x90,        // sect: LD A,(9000h)
        0x21, 0x00, 0x80,        // LD HL,8000h
        0x06, 0x80,              // LD B,128
        0x77, 0x23, 0x10, 0xFC,  // fill: LD (HL),A; INC HL; DJNZ fill
        0xAF, 0xD3, 0x10,        // drive 0
        0x7A, 0xD3, 0x11,        // track D
        0x79, 0xD3, 0x12,        // sector C
        0xAF, 0xD3, 0x13,        // from 8000h
        0x3E, 0x80, 0xD3, 0x14,
        0x3E, 0x02, 0xD3, 0x15,  // write
        0x3A, 0x00, 0x90,        // LD A,(9000h)
        0xC6, 0x07,              // ADD A,7
        0x32, 0x00, 0x90,        // LD (9000h),A
        0x0C, 0x79, 0xFE, 27,    // INC C; LD A,C; CP 27
        0x20, 0xD2,              // JR NZ,sect
        0x14, 0x7A, 0xFE, 77,    // INC D; LD A,D; CP 77
        0x20, 0xCA,              // JR NZ,track
        0x1C,                    // INC E
        0x18, 0xC1,              // JR pass
    });
}

// Empty when image is the old one with the first P sectors of pass p
// written over it and the rest as pass p - 1 left them (the old bytes
// before the first pass); otherwise what is wrong.
std::string prefix_of_writes(const std::string &image, const std::string &old) {
    if (image.size() != old.size()) {
        return "length " + std::to_string(image.size());
    }
    std::vector<int> pass(DISK_BYTES / 128);
    for (size_t k = 0; k < pass.size(); k++) {
        std::string sector = image.substr(k * 128, 128);
        if (sector == old.substr(k * 128, 128)) {
            pass[k] = -1;
        } else if (sector == std::string(128, sector[0])) {
            pass[k] = ((uint8_t)sector[0] - 7 * (int)k) & 0xFF;
        } else {
            return "sector " + std::to_string(k) + " is neither old nor one whole write";
        }
    }
    int first = pass[0];
    size_t k = 0;
    while (k < pass.size() && pass[k] == first) {
        k++;
    }
    for (; k < pass.size(); k++) {
        if (pass[k] != first - 1) {
            return "sector " + std::to_string(k) + " of pass " + std::to_string(pass[k]) +
                   " after sectors of pass " + std::to_string(first);
        }
    }
    return "";
}

}  // namespace

// kill -9 at random moments while the guest writes sectors as fast as it
// can: every time, the image is the old bytes plus a prefix of the guest's
// writes, each sector whole.
TEST(WriteBackWriters, KillNineLeavesAPrefixOfTheWrites) {
    machine_dir m(writing_forever());
    std::string img = m.dir.file("disk.img");
    const std::string old = numbered_image();
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> delay_ms(0, 400);
    std::vector<std::string> argv = m.argv(cpmbox_fast_bin(), {"-A", img});
    int written = 0;
    for (int trial = 0; trial < 30; trial++) {
        int delay = delay_ms(random);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " + std::to_string(delay) +
                     " ms");
        write_file(img, old);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char *> args;
            for (auto &a : argv) {
                args.push_back(&a[0]);
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        timespec pause = {delay / 1000, (delay % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "ended before the kill, status " << status;
        std::string image = read_file(img);
        EXPECT_EQ(prefix_of_writes(image, old), "");
        written += image != old;
    }
    // Most trials must have caught the guest writing, or the test shows nothing.
    EXPECT_GT(written, 10);
}
