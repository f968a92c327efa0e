// The folder write-back: its plan as a table of directory changes, and
// its apply step on real folders, with each host step made to fail through
// the test seam, holes kept, and nothing rewritten that did not change.
#include "folder.h"
#include "folder_plan.h"
#include "host_files.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A guest file as cpmfs_read gives it, with no holes: extents and first
// block as given, one record per 128 bytes.
cpmfs_file_t gf(uint8_t user, const char *name11, uint8_t first_block, std::vector<uint16_t> extents,
                const std::string &bytes, uint16_t attributes = 0) {
    cpmfs_file_t f;
    f.user = user;
    memcpy(f.name, name11, CPMFS_NAME);
    f.first_block = first_block;
    f.extents = extents;
    f.first_extent = !extents.empty() && extents[0] == 0;
    std::string padded = bytes;
    while (padded.size() % CPMFS_RECORD) padded += '\x1a';
    f.bytes.assign(padded.begin(), padded.end());
    f.records = (uint32_t)(padded.size() / CPMFS_RECORD);
    for (uint32_t r = 0; r < f.records; r++) f.held.push_back(r);
    f.attributes = attributes;
    return f;
}

folder_plan_saved_t sv(cpmfs_file_t f, bool text = false) { return {std::move(f), text}; }

const size_t N = FOLDER_PLAN_NONE;

std::string show(const std::vector<folder_action_t> &plan) {
    static const char *steps[] = {"erase", "rename", "replace", "chmod", "add", "hold"};
    std::string out;
    for (const auto &a : plan) {
        out += std::string(steps[a.step]) + "(" + (a.saved == N ? "-" : std::to_string(a.saved)) + "," +
               (a.now == N ? "-" : std::to_string(a.now)) + (a.text ? ",text" : "") +
               (a.why ? ",why" + std::to_string(a.why) : "") + ") ";
    }
    return out;
}

}  // namespace

