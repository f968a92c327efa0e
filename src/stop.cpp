// The stop signals.
//
// Design notes
//
// This module owns the program's signal handling: the set of stop signals,
// their handler, the wake pipe, the fault and SIGTSTP handlers, and the
// checks from which a recorded stop ends the program.  It calls nothing
// above it: what a stop must do to the terminal (give it back, take it up
// again, end the guest's screen) and the last work before dying of a signal
// (cpmbox-fast's figures) are hooks that start-up passes to stop_install.
// So the console, which waits on the wake pipe and checks for stops, can
// call this module without this module calling it back by name.  Its state
// checks report through panic.h, which sits beside it on the ground floor.
//
// Every signal whose default action ends the program is handled, so none of
// them can leave the terminal in raw mode:
//   - the stop signals (stop_signals), which can come from outside at any
//     moment, go through stop_handler and end the program from a check with
//     their own status;
//   - the faults (stop_fault_signals), which the program raises itself and
//     cannot carry on from, give the terminal back in the handler and then
//     take the course they had before (the default, or a sanitizer's report).
// A signal that was ignored when the program started (SIGHUP under nohup,
// SIGINT in a background job) is the caller's choice and stays ignored.
//
// Invariants:
//
//   1. A stop signal never ends the program from inside the handler: it
//      could land in the middle of a disk image write-back.  The handler
//      records the signal and writes a byte into the wake pipe, nothing
//      else; errno is as it found it.
//   2. The first stop signal recorded is the one the program ends with; a
//      later one changes nothing.
//   3. No wait outlasts a stop: every blocking wait (the pacing sleep, a
//      key read, a console write that blocks, a system image that is slow
//      to come, a write-back stream that takes nothing) polls the wake pipe
//      beside what it waits for, and the handlers are installed without
//      SA_RESTART, so a blocked call comes back and looks.  A wait inside a
//      hold lets the held signals in for the wait alone.  The one wait that
//      does all this is stop_wait, and every blocking wait is a call of it.
//      The others, each with its reason where it waits: the devices' waits
//      while the program already ends (a command's pipe, the command
//      itself, what it left unread) and the screen file's last write to a
//      stream, which outlast the stop being acted on and end at the next
//      signal instead (devices.cpp, snapshot.cpp); and a disk image that is
//      a FIFO, read before the handlers are installed (image.cpp).
//   4. Every way out through a signal gives the terminal back first: SIGINT
//      through the exit handlers, the other stop signals through the suspend
//      hook before the signal takes its default course, the faults in their
//      handler, SIGTSTP before stopping (raw mode again on continue).
//   5. SIGWINCH and SIGCONT are only recorded (stop_take_redraw): the
//      screen is drawn again from a safe place, never inside a handler.
//   6. A process ends of the stop signal itself (the status its parent
//      expects), except SIGINT, which exits with status 0.
//
// A process moves through these states (stop_state_t, set only by the
// functions named; check_stop_state holds the rest to it at the entry
// points in the sanitizer build):
//
//   NOT INSTALLED  default handlers, no wake pipe (stop_wake_fd is -1);
//                  stop_handler and stop_check still work, as tests use them
//   INSTALLED      handlers and wake pipe in place (stop_install)
//   RECORDED       a stop signal seen (stop_handler; the end of a script,
//                  stop_end_of_input, records SIGINT): stop_recorded set,
//                  the pipe readable; the next stop_check ends the program.
//                  Whether the handlers were installed first is not kept.

#include "stop.h"

#include "panic.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

volatile sig_atomic_t stop_recorded;

enum stop_state_t : sig_atomic_t {
    STOP_NOT_INSTALLED,
    STOP_INSTALLED,
    STOP_RECORDED,
};
// Written inside the handler too, so a sig_atomic_t.
static volatile sig_atomic_t stop_state = STOP_NOT_INSTALLED;
static volatile sig_atomic_t stop_redraw_recorded;
static int stop_wake_pipe[2] = {-1, -1};
static stop_hooks_t stop_hooks;

enum : long { USEC_PER_SEC = 1000000 };

int stop_wake_fd() { return stop_wake_pipe[0]; }

const sigset_t *stop_signals() {
    static sigset_t set;
    static bool made;
    if (!made) {
        sigemptyset(&set);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                        SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF}) {
            sigaddset(&set, sig);
        }
        // Not in every system's list, but terminating wherever they exist.
#ifdef SIGPOLL
        sigaddset(&set, SIGPOLL);
#endif
#ifdef SIGIO
        sigaddset(&set, SIGIO);
#endif
#ifdef SIGPWR
        sigaddset(&set, SIGPWR);
#endif
#ifdef SIGSTKFLT
        sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGEMT
        sigaddset(&set, SIGEMT);
