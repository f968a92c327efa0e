#include "main.h"
#include "pace.h"
#include "temp_dir.h"
#include "z80.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A pacing wait goes on while what it waits for has lasted 0 s and less
// than its period; anything else ends it, a clock that went back included.
TEST(Pacing, WaitEndsAtItsPeriod) {
    struct {
        timeval diff;
        long period_us;
        bool over;
    } cases[] = {
        {{0, 0}, 100000, false},     {{0, 99999}, 100000, false}, {{0, 100000}, 100000, true},
        {{0, 1000000}, 100000, true}, {{1, 0}, 100000, true},      {{-1, 999999}, 100000, true},
        {{-1, 0}, 100000, true},      {{0, 4999}, 5000, false},    {{0, 5000}, 5000, true},
        {{0, -1}, 5000, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pace_period_over(&c.diff, c.period_us), c.over)
            << c.diff.tv_sec << " s " << c.diff.tv_usec << " of " << c.period_us;
    }
}

namespace {

timeval at_us(long long us) { return {(time_t)(us / 1000000), (suseconds_t)(us % 1000000)}; }

struct slice_run {
    long long start, end;  // microseconds
    unsigned length;
};

// Runs the pacing over slices that take the given times to run (in
// microseconds, the last one repeated), with sleeps that end late by late
// microseconds; returns what ran when.
std::vector<slice_run> run_slices(const std::vector<long long> &durations, size_t count,
                                  long long late = 0, long long t0 = 1000000000) {
    pace_t pace;
    timeval now = at_us(t0);
    pace_start(&pace, &now);
    long long t = t0;
    std::vector<slice_run> runs;
    for (size_t k = 0; k < count; k++) {
        slice_run r;
        r.start = t;
        r.length = pace_slice_length(&pace);
        t += durations[k < durations.size() ? k : durations.size() - 1];
        r.end = t;
        runs.push_back(r);
        now = at_us(t);
        pace_slice_end(&pace, &now);
        long wait = pace_wait_us(&pace, &now);
        EXPECT_GE(wait, 0);
        t += wait > 0 ? wait + late : 0;
        now = at_us(t);
        EXPECT_EQ(pace_wait_us(&pace, &now), 0) << "slice " << k << ": the wait is over when it says";
        pace_slice_begin(&pace, &now);
    }
    return runs;
}

// The most instructions that any 100 ms window can hold, wherever in its
// slice each instruction ran: slices i to k can share a window when k
// started less than 100 ms after i ended.
unsigned long most_in_a_window(const std::vector<slice_run> &runs) {
    unsigned long most = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        unsigned long sum = 0;
        for (size_t k = i; k < runs.size() && runs[k].start - runs[i].end < PACE_WINDOW_US; k++) {
            sum += runs[k].length;
        }
        most = std::max(most, sum);
    }
    return most;
}

}  // namespace

