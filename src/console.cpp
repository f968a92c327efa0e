// The guest console on the host terminal.
//
// Design notes
//
// Input: the terminal runs in raw mode (no line editing, no echo) from
// console_init to exit, with the signal keys left on so that Ctrl-C, Ctrl-Z
// and Ctrl-\ stay with the host.  Bytes are read from standard input into a
// small buffer and translated one key at a time.
//
// Invariants:
//
//   1. console_status is true exactly when console_read would return without
//      waiting: a byte in our own buffer, a byte the host has ready, or end
//      of input (where every read gives 0xFF).  Reading ahead never hides a
//      key from the status.
//   2. Every way out of the program after console_init puts the terminal
//      back into line mode with echo: the exit handler, the stop signals
//      (restored before the signal takes its course) and Ctrl-Z (restored
//      before stopping, raw again on continue).
//   3. A guest blocked on a key costs no host time: the read waits in poll,
//      which also watches the stop signals, so Ctrl-C ends it at once.
//   4. Output is unbuffered: every guest byte reaches the terminal before the
//      guest's next instruction.
//
// Keys in:   0x7F -> 0x08, 0x0A -> 0x0D, ESC [ A/B/C/D -> 0x0B/0x0A/0x0C/0x08,
//            ESC x -> ESC (x dropped), any other ESC [ sequence is fatal.
//
// Output: the guest speaks the ADM-3A terminal's cursor codes; a state
// machine turns them into ANSI sequences.  Its state carries over from one
// byte to the next for the whole run.  The states and their transitions:
//
//   OUT_TEXT       ESC: nothing written, to OUT_ESC
//                  a printable byte (0x20-0x7E): written
//                  any other byte: its code translation, else written
//   OUT_ESC        ESC: nothing written, back to OUT_TEXT
//                  "=": nothing written, to OUT_ROW
//                  a code from the table: its translation, the state stays
//                  ESC
//                  any other byte: written, the state stays ESC
//   OUT_ROW        any byte: kept as the row (offset 32), to OUT_COLUMN
//   OUT_COLUMN     any byte: the column (offset 32); the ANSI address
//                  ESC [ row ; column H is written, to OUT_ADDRESSED
//   OUT_ADDRESSED  "=": nothing written, to OUT_ROW (another address
//                  without a new ESC)
//                  any other byte: to OUT_TEXT and handled there

#include "console.h"

#include "main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static int console_in_fd = 0;
static int console_out_fd = 1;

// Set once raw mode is on, so that the signal paths know there is a
// terminal to give back.
static volatile sig_atomic_t console_raw;

// Output state machine: see the design notes.
enum console_out_state : int {
    OUT_TEXT,
    OUT_ESC,
    OUT_ROW,
    OUT_COLUMN,
    OUT_ADDRESSED,
};
static console_out_state escape;
static uint8_t row;

// Bytes already taken from standard input but not yet given to the guest.
// The key status counts them, so reading ahead never hides a key.
static uint8_t console_input[256];
static unsigned console_input_pos;
static unsigned console_input_len;
static bool console_input_eof;

void console_set_fds(int in_fd, int out_fd) {
    console_in_fd = in_fd;
    console_out_fd = out_fd;
}

void console_reset() {
    escape = OUT_TEXT;
    row = 0;
    console_input_pos = 0;
    console_input_len = 0;
    console_input_eof = false;
}

// when is TCSANOW, or TCSAFLUSH to also drop input that arrived meanwhile.
static void console_set_modes(bool line_mode, int when = TCSANOW) {
    termios modes;
    if (tcgetattr(console_in_fd, &modes) != 0) {
        return;
    }
    if (line_mode) {
        modes.c_lflag |= ICANON | ECHO;
    } else {
        modes.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    }
    tcsetattr(console_in_fd, when, &modes);
}