#endif
#ifdef SIGLOST
        sigaddset(&set, SIGLOST);
#endif
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) {
            sigaddset(&set, sig);
        }
        made = true;
    }
    return &set;
}

// The signal mask from before the outermost stop_hold, and how deep the
// holds go: a write that fails inside a hold ends the program, whose exit
// handlers may hold again for their last write-backs.
static sigset_t stop_saved_mask;
static int stop_holds;

// stop_recorded and the wake pipe as the state says.  A stop signal may
// land between any two reads here; each check reads first what its
// handler writes last, so it holds either way.
static void check_stop_state() {
    bool recorded_state = stop_state == STOP_RECORDED;
    STATE_CHECK(!recorded_state || stop_recorded != 0);
    bool recorded = stop_recorded != 0;
    STATE_CHECK(!recorded || stop_state == STOP_RECORDED);
    STATE_CHECK(stop_state != STOP_NOT_INSTALLED || stop_wake_pipe[0] < 0);
    STATE_CHECK(stop_holds >= 0);
}

// RECORDED: the first signal stays the one the program ends with.  Safe
// inside a handler.
static void stop_record(int sig) {
    if (!stop_recorded) {
        stop_recorded = sig;
    }
    stop_state = STOP_RECORDED;
}

void stop_hold() {
    check_stop_state();
    if (stop_holds++ > 0) {
        return;
    }
    sigset_t block = *stop_signals();
    sigaddset(&block, SIGTSTP);
    sigprocmask(SIG_BLOCK, &block, &stop_saved_mask);
}

void stop_release() {
    check_stop_state();
    if (stop_holds > 0 && --stop_holds == 0) {
        sigprocmask(SIG_SETMASK, &stop_saved_mask, nullptr);
    }
}

void stop_release_all() {
    if (stop_holds > 0) {
        stop_holds = 1;
        stop_release();
    }
}

void stop_handler(int sig) {
    if (sig <= 0 || sigismember(stop_signals(), sig) != 1) {
        return;
    }
    stop_record(sig);
    if (stop_wake_pipe[1] >= 0) {
        int saved = errno;
        char b = 0;
        ssize_t ignored = write(stop_wake_pipe[1], &b, 1);
        (void)ignored;
        errno = saved;
    }
}

static void stop_redraw_handler(int) { stop_redraw_recorded = 1; }

bool stop_redraw_pending() { return stop_redraw_recorded != 0; }

bool stop_take_redraw() {
    if (!stop_redraw_recorded) {
        return false;
    }
    stop_redraw_recorded = 0;
    return true;
}

static const int stop_fault_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
static struct sigaction
    stop_fault_previous[sizeof stop_fault_signals / sizeof stop_fault_signals[0]];

static void stop_fault_handler(int sig, siginfo_t *info, void *) {
    if (stop_hooks.suspend) {
        stop_hooks.suspend();
    }
    for (size_t k = 0; k < sizeof stop_fault_signals / sizeof stop_fault_signals[0]; k++) {
        if (stop_fault_signals[k] == sig) {
            sigaction(sig, &stop_fault_previous[k], nullptr);
        }
    }
    // A faulting instruction runs again as soon as the handler returns and
    // faults again, now under the previous action, which so sees the real
    // fault.  Anything else (kill, abort, a breakpoint, a refused system
    // call) would not come back, so it is raised again; it stays blocked
    // until the handler returns.
    bool faults_again = info->si_code > 0 &&
                        (sig == SIGILL || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV);
    if (!faults_again) {
        raise(sig);
    }
}

// Installs action for sig unless the caller had it ignored.
static void stop_take_signal(int sig, const struct sigaction *action, struct sigaction *previous) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
        return;
    }
    // Installing over our own handler again (start-up run twice in one
    // process) must keep the first previous action.
    bool ours = (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction == action->sa_sigaction
                                            : old.sa_handler == action->sa_handler;
    if (previous && !ours) {
        *previous = old;
    }
    sigaction(sig, action, nullptr);
}

static struct sigaction stop_tstp_action;

