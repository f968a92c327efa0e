#include "stop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

// Every case runs in a death test's child: installing the handlers in the
// test program itself would take its own signals away.

// The stop signals' handler only records: the program goes on until it
// looks, and then leaves through the normal path (SIGINT: "\n", exit
// handlers, status 0) or dies of the signal itself.
TEST(StopSignals, HandlerRecordsAndTheCheckEnds) {
    EXPECT_EXIT(
        {
            stop_handler(SIGINT);
            fputs("still running\n", stderr);
            atexit([] { fputs("exit handler\n", stderr); });
            stop_check();
            abort();
        },
        testing::ExitedWithCode(0), "^still running\n\nexit handler\n$");
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU,
                    SIGXFSZ, SIGPROF, SIGRTMIN, SIGRTMAX}) {
        EXPECT_EXIT(
            {
                stop_handler(sig);
                fputs("still running\n", stderr);
                stop_check();
                abort();
            },
            testing::KilledBySignal(sig), "^still running\n$")
            << strsignal(sig);
    }
}

// Nothing recorded, or a signal the handler does not own (one whose default
// does not end the program): the check returns.
TEST(StopSignals, OtherSignalsAreIgnored) {
    EXPECT_EXIT(
        {
            stop_check();
            for (int sig : {SIGCHLD, SIGWINCH, SIGCONT, SIGURG, SIGTSTP, SIGSEGV, 0, -1, 10000}) {
                stop_handler(sig);
            }
            stop_check();
            fputs("went on", stderr);
            exit(7);
        },
        testing::ExitedWithCode(7), "went on");
}

namespace {

// Hooks that only say they were called, in the order they are.
const stop_hooks_t tracing_hooks = {
    [] { fputs("[suspend]", stderr); },
    [] { fputs("[resume]", stderr); },
    [](bool newline_follows) { fputs(newline_follows ? "[end screen, newline follows]" : "[end screen]", stderr); },
    [] { fputs("[signal exit]", stderr); },
};

void install() { stop_install(&tracing_hooks); }

}  // namespace

// Each way out asks the program above for what it needs, in this order:
// the interrupt and the end of a script end the guest's screen before their
// "\n" and leave the rest to the exit handlers; any other stop signal gives
// the terminal back and does the exit handlers' work before it dies; a
// fault gives the terminal back and takes its own course.  A signal the
// caller had ignored stays ignored.
TEST(StopHooks, EachWayOutCallsTheHooksItNeeds) {
    struct {
        const char *name;
        void (*run)();
        std::function<bool(int)> ends;
        const char *output;
    } cases[] = {
        {"the interrupt",
         [] {
             install();
             stop_handler(SIGINT);
             stop_check();
         },
         testing::ExitedWithCode(0), "^\\[end screen, newline follows\\]\nexit handler\n$"},
        {"another stop signal",
         [] {
             install();
             raise(SIGTERM);
             fputs("recorded ", stderr);
             stop_check();
         },
         testing::KilledBySignal(SIGTERM), "^recorded \\[end screen\\]\\[suspend\\]\\[signal exit\\]$"},
        {"the end of a script",
         [] {
             install();
             stop_end_of_input();
         }, testing::ExitedWithCode(0),
         "^\\[end screen, newline follows\\]\nexit handler\n$"},
        {"the end of a script after a stop signal",
         [] {
             install();
             stop_handler(SIGHUP);
             stop_end_of_input();
         },
         testing::KilledBySignal(SIGHUP), "^\\[end screen\\]\\[suspend\\]\\[signal exit\\]$"},
        {"the first of two stop signals",
         [] {
             install();
             raise(SIGUSR1);
             raise(SIGINT);
             stop_check();
         },
         testing::KilledBySignal(SIGUSR1), "^\\[end screen\\]\\[suspend\\]\\[signal exit\\]$"},
        {"an abort",
         [] {
             install();
             raise(SIGABRT);
         }, testing::KilledBySignal(SIGABRT), "^\\[suspend\\]$"},
        {"a refused system call",
         [] {
             install();
             raise(SIGSYS);
         }, testing::KilledBySignal(SIGSYS),
         "^\\[suspend\\]$"},
        {"a stop signal ignored at start",
         [] {
             signal(SIGHUP, SIG_IGN);
             install();
             raise(SIGHUP);
             stop_check();
             fputs("went on", stderr);
             exit(7);
         },
         testing::ExitedWithCode(7), "^went onexit handler\n$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                atexit([] { fputs("exit handler\n", stderr); });
                c.run();
                fputs("returned", stderr);
                abort();
            },
            c.ends, c.output);
    }
}

namespace {

// The wake pipe's checks, in the child; says what is wrong, then exits 7.
void check_wake_pipe() {
    if (stop_wake_fd() != -1) {
        fputs("a pipe before install ", stderr);
    }
    install();
    pollfd p = {stop_wake_fd(), POLLIN, 0};
    if (p.fd < 0 || poll(&p, 1, 0) != 0) {
        fputs("not empty ", stderr);
    }
    raise(SIGUSR2);
    for (int k = 0; k < 2; k++) {
        if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) {
            fputs("not readable ", stderr);
        }
    }
    fputs("checked", stderr);
    exit(7);
}

}  // namespace

// The wake pipe: none before the handlers are installed; then empty until a
// stop signal arrives, and readable from then on, so a wait that starts
// after the signal still ends at once.
TEST(StopWake, PipeBecomesReadableWithTheSignal) {
    EXPECT_EXIT(check_wake_pipe(), testing::ExitedWithCode(7), "^checked$");
}

