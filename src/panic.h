// The one fatal-error routine, the service every module may call up to
// start-up for (it is implemented in main.cpp, which owns the way out).
#pragma once

// Writes the formatted message to standard error exactly as formatted, the
// guest's screen ended first, and ends the program with status 1 through
// the normal exit path.
[[noreturn]] void panic(const char *format, ...) __attribute__((format(printf, 1, 2)));

// For tests and fuzzers, which take the place of the exit: the hook receives
// the formatted message and must not return (it throws or jumps away).  With
// no hook set, panic writes the message and exits.
using panic_hook_t = void (*)(const char *message);
void panic_set_hook(panic_hook_t hook);