// One row per situation the BDOS or a user can leave the directory in
// between two directory writes.  The plan is shown as "step(saved,now)".
TEST(FolderPlan, Table) {
    const std::string big(20480, 'b');  // two extents
    const std::string text = "one\r\ntwo\r\n\x1a";
    struct {
        const char *name;
        std::vector<folder_plan_saved_t> saved;
        std::vector<cpmfs_file_t> now;
        std::string plan;
        uint16_t no_folder;
        std::vector<bool> growing = {};
    } cases[] = {
        {"nothing changed", {sv(gf(0, "A       TXT", 2, {0}, "a"))}, {gf(0, "A       TXT", 2, {0}, "a")}, "", 0},
        {"a rename swap: each name gets the other's bytes",
         {sv(gf(0, "A       TXT", 2, {0}, "a")), sv(gf(0, "B       TXT", 3, {0}, "b"))},
         {gf(0, "A       TXT", 3, {0}, "b"), gf(0, "B       TXT", 2, {0}, "a")},
         "replace(0,0) replace(1,1) ", 0},
        {"a rename",
         {sv(gf(0, "BIG     DAT", 2, {0, 1}, big))},
         {gf(0, "NEW     DAT", 2, {0, 1}, big)},
         "rename(0,0) ", 0},
        {"a multi-extent rename half done: the first extent renamed",
         {sv(gf(0, "BIG     DAT", 2, {0, 1}, big))},
         {gf(0, "BIG     DAT", 18, {1}, big.substr(0, 4096)), gf(0, "NEW     DAT", 2, {0}, big.substr(0, 16384))},
         "hold(0,0,why1) hold(-,1,why1) ", 0},
        {"a multi-extent rename half done: the last extent renamed",
         {sv(gf(0, "BIG     DAT", 2, {0, 1}, big))},
         {gf(0, "BIG     DAT", 2, {0}, big.substr(0, 16384)), gf(0, "NEW     DAT", 18, {1}, big.substr(0, 4096))},
         "hold(0,0,why1) hold(-,1,why1) ", 0},
        {"an erase half done, the middle extent first",
         {sv(gf(0, "BIG     DAT", 2, {0, 1, 2}, big + big))},
         {gf(0, "BIG     DAT", 2, {0, 2}, big)},
         "hold(0,0,why1) ", 0},
        {"an erase", {sv(gf(0, "A       TXT", 2, {0}, "a"))}, {}, "erase(0,-) ", 0},
        {"erase then re-create: the host file is replaced (and keeps its mode)",
         {sv(gf(0, "KEYS    COM", 2, {0}, "old"))},
         {gf(0, "KEYS    COM", 7, {0}, "new")},
         "replace(0,0) ", 0},
        {"a move between users", {sv(gf(0, "A       TXT", 2, {0}, "a"))}, {gf(3, "A       TXT", 2, {0}, "a")},
         "rename(0,0) ", 0},
        {"a move to a user without a folder: held",
         {sv(gf(0, "A       TXT", 2, {0}, "a"))},
         {gf(3, "A       TXT", 2, {0}, "a")},
         "hold(0,0,why3) ", 1 << 3},
        {"a rename onto a taken name (the guest erased B first)",
         {sv(gf(0, "A       TXT", 2, {0}, "a")), sv(gf(0, "B       TXT", 3, {0}, "b"))},
         {gf(0, "B       TXT", 2, {0}, "a")},
         "erase(0,-) replace(1,0) ", 0},
        {"a rename with new bytes",
         {sv(gf(0, "A       TXT", 2, {0}, "a"))},
         {gf(0, "C       TXT", 2, {0}, "c")},
         "rename(0,0) replace(0,0) ", 0},
        {"a converted text file still text",
         {sv(gf(0, "T       TXT", 2, {0}, text), true)},
         {gf(0, "T       TXT", 2, {0}, "one\r\nthree\r\n\x1a")},
         "replace(0,0,text) ", 0},
        {"a converted text file no longer text",
         {sv(gf(0, "T       TXT", 2, {0}, text), true)},
         {gf(0, "T       TXT", 2, {0}, "one\ntwo\r\n\x1a")},
         "replace(0,0) ", 0},
        {"a converted text file made R/O",
         {sv(gf(0, "T       TXT", 2, {0}, text), true)},
         {gf(0, "T       TXT", 2, {0}, text, CPMFS_READ_ONLY)},
         "chmod(0,0,text) ", 0},
        {"a new file still growing waits", {}, {gf(0, "B       $$$", 2, {0, 1}, big)}, "hold(-,0,why4) ", 0, {true}},
        {"a saved file growing waits", {sv(gf(0, "B       DAT", 2, {0}, big.substr(0, 16384)))},
         {gf(0, "B       DAT", 2, {0, 1}, big)}, "hold(0,0,why4) ", 0, {true}},
        {"... and is written when it stops", {sv(gf(0, "B       DAT", 2, {0}, big.substr(0, 16384)))},
         {gf(0, "B       DAT", 2, {0, 1}, big)}, "replace(0,0) ", 0, {false}},
        {"a file whose data were not read did not change",
         {sv(gf(0, "A       TXT", 2, {0}, "a"))},
         [] {
             cpmfs_file_t f = gf(0, "A       TXT", 2, {0}, "");
             f.data = false;
             return std::vector<cpmfs_file_t>{f};
         }(),
         "", 0},
        {"new files: whole, without a first extent, in a user without a folder",
         {},
         {gf(0, "A       TXT", 2, {0}, "a"), gf(0, "B       TXT", 3, {1}, "b"), gf(5, "C       TXT", 4, {0}, "c")},
         "add(-,0) hold(-,1,why1) hold(-,2,why3) ", 1 << 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        folder_plan_host_t host;
        host.now_named.assign(c.now.size(), true);
        host.no_folder = c.no_folder;
        host.now_growing = c.growing;
        std::vector<const folder_plan_saved_t *> saved;
        for (const auto &f : c.saved) saved.push_back(&f);
        EXPECT_EQ(show(folder_plan(saved, c.now, host)), c.plan);
    }
    // A name no host file can have: held, also when renamed to it.
    folder_plan_host_t host;
    host.now_named = {false};
    folder_plan_saved_t a = sv(gf(0, "A       TXT", 2, {0}, "a"));
    EXPECT_EQ(show(folder_plan({&a}, {gf(0, "a       TXT", 2, {0}, "a")}, host)), "hold(0,0,why2) ");
    EXPECT_EQ(show(folder_plan({}, {gf(0, "a       TXT", 2, {0}, "a")}, host)), "hold(-,0,why2) ");
}

namespace {

struct stat stat_of(const std::string &path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    lstat(path.c_str(), &st);
    return st;
}

// A write-back folder loaded into a disk of its own.
struct loaded_folder {
    explicit loaded_folder(const std::string &path) : disk(CPMFS_DISK_SIZE, 0xE5) {
        EXPECT_EQ(folder_open(&f, path.c_str(), true), 0);
        char message[512];
        EXPECT_EQ(folder_load(&f, disk.data(), message, sizeof message), 0) << message;
    }
    ~loaded_folder() { folder_release(&f); }
    // The guest's directory now holds files (built anew, blocks in their
    // order); then it writes a directory sector.
    int guest(const std::vector<cpmfs_file_t> &files, folder_failure_t *failure) {
        EXPECT_EQ(cpmfs_build(files, disk.data()), 0);
        // As the guest writes them: the data first, then the directory.
        for (uint8_t track = 2; track < 77; track++) {
            for (uint8_t sector = 1; sector <= 26; sector++) {
                if (!cpmfs_directory_sector(track, sector)) {
                    EXPECT_EQ(folder_sector_written(&f, track, sector, disk.data(), failure), 0);
                }
            }
        }
        return folder_sector_written(&f, 2, 1, disk.data(), failure);
    }
    folder_t f;
    std::vector<uint8_t> disk;
};

cpmfs_file_t named(const cpmfs_file_t &f, uint8_t user, const char *name11) {
    cpmfs_file_t g = f;
    g.user = user;
    memcpy(g.name, name11, CPMFS_NAME);
    return g;
}

int failing_rename(int, const char *, int, const char *, unsigned) {
    errno = EIO;
    return -1;
}
int failing_fsync(int) {
    errno = EIO;
    return -1;
}
// Files sync; folders do not.
int failing_folder_fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}
int failing_fchmod(int, mode_t) {
    errno = EPERM;
    return -1;
}
int failing_mkdirat(int, const char *, mode_t) {
    errno = ENOSPC;
    return -1;
}
int failing_unlinkat(int, const char *, int) {
    errno = EACCES;
    return -1;
}

}  // namespace

