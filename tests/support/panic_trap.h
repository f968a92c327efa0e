// panic ends the program; under a test or a fuzzer it throws instead.  While
// a panic_trap lives, panic throws panic_stop with its message: the stop a
// test expects is read with panic_message, and one it does not expect fails
// that test (the exception reaches the test framework, or ends the fuzzer
// with a report) rather than ending the whole test program through exit.
// Traps nest; when the last one goes, panic exits again.
//
// Header only, so that the unit tests and the fuzzers use it without the
// rest of the test support.
#pragma once

#include <stdexcept>
#include <string>

#include "panic.h"

struct panic_stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class panic_trap {
  public:
    panic_trap() {
        if (depth()++ == 0) panic_set_hook(raise);
    }
    ~panic_trap() {
        if (--depth() == 0) panic_set_hook(nullptr);
    }
    panic_trap(const panic_trap &) = delete;
    panic_trap &operator=(const panic_trap &) = delete;

  private:
    [[noreturn]] static void raise(const char *message) { throw panic_stop(message); }
    static int &depth() {
        static int traps = 0;
        return traps;
    }
};

// The message of the panic that f() ends in, or "" if it returns normally.
template <typename F> std::string panic_message(F f) {
    panic_trap trap;
    try {
        f();
    } catch (const panic_stop &e) {
        return e.what();
    }
    return "";
}
