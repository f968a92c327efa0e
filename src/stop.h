// The stop signals: which signals end the program, the handler that only
// records one, the wake pipe every blocking wait watches, and the checks the
// run loops and the console make to leave from a safe place.
#pragma once

#include <signal.h>

// What the stop paths ask of the program above this module, registered by
// start-up.  Any of them may be nullptr (nothing to do), as in tests that
// record and check a stop without a terminal.
struct stop_hooks_t {
    // Gives the terminal back in line mode, the guest's screen ended.
    // Called inside signal handlers (a fault, Ctrl-Z), so async-signal-safe.
    void (*suspend)();
    // Takes raw mode up again when a Ctrl-Z stop is continued; inside the
    // handler too.
    void (*resume)();
    // Ends the guest's screen before the interrupt's "\n" (see
    // console_end_screen); the exit handlers then give the terminal back.
    void (*end_screen)(bool newline_follows);
    // The work the exit handlers would do, for a stop signal that ends the
    // program without them; called after suspend, just before it dies.
    void (*signal_exit)();
};

// The stop signals: every signal whose default action ends the program and
// that can arrive from outside at any moment (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
// SIGPROF, the real-time signals and the system's own such as SIGPWR).  The
// one definition of the set; a disk write-back holds them all off.
const sigset_t *stop_signals();

// Hold the stop signals and SIGTSTP off across a write that must not be cut
// in half (a disk sector, a folder's files), and let them through again:
// what arrived meanwhile takes effect right after.  Holds nest: only the
// outermost release lets the signals through.
void stop_hold();
void stop_release();

// The way the program holds them: a hold for as long as the object lives.
// One rule for the failure path: a failure inside a hold ends the run
// through panic, whose before-message hook (set by main) lets every hold go
// first (stop_release_all), so the message and the exit handlers run with
// the signals as they were; nobody lets go by hand on the way to a panic.
// Where a test's panic hook throws instead, the unwinding lets go.
struct stop_hold_t {
    stop_hold_t() { stop_hold(); }
    ~stop_hold_t() { stop_release(); }
    stop_hold_t(const stop_hold_t &) = delete;
    stop_hold_t &operator=(const stop_hold_t &) = delete;
};

// Every hold let go at once, the signals as they were before the outermost.
void stop_release_all();

// Keeps the hooks, makes the wake pipe and installs the handlers: the stop
// signals' (stop_handler), the faults' (the terminal given back, then the
// fault takes its course) and SIGTSTP's (the terminal given back while
// stopped), and the recording of SIGWINCH and SIGCONT (stop_take_redraw).  A signal the caller had
// ignored stays ignored.  May run more than once in a process; the hooks are copied.
void stop_install(const stop_hooks_t *hooks);

// The handler of the stop signals: it only records the signal and wakes any
// wait.  Every other number is ignored.
void stop_handler(int sig);

// The signal recorded, 0 while none.  The run loops look at it after every
// instruction, so it is read inline; only stop.cpp writes it.
extern volatile sig_atomic_t stop_recorded;
inline bool stop_pending() { return stop_recorded != 0; }

// Ends the program if a stop signal has been recorded: after SIGINT through
// the normal exit path ("\n" on standard error, exit handlers, status 0);
// after the others with the terminal given back and the signal's own status.
// Returns when nothing was recorded.
void stop_check();

// The end of a script on standard input: ends the program as the interrupt
// key does ("\n" on standard error, exit handlers, status 0).
[[noreturn]] void stop_end_of_input();

// Becomes readable once a stop signal has arrived; every blocking wait in the
// program polls it alongside what it waits for.  -1 before stop_install
// (poll ignores it then).
int stop_wake_fd();

// The window changed size (SIGWINCH) or the program was continued after a
// stop (SIGCONT): what the host terminal shows is to be drawn whole again.
// The handlers only record it; this takes the record (true once per
// recording).  Those signals interrupt a wait in poll (which then returns
// early with EINTR) but restart the other system calls.
bool stop_take_redraw();
bool stop_redraw_pending();  // the same, without taking it
// The one blocking wait of the program, so that no wait outlasts a stop:
// until fd is ready for events (POLLIN, POLLOUT; or reports a hang-up or an
// error, which the next read or write then tells), until timeout_us
// microseconds have gone by (-1: no limit), or until a stop signal is
// recorded, whichever comes first; a stop recorded before the call ends it
// at once.  fd -1 waits for the time and a stop alone.  Another signal (a
// resize, a continue: stop_take_redraw) ends it too, so its caller can act
// on it and wait again.  Inside a hold the held signals are let
// through for the wait alone, so a write that must stay whole is not cut by
// a signal while it runs, and still gives way to one while it waits on a
// stream that takes nothing.
enum stop_wait_t {
    STOP_WAIT_READY,    // fd is ready (or poll failed: the next call on fd tells)
    STOP_WAIT_TIMEOUT,  // the time is up
    STOP_WAIT_SIGNAL,   // another signal came first; nothing is ready
    STOP_WAIT_STOPPED,  // a stop signal is recorded: end the work, let it act
};
stop_wait_t stop_wait(int fd, short events, long timeout_us);

// Sleeps for usec microseconds in stop_wait, then checks for a stop
// (stop_check), which a stop signal during the sleep so acts on at once.
void stop_sleep_us(long usec);
