// The one fatal-error path and the one builder of the messages that refuse
// a start-up, on the ground floor: every module may call them, and they call
// nothing above them.  What must happen before a fatal message goes out (the
// guest's screen ended) is a hook that start-up sets, as the stop module's
// hooks are.
#pragma once

#include <climits>
#include <cstddef>

// Room for a one-line message that quotes two paths of the longest length
// the host accepts, every byte of them escaped (four bytes each, quote.h),
// and a reason: the size of every buffer a message is formatted into before
// it is printed.
enum : size_t { MESSAGE_MAX = 2 * 4 * PATH_MAX + 256 };

// Formats a refusal's one-line message ("Error: ...\n") into the caller's
// buffer of size bytes and gives -1, the refusing function's result.
int refuse(char *message, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes the formatted message to standard error exactly as formatted, the
// before-message hook called first, and ends the program with status 1
// through the normal exit path.
[[noreturn]] void panic(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Called once the message is formatted, just before it is written: main
// ends the guest's screen there, so the message starts on a line of its
// own.  nullptr (the default) calls nothing.
using panic_before_message_t = void (*)();
void panic_set_before_message(panic_before_message_t before);

// For tests and fuzzers, which take the place of the exit: the hook receives
// the formatted message and must not return (it throws or jumps away).  With
// no hook set, panic writes the message and exits.
using panic_hook_t = void (*)(const char *message);
void panic_set_hook(panic_hook_t hook);

// The rooms' state checks: each room that moves through states keeps them
// in one enumeration, and its check_..._state() holds its fields to the
// state at the entry points (as SQLite's assert_pager_state()).  In the
// sanitizer build a field out of step with the state ends the program with
// where it broke (abort, so the fault handlers give the terminal back);
// elsewhere the checks compile to nothing.
#ifdef CPMBOX_CHECK_STATES
#define STATE_CHECK(condition) \
    ((condition) ? (void)0 : panic_state_broken(#condition, __FILE__, __LINE__))
#else
#define STATE_CHECK(condition) ((void)sizeof(condition))  // not evaluated
#endif
[[noreturn]] void panic_state_broken(const char *condition, const char *file, int line);
