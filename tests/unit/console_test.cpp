#include "console.h"
#include "console_io_pipe.h"
#include "panic_trap.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

std::string written(const std::string &guest_bytes) {
    console_pipes pipes;
    for (char c : guest_bytes) {
        console_write((uint8_t)c);
    }
    return pipes.screen_bytes();
}

}  // namespace

// The output through the guest's terminal: text passes, the ADM-3A codes
// become ANSI sequences, and the cursor-address state carries from one byte
// (one call) to the next.  The screens these give are in
// terminal_screen_test.cpp.
TEST(ConsoleWrite, TranslatesGuestOutput) {
    struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"plain text", "Hello, world~", "Hello, world~"},
        {"controls that pass", "\x07\x08\x0a\x0d", "\x07\x08\x0a\x0d"},
        {"DEL and other controls show nothing", "\x7f\x0e\x0f\x05", ""},
        {"Latin-1 passes except 0xA4, C1 shows nothing", "\x80\xa5\x9b\xff\xa4", "\xa5\xff\xa9"},
        {"cursor up and right", "\x0b\x0c", "\x1b[A\x1b[C"},
        {"attributes off, clear screen, home", "\x1a", "\x1b[m\x1b[2J\x1b[H"},
        {"home", "\x1e", "\x1b[H"},
        {"address top left", "\x1b=  ", "\x1b[1;1H"},
        {"address row 24 col 48", "\x1b=\x37\x4f", "\x1b[24;48H"},
        {"= after an address is text", "\x1b=  =!!", "\x1b[1;1H=!!"},
        {"text after an address", "\x1b=  A", "\x1b[1;1HA"},
        {"ESC ESC is nothing", "\x1b\x1bX", "X"},
        {"ESC ESC ends in normal text: = is printed", "\x1b\x1b=", "="},
        {"ESC right after an address starts a new one", "\x1b=  \x1b=!!", "\x1b[1;1H\x1b[2;2H"},
        {"a code right after an address, then text", "\x1b=  \x0b=", "\x1b[1;1H\x1b[A="},
        {"ESC and an unknown letter show nothing; = after is text", "\x1bZ=  ", "=  "},
        {"= long after ESC is text", "\x1bZabc=!!", "abc=!!"},
        {"codes in the ESC state keep it", "\x1b\x0b\x0c=  ", "\x1b[A\x1b[C\x1b[1;1H"},
        {"controls inside an address act", std::string("\x1b=\x00 \x0d!", 6), "\r\x1b[1;2H"},
        {"row and column 0xFF clamp to the screen", "\x1b=\xff\xff", "\x1b[24;80H"},
        {"text = is printed", "a=b", "a=b"},
        {"ESC = in the middle of text", "ab\x1b=\"#cd", "ab\x1b[3;4Hcd"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(written(c.in), c.out) << c.name;
    }
}

// State survives between separate writes: a sequence split over calls
// behaves as one.
TEST(ConsoleWrite, StateCarriesAcrossCalls) {
    console_pipes pipes;
    console_write(0x1B);
    EXPECT_EQ(pipes.screen_bytes(), "");
    console_write('=');
    console_write(' ');
    EXPECT_EQ(pipes.screen_bytes(), "");
    console_write('!');
    EXPECT_EQ(pipes.screen_bytes(), "\x1b[1;2H");
    console_write('q');
    EXPECT_EQ(pipes.screen_bytes(), "q");
}

namespace {

// Feeds bytes through a pipe (then end of input) and collects what
// console_read returns until the input is used up, plus one read at the end.
std::vector<int> keys(const std::string &typed, size_t reads) {
    console_pipes pipes;
    pipes.type(typed);
    pipes.end_of_input();
    std::vector<int> got;
    for (size_t k = 0; k < reads; k++) {
        got.push_back(console_read());
    }
    return got;
}

}  // namespace