// Each host step that fails comes back to the caller as {step, file,
// errno}, naming the guest file's host file (never the temporary), and the
// host file is as it was.
TEST(FolderApply, EachFailedStepReachesTheCaller) {
    struct {
        const char *name;
        folder_host_ops_t ops;
        // The guest's change to a.dat (user 0, "A       DAT"), the only file.
        std::function<std::vector<cpmfs_file_t>(const cpmfs_file_t &a)> change;
        const char *step;
        const char *file;
        int error;
    } cases[] = {
        {"rename", {failing_rename, nullptr, nullptr, nullptr, nullptr},
         [](const cpmfs_file_t &a) { return std::vector<cpmfs_file_t>{named(a, 0, "C       DAT")}; }, "rename",
         "a.dat", EIO},
        {"fsync of the new bytes", {nullptr, failing_fsync, nullptr, nullptr, nullptr},
         [](const cpmfs_file_t &a) {
             cpmfs_file_t b = a;
             b.bytes[0] ^= 1;
             return std::vector<cpmfs_file_t>{b};
         },
         "fsync", "a.dat", EIO},
        {"fsync of the folder", {nullptr, failing_folder_fsync, nullptr, nullptr, nullptr},
         [](const cpmfs_file_t &a) { return std::vector<cpmfs_file_t>{named(a, 0, "C       DAT")}; }, "fsync", ".",
         EIO},
        {"chmod", {nullptr, nullptr, failing_fchmod, nullptr, nullptr},
         [](const cpmfs_file_t &a) {
             cpmfs_file_t b = a;
             b.attributes = CPMFS_READ_ONLY;
             return std::vector<cpmfs_file_t>{b};
         },
         "chmod", "a.dat", EPERM},
        {"mkdir", {nullptr, nullptr, nullptr, failing_mkdirat, nullptr},
         [](const cpmfs_file_t &a) { return std::vector<cpmfs_file_t>{a, named(a, 5, "NEW     DAT")}; }, "mkdir", "5",
         ENOSPC},
        {"unlink", {nullptr, nullptr, nullptr, nullptr, failing_unlinkat},
         [](const cpmfs_file_t &) { return std::vector<cpmfs_file_t>{}; }, "unlink", "a.dat", EACCES},
    };
    const std::string a_bytes(300, 'a');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string folder = dir.file("work");
        mkdir(folder.c_str(), 0777);
        write_file(folder + "/a.dat", a_bytes);
        loaded_folder lf(folder);
        std::vector<cpmfs_file_t> files = cpmfs_read(lf.disk.data());
        ASSERT_EQ(files.size(), 1u);
        folder_set_host_ops(&c.ops);
        folder_failure_t failure;
        int r = lf.guest(c.change(files[0]), &failure);
        folder_set_host_ops(nullptr);
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(failure.step, c.step);
        EXPECT_EQ(failure.file, c.file);
        EXPECT_EQ(failure.error, c.error);
        char message[512];
        folder_failure_message(&lf.f, failure, message, sizeof message);
        EXPECT_EQ(std::string(message), "Error: Failed to write back folder: " + folder + " (" + c.file + ": " +
                                            c.step + ": " + strerror(c.error) + ")\n");
        // Nothing more is written once a write-back failed.
        EXPECT_EQ(lf.guest({}, &failure), 0);
        // Each host file old or new; no temporary left.
        if (std::string(c.name) == "fsync of the folder") {
            EXPECT_EQ(read_file(folder + "/c.dat"), a_bytes);  // renamed, but maybe not for good
        } else {
            EXPECT_EQ(dir_names(folder), (std::set<std::string>{"a.dat"}));
            EXPECT_EQ(read_file(folder + "/a.dat"), a_bytes);
        }
        for (const auto &name : dir_names(folder)) EXPECT_NE(name.compare(0, 8, ".cpmbox-"), 0) << name;
    }
}

