// The guest console on the host terminal.
//
// Design notes
//
// Input from a terminal: raw mode from console_init to exit, set up for a
// CP/M keyboard.  Every key reaches the guest as its byte: no flow control
// (Ctrl-S, Ctrl-Q), no suspend or quit key (Ctrl-Z, Ctrl-\), no
// literal-next or discard key, no CR/LF mapping, no stripping of the eighth
// bit.  Only the interrupt key stays with the host, so Ctrl-C ends the
// program; or the key the user chose in its place (console_set_interrupt_key,
// CPMBOX_INTR), and then Ctrl-C is a key for the guest.  The modes found at
// start, that interrupt key included, are kept and put back whenever the
// terminal is given back, with line editing and echo on whatever they were.
//
// Input from a script (standard input a pipe or a file): the text is given
// to the guest as a user at a terminal would type it, one line at a time,
// each only once the guest waits for input.  A line is the bytes up to and
// including the next CR or LF.  The guest waits when
//   - it reads a key and no byte of the line let through is left, or
//   - it asks for the key status CONSOLE_IDLE_POLLS times in a row with
//     nothing to give, with no console output and no disk transfer in
//     between (a program polling for a key; a program that prints or works
//     on its files between polls is busy).
// Until then the status says no key, so a DIR, a TYPE or a batch is not cut
// short by the next line.  The rule counts guest requests only, never time,
// so a script gives the same screen on every run and under both programs.
// Once the script has run out, the next wait ends the program as Ctrl-C
// does.
//
// Invariants:
//
//   1. From a terminal, console_status is true only when console_read would
//      return without waiting: a whole key in our own buffer, or end of input
//      (where every read gives 0xFF).  A key in our buffer is reported at
//      once; reading ahead never hides one, and a dropped sequence or half a
//      sequence is not a key (an ESC alone becomes one once its wait is
//      over, see "Keys in").  What is still at the host is seen at the next
//      request that asks the host (see "Asking the host" below): for a guest
//      polling flat out at the latest the CONSOLE_HOST_POLLS-th request, a
//      few hundred instructions, half a millisecond of its own time.  So the
//      status does not say a key exactly when a read would not wait: for up
//      to that many requests it may say no key while one waits at the host.
//   2. From a script, no byte is lost or made up: every byte of the script
//      reaches the guest (translated, or dropped in a sequence), and at its
//      end the program stops instead of inventing keys.
//   3. Every way out of the program after console_init puts the terminal
//      back into line mode with echo: main's exit list, the stop signals
//      (restored before the signal takes its course) and SIGTSTP (restored
//      before stopping, raw again on continue).
//   4. A guest blocked on a key costs no host time: the read waits in poll,
//      which also watches the stop signals, so Ctrl-C ends it at once.
//   5. Output is never held back long: on a pipe every guest byte is
//      written before the guest's next instruction; on a terminal every
//      change is drawn before the console waits for a key or asks the host
//      for one, and otherwise by the run loops: the paced one before a
//      sleep once CONSOLE_DRAW_MS (a tick of the coarse clock more) have
//      gone by since the last drawing, so within that and a slice.
//   6. Before the program ends, or prints a message of its own while the
//      guest's screen is up, console_end_screen puts the host terminal back:
//      the screen drawn up to date, attributes reset, the cursor shown and
//      on a fresh line below the guest's screen (or on the line the
//      message's own line feed starts), output processing on.
//      So every message starts at column 0 and every line of it ends with
//      CR LF.  The signal paths do the same through console_suspend.
//   7. Output that cannot be written is never taken for written.  A write
//      that fails ends the program: by the stop signal that came with the
//      failure if it has arrived (SIGPIPE from a pipe without a reader,
//      SIGHUP from a terminal that hung up), else through panic with a
//      message naming the error (status 1).  Once the program is ending, a
//      failed write is let go.
//
// Asking the host: a poll() costs far more than the few instructions of a
// guest loop on IN A,(0) (at the paced rate such a loop asks 250000 times a
// second), so a terminal's status is answered from our own buffer, and the
// host is asked (poll, no waiting) only when nothing is there to give and
//   - it is the first such request since the guest did anything else with
//     the console or the disks (a read, output, a sector): a program that
//     polls between other work gets a fresh answer every time, for a cost
//     no higher than that work's own system calls;
//   - or CONSOLE_HOST_POLLS such requests in a row have gone by since the
//     host was last asked: the bound for a guest polling flat out;
//   - or the host's coarse clock (a tick of a few milliseconds, read without
//     a system call) has moved on since then, looked at every
//     CONSOLE_CLOCK_POLLS-th request: the bound in time for a guest that
//     polls rarely, between long computations, where counting requests
//     alone would take long;
//   - or it is the first since the paced run loop last waited
//     (console_time_passed): the guest runs a few thousand instructions
//     every few milliseconds, so what it polls for between its own work has
//     mostly come while it stood still, and a look at the clock every few
//     requests would find it only some requests later, a slice or two.
// In between the guest learns nothing new.  A script never asks here (its
// status comes from memory, by the rule above).
//
// Keys in:   0x7F -> 0x08, 0x0A -> 0x0D,
//            ESC [ A/B/C/D (or ESC O A/B/C/D) -> 0x0B/0x0A/0x0C/0x08,
//            any other ESC [ or ESC O sequence: read to its end (parameter
//            and intermediate bytes 0x20-0x3F, then a final byte 0x40-0x7E)
//            and dropped whole, and so is the Linux console's ESC [ [ and
//            a letter; a byte outside those ranges ends a sequence early
//            and is the next key,
//            ESC x -> ESC, then x as a key of its own (x starts no
//            sequence; ESC ESC is two Esc keys), any other byte unchanged.
// Where a sequence stops is decided by the bytes after it.  A terminal's
// Esc key sends ESC alone and its cursor and function keys send their whole
// sequence in one write, so from a terminal a sequence that has had no
// byte for CONSOLE_KEY_WAIT_MS is complete as it stands: an ESC alone is
// the Esc key (0x1B), a cut-off ESC [ or ESC O sequence is dropped, just as
// the end of input does.  The wait is counted from the last bytes taken
// from the host; what came by then is cut off from what comes later
// (console_input_cut), so a later byte never joins a key the status has
// already reported.  A script has no time: the next byte decides, and the
// end of input cuts off what is left.
//
// Output: every guest byte goes through the guest's terminal (terminal.cpp),
// which changes the guest's screen (screen.cpp).  When standard output is a
// terminal, that screen is what the user sees: the renderer draws it at the
// top left of the window, changes only, coalesced (see console_draw), and
// the whole of it again after a resize (SIGWINCH) or a continue after a
// stop (SIGCONT); so the host terminal is driven only by the renderer's own
// sequences.  While the screen is up the terminal's output processing is
// off; the modes are put back at the end.  When standard output is not a
// terminal, the guest's terminal also gives its byte stream (the ANSI
// sequences that do the same as the guest's codes), written as it comes,
// so logs keep their form.  Whether the host shows text in UTF-8 is read
// once, in console_init, from the locale the user runs under (LC_ALL,
// LC_CTYPE, LANG: its CODESET); scripted runs and log files get the same
// characters as a terminal would.  At the end the screen's text goes to the
// CPMBOX_SCREEN file, when one is named (snapshot.cpp).
//
// Every wait here watches the stop module's wake pipe and checks for a stop
// (stop.h); a failed write ends the run through panic.h.

