#include "disk.h"
#include "image.h"
#include "panic_trap.h"
#include "stop.h"
#include "temp_dir.h"
#include "mem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace {

struct scratch_dir : temp_dir {
    std::set<std::string> entries() const { return dir_names(path()); }
};

// What a reader of a FIFO gets: a disk's worth of bytes, or what came
// within 30 seconds.  Until the write-back opens the FIFO a read gives end
// of file (or, on a non-blocking end, nothing yet); it is tried again.
std::string read_disk(int reader) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[65536];
    while (got.size() < DISK_SIZE && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, (size_t)n);
        } else {
            usleep(1000);
        }
    }
    return got;
}

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; k++) {
        s[k] = (char)(uint8_t)(k * 13 + seed + k / 251);
    }
    return s;
}

void put(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

std::string get(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        return "<missing>";
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        s.append(buf, n);
    }
    fclose(f);
    return s;
}

std::string drive_bytes(int drive) {
    return std::string((const char *)disk_get((uint8_t)drive)->data, DISK_SIZE);
}

size_t offset(int track, int sector) { return (size_t)(26 * track + sector - 1) * 128; }

// Every drive empty-formatted, with no file behind it and write-back off.
void fresh_drives() {
    disk_init();
    for (uint8_t d = 0; d < DSK_DRIVES; d++) {
        ASSERT_EQ(disk_image_load(d, "/dev/null", 0), 0);
    }
}

uint8_t mem[MEM_SIZE];

// Puts 128 bytes of value at 0x8000 and writes them to the sector.
int write_sector(int drive, int track, int sector, uint8_t value) {
    memset(mem + 0x8000, value, 128);
    return disk_sector_write((uint8_t)drive, (uint8_t)track, (uint8_t)sector, mem, 0x8000);
}

}  // namespace

