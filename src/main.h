// Start-up, the paced run loop, and the one fatal-error routine.
#pragma once

#include <signal.h>
#include <sys/time.h>

#include <cstddef>

// Writes the formatted message to standard error exactly as formatted and
// ends the program with status 1 through the normal exit path.
[[noreturn]] void panic(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Tests and fuzzers take the place of the exit: the hook receives the
// formatted message and must not return (it throws or jumps away).  With no
// hook set, panic writes the message and exits.
using panic_hook_t = void (*)(const char *message);
void panic_set_hook(panic_hook_t hook);

// Called on the way out by panic and by the interrupt; it does nothing and is
// there to hang a diagnostic on.
void crash_dump();

// result = later - earlier.  earlier may be rewritten in place to the same
// instant with its microseconds moved into range.
void timeval_diff(timeval *result, timeval *later, timeval *earlier);

// The end condition of the pacing wait: true once the batch has lasted at
// least its period (0 s and at most 99999 us keeps waiting; any other
// seconds value, a clock that jumped, ends the wait).
bool main_batch_period_over(const timeval *diff);

// Tests watch the pacing through this hook: it is called with the register
// file each time a batch of 50000 + 1 instructions is complete, just before
// the wait.  nullptr (the default) calls nothing.
struct z80_t;
using main_batch_hook_t = void (*)(const z80_t *z80);
void main_set_batch_hook(main_batch_hook_t hook);

// The stop signals: every signal whose default action ends the program and
// that can arrive from outside at any moment (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
// SIGPROF, the real-time signals and the system's own such as SIGPWR).  The
// one definition of the set; a disk write-back holds them all off.
const sigset_t *main_stop_signals();

// The handler of the stop signals: it only records the signal and wakes any
// wait.  Every other number is ignored.
void sig_handler(int sig);

// Ends the program if a stop signal has been recorded: after SIGINT through
// the normal exit path ("\n" on standard error, exit handlers, status 0);
// after the others with the terminal given back and the signal's own status.
// Returns when nothing was recorded.
void main_check_stop();

// The end of a script on standard input: ends the program as the interrupt
// key does ("\n" on standard error, exit handlers, status 0).
[[noreturn]] void main_end_of_input();

// Becomes readable once a stop signal has arrived; every blocking wait in the
// program polls it alongside what it waits for.  -1 before the handlers are
// installed (poll ignores it then).
int main_wake_fd();

// The directory of the program started as argv0 (the first argument as the
// host passed it), symbolic links resolved: argv0 itself when it holds a
// slash, otherwise its first match on PATH.  Used where /proc/self/exe is
// not there.  0 with the directory in dir, -1 when it cannot be found.
int main_argv0_dir(const char *argv0, char *dir, size_t size);

// The usage text, with the program name as the host passed it; fast adds
// cpmbox-fast's -n line.
void display_help(const char *program, bool fast);

// The two programs.  Both return the exit status when start-up fails and
// otherwise never return.
int main_cpmbox(int argc, char **argv);
int main_cpmbox_fast(int argc, char **argv);