// A write held against the stop signals is never cut in half: a signal that
// arrives during the hold is recorded only when the outermost hold is let
// go (an inner hold is a write-back that an exit handler makes while a
// failing one is ending the program).
static void check_holds_nest() {
    stop_hooks_t hooks = {};
    stop_install(&hooks);
    stop_hold();
    stop_hold();
    raise(SIGTERM);
    raise(SIGTSTP);  // a Ctrl-Z from outside waits as well
    bool early = stop_pending();
    stop_release();
    early = early || stop_pending();
    sigset_t pending;
    sigpending(&pending);
    bool waiting = sigismember(&pending, SIGTERM) == 1 && sigismember(&pending, SIGTSTP) == 1;
    signal(SIGTSTP, SIG_IGN);  // so its delivery does not stop the test child
    stop_release();
    fprintf(stderr, "%s %s %s\n", early ? "early" : "held", waiting ? "waiting" : "lost",
            stop_pending() ? "recorded" : "not recorded");
    exit(7);
}

TEST(StopHold, SignalsWaitForTheOutermostRelease) {
    EXPECT_EXIT(check_holds_nest(), testing::ExitedWithCode(7), "^held waiting recorded\n$");
}

// The failure path of a hold: a panic inside nested holds lets them all go
// at once (main's before-message hook), so what arrived during the write
// takes effect before the exit handlers run; the holds' own ends after
// that change nothing.
static void check_release_all() {
    stop_hooks_t hooks = {};
    stop_install(&hooks);
    bool early, recorded;
    {
        stop_hold_t outer;
        stop_hold_t inner;
        raise(SIGTERM);
        early = stop_pending();
        stop_release_all();
        recorded = stop_pending();
    }
    raise(SIGUSR1);  // not held any more: recorded at once, the first one kept
    fprintf(stderr, "%s %s %s\n", early ? "early" : "held", recorded ? "recorded" : "not recorded",
            stop_recorded == SIGTERM ? "first kept" : "changed");
    exit(7);
}

TEST(StopHold, ReleaseAllEndsEveryHoldAtOnce) {
    EXPECT_EXIT(check_release_all(), testing::ExitedWithCode(7), "^held recorded first kept\n$");
}

// A wait inside a hold: a ready descriptor is ready at once; one that never
// becomes ready gives way to a stop signal, which the hold lets in for the
// wait alone (after it, signals are held off again until the release).
static void check_wait_in_hold() {
    stop_hooks_t hooks = {};
    stop_install(&hooks);
    int never[2], ready[2];
    if (pipe(never) != 0 || pipe(ready) != 0 || write(ready[1], "k", 1) != 1) {
        exit(1);
    }
    stop_hold();
    bool at_once = stop_wait(ready[0], POLLIN, -1) == STOP_WAIT_READY;
    alarm(1);  // SIGALRM, a stop signal, while nothing comes
    bool gave_way = stop_wait(never[0], POLLIN, -1) == STOP_WAIT_STOPPED;
    bool alarm_recorded = stop_recorded == SIGALRM;
    raise(SIGUSR1);
    sigset_t pending;
    sigpending(&pending);
    bool held_again = sigismember(&pending, SIGUSR1) == 1;
    bool still_false = stop_wait(ready[0], POLLIN, -1) == STOP_WAIT_STOPPED;  // a recorded stop ends any wait at once
    fprintf(stderr, "%s %s %s %s %s\n", at_once ? "ready" : "not ready", gave_way ? "gave way" : "kept waiting",
            alarm_recorded ? "alarm" : "other", held_again ? "held" : "not held",
            still_false ? "stopped" : "waited");
    signal(SIGUSR1, SIG_IGN);
    stop_release();
    exit(7);
}

TEST(StopHold, WaitInsideAHoldGivesWayToAStop) {
    EXPECT_EXIT(check_wait_in_hold(), testing::ExitedWithCode(7),
                "^ready gave way alarm held stopped\n$");
}

// The one wait's time limit: without a signal it ends at the time asked
// for, not before, with or without a descriptor; a signal that is no stop
// (here SIGWINCH, as a resize sends) ends it early with its own outcome, so
// the console can draw the screen again, and not as a stop.
static void check_wait_times_out() {
    stop_hooks_t hooks = {};
    stop_install(&hooks);
    int never[2];
    if (pipe(never) != 0) {
        exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    stop_wait_t fd_result = stop_wait(never[0], POLLIN, 40 * 1000);
    auto waited = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    stop_wait_t time_result = stop_wait(-1, 0, 30 * 1000);
    auto slept = std::chrono::steady_clock::now() - start;
    timer_t timer;
    sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGWINCH;
    itimerspec in_the_middle = {{0, 0}, {0, 20 * 1000 * 1000}};
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0 ||
        timer_settime(timer, 0, &in_the_middle, nullptr) != 0) {
        exit(1);
    }
    stop_wait_t cut_result = stop_wait(never[0], POLLIN, 10 * 1000 * 1000);
    fprintf(stderr, "%s %s %s %s %s %s\n", fd_result == STOP_WAIT_TIMEOUT ? "timeout" : "other",
            waited >= std::chrono::milliseconds(40) ? "full" : "short",
            time_result == STOP_WAIT_TIMEOUT ? "timeout" : "other",
            slept >= std::chrono::milliseconds(30) ? "full" : "short",
            cut_result == STOP_WAIT_SIGNAL ? "signal" : "other", stop_take_redraw() ? "redraw" : "none");
    exit(7);
}

TEST(StopWait, EndsAtItsTimeOrAtAnotherSignal) {
    EXPECT_EXIT(check_wait_times_out(), testing::ExitedWithCode(7),
                "^timeout full timeout full signal redraw\n$");
}
