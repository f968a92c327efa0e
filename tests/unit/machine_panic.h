// Turns panic into an exception carrying its message, for the machine
// modules' unit tests.
#pragma once

#include "main.h"

#include <stdexcept>
#include <string>

struct panic_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_panic(const char *message) { throw panic_error(message); }

// Installs the hook for the lifetime of the object.
struct panic_catcher {
    panic_catcher() { panic_set_hook(throw_panic); }
    ~panic_catcher() { panic_set_hook(nullptr); }
};

// The panic message of f(), or "" if it returned normally.
template <typename F> std::string panic_message(F f) {
    panic_catcher catcher;
    try {
        f();
    } catch (const panic_error &e) {
        return e.what();
    }
    return "";
}
