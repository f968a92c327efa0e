#include "main.h"
#include "temp_dir.h"
#include "z80.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// timeval_diff: later - earlier, with earlier normalised in place to the
// same instant; repeated calls with the same earlier stay right.
TEST(TimevalDiff, Cases) {
    struct {
        const char *name;
        timeval later, earlier;
        timeval result, earlier_after;
    } cases[] = {
        {"borrow a second", {11, 100000}, {10, 900000}, {0, 200000}, {11, -100000}},
        {"equal", {10, 500}, {10, 500}, {0, 0}, {10, 500}},
        {"plain", {12, 700000}, {10, 200000}, {2, 500000}, {10, 200000}},
        {"earlier far below zero", {20, 500000}, {10, -2500000}, {13, 0}, {7, 500000}},
        {"earlier far above a second", {5, 0}, {3, 2500000}, {-1, 500000}, {6, -500000}},
        {"exactly one second of microseconds", {1, 999999}, {1, -1}, {0, 1000000}, {1, -1}},
        {"just under the batch period", {4, 99999}, {4, 0}, {0, 99999}, {4, 0}},
        {"later is earlier (clock went back)", {9, 0}, {10, 0}, {-1, 0}, {10, 0}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        timeval result;
        timeval_diff(&result, &c.later, &c.earlier);
        EXPECT_EQ(result.tv_sec, c.result.tv_sec);
        EXPECT_EQ(result.tv_usec, c.result.tv_usec);
        EXPECT_EQ(c.earlier.tv_sec, c.earlier_after.tv_sec);
        EXPECT_EQ(c.earlier.tv_usec, c.earlier_after.tv_usec);
        // Again with the rewritten earlier: the same difference.
        timeval again;
        timeval_diff(&again, &c.later, &c.earlier);
        EXPECT_EQ(again.tv_sec, c.result.tv_sec);
        EXPECT_EQ(again.tv_usec, c.result.tv_usec);
    }
}

// The wait's end condition as the run loop sees it, over successive clock
// readings against one batch start.
TEST(TimevalDiff, RepeatedReadingsAgainstOneStart) {
    timeval start = {100, 950000};
    const struct {
        timeval now;
        long sec, usec;
    } readings[] = {
        {{100, 960000}, 0, 10000},
        {{101, 40000}, 0, 90000},
        {{101, 49999}, 0, 99999},
        {{101, 50000}, 0, 100000},
        {{102, 0}, 1, 50000},
    };
    for (const auto &r : readings) {
        timeval now = r.now, diff;
        timeval_diff(&diff, &now, &start);
        EXPECT_EQ(diff.tv_sec, r.sec);
        EXPECT_EQ(diff.tv_usec, r.usec);
    }
}

// The pacing wait goes on while the batch has lasted 0 s and at most
// 99999 us; anything else ends it, a clock that went back included.
TEST(Pacing, WaitEndsAtTheBatchPeriod) {
    struct {
        timeval diff;
        bool over;
    } cases[] = {
        {{0, 0}, false},     {{0, 99999}, false}, {{0, 100000}, true},  {{0, 1000000}, true},
        {{1, 0}, true},      {{-1, 999999}, true}, {{-1, 0}, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(main_batch_period_over(&c.diff), c.over) << c.diff.tv_sec << " s " << c.diff.tv_usec;
    }
}

namespace {

int batches_seen;

// Prints pc at the end of each batch, with "!" if any other register is not
// as start-up left it, and stops after three batches.
void record_batch(const z80_t *z80) {
    z80_t expect;
    z80_init(&expect);
    expect.pc = z80->pc;
    fprintf(stderr, "%04x%s ", z80->pc, memcmp(&expect, z80, sizeof expect) == 0 ? "" : "!");
    if (++batches_seen == 3) {
        exit(0);
    }
}

}  // namespace

// Every batch, the first included, is exactly 50000 + 1 instructions.  With
// empty system and BIOS images memory is all NOPs, so pc at the end of batch
// k is 0xFA00 + 50001 k (mod 64 Ki), whatever the host's speed; and every
// register but pc is still zero, as start-up must leave them.
TEST(Pacing, BatchesOf50001Instructions) {
    temp_dir dir;
    std::string empty = dir.file("empty.bin");
    FILE *f = fopen(empty.c_str(), "wb");
    ASSERT_TRUE(f);
    fclose(f);
    std::string expect;
    for (unsigned k = 1; k <= 3; k++) {
        char pc[8];
        snprintf(pc, sizeof pc, "%04x ", (0xFA00u + 50001u * k) & 0xFFFFu);
        expect += pc;
    }
    std::vector<std::string> args = {"cpmbox", "-m", empty, "-s", empty};
    EXPECT_EXIT(
        {
            std::vector<char *> argv;
            for (auto &a : args) {
                argv.push_back(&a[0]);
            }
            argv.push_back(nullptr);
            main_set_batch_hook(record_batch);
            main_cpmbox((int)args.size(), argv.data());
            abort();
        },
        testing::ExitedWithCode(0), "^" + expect + "$");
}

// Where /proc/self/exe is missing, the program's directory comes from its
// first argument: a path (links resolved), or a bare name found on PATH the
// way the shell found it (only an executable match counts).
TEST(ProgramDir, FromTheFirstArgument) {
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/cpmbox-argv0-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    char real_base[PATH_MAX];
    ASSERT_NE(realpath(base.c_str(), real_base), nullptr);
    const std::string root = real_base, a = root + "/a", b = root + "/b", links = root + "/links";
    for (const std::string &d : {a, b, links}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (const std::string &f : {a + "/prog", b + "/prog"}) {
        FILE *out = fopen(f.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fclose(out);
    }
    ASSERT_EQ(chmod((b + "/prog").c_str(), 0755), 0);  // a/prog is not executable
    ASSERT_EQ(symlink((b + "/prog").c_str(), (links + "/prog").c_str()), 0);
    const char *saved = getenv("PATH");
    std::string saved_path = saved ? saved : "";
    setenv("PATH", ("/nonexistent:" + a + ":" + b).c_str(), 1);
    struct {
        const char *name;
        std::string argv0;
        int status;
        std::string dir;
    } cases[] = {
        {"a path", a + "/prog", 0, a},
        {"a symbolic link", links + "/prog", 0, b},
        {"a path with dot-dot", links + "/../a/prog", 0, a},
        {"a name on PATH", "prog", 0, b},
        {"a name not on PATH", "nosuch", -1, ""},
        {"a path that is not there", a + "/nosuch", -1, ""},
        {"empty", "", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char dir[PATH_MAX] = "";
        EXPECT_EQ(main_argv0_dir(c.argv0.c_str(), dir, sizeof dir), c.status);
        if (c.status == 0) {
            EXPECT_EQ(std::string(dir), c.dir);
        }
    }
    char tiny[4];
    EXPECT_EQ(main_argv0_dir((a + "/prog").c_str(), tiny, sizeof tiny), -1);  // no room
    setenv("PATH", saved_path.c_str(), 1);
    std::error_code ec;
    EXPECT_GT(std::filesystem::remove_all(root, ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
}