namespace {

// Where directory entry k of a disk lies (the skew table, as the BIOS has it).
size_t entry_at(int k) {
    static const int xlt[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21,
                                2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};
    return ((size_t)2 * 26 + xlt[k / 4] - 1) * 128 + (size_t)(k % 4) * 32;
}

}  // namespace

// A crafted directory: 32 files, each extent 0 and extent 511 with every
// block pointer at block 2, 8 MiB long each.  The host files keep their
// holes (what they take on the host is what the blocks hold), what is read
// is bounded by the directory, and a directory written again as it was
// writes nothing.
TEST(FolderApply, HolesStayHolesAndNothingUnchangedIsWritten) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    loaded_folder lf(folder);
    for (int k = 0; k < 64; k++) {
        uint8_t *e = lf.disk.data() + entry_at(k);
        memset(e, 0, 32);
        char name[12];
        snprintf(name, sizeof name, "F%-7d   ", k / 2);
        memcpy(e + 1, name, 11);
        e[12] = k % 2 ? 31 : 0;  // EX
        e[14] = k % 2 ? 15 : 0;  // S2: extent 511
        e[15] = 0x80;
        memset(e + 16, 2, 16);
    }
    std::vector<cpmfs_file_t> read = cpmfs_read(lf.disk.data());
    ASSERT_EQ(read.size(), 32u);
    size_t held = 0;
    for (const auto &f : read) held += f.bytes.size();
    EXPECT_LE(held, (size_t)64 * 16384);  // the directory's 64 entries x 16 KiB
    // Each file's last extent is full: at the first directory write it
    // looks like one being written and waits; at the next, not grown, it
    // is written.
    folder_failure_t failure;
    ASSERT_EQ(folder_sector_written(&lf.f, 2, 1, lf.disk.data(), &failure), 0) << failure.step;
    EXPECT_EQ(dir_names(folder).size(), 0u);
    ASSERT_EQ(folder_sector_written(&lf.f, 2, 1, lf.disk.data(), &failure), 0) << failure.step;
    uint64_t on_host = 0;
    std::vector<struct stat> before;
    for (int k = 0; k < 32; k++) {
        struct stat st = stat_of(folder + "/f" + std::to_string(k));
        EXPECT_EQ(st.st_size, 8 * 1024 * 1024);
        on_host += (uint64_t)st.st_blocks * 512;
        before.push_back(st);
    }
    EXPECT_LE(on_host, (uint64_t)32 * 64 * 1024);
    for (int again = 0; again < 3; again++) {
        ASSERT_EQ(folder_sector_written(&lf.f, 2, 1, lf.disk.data(), &failure), 0);
    }
    for (int k = 0; k < 32; k++) {
        struct stat st = stat_of(folder + "/f" + std::to_string(k));
        EXPECT_EQ(st.st_ino, before[k].st_ino);
        EXPECT_EQ(st.st_mtim.tv_nsec, before[k].st_mtim.tv_nsec);
    }
}

// STAT's $R/O never changes a file that has other hard links: the inode is
// shared with names outside what the guest sees.
TEST(FolderApply, ReadOnlyLeavesAFileWithOtherLinksAlone) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    write_file(folder + "/a.dat", "a");
    write_file(folder + "/b.dat", "b");
    chmod((folder + "/a.dat").c_str(), 0644);
    chmod((folder + "/b.dat").c_str(), 0644);
    ASSERT_EQ(link((folder + "/a.dat").c_str(), dir.file("elsewhere").c_str()), 0);
    loaded_folder lf(folder);
    std::vector<cpmfs_file_t> files = cpmfs_read(lf.disk.data());
    for (auto &f : files) f.attributes = CPMFS_READ_ONLY;
    folder_failure_t failure;
    ASSERT_EQ(lf.guest(files, &failure), 0);
    EXPECT_EQ(stat_of(folder + "/a.dat").st_mode & 07777, 0644u);
    EXPECT_EQ(stat_of(folder + "/b.dat").st_mode & 07777, 0444u);
}
