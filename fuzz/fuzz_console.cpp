// Arbitrary byte streams through the console: the first input byte picks
// the direction, the rest is fed to the output state machine (one call per
// byte, state carried) or typed as keys through a pipe, as from a terminal
// or as a script.  Output must be the bytes themselves or the known ANSI
// sequences; keys never stop the program, and the key sequences that have
// no guest code are dropped whole.  Both directions are also compared byte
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

// The key translation as its table reads: the keys the bytes give, in
// order.  Without eof it stops before a sequence that is not complete yet,
// as a read would wait there; with it, a cut-off sequence is dropped.
std::string model_keys(const uint8_t *p, size_t n, bool eof) {
    std::string keys;
    auto final_byte = [](uint8_t c) { return c >= 0x40 && c <= 0x7E; };
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c != 0x1B) {
            keys += (char)(c == 0x7F ? 0x08 : c == 0x0A ? 0x0D : c);
            i++;
            continue;
        }
        if (i + 1 >= n) {
            if (!eof) {
                break;
            }
            keys += (char)0x1B;
            i++;
            continue;
        }
        uint8_t d = p[i + 1];
        if (d != '[' && d != 'O') {
            keys += (char)0x1B;  // the byte after ESC is lost
            i += 2;
            continue;
        }
        size_t j = i + 2;
        if (j < n && p[j] >= 'A' && p[j] <= 'D') {
            const char codes[] = {0x0B, 0x0A, 0x0C, 0x08};
            keys += codes[p[j] - 'A'];
            i = j + 1;
            continue;
        }
        if (d == '[' && j < n && p[j] == '[') {
            j++;  // ESC [ [ and one letter
        } else {
            while (j < n && p[j] >= 0x20 && p[j] <= 0x3F) {
                j++;
            }
        }
        if (j >= n) {
            if (!eof) {
                break;
            }
            i = n;
            continue;
        }
        i = final_byte(p[j]) ? j + 1 : j;  // anything else is the next key
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    panic_trap trap;  // a fatal stop is a finding: it ends the run uncaught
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
    // Keys: the typed bytes through a pipe.  Before the end of input, the
    // status says a key is waiting exactly when a read has one to give (a
    // read that would wait after a true status hangs the run); then, at the
    // end of input, the rest, and 0xFF for ever.
    const uint8_t *typed_bytes = data + 1;
    size_t typed_len = size - 1;
    std::string all = model_keys(typed_bytes, typed_len, true);
    int typed[2];
    if (pipe(typed) != 0) {
        abort();
    }
    if (write(typed[1], typed_bytes, typed_len) != (ssize_t)typed_len) {
        abort();
    }
    console_set_fds(typed[0], screen[1]);
    std::string keys;
    if (data[0] & 2) {
        // A script: the same keys, a line at a time, then nothing; one
        // status request per read never makes a line go through early.
        close(typed[1]);
        console_set_script(true);
        for (size_t k = 0; k < all.size(); k++) {
            console_status();
            keys += (char)console_read();
        }
        for (unsigned k = 0; k + 1 < CONSOLE_IDLE_POLLS; k++) {
            if (console_status() != 0x00) {
                abort();  // a key made up after the last one
            }
        }
    } else {
        while (console_status() == 0xFF) {
            keys += (char)console_read();
        }
        if (keys != model_keys(typed_bytes, typed_len, false)) {
            abort();
        }
        close(typed[1]);
        // The end of input is at the host now: a guest polling sees it
        // within CONSOLE_HOST_POLLS requests, and after every read at once.
        for (unsigned polls = 1; console_status() != 0xFF; polls++) {
            if (polls == CONSOLE_HOST_POLLS) {
                abort();
            }
        }
        while (keys.size() < all.size() + 2) {
            if (console_status() != 0xFF) {
                abort();  // bytes or end of input are always there to read
            }
            uint8_t key = console_read();
            if (key == 0x7F) {
                abort();  // delete is always translated
            }
            keys += (char)key;
        }
        all += "\xff\xff";
    }
    close(typed[0]);
    if (keys != all) {
        abort();
    }
    return 0;
}