#include "console.h"

#include "panic.h"
#include "screen.h"
#include "snapshot.h"
#include "quote.h"
#include "stop.h"
#include "terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

static int console_in_fd = 0;
static int console_out_fd = 1;

// --- Terminal modes ---------------------------------------------------------

// Set once raw mode is on, so that the signal paths know there is a
// terminal to give back.
static volatile sig_atomic_t console_raw;
// The modes found at start (only valid with console_raw set).
static termios console_saved_modes;
// Set once standard output has failed and the program ends for it, or once
// the program ends anyway (the exit handler): from then on a failed write is
// not reported again.
static bool console_output_gone;
// Standard output is a terminal: the guest's screen is drawn on it.
static bool console_screen;
static bool console_utf8;
// The terminal's interrupt key while the guest runs; -1 keeps the one found
// at start.
static int console_interrupt_key = -1;

int console_set_interrupt_key(const char *text, const char **why) {
    // stty's notation for one key: ^ and a character (^? is DEL, ^c the
    // same as ^C), or the character itself.
    int key = -1;
    if (text[0] == '^' && text[1] != '\0' && text[2] == '\0') {
        key = text[1] == '?' ? 0x7F : text[1] & 0x1F;
    } else if (text[0] != '\0' && text[1] == '\0') {
        key = (uint8_t)text[0];
    }
    if (strcmp(text, "undef") == 0 || strcmp(text, "^-") == 0) {
        *why = "a run needs a key that ends it";
    } else if (key < 0 || (key >= 0x20 && key != 0x7F)) {
        // A printable key would end the run whenever the guest is given
        // that letter; "C" is more likely meant as ^C.
        *why = "give one control key as stty writes it, for example ^]";
    } else if (key == _POSIX_VDISABLE) {
        *why = "that is no key on this host";
    } else if (key == 0x1B) {
        *why = "the cursor and function keys start with ESC";
    } else {
        console_interrupt_key = key;
        return 0;
    }
    return -1;
}