// The guest's time comes in slices of 2500 instructions (the first of every
// twenty 2500 + 1) 5.01 ms apart, so that a fast host runs it at 50001
// instructions per 100.2 ms, and no 100 ms window ever holds more, also
// when slices take long to run: one that waited inside (for a key) and then
// ran the rest at once, one slowed by a busy host, one longer than the
// whole window.  Once they run fast again, they are soon evenly apart
// again.
TEST(Pacing, SlicesHoldTheRateInEveryWindow) {
    const std::vector<slice_run> fast = run_slices({3}, 100);
    for (size_t k = 0; k < fast.size(); k++) {
        EXPECT_EQ(fast[k].length, k % 20 == 0 ? 2501u : 2500u) << k;
        EXPECT_EQ(fast[k].start - fast[0].start, (long long)k * 5010) << k;
    }
    EXPECT_EQ(most_in_a_window(fast), 50001u);

    const struct {
        const char *name;
        std::vector<long long> durations;
    } cases[] = {
        {"each slice takes a little", {7}},
        {"a slice waits 2 s for a key", {3, 3, 3, 2000000, 3}},
        {"a slice waits 60 ms", {3, 3, 3, 60000, 3}},
        {"slices slower than their share", {3, 9000, 3, 9000, 4999, 5001, 3}},
        {"a slice longer than the window", {3, 150000, 1, 1, 1, 1, 99999, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 50 windows: time enough for a gap of up to 10 ms to close.
        const std::vector<slice_run> runs = run_slices(c.durations, 1000);
        EXPECT_LE(most_in_a_window(runs), 50001u);
        // Once the slices run fast again the guest gets its whole rate,
        // spread over the window.
        const std::vector<slice_run> tail(runs.end() - 40, runs.end());
        EXPECT_EQ(most_in_a_window(tail), 50001u);
        for (size_t k = 1; k < tail.size(); k++) {
            EXPECT_EQ(tail[k].start - tail[k - 1].start, 5010) << k;
        }
    }
}

// Sleeps that end a little late (a loaded host, a virtual machine's
// timers) cost the guest almost nothing: the next slice makes up for one
// that started late, so a window lasts 100.2 ms, or 100 ms and the lateness
// of one wake where that is more.
TEST(Pacing, LateWakesAreMadeUp) {
    const size_t windows = 50;
    for (long long late : {70LL, 500LL, 1000LL}) {
        SCOPED_TRACE(late);
        const std::vector<slice_run> runs = run_slices({2}, windows * 20 + 1, late);
        EXPECT_LE(most_in_a_window(runs), 50001u);
        // Slice 20 k starts the window k.
        const long long took = runs[windows * 20].start - runs[0].start;
        EXPECT_LE(took, (long long)windows * (100000 + std::max(200LL, late + 2)) + late) << took;
    }
}

// Any difference whose seconds are not zero ends a wait at once: a clock
// set back a second, or on by a minute, holds the guest up no longer.
TEST(Pacing, AClockThatJumpsEndsTheWait) {
    for (long long jump : {-1000000LL, -30000LL, 60000000LL}) {
        SCOPED_TRACE(jump);
        pace_t pace;
        timeval now = at_us(5000000);
        pace_start(&pace, &now);
        for (int k = 0; k < 20; k++) {
            pace_slice_end(&pace, &now);
            now = at_us(5000000 + 5000 * (k + 1));
            pace_slice_begin(&pace, &now);
        }
        now = at_us(5000000 + 100000 + 10);
        pace_slice_end(&pace, &now);
        EXPECT_GT(pace_wait_us(&pace, &now), 0);  // the window is full
        now = at_us(5000000 + 100000 + 10 + jump);
        if (jump == -30000) {
            EXPECT_GT(pace_wait_us(&pace, &now), 0);  // 30 ms back is no jump of seconds
        } else {
            EXPECT_EQ(pace_wait_us(&pace, &now), 0);
        }
    }
}

namespace {

int slices_seen;

// Prints pc at the end of each slice, with "!" if any other register is not
// as start-up left it, and stops after two windows' slices and two more.
void record_slice(const z80_t *z80) {
    z80_t expect;
    z80_init(&expect);
    expect.pc = z80->pc;
    fprintf(stderr, "%04x%s ", z80->pc, memcmp(&expect, z80, sizeof expect) == 0 ? "" : "!");
    if (++slices_seen == 2 * PACE_SLICES + 2) {
        exit(0);
    }
}

}  // namespace

// The real loop runs the slices the pacing gives, exactly: with empty system
// and BIOS images memory is all NOPs, so pc at the end of a slice is 0xFA00
// plus the instructions so far (mod 64 Ki), 2500 a slice and one more at
// the start of every window, whatever the host's speed; and every register
// but pc is still zero, as start-up must leave them.
TEST(Pacing, TheLoopRunsEachSliceExactly) {
    temp_dir dir;
    std::string empty = dir.file("empty.bin");
    FILE *f = fopen(empty.c_str(), "wb");
    ASSERT_TRUE(f);
    fclose(f);
    std::string expect;
    unsigned ran = 0;
    for (unsigned k = 0; k < 2 * PACE_SLICES + 2; k++) {
        ran += k % PACE_SLICES == 0 ? 2501 : 2500;
        char pc[8];
        snprintf(pc, sizeof pc, "%04x ", (0xFA00u + ran) & 0xFFFFu);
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
            main_set_slice_hook(record_slice);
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
