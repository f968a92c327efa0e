#include "main.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The stop signals' handler only records: the program goes on until it
// looks, and then leaves through the normal path (SIGINT: "\n", exit
// handlers, status 0) or dies of the signal itself.
TEST(StopSignals, HandlerRecordsAndTheCheckEnds) {
    EXPECT_EXIT(
        {
            sig_handler(SIGINT);
            fputs("still running\n", stderr);
            atexit([] { fputs("exit handler\n", stderr); });
            main_check_stop();
            abort();
        },
        testing::ExitedWithCode(0), "^still running\n\nexit handler\n$");
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        EXPECT_EXIT(
            {
                sig_handler(sig);
                fputs("still running\n", stderr);
                main_check_stop();
                abort();
            },
            testing::KilledBySignal(sig), "^still running\n$")
            << strsignal(sig);
    }
}

// Nothing recorded, or a signal the handler does not own: the check returns.
TEST(StopSignals, OtherSignalsAreIgnored) {
    EXPECT_EXIT(
        {
            main_check_stop();
            sig_handler(SIGUSR1);
            sig_handler(SIGALRM);
            main_check_stop();
            fputs("went on", stderr);
            exit(7);
        },
        testing::ExitedWithCode(7), "went on");
}