static void console_set_line_mode() {
    termios modes = console_saved_modes;
    modes.c_lflag |= ICANON | ECHO;
    tcsetattr(console_in_fd, TCSANOW, &modes);
}

// when is TCSANOW, or TCSAFLUSH to also drop input that arrived meanwhile.
static void console_set_raw_mode(int when) {
    termios modes = console_saved_modes;
    // No line editing, no echo, and no extended input processing, which on
    // some hosts eats Ctrl-V and Ctrl-O (and holds Ctrl-Y) even without
    // line editing.  ISIG stays as it was: the interrupt key is the way out.
    modes.c_lflag &= ~(tcflag_t)(ICANON | ECHO | IEXTEN);
    // No flow control, no CR/LF mapping, all eight bits, no parity marks.
    modes.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK);
#ifdef IUCLC
    modes.c_iflag &= ~(tcflag_t)IUCLC;
#endif
    // Of the signal keys only the interrupt key is left: the suspend and
    // quit keys (Ctrl-Z, Ctrl-\ as the host has them) are bytes for the
    // guest.
    modes.c_cc[VQUIT] = _POSIX_VDISABLE;
    modes.c_cc[VSUSP] = _POSIX_VDISABLE;
#ifdef VDSUSP
    modes.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
    // The key the user chose to end the run with, in place of the host's
    // (which then reaches the guest as its byte); it works only with the
    // signal keys on.
    if (console_interrupt_key >= 0) {
        modes.c_cc[VINTR] = (cc_t)console_interrupt_key;
        modes.c_lflag |= ISIG;
    }
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    tcsetattr(console_in_fd, when, &modes);
}

// The output terminal (standard output, when it is one): only its output
// processing changes, off while the guest's screen is up.  Set after the
// input modes, which on the same terminal carry the output flags found at
// start.
static volatile sig_atomic_t console_out_raw;        // processing is off now
static volatile sig_atomic_t console_out_suspended;  // off again on continue
static tcflag_t console_saved_oflag;

static void console_set_output_processing(bool on) {
    termios modes;
    if (tcgetattr(console_out_fd, &modes) != 0) {
        return;
    }
    modes.c_oflag = on ? console_saved_oflag : console_saved_oflag & ~(tcflag_t)OPOST;
    tcsetattr(console_out_fd, TCSANOW, &modes);
}

// Whether fd is the same terminal as standard output.
static bool console_same_terminal(int fd) {
    struct stat a, b;
    return isatty(fd) && fstat(fd, &a) == 0 && fstat(console_out_fd, &b) == 0 &&
           a.st_rdev == b.st_rdev;
}

