// Arbitrary byte streams through the console: the first input byte picks
// the direction, the rest is fed to the output state machine (one call per
// byte, state carried) or typed as keys through a pipe.  Output must be the
// bytes themselves or the known ANSI sequences; a key read may stop only with
// the untranslated-escape message.
#include "console.h"
#include "main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

struct stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void on_panic(const char *message) { throw stopped(message); }

int screen[2] = {-1, -1};

void setup() {
    if (screen[0] >= 0) {
        return;
    }
    if (pipe(screen) != 0) {
        abort();
    }
    fcntl(screen[0], F_SETFL, O_NONBLOCK);
    fcntl(screen[1], F_SETFL, O_NONBLOCK);
    panic_set_hook(on_panic);
}

std::string drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(screen[0], buf, sizeof buf)) > 0) {
        out.append(buf, (size_t)n);
    }
    return out;
}

// Checks that out is a sequence of the pieces console_write may produce.
void check_output(const std::string &out) {
    size_t k = 0;
    while (k < out.size()) {
        if (out[k] != 0x1B) {
            k++;
            continue;
        }
        if (out.compare(k, 3, "\x1b[A") == 0 || out.compare(k, 3, "\x1b[C") == 0 ||
            out.compare(k, 3, "\x1b[H") == 0) {
            k += 3;
            continue;
        }
        if (out.compare(k, 4, "\x1b[2J") == 0) {
            k += 4;
            continue;
        }
        // ESC [ row ; col H with both numbers in -31..224.
        int row, col, used = 0;
        std::string rest = out.substr(k, 16);
        if (sscanf(rest.c_str(), "\x1b[%d;%dH%n", &row, &col, &used) == 2 && used > 0 && row >= -31 &&
            row <= 224 && col >= -31 && col <= 224) {
            k += (size_t)used;
            continue;
        }
        abort();  // an ESC the guest cannot have caused
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    if (size == 0 || size > 4096) {
        return 0;
    }
    console_set_fds(-1, screen[1]);
    console_reset();
    if (data[0] & 1) {
        for (size_t k = 1; k < size; k++) {
            console_write(data[k]);
            if ((k & 1023) == 0) {
                check_output(drain());
            }
        }
        std::string out = drain();
        // A sequence cut off at the end may leave a partial address behind,
        // but everything written so far is well formed.
        check_output(out);
        return 0;
    }
    // Keys: the typed bytes, then end of input, so no read can wait.  Every
    // read takes at least one byte until end of input, where 0xFF repeats.
    int typed[2];
    if (pipe(typed) != 0) {
        abort();
    }
    if (write(typed[1], data + 1, size - 1) != (ssize_t)(size - 1)) {
        abort();
    }
    close(typed[1]);
    console_set_fds(typed[0], screen[1]);
    try {
        for (size_t k = 0; k < size; k++) {
            if (console_status() != 0xFF) {
                abort();  // bytes or end of input are always there to read
            }
            if (console_read() == 0x7F) {
                abort();  // delete is always translated
            }
        }
    } catch (const stopped &e) {
        if (strncmp(e.what(), "Unhandled console read escape code: 0x", 38) != 0 ||
            strlen(e.what()) != 41) {
            abort();
        }
    }
    close(typed[0]);
    return 0;
}