// Key translation: delete -> backspace, line feed -> carriage return, the
// four cursor keys -> the guest's cursor codes; ESC and a byte that starts
// no sequence -> ESC, then that byte as a key of its own; end of input
// reads as 0xFF.
TEST(ConsoleRead, TranslatesKeys) {
    struct {
        const char *name;
        std::string typed;
        std::vector<int> got;
    } cases[] = {
        {"plain bytes pass", "aZ\x08\x0d\x01", {'a', 'Z', 0x08, 0x0D, 0x01, 0xFF}},
        {"high bytes pass", "\x80\xfe", {0x80, 0xFE, 0xFF}},
        {"delete becomes backspace", "\x7f", {0x08, 0xFF}},
        {"line feed becomes carriage return", "\x0a", {0x0D, 0xFF}},
        {"cursor up", "\x1b[A", {0x0B, 0xFF}},
        {"cursor down", "\x1b[B", {0x0A, 0xFF}},
        {"cursor right", "\x1b[C", {0x0C, 0xFF}},
        {"cursor left", "\x1b[D", {0x08, 0xFF}},
        {"arrows back to back", "\x1b[A\x1b[Dx", {0x0B, 0x08, 'x', 0xFF}},
        {"ESC x gives ESC, then x", "\x1bxy", {0x1B, 'x', 'y', 0xFF}},
        {"ESC and a control byte", "\x1b\x0d\x1b\x7f", {0x1B, 0x0D, 0x1B, 0x08, 0xFF}},
        {"ESC ESC is two, the second may start a sequence", "\x1b\x1b\x1b[A",
         {0x1B, 0x1B, 0x0B, 0xFF}},
        {"ESC at end of input", "\x1b", {0x1B, 0xFF}},
        {"end of input stays end of input", "", {0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(keys(c.typed, c.got.size()), c.got) << c.name;
    }
}

// The keys of a PC keyboard that CP/M has no code for (Home, End, Insert,
// Delete, PgUp, PgDn, the function keys, with or without modifiers) send ESC
// [ or ESC O sequences: each is read to its final byte and dropped whole,
// and the key after it arrives as usual.  A byte that cannot be part of a
// sequence ends it early and is a key of its own.
TEST(ConsoleRead, DropsOtherKeySequences) {
    struct {
        const char *name;
        std::string typed;
        std::vector<int> got;
    } cases[] = {
        {"Home and End", "\x1b[H\x1b[Fk", {'k', 0xFF}},
        {"Home and End, application mode", "\x1bOH\x1bOFk", {'k', 0xFF}},
        {"Insert, Delete, PgUp, PgDn", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~k", {'k', 0xFF}},
        {"F1 to F4", "\x1bOP\x1bOQ\x1bOR\x1bOSk", {'k', 0xFF}},
        {"F5 and F12", "\x1b[15~\x1b[24~k", {'k', 0xFF}},
        {"Linux console F1 and F5", "\x1b[[A\x1b[[Ek", {'k', 0xFF}},
        {"with a modifier", "\x1b[1;5A\x1b[3;2~k", {'k', 0xFF}},
        {"intermediate byte", "\x1b[1 qk", {'k', 0xFF}},
        {"lower-case final byte", "\x1b[a\x1b[2~zk", {'z', 'k', 0xFF}},
        {"cursor keys in application mode", "\x1bOA\x1bOB\x1bOC\x1bOD", {0x0B, 0x0A, 0x0C, 0x08, 0xFF}},
        {"a control byte ends it and is a key", "\x1b[2\x0d", {0x0D, 0xFF}},
        {"an ESC ends it and starts the next", "\x1b[2\x1b[A", {0x0B, 0xFF}},
        {"a high byte ends it and is a key", "\x1b[1\xe9k", {0xE9, 'k', 0xFF}},
        {"delete after it is translated", "\x1b[5~\x7f", {0x08, 0xFF}},
        {"cut off by the end of input", "\x1b[15", {0xFF, 0xFF}},
        {"ESC [ at the end of input", "\x1b[", {0xFF}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(keys(c.typed, c.got.size()), c.got) << c.name;
    }
}

namespace {

// What a guest polling the status flat out learns from a terminal: 0xFF
// once one of CONSOLE_HOST_POLLS requests in a row says a key is waiting,
// 0x00 when none of them does.
uint8_t status_while_polling() {
    for (unsigned k = 0; k < CONSOLE_HOST_POLLS; k++) {
        if (console_status() == 0xFF) {
            return 0xFF;
        }
    }
    return 0x00;
}

}  // namespace

// The status does not count a dropped sequence or half a sequence as a key:
// a read would wait for the next key then.  (The wait for the rest of a
// sequence is made long here, so that no half of one is taken as complete
// however slowly the test runs.)
TEST(ConsoleStatus, SequencesAreNotKeys) {
    console_pipes pipes;
    console_set_key_wait_ms(600000);
    pipes.type("\x1b[5~");
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("\x1b[1");
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type(";2");
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("B");  // shift-down: dropped too
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("\x1b");  // an ESC whose wait is not over: a sequence may follow
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("[");
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("D");
    EXPECT_EQ(status_while_polling(), 0xFF);
    EXPECT_EQ(console_read(), 0x08);
    pipes.type("\x1bx");
    EXPECT_EQ(status_while_polling(), 0xFF);
    EXPECT_EQ(console_read(), 0x1B);
    EXPECT_EQ(console_status(), 0xFF);
    EXPECT_EQ(console_read(), 'x');
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("\x1b[");
    pipes.end_of_input();
    EXPECT_EQ(status_while_polling(), 0xFF);  // end of input: reads give 0xFF
    EXPECT_EQ(console_read(), 0xFF);
}

// From a terminal an ESC with nothing after it is the Esc key once
// CONSOLE_KEY_WAIT_MS have gone by since it came: a read waits that long
// and gives 0x1B, and the status says a key once the wait is over.  What
// has come by then is cut off from what comes later: a later "[A" does not
// make the reported Esc key a cursor key, and a sequence cut off by the
// wait is dropped as at the end of input.  Bytes of one write make one
// sequence.
TEST(ConsoleStatus, EscAloneIsTheEscKeyOnceItsWaitIsOver) {
    console_pipes pipes;
    pipes.type("\x1b");
    EXPECT_EQ(console_read(), 0x1B);
    pipes.type("\x1b[A");
    EXPECT_EQ(console_read(), 0x0B);

    const useconds_t past_the_wait = (CONSOLE_KEY_WAIT_MS + 20) * 1000;
    pipes.type("\x1b");
    console_status();  // taken from the host: its wait starts
    usleep(past_the_wait);
    EXPECT_EQ(status_while_polling(), 0xFF);
    pipes.type("[A");
    EXPECT_EQ(console_read(), 0x1B);
    EXPECT_EQ(status_while_polling(), 0xFF);
    EXPECT_EQ(console_read(), '[');
    EXPECT_EQ(console_read(), 'A');

    pipes.type("\x1b[1;5");
    console_status();
    usleep(past_the_wait);
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("k");
    EXPECT_EQ(status_while_polling(), 0xFF);
    EXPECT_EQ(console_read(), 'k');
}

// The key status is true only when console_read would not wait: bytes in
// the pipe (seen while the guest polls), bytes already read ahead into the
// console's own buffer (seen at once), and end of input.
TEST(ConsoleStatus, TrueWheneverAReadWouldNotWait) {
    console_pipes pipes;
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.type("ab");
    EXPECT_EQ(status_while_polling(), 0xFF);
    EXPECT_EQ(console_read(), 'a');  // both bytes are taken from the pipe here
    EXPECT_EQ(console_status(), 0xFF);
    EXPECT_EQ(console_read(), 'b');
    EXPECT_EQ(status_while_polling(), 0x00);
    pipes.end_of_input();
    EXPECT_EQ(status_while_polling(), 0xFF);
    EXPECT_EQ(console_read(), 0xFF);
    EXPECT_EQ(console_status(), 0xFF);
}

// A key that reaches the host while the guest polls is reported at the
// latest by the CONSOLE_HOST_POLLS-th request, wherever the count of
// requests in a row stood when it came; at two instructions a request that
// is well under a millisecond of the guest's time at the paced rate.
TEST(ConsoleStatus, KeyAtTheHostSeenWithinTheBound) {
    static_assert(2 * CONSOLE_HOST_POLLS <= 500, "a millisecond at the paced rate");
    const unsigned n = CONSOLE_HOST_POLLS;
    for (unsigned before : {0u, 1u, n / 2, n - 1, n, n + 1, 3 * n + 5}) {
        SCOPED_TRACE(before);
        console_pipes pipes;
        for (unsigned k = 0; k < before; k++) {
            ASSERT_EQ(console_status(), 0x00);
        }
        pipes.type("k");
        unsigned requests = 1;
        while (console_status() != 0xFF && requests <= CONSOLE_HOST_POLLS) {
            requests++;
        }
        EXPECT_LE(requests, CONSOLE_HOST_POLLS);
        EXPECT_EQ(console_read(), 'k');
    }
}

// The first status request after the guest did something else with the
// console or a disk asks the host, so a program that polls between other
// work sees a key at its next poll; one that polls rarely sees it within
// CONSOLE_CLOCK_POLLS requests once a few milliseconds have gone by.
TEST(ConsoleStatus, FreshAnswerAfterOtherWorkOrAWhile) {
    // Each types "k" and then does the other work.
    struct {
        const char *name;
        void (*type_then_work)(console_pipes &);
    } cases[] = {
        {"console output", [](console_pipes &p) {
             p.type("k");
             console_write('x');
         }},
        {"a disk transfer", [](console_pipes &p) {
             p.type("k");
             console_guest_busy();
         }},
        {"a key read", [](console_pipes &p) {
             p.type("r");
             ASSERT_EQ(status_while_polling(), 0xFF);
             p.type("k");
             ASSERT_EQ(console_read(), 'r');  // from the console's buffer
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        console_pipes pipes;
        for (unsigned k = 0; k < CONSOLE_HOST_POLLS / 2; k++) {
            ASSERT_EQ(console_status(), 0x00);
        }
        c.type_then_work(pipes);
        EXPECT_EQ(console_status(), 0xFF);
        EXPECT_EQ(console_read(), 'k');
    }
    for (unsigned before : {1u, 2u, 3u, CONSOLE_CLOCK_POLLS + 1}) {
        SCOPED_TRACE(before);
        console_pipes pipes;
        for (unsigned k = 0; k < before; k++) {
            ASSERT_EQ(console_status(), 0x00);
        }
        pipes.type("k");
        usleep(20000);  // longer than any tick of the coarse clock here
        unsigned requests = 1;
        while (console_status() != 0xFF && requests <= CONSOLE_CLOCK_POLLS) {
            requests++;
        }
        EXPECT_LE(requests, CONSOLE_CLOCK_POLLS);
        EXPECT_EQ(console_read(), 'k');
    }
}

TEST(ConsoleStatus, FilesAreAlwaysReady) {
    for (const char *path : {"/dev/null", "/proc/self/status"}) {
        int fd = open(path, O_RDONLY);
        ASSERT_GE(fd, 0);
        console_set_fds(fd, 1);
        console_reset();
        EXPECT_EQ(console_status(), 0xFF) << path;
        console_set_fds(0, 1);
        close(fd);
    }
    console_reset();
}

// The interrupt key for the run, in stty's notation: one control key.  A
// printable key, ESC (which starts the cursor keys), NUL (no key here) and
// no key at all are refused with the reason.
TEST(ConsoleInterruptKey, SttyNotation) {
    struct {
        const char *text;
        int result;
        const char *why;
    } cases[] = {
        {"^]", 0, nullptr},
        {"^c", 0, nullptr},
        {"^?", 0, nullptr},
        {"^\\", 0, nullptr},
        {"\x1d", 0, nullptr},
        {"\x7f", 0, nullptr},
        {"C", -1, "give one control key as stty writes it, for example ^]"},
        {"^", -1, "give one control key as stty writes it, for example ^]"},
        {"^]]", -1, "give one control key as stty writes it, for example ^]"},
        {"ctrl-]", -1, "give one control key as stty writes it, for example ^]"},
        {"\xe9", -1, "give one control key as stty writes it, for example ^]"},
        {"^[", -1, "the cursor and function keys start with ESC"},
        {"\x1b", -1, "the cursor and function keys start with ESC"},
        {"^@", -1, "that is no key on this host"},
        {"undef", -1, "a run needs a key that ends it"},
        {"^-", -1, "a run needs a key that ends it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *why = nullptr;
        EXPECT_EQ(console_set_interrupt_key(c.text, &why), c.result);
        if (c.why) {
            EXPECT_STREQ(why, c.why);
        }
    }
    console_reset();
}

namespace {

// The console reading a script: the text written into the pipe, then the
// end of input.
struct script_pipes : console_pipes {
    explicit script_pipes(const std::string &text, bool end = true) {
        console_set_script(true);
        type(text);
        if (end) {
            end_of_input();
        }
    }
};

// How many of n status requests said a key is waiting.
unsigned polls_with_key(unsigned n) {
    unsigned seen = 0;
    for (unsigned k = 0; k < n; k++) {
        seen += console_status() == 0xFF;
    }
    return seen;
}

std::string read_keys(size_t n) {
    std::string got;
    for (size_t k = 0; k < n; k++) {
        got += (char)console_read();
    }
    return got;
}

}  // namespace

// A line of a script goes through when the guest reads a key with nothing
// left to give; until then the status says no key, however long the text.
// A line ends with CR or LF; the keys are translated as typed ones are.
TEST(ConsoleScript, ReadingALineLetsItThrough) {
    script_pipes pipes("DIR\rTYPE X\n\x1b[5~a\x7f\x1b[A\rlast");
    EXPECT_EQ(polls_with_key(10), 0u);
    EXPECT_EQ(read_keys(1), "D");
    EXPECT_EQ(polls_with_key(3), 3u);
    EXPECT_EQ(read_keys(3), "IR\r");
    EXPECT_EQ(console_status(), 0x00);
    EXPECT_EQ(read_keys(7), "TYPE X\r");
    EXPECT_EQ(console_status(), 0x00);
    EXPECT_EQ(read_keys(4), "a\x08\x0b\r");
    EXPECT_EQ(console_status(), 0x00);
    EXPECT_EQ(read_keys(4), "last");
}

// A guest waiting by polling the status gets the next line after
// CONSOLE_IDLE_POLLS requests in a row with nothing to give.  Console
// output, a disk transfer or a key read in between starts the count again.
TEST(ConsoleScript, PollingForAKeyLetsALineThrough) {
    script_pipes pipes("ab\rc\r");
    EXPECT_EQ(polls_with_key(CONSOLE_IDLE_POLLS - 1), 0u);
    EXPECT_EQ(console_status(), 0xFF);
    EXPECT_EQ(read_keys(3), "ab\r");
    for (auto busy : {+[] { console_write('x'); }, +[] { console_guest_busy(); },
                      +[] { console_write(0x1B); }}) {
        EXPECT_EQ(polls_with_key(CONSOLE_IDLE_POLLS - 1), 0u);
        busy();
    }
    EXPECT_EQ(polls_with_key(CONSOLE_IDLE_POLLS - 1), 0u);
    EXPECT_EQ(console_status(), 0xFF);
    EXPECT_EQ(read_keys(2), "c\r");
}

// Once every byte has reached the guest, the status says no key, and the
// next wait ends the program as Ctrl-C does: a newline on standard error,
// status 0.
TEST(ConsoleScriptDeathTest, EndOfTheScriptEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            script_pipes pipes("x\r");
            if (read_keys(2) == "x\r" && console_status() == 0x00) {
                console_read();
            }
            exit(3);
        },
        testing::ExitedWithCode(0), "^\n$");
    EXPECT_EXIT(
        {
            script_pipes pipes("x");
            if (read_keys(1) == "x" && polls_with_key(CONSOLE_IDLE_POLLS - 1) == 0) {
                console_status();
            }
            exit(3);
        },
        testing::ExitedWithCode(0), "^\n$");
    EXPECT_EXIT(
        {
            script_pipes pipes("");
            console_read();
            exit(3);
        },
        testing::ExitedWithCode(0), "^\n$");
}

// A line goes through whole: the read waits until the writer of the pipe
// has finished it, so what the status says next never depends on timing.
TEST(ConsoleScript, WaitsForTheWholeLine) {
    script_pipes pipes("", false);
    int writer = pipes.keys[1];
    std::thread typist([writer] {
        for (const char *piece : {"A", "B", "C", "\r", "D"}) {
            if (write(writer, piece, 1) != 1) {
                abort();
            }
            sched_yield();
        }
    });
    EXPECT_EQ(console_read(), 'A');
    EXPECT_EQ(polls_with_key(3), 3u);
    EXPECT_EQ(read_keys(3), "BC\r");
    typist.join();
    EXPECT_EQ(console_status(), 0x00);
    pipes.end_of_input();
    EXPECT_EQ(console_read(), 'D');
}