void console_init() {
    atexit(console_exit_handler);
    console_set_modes(false);
    console_raw = 1;
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void console_exit_handler() { console_set_modes(true); }

void console_suspend() {
    if (console_raw) {
        int saved = errno;
        console_set_modes(true);
        errno = saved;
    }
}

void console_resume() {
    if (console_raw) {
        int saved = errno;
        // Keys typed in the moment between the shell's fg and this switch
        // were meant for the line-mode terminal.  Switching modes over such
        // pending input was seen to freeze the terminal's input now and then
        // under load (about 2 runs in 100); dropping it made that go away.
        console_set_modes(false, TCSAFLUSH);
        errno = saved;
    }
}

// --- Input ------------------------------------------------------------------

uint8_t console_status() {
    if (console_input_pos < console_input_len || console_input_eof) {
        return 0xFF;
    }
    // Anything poll reports (data, hang-up, an error, a closed descriptor)
    // means the next read returns at once, with a byte or with end of input.
    pollfd p = {console_in_fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && p.revents) {
        return 0xFF;
    }
    return 0x00;
}

// The next byte from standard input, 0xFF at end of input.  The wait also
// watches the stop signals, so Ctrl-C ends a guest blocked on a key at once.
static uint8_t console_next_byte() {
    for (;;) {
        if (console_input_pos < console_input_len) {
            return console_input[console_input_pos++];
        }
        if (console_input_eof) {
            return 0xFF;
        }
        main_check_stop();
        pollfd fds[2] = {{console_in_fd, POLLIN, 0}, {main_wake_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                console_input_eof = true;
            }
            continue;
        }
        if (fds[1].revents) {
            main_check_stop();
        }
        if (!fds[0].revents) {
            continue;
        }
        ssize_t got = read(console_in_fd, console_input, sizeof console_input);
        if (got > 0) {
            console_input_pos = 0;
            console_input_len = (unsigned)got;
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of file, a hang-up or a broken descriptor: no more keys.
            console_input_eof = true;
        }
    }
}

uint8_t console_read() {
    uint8_t c = console_next_byte();
    switch (c) {
    case 0x7F:
        return 0x08;
    case 0x0A:
        return 0x0D;
    case 0x1B:
        break;
    default:
        return c;
    }
    if (console_next_byte() != '[') {
        return 0x1B;
    }
    uint8_t code = console_next_byte();
    switch (code) {
    case 'A':
        return 0x0B;
    case 'B':
        return 0x0A;
    case 'C':
        return 0x0C;
    case 'D':
        return 0x08;
    default:
        panic("Unhandled console read escape code: 0x%02x\n", code);
    }
}

// --- Output -----------------------------------------------------------------

static void console_emit(const char *bytes, size_t count) {
    while (count > 0) {
        ssize_t done = write(console_out_fd, bytes, count);
        if (done > 0) {
            bytes += done;
            count -= (size_t)done;
            continue;
        }
        if (done < 0 && errno == EINTR) {
            // A blocked terminal (flow control) must not keep Ctrl-C waiting.
            main_check_stop();
            continue;
        }
        if (done < 0 && errno == EAGAIN) {
            pollfd fds[2] = {{console_out_fd, POLLOUT, 0}, {main_wake_fd(), POLLIN, 0}};
            poll(fds, 2, -1);
            main_check_stop();
            continue;
        }
        // Output errors are not the guest's business; a broken pipe is
        // noticed through its signal.
        main_check_stop();
        return;
    }
}

// The guest's control codes that become something else on the host
// terminal.  Every other byte is written as it is.
static const struct {
    uint8_t code;
    const char *host;
} console_out_codes[] = {
    {0x0B, "\x1b[A"},           // cursor up
    {0x0C, "\x1b[C"},           // cursor right
    {0x1A, "\x1b[2J\x1b[H"},    // clear screen, then home
    {0x1E, "\x1b[H"},           // home
    {0xA4, "\xa9"},
};

// A byte in OUT_TEXT or OUT_ESC that starts no sequence.
static void console_write_code(uint8_t c) {
    if (c < 0x20 || c > 0x7E) {
        for (const auto &k : console_out_codes) {
            if (k.code == c) {
                console_emit(k.host, strlen(k.host));
                return;
            }
        }
    }
    char b = (char)c;
    console_emit(&b, 1);
}

void console_write(uint8_t c) {
    switch (escape) {
    case OUT_ROW:
        row = c;
        escape = OUT_COLUMN;
        return;
    case OUT_COLUMN: {
        char seq[32];
        int n = snprintf(seq, sizeof seq, "\x1b[%d;%dH", (int)row - 31, (int)c - 31);
        console_emit(seq, (size_t)n);
        escape = OUT_ADDRESSED;
        return;
    }
    case OUT_ADDRESSED:
        if (c == '=') {
            escape = OUT_ROW;
            return;
        }
        escape = OUT_TEXT;
        break;
    case OUT_ESC:
        if (c == 0x1B) {
            escape = OUT_TEXT;
            return;
        }
        if (c == '=') {
            escape = OUT_ROW;
            return;
        }
        break;
    case OUT_TEXT:
        break;
    }
    if (c == 0x1B) {
        escape = OUT_ESC;  // only reached in OUT_TEXT
        return;
    }
    console_write_code(c);
}