// Writes the bytes to the host's terminal or pipe, all of them.  final: on
// the ways out, where a stop signal must not be looked at again and a
// signal handler may be running, it writes what it can without waiting on
// anything but the write itself and gives up at the first error or
// interruption.  Otherwise a blocked terminal is waited for (stop_wait), a
// stop signal acts, and output that cannot be written ends the run.
static void console_emit(const char *bytes, size_t count, bool final) {
    while (count > 0) {
        ssize_t done = write(console_out_fd, bytes, count);
        if (done > 0) {
            bytes += done;
            count -= (size_t)done;
            continue;
        }
        if (final) {
            return;
        }
        if (done < 0 && errno == EINTR) {
            // A blocked terminal (flow control) must not keep Ctrl-C waiting.
            stop_check();
            continue;
        }
        if (done < 0 && errno == EAGAIN) {
            stop_wait(console_out_fd, POLLOUT, -1);
            stop_check();
            continue;
        }
        int error = done < 0 ? errno : EIO;
        // A reader that went away (SIGPIPE) or a terminal that hung up
        // (SIGHUP) ends the program with that signal's own status, once
        // the signal is here.
        stop_check();
        // Anything else (a full disk under a log file, a broken device, a
        // pipe whose SIGPIPE the caller ignores) loses the guest's output:
        // the run ends as a failure, not as if all went well.  Output that
        // goes out while the program already ends is let go, because exit
        // must not be entered twice.
        if (console_output_gone) {
            return;
        }
        console_output_gone = true;
        panic("Error: Failed to write the console output: %s\n",
              quote_host(strerror(error)).c_str());
    }
}