// Loading: the file replaces the start of the drive, up to one disk; what it
// does not cover keeps what the drive held before.
TEST(DiskLoad, FileFillsTheStartOfTheDrive) {
    scratch_dir dir;
    struct {
        const char *name;
        size_t first, second;  // sizes of two files loaded in turn (0: none)
    } cases[] = {
        {"short file", 1000, 0},
        {"exact disk", DISK_SIZE, 0},
        {"longer than a disk", DISK_SIZE + 5000, 0},
        {"second shorter load keeps the first one's tail", 200000, 3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_drives();
        std::string expect(DISK_SIZE, (char)0xE5);
        int seed = 1;
        for (size_t size : {c.first, c.second}) {
            if (!size) {
                continue;
            }
            std::string bytes = pattern(size, seed++);
            put(dir.file("image.img"), bytes);
            ASSERT_EQ(disk_image_load(2, dir.file("image.img").c_str(), 1), 0);
            expect.replace(0, std::min(size, (size_t)DISK_SIZE), bytes, 0,
                           std::min(size, (size_t)DISK_SIZE));
        }
        EXPECT_TRUE(drive_bytes(2) == expect);
        EXPECT_EQ(disk_get(2)->writeback, 1);
        EXPECT_EQ(std::string(disk_get(2)->filename), dir.file("image.img"));
        EXPECT_TRUE(drive_bytes(1) == std::string(DISK_SIZE, (char)0xE5));
    }
}

// A failed load leaves the drive as it was: contents, name and write-back.
TEST(DiskLoad, FailuresLeaveTheDriveUnchanged) {
    scratch_dir dir;
    put(dir.file("keep.img"), pattern(5000, 9));
    std::string too_long(PATH_MAX + 10, 'x');
    struct {
        const char *name;
        int drive;
        std::string path;
    } cases[] = {
        {"drive number out of range", 4, dir.file("keep.img")},
        {"missing file", 0, dir.file("missing.img")},
        {"path longer than the host accepts", 0, too_long},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_drives();
        ASSERT_EQ(disk_image_load(0, dir.file("keep.img").c_str(), 0), 0);
        std::string before = drive_bytes(0);
        EXPECT_EQ(disk_image_load((uint8_t)c.drive, c.path.c_str(), 1), -1);
        EXPECT_TRUE(drive_bytes(0) == before);
        EXPECT_EQ(std::string(disk_get(0)->filename), dir.file("keep.img"));
        EXPECT_EQ(disk_get(0)->writeback, 0);
    }
}

// Paths far beyond the old 511-character limit are kept whole and work for
// write-back.
TEST(DiskLoad, LongPathIsKeptWhole) {
    scratch_dir dir;
    std::string path = dir.path();
    while (path.size() < 1500) {
        path += "/" + std::string(90, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    path += "/image.img";
    put(path, pattern(DISK_SIZE, 3));
    fresh_drives();
    ASSERT_EQ(disk_image_load(1, path.c_str(), 1), 0);
    EXPECT_EQ(std::string(disk_get(1)->filename), path);
    ASSERT_EQ(write_sector(1, 5, 5, 0x42), 0);
    EXPECT_TRUE(get(path) == drive_bytes(1));
}

// Sector addressing: sector s of track t at (26t + s - 1) * 128; anything
// outside 4 drives x 77 tracks x sectors 1..26 moves nothing.
TEST(DiskSector, ValidAndInvalidAddresses) {
    struct {
        int drive, track, sector, result;
    } cases[] = {
        {0, 0, 1, 0},   {3, 76, 26, 0}, {1, 1, 1, 0},   {2, 40, 13, 0},
        {4, 0, 1, -1},  {255, 0, 1, -1}, {0, 77, 1, -1}, {0, 255, 1, -1},
        {0, 0, 0, -1},  {0, 0, 27, -1},  {0, 0, 255, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.drive << "/" << c.track << "/" << c.sector);
        fresh_drives();
        memset(mem, 0x11, sizeof mem);
        std::string before[DSK_DRIVES];
        for (int d = 0; d < 4; d++) {
            before[d] = drive_bytes(d);
        }
        EXPECT_EQ(write_sector(c.drive, c.track, c.sector, 0x77), c.result);
        memset(mem + 0x8000, 0, 128);
        EXPECT_EQ(disk_sector_read((uint8_t)c.drive, (uint8_t)c.track, (uint8_t)c.sector, mem, 0x8000),
                  c.result);
        if (c.result == 0) {
            std::string expect = before[c.drive];
            expect.replace(offset(c.track, c.sector), 128, std::string(128, (char)0x77));
            EXPECT_TRUE(drive_bytes(c.drive) == expect);
            EXPECT_EQ(mem[0x8000], 0x77);
            EXPECT_EQ(mem[0x807F], 0x77);
        } else {
            for (int d = 0; d < 4; d++) {
                EXPECT_TRUE(drive_bytes(d) == before[d]);
            }
            EXPECT_EQ(mem[0x8000], 0);  // nothing read
        }
        EXPECT_EQ(mem[0x8080], 0x11);
        EXPECT_EQ(mem[0x7FFF], 0x11);
    }
}

// A transfer address near the top wraps into page zero.
TEST(DiskSector, TransferWrapsAtTopOfMemory) {
    fresh_drives();
    memset(mem, 0, sizeof mem);
    for (int k = 0; k < 128; k++) {
        mem[(uint16_t)(0xFFC0 + k)] = (uint8_t)(k + 1);
    }
    ASSERT_EQ(disk_sector_write(0, 3, 4, mem, 0xFFC0), 0);
    memset(mem, 0, sizeof mem);
    ASSERT_EQ(disk_sector_read(0, 3, 4, mem, 0xFFC0), 0);
    EXPECT_EQ(mem[0xFFC0], 1);
    EXPECT_EQ(mem[0xFFFF], 64);
    EXPECT_EQ(mem[0x0000], 65);
    EXPECT_EQ(mem[0x003F], 128);
    EXPECT_EQ(mem[0x0040], 0);
}

// The system copy lands at offset 128 of every drive (track 0 sector 2 to
// track 1 sector 19) and touches nothing else.
TEST(DiskSystemArea, CopiedToEveryDrive) {
    fresh_drives();
    for (uint32_t a = 0; a < MEM_SIZE; a++) {
        mem[a] = (uint8_t)(a * 3 + 1);
    }
    disk_sys_write(mem, 0xE400, 0x1600);
    for (int d = 0; d < 4; d++) {
        std::string data = drive_bytes(d);
        EXPECT_TRUE(data.substr(0, 128) == std::string(128, (char)0xE5));
        EXPECT_TRUE(data.substr(0x1680) == std::string(DISK_SIZE - 0x1680, (char)0xE5));
        EXPECT_TRUE(data.compare(128, 0x1600, (const char *)mem + 0xE400, 0x1600) == 0);
        EXPECT_EQ(offset(0, 2), 128u);
        EXPECT_EQ(offset(1, 19) + 128, 128u + 0x1600);
    }
}

// --- Write-back -------------------------------------------------------------

// Each sector write on a write-back drive leaves the file holding the whole
// disk, but changed only in the sectors the guest wrote: the system copy in
// memory stays out of it where the file has bytes of its own, and a short
// file grows with the disk as the guest sees it.  Without write-back the
// file is never touched.
TEST(DiskWriteBack, FileChangesOnlyWhereTheGuestWrote) {
    scratch_dir dir;
    struct {
        const char *name;
        size_t initial;
        uint8_t writeback;
    } cases[] = {
        {"full image", DISK_SIZE, 1},
        {"short image grows to a full disk", 1000, 1},
        {"empty image", 0, 1},
        {"file ends inside a sector", 5000, 1},
        {"without write-back nothing is written", DISK_SIZE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_drives();
        std::string path = dir.file("disk.img");
        std::string original = pattern(c.initial, 5);
        put(path, original);
        ASSERT_EQ(disk_image_load(0, path.c_str(), c.writeback), 0);
        for (uint32_t a = 0; a < MEM_SIZE; a++) {
            mem[a] = (uint8_t)(a ^ 0x5A);
        }
        disk_sys_write(mem, 0xE400, 0x1600);
        std::string seen = drive_bytes(0);
        ASSERT_EQ(write_sector(0, 10, 7, 0xAB), 0);
        ASSERT_EQ(write_sector(0, 0, 3, 0xCD), 0);  // a sector of the system area
        if (!c.writeback) {
            EXPECT_TRUE(get(path) == original);
            continue;
        }
        std::string expect = seen;
        expect.replace(0, original.size(), original);
        expect.replace(offset(10, 7), 128, std::string(128, (char)0xAB));
        expect.replace(offset(0, 3), 128, std::string(128, (char)0xCD));
        std::string file = get(path);
        ASSERT_EQ(file.size(), DISK_SIZE);
        EXPECT_TRUE(file == expect);
        // In memory the drive still holds the system copy for warm boots.
        EXPECT_EQ(drive_bytes(0).compare(offset(0, 4), 0x1600 - 3 * 128,
                                         (const char *)mem + 0xE400 + 2 * 128, 0x1600 - 3 * 128),
                  0);
        EXPECT_EQ(dir.entries(), std::set<std::string>{"disk.img"});  // no temporary left
    }
}

// Bytes beyond the first 256256 of the file survive every write-back.
TEST(DiskWriteBack, TailBeyondTheDiskIsKept) {
    scratch_dir dir;
    std::string path = dir.file("long.img");
    std::string original = pattern(DISK_SIZE + 70000, 8);
    put(path, original);
    fresh_drives();
    ASSERT_EQ(disk_image_load(0, path.c_str(), 1), 0);
    ASSERT_EQ(write_sector(0, 0, 1, 0x01), 0);
    ASSERT_EQ(write_sector(0, 76, 26, 0x02), 0);
    std::string file = get(path);
    ASSERT_EQ(file.size(), original.size());
    EXPECT_TRUE(file.substr(0, DISK_SIZE) == drive_bytes(0));
    EXPECT_TRUE(file.substr(DISK_SIZE) == original.substr(DISK_SIZE));
}

// The permission bits stay, and a symbolic link stays a link while its
// target gets the new disk.
TEST(DiskWriteBack, ModeAndSymlinkKept) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    std::string target = dir.file("real/target.img");
    put(target, pattern(DISK_SIZE, 2));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    std::string link = dir.file("link.img");
    ASSERT_EQ(symlink("real/target.img", link.c_str()), 0);
    fresh_drives();
    ASSERT_EQ(disk_image_load(3, link.c_str(), 1), 0);
    ASSERT_EQ(write_sector(3, 2, 2, 0x33), 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(get(target) == drive_bytes(3));
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"link.img", "real"}));
}

namespace {

// disk_writeback_prepare's message, or "" when it accepts the drives.
std::string prepare_message() {
    char message[MESSAGE_MAX];
    return disk_writeback_prepare(message, sizeof message) == 0 ? "" : message;
}

}  // namespace

// One file on two drives is refused when either drive writes it back,
// whatever path names it; read-only drives may share a file.
TEST(DiskPrepare, OneFileOnTwoDrives) {
    scratch_dir dir;
    std::string img = dir.file("x.img"), link = dir.file("link.img"), hard = dir.file("hard.img");
    put(img, pattern(DISK_SIZE, 1));
    ASSERT_EQ(symlink("x.img", link.c_str()), 0);
    ASSERT_EQ(::link(img.c_str(), hard.c_str()), 0);
    struct {
        const char *name;
        std::string first, second;
        uint8_t first_wb, second_wb;
        std::string message;
    } cases[] = {
        {"same path", img, img, 1, 1,
         "Error: Disk image " + img +
             " is on drives A: and C:; with write-back an image can be on one drive only\n"},
        {"symbolic link, write-back on one", img, link, 0, 1,
         "Error: Disk images " + img + " (drive A:) and " + link +
             " (drive C:) are the same file; with write-back an image can be on one drive only\n"},
        {"hard link", hard, img, 1, 0,
         "Error: Disk images " + hard + " (drive A:) and " + img +
             " (drive C:) are the same file; with write-back an image can be on one drive only\n"},
        {"read-only on both", img, link, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_drives();
        ASSERT_EQ(disk_image_load(0, c.first.c_str(), c.first_wb), 0);
        ASSERT_EQ(disk_image_load(2, c.second.c_str(), c.second_wb), 0);
        EXPECT_EQ(prepare_message(), c.message);
    }
    fresh_drives();
}

// A write-back drive holds a lock on its file from the load on, before
// anything is read, and keeps it and the same file across its writes; the
// next load of the drive lets it go.  Read-only drives take no lock.
TEST(DiskPrepare, LockHeldFromTheLoadOn) {
    scratch_dir dir;
    std::string img = dir.file("x.img");
    put(img, pattern(DISK_SIZE, 2));
    auto locked_elsewhere = [&] {
        int fd = open(img.c_str(), O_RDONLY);
        bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return busy;
    };
    fresh_drives();
    ASSERT_EQ(disk_image_load(1, img.c_str(), 0), 0);
    EXPECT_FALSE(locked_elsewhere());
    ASSERT_EQ(disk_image_load(1, img.c_str(), 1), 0);
    EXPECT_TRUE(locked_elsewhere());
    ASSERT_EQ(disk_image_load(1, img.c_str(), 1), 0);  // the same file again on the same drive
    EXPECT_TRUE(locked_elsewhere());
    ASSERT_EQ(prepare_message(), "");
    struct stat before, after;
    ASSERT_EQ(stat(img.c_str(), &before), 0);
    ASSERT_EQ(write_sector(1, 5, 5, 0x42), 0);
    ASSERT_EQ(stat(img.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // written in place
    EXPECT_TRUE(locked_elsewhere());
    fresh_drives();
    EXPECT_FALSE(locked_elsewhere());

    // A lock someone else holds: refused.
    int other = open(img.c_str(), O_RDONLY);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    ASSERT_EQ(disk_image_load(1, img.c_str(), 1), 0);
    EXPECT_EQ(prepare_message(), "Error: Disk image in use by another cpmbox: " + img + "\n");
    ASSERT_EQ(disk_image_load(1, img.c_str(), 0), 0);
    EXPECT_EQ(prepare_message(), "");  // read-only needs no lock
    close(other);
    fresh_drives();
}

namespace {

// Writes up to the budget of what it is asked for, then fails once as a full
// disk would; after that it writes as pwrite does.
size_t failing_write_budget;
bool failing_write_failed;
ssize_t failing_write(int fd, const void *buffer, size_t count, off_t at) {
    if (failing_write_failed) {
        return pwrite(fd, buffer, count, at);
    }
    if (failing_write_budget == 0) {
        failing_write_failed = true;
        errno = ENOSPC;
        return -1;
    }
    size_t n = std::min(count, failing_write_budget);
    failing_write_budget -= n;
    return pwrite(fd, buffer, n, at);
}

}  // namespace

// A write that fails, at once or partway, ends the program with the file
// and the reason, and the image is left exactly as it was: a sector written
// in part gets its old bytes back, a growth is cut back to the old length.
TEST(DiskWriteBack, FailedWriteLeavesOldImage) {
    scratch_dir dir;
    struct {
        const char *name;
        size_t size, budget;
    } cases[] = {
        {"sector write fails at once", DISK_SIZE + 20000, 0},
        {"sector write fails halfway", DISK_SIZE, 64},
        {"growth fails at once", 3000, 0},
        {"growth fails partway", 3000, 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("disk.img");
        std::string original = pattern(c.size, 6);
        put(path, original);
        fresh_drives();
        ASSERT_EQ(disk_image_load(0, path.c_str(), 1), 0);
        ASSERT_EQ(prepare_message(), "");
        failing_write_budget = c.budget;
        failing_write_failed = false;
        image_set_write_fn(failing_write);
        std::string message = panic_message([] {
            disk_sys_write(mem, 0xE400, 0x1600);
            write_sector(0, 1, 1, 0x99);
        });
        image_set_write_fn(nullptr);
        EXPECT_EQ(message, "Error: Failed to write back disk image: " + path +
                               " (write: No space left on device)\n");
        EXPECT_TRUE(get(path) == original);
        EXPECT_EQ(dir.entries(), std::set<std::string>{"disk.img"});
    }
    fresh_drives();
}

// Whether an image can be written is settled at start-up by opening it for
// writing: an image in a directory nobody may write to is fine (nothing is
// created beside it any more), a file without write permission is refused.
TEST(DiskPrepare, WritableIsTheFileItself) {
    scratch_dir dir;
    ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0700), 0);
    std::string in_ro = dir.file("ro/disk.img"), locked = dir.file("ro.img");
    put(in_ro, pattern(DISK_SIZE, 7));
    put(locked, pattern(DISK_SIZE, 7));
    ASSERT_EQ(chmod(dir.file("ro").c_str(), 0500), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    fresh_drives();
    ASSERT_EQ(disk_image_load(0, in_ro.c_str(), 1), 0);
    EXPECT_EQ(prepare_message(), "");
    ASSERT_EQ(write_sector(0, 1, 1, 0x99), 0);
    std::string expect = pattern(DISK_SIZE, 7);
    expect.replace(offset(1, 1), 128, std::string(128, (char)0x99));
    EXPECT_TRUE(get(in_ro) == expect);
    fresh_drives();
    if (geteuid() == 0) {
        chmod(dir.file("ro").c_str(), 0700);
        GTEST_SKIP() << "root writes whatever the permission bits say";
    }
    ASSERT_EQ(disk_image_load(0, locked.c_str(), 1), 0);
    EXPECT_EQ(prepare_message(), "Error: Cannot write back disk image: " + locked +
                                     " (file not writable: Permission denied)\n");
    EXPECT_TRUE(get(locked) == pattern(DISK_SIZE, 7));
    chmod(dir.file("ro").c_str(), 0700);
    fresh_drives();
}

namespace {

// Raises the interrupt signal in the middle of the write-back, then writes.
bool interrupt_raised;
ssize_t interrupting_write(int fd, const void *buffer, size_t count, off_t at) {
    if (!interrupt_raised) {
        interrupt_raised = true;
        raise(SIGINT);
        count = std::min(count, (size_t)50);
    }
    return pwrite(fd, buffer, count, at);
}

}  // namespace

// Ctrl-C during a write-back: the sector is whole on file before the program
// ends, with status 0.
TEST(DiskWriteBack, InterruptWaitsForTheWriteBack) {
    scratch_dir dir;
    std::string path = dir.file("disk.img");
    put(path, pattern(DISK_SIZE, 1));
    EXPECT_EXIT(
        {
            struct sigaction action = {};
            action.sa_handler = stop_handler;
            sigaction(SIGINT, &action, nullptr);
            fresh_drives();
            if (disk_image_load(0, path.c_str(), 1) != 0) {
                abort();
            }
            image_set_write_fn(interrupting_write);
            write_sector(0, 9, 9, 0x4D);
            fputs("written", stderr);
            stop_check();
            abort();
        },
        testing::ExitedWithCode(0), "written\n");
    std::string expect = pattern(DISK_SIZE, 1);
    expect.replace(offset(9, 9), 128, std::string(128, (char)0x4D));
    EXPECT_TRUE(get(path) == expect);
    EXPECT_EQ(dir.entries(), std::set<std::string>{"disk.img"});
}

namespace {

// Whether the interrupt, the termination signal and Ctrl-Z were blocked at
// every positioned write to the image, and how many writes there were.
bool writes_held;
int held_writes_seen;
bool stop_signals_blocked() {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
           sigismember(&now, SIGHUP) == 1 && sigismember(&now, SIGTSTP) == 1;
}
ssize_t mask_checking_write(int fd, const void *buffer, size_t count, off_t at) {
    held_writes_seen++;
    writes_held = writes_held && stop_signals_blocked();
    return pwrite(fd, buffer, count, at);
}

}  // namespace

// The stop signals (and Ctrl-Z) are held off while an image is written, in
// the growth of a short image at the guest's first write as in the write of
// the sector itself, and let through again once the write returns.  The
// start-up's copy of the system (disk_sys_write) writes no file.
TEST(DiskWriteBack, StopSignalsAreHeldOffDuringEveryImageWrite) {
    scratch_dir dir;
    std::string path = dir.file("disk.img");
    struct {
        const char *name;
        size_t size;
        bool start_up;  // disk_sys_write first, as start-up does
    } cases[] = {
        {"a sector of a whole image", DISK_SIZE, false},
        {"a short image after start-up", 3000, true},
        {"a short image grown at its first sector write", 3000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put(path, pattern(c.size, 5));
        fresh_drives();
        ASSERT_EQ(disk_image_load(0, path.c_str(), 1), 0);
        char message[4096] = "";
        ASSERT_EQ(disk_writeback_prepare(message, sizeof message), 0) << message;
        ASSERT_FALSE(stop_signals_blocked());
        writes_held = true;
        held_writes_seen = 0;
        image_set_write_fn(mask_checking_write);
        if (c.start_up) {
            disk_sys_write(mem, 0xE400, 0x1600);
            EXPECT_EQ(held_writes_seen, 0);
            EXPECT_EQ(get(path).size(), c.size);
        }
        ASSERT_EQ(write_sector(0, 40, 7, 0x3C), 0);
        image_set_write_fn(nullptr);
        EXPECT_GE(held_writes_seen, c.size < DISK_SIZE ? 2 : 1);
        EXPECT_TRUE(writes_held);
        EXPECT_FALSE(stop_signals_blocked());
        EXPECT_EQ(get(path).size(), (size_t)DISK_SIZE);
        EXPECT_TRUE(get(path).substr(offset(40, 7), 128) == std::string(128, 0x3C));
    }
    fresh_drives();
}

namespace {

// Starts a writer that sends bytes into the FIFO at path as soon as a
// reader opens it, the way a user feeds an image through a pipe.
std::thread fifo_feeder(const std::string &path, const std::string &bytes) {
    return std::thread([path, bytes] {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
            ssize_t ignored = write(fd, bytes.data(), bytes.size());
            (void)ignored;
            close(fd);
        }
    });
}

}  // namespace

// A FIFO as a write-back image: read at load from its writer; at start-up
// its write end is opened, which needs a reader, and kept, so the reader
// sees no end of file before the disk comes; every sector write then sends
// the whole disk through it, and the node stays a FIFO.
TEST(DiskWriteBack, FifoGetsTheWholeDiskAtEachWrite) {
    scratch_dir dir;
    std::string path = dir.file("disk.img");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    auto load = [&] {
        fresh_drives();
        std::thread feeder = fifo_feeder(path, pattern(DISK_SIZE, 3));
        ASSERT_EQ(disk_image_load(0, path.c_str(), 1), 0);
        feeder.join();
        EXPECT_TRUE(drive_bytes(0) == pattern(DISK_SIZE, 3));
    };
    load();
    EXPECT_EQ(prepare_message(),
              "Error: Cannot write back disk image: " + path + " (a FIFO with no reader)\n");

    load();
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(prepare_message(), "");
    char byte;
    EXPECT_EQ(read(reader, &byte, 1), -1);  // a writer is there: no data yet, not the end
    EXPECT_EQ(errno, EAGAIN);
    std::string expect = pattern(DISK_SIZE, 3);
    for (auto [track, sector, value] : {std::tuple{4, 5, 0x55}, std::tuple{70, 26, 0x66}}) {
        std::string got;
        std::thread drain([&] { got = read_disk(reader); });
        ASSERT_EQ(write_sector(0, track, sector, (uint8_t)value), 0);
        drain.join();
        expect.replace(offset(track, sector), 128, std::string(128, (char)value));
        EXPECT_TRUE(got == expect);
    }
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), std::set<std::string>{"disk.img"});
    fresh_drives();
}

// A character device is written through the descriptor opened at load,
// the whole disk each time, and stays the device.
TEST(DiskWriteBack, CharacterDeviceKeepsItsNode) {
    disk_init();
    ASSERT_EQ(disk_image_load(0, "/dev/null", 1), 0);
    ASSERT_EQ(prepare_message(), "");
    EXPECT_EQ(panic_message([] { write_sector(0, 3, 3, 0x12); }), "");
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    fresh_drives();
}

// Another program's change to a running write-back image is never written
// over.  When the image's name no longer leads to the opened file, or the
// sector about to be written differs on file from what cpmbox last read or
// wrote there, the write ends the program with a message naming the image,
// and neither the image nor anything else is touched.  A change to some
// other sector stays too, and the write goes ahead.
TEST(DiskWriteBack, AnotherWritersChangeIsNeverOverwritten) {
    scratch_dir dir;
    std::string img = dir.file("x.img"), moved = dir.file("moved.img"), other = dir.file("other");
    enum change_t { REMOVED, RENAMED, SYMLINK_SWAP, SAME_SECTOR, WRITTEN_SECTOR, OTHER_SECTOR };
    struct {
        const char *name;
        change_t change;
        std::string message;  // "" when the write goes ahead
    } cases[] = {
        {"image removed", REMOVED,
         "Error: Disk image " + img +
             " no longer names the file cpmbox opened (No such file or directory); the run ends "
             "without writing\n"},
        {"image renamed away", RENAMED,
         "Error: Disk image " + img +
             " no longer names the file cpmbox opened (No such file or directory); the run ends "
             "without writing\n"},
        {"name swapped for a symbolic link to another file", SYMLINK_SWAP,
         "Error: Disk image " + img +
             " no longer names the file cpmbox opened (another file is there now); the run ends "
             "without writing\n"},
        {"the sector changed on file", SAME_SECTOR,
         "Error: Disk image " + img +
             " was changed by another program (the sector at byte " +
             std::to_string(offset(20, 3)) +
             " is not as cpmbox last read or wrote it); the run ends without writing over it\n"},
        {"a sector cpmbox wrote changed on file", WRITTEN_SECTOR,
         "Error: Disk image " + img +
             " was changed by another program (the sector at byte " +
             std::to_string(offset(20, 3)) +
             " is not as cpmbox last read or wrote it); the run ends without writing over it\n"},
        {"another sector changed on file", OTHER_SECTOR, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(img.c_str());
        unlink(moved.c_str());
        std::string original = pattern(DISK_SIZE, 4);
        put(img, original);
        put(other, "someone else's file");
        fresh_drives();
        ASSERT_EQ(disk_image_load(0, img.c_str(), 1), 0);
        ASSERT_EQ(prepare_message(), "");
        std::string expect = original;
        if (c.change == WRITTEN_SECTOR) {
            ASSERT_EQ(write_sector(0, 20, 3, 0x01), 0);
            expect.replace(offset(20, 3), 128, std::string(128, 0x01));
        }
        size_t changed_at = c.change == OTHER_SECTOR ? offset(20, 4) : offset(20, 3);
        switch (c.change) {
        case REMOVED:
            ASSERT_EQ(unlink(img.c_str()), 0);
            break;
        case RENAMED:
            ASSERT_EQ(rename(img.c_str(), moved.c_str()), 0);
            break;
        case SYMLINK_SWAP:
            ASSERT_EQ(rename(img.c_str(), moved.c_str()), 0);
            ASSERT_EQ(symlink(other.c_str(), img.c_str()), 0);
            break;
        default: {
            int fd = open(img.c_str(), O_WRONLY);
            ASSERT_EQ(pwrite(fd, "changed", 7, (off_t)changed_at + 9), 7);
            close(fd);
            expect.replace(changed_at + 9, 7, "changed");
        }
        }
        std::string message = panic_message([] { write_sector(0, 20, 3, 0x77); });
        EXPECT_EQ(message, c.message);
        if (c.message.empty()) {
            expect.replace(offset(20, 3), 128, std::string(128, 0x77));
        }
        std::string image_now = c.change == REMOVED ? "<missing>" : expect;
        EXPECT_TRUE(get(c.change == RENAMED || c.change == SYMLINK_SWAP ? moved : img) == image_now);
        EXPECT_EQ(get(other), "someone else's file");
    }
    fresh_drives();
}

#ifdef CPMBOX_CHECK_STATES
// The sanitizer build holds an image's fields to its state at each entry
// point: a descriptor lost under a prepared image stops the program there,
// before anything is written through it.
TEST(ImageStateDeathTest, FieldsOutOfStepWithTheStateStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static image_t img;
            img.state = IMAGE_STATE_PREPARED;
            img.kind = IMAGE_IN_PLACE;
            static uint8_t disk[IMAGE_SIZE];
            image_write(&img, "nowhere.img", disk, 0);
        },
        "state check failed: img->fd >= 0");
}
#endif
