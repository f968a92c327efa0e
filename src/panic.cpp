// The fatal-error path and the message builder.
//
// Design notes
//
// This module owns the way a run ends on an error it cannot go on from: the
// message formatted into a buffer of its own, the test hook that takes the
// place of the exit, and the hook through which start-up has the guest's
// screen ended before the message.  Beside it, refuse builds the message of
// a start-up that must not go on into the caller's buffer, for the caller
// to print or pass up; every message buffer is MESSAGE_MAX bytes.  It
// calls nothing above it, so the modules that end the run (the processor,
// the ports, the console, the disk backings) reach no further up than here.
//
// Invariants:
//
//   1. The message goes out whole and exactly as formatted, after the
//      before-message hook, on standard error; the program then exits with
//      status 1 through the exit handlers.
//   2. With a test hook set, the hook gets the message and nothing else
//      happens here: no screen is ended, nothing is written.
//
// There are no states: the hooks are set at start-up (or by a test) and
// read at each panic.  The rooms' state checks (STATE_CHECK) report here.

#include "panic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static panic_hook_t panic_hook;
static panic_before_message_t panic_before_message;

void panic_set_hook(panic_hook_t hook) { panic_hook = hook; }

void panic_set_before_message(panic_before_message_t before) { panic_before_message = before; }

void panic(const char *format, ...) {
    static char message[MESSAGE_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (panic_hook) {
        panic_hook(message);
    }
    if (panic_before_message) {
        panic_before_message();
    }
    fputs(message, stderr);
    exit(1);
}

int refuse(char *message, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, size, format, args);
    va_end(args);
    return -1;
}

void panic_state_broken(const char *condition, const char *file, int line) {
    fprintf(stderr, "%s:%d: state check failed: %s\n", file, line, condition);
    abort();
}