// UTF-8 when the user's locale says so (its CODESET).  A locale named in the
// environment but not installed here is judged by its name.  The program's
// own locale stays "C".
static bool console_locale_utf8() {
    bool utf8 = false;
    if (setlocale(LC_CTYPE, "")) {
        const char *codeset = nl_langinfo(CODESET);
        utf8 = codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
        setlocale(LC_CTYPE, "C");
        return utf8;
    }
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = getenv(name);
        if (value && *value) {
            for (const char *p = value; *p; p++) {
                if (strncasecmp(p, "UTF-8", 5) == 0 || strncasecmp(p, "utf8", 4) == 0) {
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

// --- Input state ------------------------------------------------------------

enum : unsigned { CONSOLE_BUFFER = 4096 };

// Bytes taken from standard input: [pos, free) may go to the guest, [free,
// len) are a script's lines not let through yet.  From a terminal free is
// always len.  The key status looks at all of [pos, free), so reading ahead
// never hides a key.
static uint8_t console_input[CONSOLE_BUFFER];
static unsigned console_input_pos;
static unsigned console_input_free;
static unsigned console_input_len;
static bool console_input_eof;

static bool console_script;
static unsigned console_idle_polls;  // status requests with nothing to give, in a row
static timespec
    console_host_asked;  // the coarse clock when a terminal's status last asked the host
static bool console_host_stale;      // the guest stood still since the host was last asked

// From a terminal: when the last bytes came from the host, and the end of
// the bytes whose wait is over (see "Keys in"): no byte at or after
// console_input_cut is part of a key before it.  0 when nothing is cut.
static timespec console_input_arrived;
static unsigned console_input_cut;
static unsigned console_key_wait_ms = CONSOLE_KEY_WAIT_MS;

void console_hold_standard_fds() {
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_NOCTTY);
        if (fd < 0) {
            return;  // no /dev/null here: they stay as the caller left them
        }
        if (fd > 2) {
            close(fd);
            return;
        }
        // fd was closed and is now held; the next lowest may be too.
    }
}

void console_set_fds(int in_fd, int out_fd) {
    console_in_fd = in_fd;
    console_out_fd = out_fd;
}

void console_set_script(bool script) { console_script = script; }

void console_reset() {
    terminal_reset();
    console_input_pos = 0;
    console_input_free = 0;
    console_input_len = 0;
    console_input_eof = false;
    console_script = false;
    console_idle_polls = 0;
    console_host_asked = timespec{};
    console_host_stale = false;
    console_input_arrived = timespec{};
    console_input_cut = 0;
    console_key_wait_ms = CONSOLE_KEY_WAIT_MS;
    console_interrupt_key = -1;
    console_output_gone = false;
    console_screen = false;
}

int console_prepare(char *message, size_t size, int (*drive_of_file)(dev_t, ino_t)) {
    const char *type_name = getenv("CPMBOX_TERMINAL");
    if (type_name && *type_name) {
        terminal_type_t type;
        if (terminal_type_by_name(type_name, &type) != 0) {
            snprintf(message, size,
                     "Error: Unknown terminal type in CPMBOX_TERMINAL: %s (known: %s)\n",
                     quote_host(type_name).c_str(), TERMINAL_TYPE_NAMES);
            return -1;
        }
        terminal_set_type(type);
    }
    return snapshot_open(getenv("CPMBOX_SCREEN"), message, size, drive_of_file);
}

// The window's size, for the renderer.
static void console_read_window() {
    winsize ws;
    if (ioctl(console_out_fd, TIOCGWINSZ, &ws) == 0) {
        screen_set_window(ws.ws_row, ws.ws_col);
    } else {
        screen_set_window(0, 0);
    }
}

void console_set_key_wait_ms(unsigned ms) { console_key_wait_ms = ms; }

void console_init() {
    console_script = !isatty(console_in_fd);
    terminal_reset();
    console_utf8 = console_locale_utf8();
    terminal_set_utf8(console_utf8);
    screen_set_utf8(console_utf8);
    if (tcgetattr(console_in_fd, &console_saved_modes) == 0) {
        console_set_raw_mode(TCSANOW);
        console_raw = 1;
    }
    termios out;
    if (isatty(console_out_fd) && tcgetattr(console_out_fd, &out) == 0) {
        console_saved_oflag = out.c_oflag;
        console_set_output_processing(false);
        console_out_raw = 1;
        console_screen = true;
        console_read_window();
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
}

// The end of the guest's screen on the host, as far as it is drawn: the
// renderer's closing bytes, the output processing back on.  Safe inside a
// signal handler.
static void console_end_drawn(bool newline_follows) {
    console_out_raw = 0;
    char bytes[SCREEN_END_MAX];
    // The caller's line feed makes the fresh line only where it is seen.
    size_t n = screen_end(newline_follows && console_same_terminal(2), bytes);
    console_emit(bytes, n, true);
    console_set_output_processing(true);
}

static void console_coarse_clock(timespec *now);
static timespec console_drawn_at;  // the coarse clock at the last drawing that sent anything

// Draws what changed; final: on the way out, where a failed write is let go.
static void console_render(bool final) {
    if (stop_take_redraw()) {
        console_read_window();
        screen_invalidate();
    }
    size_t n;
    const char *bytes = screen_render(&n);
    if (n > 0) {
        console_emit(bytes, n, final);
        console_coarse_clock(&console_drawn_at);
    }
}

void console_draw() {
    if (console_out_raw && console_screen) {
        console_render(false);
    }
}

void console_draw_when_due() {
    if (!console_screen) {
        return;
    }
    if (stop_redraw_pending()) {
        console_draw();
        return;
    }
    timespec now;
    console_coarse_clock(&now);
    long ms = (long)(now.tv_sec - console_drawn_at.tv_sec) * 1000 +
              (now.tv_nsec - console_drawn_at.tv_nsec) / 1000000;
    if (ms >= (long)CONSOLE_DRAW_MS) {
        console_draw();
    }
}

void console_end_screen(bool newline_follows) {
    if (!console_out_raw) {
        return;
    }
    int saved = errno;
    if (console_screen) {
        console_render(true);
    }
    console_end_drawn(newline_follows);
    errno = saved;
}

bool console_save_screen() {
    if (!snapshot_wanted()) {
        return true;
    }
    static char text[SCREEN_TEXT_MAX];
    size_t n = screen_text(console_utf8, text);
    static char message[MESSAGE_MAX];
    if (snapshot_write(text, n, message, sizeof message) != 0) {
        fputs(message, stderr);
        return false;
    }
    return true;
}

void console_exit_handler() {
    console_output_gone = true;
    console_end_screen(false);
    if (console_raw) {
        console_set_line_mode();
    }
}

void console_suspend() {
    int saved = errno;
    if (console_out_raw) {
        console_end_drawn(false);
        console_out_suspended = 1;
    }
    if (console_raw) {
        console_set_line_mode();
    }
    errno = saved;
}

void console_resume() {
    if (console_raw) {
        int saved = errno;
        // Keys typed in the moment between the shell's fg and this switch
        // were meant for the line-mode terminal.  Switching modes over such
        // pending input was seen to freeze the terminal's input now and then
        // under load (about 2 runs in 100); dropping it made that go away.
        console_set_raw_mode(TCSAFLUSH);
        errno = saved;
    }
    if (console_out_suspended) {
        int saved = errno;
        console_out_suspended = 0;
        console_set_output_processing(false);
        console_out_raw = 1;
        // The shell has written over the screen: all of it is drawn again
        // at the next drawing.
        screen_invalidate();
        errno = saved;
    }
}

void console_guest_busy() {
    console_idle_polls = 0;
    // A disk or device transfer may wait on the host (a FIFO, a printer
    // command): what the guest wrote is on the screen first.
    console_draw();
}

void console_time_passed() { console_host_stale = true; }

// --- Reading from the host --------------------------------------------------

// No byte can join the ones in the buffer: end of input, or a buffer full
// from pos on.
static bool console_input_final() {
    return console_input_eof || console_input_len - console_input_pos == CONSOLE_BUFFER;
}

// No byte can join the ones the guest may have: every byte taken is let
// through, and no more can be taken.
static bool console_guest_final() {
    return console_input_free == console_input_len && console_input_final();
}

// Reads what standard input has, after moving the unread bytes to the front
// of the buffer.  timeout_ms -1 waits for it (watching the stop signals, so
// Ctrl-C ends a guest blocked on a key at once), 0 only takes what is ready,
// more waits at most that long (or less, when a signal comes).  True when
// bytes arrived or end of input was met.
static bool console_fill(int timeout_ms) {
    if (console_input_pos > 0) {
        memmove(console_input, console_input + console_input_pos,
                console_input_len - console_input_pos);
        console_input_free -= console_input_pos;
        console_input_len -= console_input_pos;
        console_input_cut = console_input_cut > console_input_pos
                                ? console_input_cut - console_input_pos
                                : 0;
        console_input_pos = 0;
    }
    if (console_input_final()) {
        return false;
    }
    for (;;) {
        stop_check();
        if (timeout_ms != 0) {
            // The guest waits for a key: it sees what it wrote first, and a
            // resize or a continue meanwhile (which ends the poll) is drawn.
            console_draw();
        }
        switch (stop_wait(console_in_fd, POLLIN, timeout_ms < 0 ? -1 : timeout_ms * 1000L)) {
        case STOP_WAIT_STOPPED:
            stop_check();  // ends the program
            continue;
        case STOP_WAIT_SIGNAL:
            if (timeout_ms > 0) {
                return false;  // the caller counts what is left of its wait
            }
            continue;
        case STOP_WAIT_TIMEOUT:
            return false;
        case STOP_WAIT_READY:
            // Anything the wait reports (data, hang-up, an error, a closed
            // descriptor) means the read returns at once, with bytes or
            // with end of input.
            break;
        }
        ssize_t got = read(console_in_fd, console_input + console_input_len,
                           CONSOLE_BUFFER - console_input_len);
        if (got > 0) {
            console_input_len += (unsigned)got;
            if (!console_script) {
                console_input_free = console_input_len;
                clock_gettime(CLOCK_MONOTONIC, &console_input_arrived);
            }
            return true;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of file, a hang-up or a broken descriptor: no more keys.
            console_input_eof = true;
            return true;
        }
        if (timeout_ms >= 0) {
            return false;
        }
    }
}

// Lets the script's next line through: the bytes up to and including the
// next CR or LF, or to the end of input, or as much as the buffer holds.
// Waits for the host to deliver the whole line, so what the guest sees never
// depends on how the writer of a pipe is timed.  False when the script has
// nothing left.
static bool console_release_line() {
    unsigned from = console_input_free - console_input_pos;
    for (;;) {
        for (unsigned k = console_input_pos + from; k < console_input_len; k++) {
            if (console_input[k] == 0x0D || console_input[k] == 0x0A) {
                console_input_free = k + 1;
                return true;
            }
        }
        from = console_input_len - console_input_pos;
        if (console_input_final()) {
            bool any = console_input_free < console_input_len;
            console_input_free = console_input_len;
            return any;
        }
        console_fill(-1);
    }
}

// --- Key translation --------------------------------------------------------

enum console_scan_result {
    SCAN_KEY,   // a key for the guest
    SCAN_DROP,  // a sequence with no key for the guest
    SCAN_MORE,  // the bytes so far may start a sequence; more are needed
};

// The single bytes the guest gets in place of the host's.
static const struct {
    uint8_t host, guest;
} console_key_codes[] = {
    {0x7F, 0x08},  // delete -> backspace
    {0x0A, 0x0D},  // line feed -> carriage return
};

// The four cursor keys, by the final byte of ESC [ or ESC O.
static const char console_cursor_finals[] = "ABCD";
static const uint8_t console_cursor_codes[] = {0x0B, 0x0A, 0x0C, 0x08};  // up, down, right, left

// The key at the front of the n > 0 bytes at p.  final: no byte will follow
// them.  Sets the number of bytes it takes and, for SCAN_KEY, the key.
static console_scan_result console_scan(const uint8_t *p, unsigned n, bool final, unsigned *used,
                                        uint8_t *key) {
    if (p[0] != 0x1B) {
        *used = 1;
        *key = p[0];
        for (const auto &k : console_key_codes) {
            if (k.host == p[0]) {
                *key = k.guest;
            }
        }
        return SCAN_KEY;
    }
    if (n < 2) {
        if (!final) {
            return SCAN_MORE;
        }
        *used = 1;  // ESC at end of input
        *key = 0x1B;
        return SCAN_KEY;
    }
    if (p[1] != '[' && p[1] != 'O') {
        *used = 1;  // the Esc key; the byte after it is a key of its own
        *key = 0x1B;
        return SCAN_KEY;
    }
    unsigned k = 2;
    if (k < n) {
        const char *hit = p[k] ? strchr(console_cursor_finals, p[k]) : nullptr;
        if (hit) {
            *used = 3;
            *key = console_cursor_codes[hit - console_cursor_finals];
            return SCAN_KEY;
        }
    }
    if (p[1] == '[' && k < n && p[k] == '[') {
        k++;  // the Linux console's function keys: ESC [ [ and one letter
    } else {
        while (k < n && p[k] >= 0x20 && p[k] <= 0x3F) {
            k++;  // parameter and intermediate bytes
        }
    }
    if (k == n) {
        if (!final) {
            return SCAN_MORE;
        }
        *used = n;  // cut off by the end of input
        return SCAN_DROP;
    }
    // A final byte ends the sequence; anything else is not part of it and
    // is the next key.
    *used = p[k] >= 0x40 && p[k] <= 0x7E ? k + 1 : k;
    return SCAN_DROP;
}

// Drops the sequences at the front of the bytes the guest may have.  The
// result of the scan of what is left: SCAN_KEY (a key is there), SCAN_MORE
// (the start of a sequence), or SCAN_DROP for nothing left.
static console_scan_result console_skip_dropped(unsigned *used, uint8_t *key) {
    for (;;) {
        unsigned n = console_input_free - console_input_pos;
        if (n == 0) {
            return SCAN_DROP;
        }
        bool final = console_guest_final();
        if (console_input_cut > console_input_pos) {
            n = console_input_cut - console_input_pos;  // what came later is not part of it
            final = true;
        }
        console_scan_result r =
            console_scan(console_input + console_input_pos, n, final, used, key);
        if (r != SCAN_DROP) {
            return r;
        }
        console_input_pos += *used;
    }
}

// The status of a script: see the design notes.
static uint8_t console_script_status() {
    unsigned used;
    uint8_t key;
    for (;;) {
        if (console_skip_dropped(&used, &key) != SCAN_DROP) {
            return 0xFF;
        }
        if (++console_idle_polls < CONSOLE_IDLE_POLLS) {
            return 0x00;
        }
        console_idle_polls = 0;
        if (!console_release_line()) {
            stop_end_of_input();
        }
    }
}

// A clock that is cheap to read (no system call) and moves in ticks of a few
// milliseconds.
static void console_coarse_clock(timespec *now) {
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, now);
#else
    clock_gettime(CLOCK_MONOTONIC, now);
#endif
}

// Whether a terminal's status request with nothing to give asks the host:
// see "Asking the host" in the design notes.  Counts the request.
static bool console_host_due() {
    unsigned idle = console_idle_polls++;
    timespec now;
    if (idle != 0 && idle < CONSOLE_HOST_POLLS && !console_host_stale) {
        // Even the cheap clock costs as much as the rest of the request, so
        // it is read at every CONSOLE_CLOCK_POLLS-th only.
        if (idle % CONSOLE_CLOCK_POLLS != 0) {
            return false;
        }
        console_coarse_clock(&now);
        if (now.tv_nsec == console_host_asked.tv_nsec && now.tv_sec == console_host_asked.tv_sec) {
            return false;
        }
    } else {
        console_coarse_clock(&now);
    }
    console_host_asked = now;
    console_host_stale = false;
    console_idle_polls = 1;  // the next count of CONSOLE_HOST_POLLS starts here
    return true;
}

// From a terminal: the milliseconds left until the bytes taken last have had
// their wait (see "Keys in"), 0 once it is over.
static int console_key_wait_left_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long passed_ns = (long long)(now.tv_sec - console_input_arrived.tv_sec) * 1000000000LL +
                          (now.tv_nsec - console_input_arrived.tv_nsec);
    long long left_ns = (long long)console_key_wait_ms * 1000000LL - passed_ns;
    return left_ns <= 0 ? 0 : (int)((left_ns + 999999) / 1000000);
}

// The start of a sequence is at the front and nothing more came: once its
// wait is over, everything taken so far is cut off from what comes later.
// True when it was cut.
static bool console_cut_if_waited() {
    if (console_key_wait_left_ms() > 0) {
        return false;
    }
    console_input_cut = console_input_len;
    return true;
}

uint8_t console_status() {
    if (console_script) {
        return console_script_status();
    }
    unsigned used;
    uint8_t key;
    bool asked = false;
    for (;;) {
        console_scan_result r = console_skip_dropped(&used, &key);
        if (r == SCAN_KEY) {
            return 0xFF;
        }
        if (r == SCAN_DROP && console_input_eof) {
            return 0xFF;  // end of input: a read gives 0xFF at once
        }
        // Nothing, or the start of a sequence: is there more at the host?
        // Once asked, keep taking what it has until it has nothing more.
        if (!asked) {
            if (!console_host_due()) {
                return 0x00;
            }
            console_draw();  // what the guest wrote, before it learns of a key
        }
        asked = true;
        if (!console_fill(0)) {
            if (r == SCAN_MORE && console_cut_if_waited()) {
                continue;  // an Esc key, or a cut-off sequence to drop
            }
            return 0x00;
        }
    }
}

uint8_t console_read() {
    console_idle_polls = 0;
    for (;;) {
        unsigned used;
        uint8_t key;
        console_scan_result r = console_skip_dropped(&used, &key);
        if (r == SCAN_KEY) {
            console_input_pos += used;
            return key;
        }
        if (r == SCAN_DROP && console_guest_final()) {
            // Nothing left at all.  A script ends here; a terminal that
            // has gone reads as 0xFF.
            if (console_script) {
                stop_end_of_input();
            }
            return 0xFF;
        }
        if (console_script) {
            console_release_line();
        } else if (r == SCAN_DROP) {
            console_fill(-1);
        } else if (!console_fill(console_key_wait_left_ms())) {
            console_cut_if_waited();  // or a signal cut the wait short: wait on
        }
    }
}

// --- Output -----------------------------------------------------------------


void console_write(uint8_t c) {
    console_idle_polls = 0;
    if (console_screen) {
        terminal_write(c, nullptr);
        return;
    }
    char bytes[TERMINAL_OUT_MAX];
    size_t n = terminal_write(c, bytes);
    if (n > 0) {
        console_emit(bytes, n, false);
    }
}