// Lets sig take its default course now: handler off, signal unblocked
// (it may be blocked inside its own handler), raised.
static void stop_raise_default(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Ctrl-Z: hand the terminal back in line mode, stop as the default action
// would, and take raw mode up again when continued.
static void stop_tstp_handler(int) {
    int saved = errno;
    if (stop_hooks.suspend) {
        stop_hooks.suspend();
    }
    stop_raise_default(SIGTSTP);
    // Continued.
    stop_redraw_recorded = 1;
    sigaction(SIGTSTP, &stop_tstp_action, nullptr);
    if (stop_hooks.resume) {
        stop_hooks.resume();
    }
    errno = saved;
}

void stop_install(const stop_hooks_t *hooks) {
    check_stop_state();
    stop_hooks = *hooks;
    if (stop_wake_pipe[0] < 0 && pipe2(stop_wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        stop_wake_pipe[0] = stop_wake_pipe[1] = -1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = stop_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked call must come back and look
    const sigset_t *stop = stop_signals();
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(stop, sig) == 1) {
            stop_take_signal(sig, &action, nullptr);
        }
    }
    struct sigaction fault;
    memset(&fault, 0, sizeof fault);
    fault.sa_sigaction = stop_fault_handler;
    sigemptyset(&fault.sa_mask);
    fault.sa_flags = SA_SIGINFO;
    for (size_t k = 0; k < sizeof stop_fault_signals / sizeof stop_fault_signals[0]; k++) {
        stop_take_signal(stop_fault_signals[k], &fault, &stop_fault_previous[k]);
    }
    memset(&stop_tstp_action, 0, sizeof stop_tstp_action);
    stop_tstp_action.sa_handler = stop_tstp_handler;
    sigemptyset(&stop_tstp_action.sa_mask);
    stop_tstp_action.sa_flags = SA_RESTART;
    stop_take_signal(SIGTSTP, &stop_tstp_action, nullptr);
    struct sigaction redraw;
    memset(&redraw, 0, sizeof redraw);
    redraw.sa_handler = stop_redraw_handler;
    sigemptyset(&redraw.sa_mask);
    redraw.sa_flags = SA_RESTART;
    for (int sig : {SIGWINCH, SIGCONT}) {
        stop_take_signal(sig, &redraw, nullptr);
    }
    if (stop_state == STOP_NOT_INSTALLED) {
        stop_state = STOP_INSTALLED;  // a stop recorded before stays recorded
    }
}

void stop_check() {
    check_stop_state();
    int sig = stop_recorded;
    if (!sig) {
        return;
    }
    if (sig == SIGINT) {
        if (stop_hooks.end_screen) {
            stop_hooks.end_screen(true);
        }
        fputs("\n", stderr);
        exit(0);
    }
    // Die of the signal itself, so the parent sees the usual status, but
    // with the terminal usable again and the guest's last screen on it.
    if (stop_hooks.end_screen) {
        stop_hooks.end_screen(false);
    }
    if (stop_hooks.suspend) {
        stop_hooks.suspend();
    }
    if (stop_hooks.signal_exit) {
        stop_hooks.signal_exit();
    }
    stop_raise_default(sig);
    _exit(128 + sig);
}

void stop_end_of_input() {
    // A stop signal that came first keeps its own way out.
    stop_record(SIGINT);
    stop_check();
    exit(0);  // not reached
}

// The time left of a wait until deadline, into left (untouched once it is
// over).
static void stop_time_left(const timespec *deadline, timespec *left) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL +
                   (deadline->tv_nsec - now.tv_nsec);
    if (ns > 0) {
        left->tv_sec = (time_t)(ns / 1000000000LL);
        left->tv_nsec = (long)(ns % 1000000000LL);
    }
}

stop_wait_t stop_wait(int fd, short events, long timeout_us) {
    check_stop_state();
    timespec deadline = {0, 0};
    if (timeout_us >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeout_us / USEC_PER_SEC;
        deadline.tv_nsec += (timeout_us % USEC_PER_SEC) * 1000;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        if (stop_recorded) {
            return STOP_WAIT_STOPPED;
        }
        timespec left = {0, 0};  // a wait whose time is up still looks once
        if (timeout_us >= 0) {
            stop_time_left(&deadline, &left);
        }
        // Without a hold, a signal between the look above and the wait
        // makes the wake pipe readable; inside one, it stays pending until
        // ppoll lets it in, atomically with the start of the wait.
        pollfd fds[2] = {{stop_wake_fd(), POLLIN, 0}, {fd, events, 0}};
        int ready = ppoll(fds, fd >= 0 ? 2 : 1, timeout_us >= 0 ? &left : nullptr,
                          stop_holds > 0 ? &stop_saved_mask : nullptr);
        if (stop_recorded) {
            return STOP_WAIT_STOPPED;
        }
        if ((ready > 0 && fd >= 0 && fds[1].revents != 0) || (ready < 0 && errno != EINTR)) {
            return STOP_WAIT_READY;
        }
        if (ready == 0) {
            return STOP_WAIT_TIMEOUT;
        }
        if (ready < 0) {
            return STOP_WAIT_SIGNAL;
        }
    }
}

void stop_sleep_us(long usec) {
    stop_wait(-1, 0, usec < 0 ? 0 : usec);
    stop_check();
}
