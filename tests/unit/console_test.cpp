#include "console.h"
#include "console_io_pipe.h"
#include "panic_trap.h"

#include <gtest/gtest.h>

#include <string>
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

// The output state machine: text passes, the ADM-3A codes become ANSI
// sequences, and the cursor-address state carries from one byte (one call)
// to the next.
TEST(ConsoleWrite, TranslatesGuestOutput) {
    struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"plain text", "Hello, world~", "Hello, world~"},
        {"controls that pass", "\x07\x08\x0a\x0d\x7f", "\x07\x08\x0a\x0d\x7f"},
        {"high bytes pass except 0xA4", "\x80\xa5\xff\xa4", "\x80\xa5\xff\xa9"},
        {"cursor up and right", "\x0b\x0c", "\x1b[A\x1b[C"},
        {"clear screen then home", "\x1a", "\x1b[2J\x1b[H"},
        {"home", "\x1e", "\x1b[H"},
        {"address top left", "\x1b=  ", "\x1b[1;1H"},
        {"address row 24 col 48", "\x1b=\x37\x4f", "\x1b[24;48H"},
        {"second address without ESC", "\x1b=  =!!", "\x1b[1;1H\x1b[2;2H"},
        {"text after an address", "\x1b=  A", "\x1b[1;1HA"},
        {"= after an address takes two more bytes", "\x1b=  =xyz", "\x1b[1;1H\x1b[89;90Hz"},
        {"ESC ESC is nothing", "\x1b\x1bX", "X"},
        {"ESC ESC ends in normal text: = is printed", "\x1b\x1b=", "="},
        {"ESC right after an address starts a new one", "\x1b=  \x1b=!!", "\x1b[1;1H\x1b[2;2H"},
        {"a code right after an address, then text", "\x1b=  \x0b=", "\x1b[1;1H\x1b[A="},
        {"ESC then a letter prints it and waits for =", "\x1bT=  ", "T\x1b[1;1H"},
        {"= long after ESC still starts an address", "\x1bTabc=!!", "Tabc\x1b[2;2H"},
        {"codes in the ESC state keep it", "\x1b\x0b\x0c=  ", "\x1b[A\x1b[C\x1b[1;1H"},
        {"row and column below the offset go negative", std::string("\x1b=\x00 \x1b=\x1f\x1f", 8),
         std::string("\x1b[-31;1H\x1b[0;0H")},
        {"row 0xFF", "\x1b=\xff\xff", "\x1b[224;224H"},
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
// four cursor keys -> the guest's cursor codes; ESC and another byte -> ESC
// with the byte lost; end of input reads as 0xFF.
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
        {"ESC x gives ESC, x is lost", "\x1bxy", {0x1B, 'y', 0xFF}},
        {"ESC ESC gives one ESC", "\x1b\x1b[A", {0x1B, '[', 'A', 0xFF}},
        {"ESC at end of input", "\x1b", {0x1B, 0xFF}},
        {"end of input stays end of input", "", {0xFF, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(keys(c.typed, c.got.size()), c.got) << c.name;
    }
}

// ESC "[" with anything but A-D (Home, End, function keys...) is fatal with
// the third byte, 0xff at end of input.
TEST(ConsoleRead, UntranslatedEscapeSequencesAreFatal) {
    struct {
        std::string typed;
        const char *message;
    } cases[] = {
        {"\x1b[2~", "Unhandled console read escape code: 0x32\n"},
        {"\x1b[H", "Unhandled console read escape code: 0x48\n"},
        {"\x1b[a", "Unhandled console read escape code: 0x61\n"},
        {"\x1b[\x1b", "Unhandled console read escape code: 0x1b\n"},
        {"\x1b[", "Unhandled console read escape code: 0xff\n"},
    };
    for (const auto &c : cases) {
        console_pipes pipes;
        pipes.type(c.typed);
        pipes.end_of_input();
        EXPECT_EQ(panic_message([] { console_read(); }), c.message);
    }
}

// The key status is true exactly when console_read would not wait: bytes in
// the pipe, bytes already read ahead into the console's own buffer, and end
// of input.
TEST(ConsoleStatus, TrueWheneverAReadWouldNotWait) {
    console_pipes pipes;
    EXPECT_EQ(console_status(), 0x00);
    pipes.type("ab");
    EXPECT_EQ(console_status(), 0xFF);
    EXPECT_EQ(console_read(), 'a');  // both bytes are taken from the pipe here
    EXPECT_EQ(console_status(), 0xFF);
    EXPECT_EQ(console_read(), 'b');
    EXPECT_EQ(console_status(), 0x00);
    pipes.end_of_input();
    EXPECT_EQ(console_status(), 0xFF);
    EXPECT_EQ(console_read(), 0xFF);
    EXPECT_EQ(console_status(), 0xFF);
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
