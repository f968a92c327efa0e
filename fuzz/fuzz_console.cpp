// Arbitrary byte streams through the console: the first input byte picks
// the direction, the rest is fed to the output state machine (one call per
// byte, state carried) or typed as keys through a pipe.  Output must be the
// bytes themselves or the known ANSI sequences; a key read may stop only with
// the untranslated-escape message.  Both directions are also compared byte
// for byte with small models written from the translation tables.
#include "console.h"
#include "panic_trap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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

// The output translation as its table reads, kept apart from the module's
// own code so the two can disagree.
struct output_model {
    int state = 0;  // 0 text, 1 ESC, 2 row next, 3 column next, 4 address written
    uint8_t row = 0;
    std::string out;

    // Text and ESC state: the control codes (and, in the ESC state, every
    // other byte too).
    void code(uint8_t c) {
        if (c == 0x0B) {
            out += "\x1b[A";
        } else if (c == 0x0C) {
            out += "\x1b[C";
        } else if (c == 0x1A) {
            out += "\x1b[2J\x1b[H";
        } else if (c == 0x1E) {
            out += "\x1b[H";
        } else if (c == 0x1B) {
            state = state == 0 ? 1 : 0;
        } else if (c == '=' && state == 1) {
            state = 2;
        } else if (c == 0xA4) {
            out += (char)0xA9;
        } else {
            out += (char)c;
        }
    }

    void write(uint8_t c) {
        if (state == 2) {
            row = c;
            state = 3;
        } else if (state == 3) {
            out += "\x1b[" + std::to_string((int)row - 31) + ";" + std::to_string((int)c - 31) + "H";
            state = 4;
        } else if (state == 4 && c == '=') {
            state = 2;
        } else {
            if (state == 4) {
                state = 0;
            }
            if (state == 0 && c >= 0x20 && c <= 0x7E) {
                out += (char)c;
            } else {
                code(c);
            }
        }
    }
};

// The key translation as its table reads: the keys the reads give, in
// order, and the message of the read that stops, if one does.  End of input
// reads as 0xFF.
struct key_model {
    std::string keys;
    std::string fatal;

    key_model(const uint8_t *typed, size_t n, size_t reads) {
        size_t pos = 0;
        auto next = [&]() -> uint8_t { return pos < n ? typed[pos++] : 0xFF; };
        for (size_t k = 0; k < reads; k++) {
            uint8_t c = next();
            if (c == 0x7F) {
                keys += (char)0x08;
            } else if (c == 0x0A) {
                keys += (char)0x0D;
            } else if (c != 0x1B) {
                keys += (char)c;
            } else if (next() != '[') {
                keys += (char)0x1B;
            } else {
                uint8_t third = next();
                const char *arrows = "ABCD";
                const char codes[] = {0x0B, 0x0A, 0x0C, 0x08};
                const char *hit = third ? strchr(arrows, third) : nullptr;
                if (!hit) {
                    char message[64];
                    snprintf(message, sizeof message, "Unhandled console read escape code: 0x%02x\n",
                             third);
                    fatal = message;
                    return;
                }
                keys += codes[hit - arrows];
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    panic_trap trap;
    setup();
    if (size == 0 || size > 4096) {
        return 0;
    }
    console_set_fds(-1, screen[1]);
    console_reset();
    if (data[0] & 1) {
        output_model model;
        std::string out;
        for (size_t k = 1; k < size; k++) {
            console_write(data[k]);
            model.write(data[k]);
            if ((k & 1023) == 0) {
                out += drain();
            }
        }
        out += drain();
        // A sequence cut off at the end may leave a partial address behind,
        // but everything written so far is well formed, and byte for byte
        // what the table gives.
        check_output(out);
        if (out != model.out) {
            abort();
        }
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
    key_model model(data + 1, size - 1, size);
    std::string keys, fatal;
    try {
        for (size_t k = 0; k < size; k++) {
            if (console_status() != 0xFF) {
                abort();  // bytes or end of input are always there to read
            }
            uint8_t key = console_read();
            if (key == 0x7F) {
                abort();  // delete is always translated
            }
            keys += (char)key;
        }
    } catch (const panic_stop &e) {
        if (strncmp(e.what(), "Unhandled console read escape code: 0x", 38) != 0 ||
            strlen(e.what()) != 41) {
            abort();
        }
        fatal = e.what();
    }
    close(typed[0]);
    if (keys != model.keys || fatal != model.fatal) {
        abort();
    }
    return 0;
}
