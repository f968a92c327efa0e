// The guest's terminal, byte for byte: the sequences each code becomes, the
// filter's promises over every short input, and the bytes that give the
// host terminal back at the end.
#include "terminal.h"
#include "terminal_translate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>


// The ANSI sequence each Kaypro/TeleVideo code becomes, for the codes whose
// effect a screen alone does not tell apart (reduced intensity, which the
// test emulator does not draw; the exact save and restore pair).
TEST(Terminal, CodesBecomeTheirAnsiSequences) {
    struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"reduced intensity", "\x1b" "B1\x1b" "C1", "\x1b[2m\x1b[22m"},
        {"reverse", "\x1b" "B0\x1b" "C0", "\x1b[7m\x1b[27m"},
        {"blink", "\x1b" "B2\x1b" "C2", "\x1b[5m\x1b[25m"},
        {"underline", "\x1b" "B3\x1b" "C3", "\x1b[4m\x1b[24m"},
        {"cursor on and off", "\x1b" "B4\x1b" "C4", "\x1b[?25h\x1b[?25l"},
        {"cursor save and restore", "\x1b" "B6\x1b" "C6", "\x1b" "7\x1b" "8"},
        {"restore with other attributes than at the save sets those of now",
         "\x1b" "B6\x1b" "B0\x1b" "B1\x1b" "B3\x1b" "C6\x1b" "C0\x1b" "C1\x1b" "C3\x1b" "C6",
         "\x1b" "7\x1b[7m\x1b[2m\x1b[4m\x1b" "8\x1b[0;7;2;4m\x1b[27m\x1b[22m\x1b[24m\x1b" "8"},
        {"restore without a save sets the attributes of now", "\x1b" "B2\x1b" "C6", "\x1b[5m\x1b" "8\x1b[0;5m"},
        {"clear to end of line", "\x1bT\x1bt\x18", "\x1b[K\x1b[K\x1b[K"},
        {"clear to end of screen", "\x1bY\x1by\x17", "\x1b[J\x1b[J\x1b[J"},
        {"insert and delete line", "\x1b" "E\x1bR", "\x1b[L\x1b[M"},
        {"insert and delete character", "\x1bQ\x1bW", "\x1b[@\x1b[P"},
        {"ANSI save and restore without parameters pass", "\x1b[s\x1b[u\x1b[1;5s", "\x1b[s\x1b[u"},
        {"SGR with colon parameters passes", "\x1b[38:2::1:2:3m", "\x1b[38:2::1:2:3m"},
        {"scroll down with one parameter, not with five", "\x1b[2T\x1b[1;2;3;4;5T", "\x1b[2T"},
        {"cursor visibility only as ?25", "\x1b[?25l\x1b[?25;1h\x1b[?12l", "\x1b[?25l"},
        {"DSR and DA give no reply to read", "\x1b[6n\x1b[5n\x1b[c\x1b[>c\x1b[=c", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(translate(c.in), c.out) << c.name;
    }
}

namespace {

// The output holds no C1 byte, no ESC but a CSI or the two cursor-save
// codes, and in UTF-8 only two-byte encodings of A0h-FFh (8-bit: the bytes
// A0h-FFh themselves).  Returns the offset of the first byte that breaks
// that, or npos.
size_t first_forbidden(const std::string &out, bool utf8) {
    for (size_t k = 0; k < out.size(); k++) {
        uint8_t o = (uint8_t)out[k];
        if (o == 0x1B) {
            if (k + 1 == out.size() || (out[k + 1] != '[' && out[k + 1] != '7' && out[k + 1] != '8')) {
                return k;
            }
        } else if (o >= 0x80 && !utf8) {
            if (o < 0xA0) {
                return k;
            }
        } else if (o >= 0x80) {
            uint8_t next = k + 1 < out.size() ? (uint8_t)out[k + 1] : 0;
            if (!((o == 0xC2 && next >= 0xA0 && next <= 0xBF) ||
                  (o == 0xC3 && next >= 0x80 && next <= 0xBF))) {
                return k;
            }
            k++;
        }
    }
    return std::string::npos;
}

}  // namespace

// Over every guest byte pair, each followed by a few bytes that matter to
// the states: nothing but screen sequences and characters reaches the host,
// and an address never leaves 24 x 80.
TEST(Terminal, NothingButScreenSequencesReachTheHost) {
    for (bool utf8 : {false, true}) {
        SCOPED_TRACE(utf8 ? "UTF-8" : "8-bit");
        int bad = 0;
        for (int a = 0; a < 256 && bad < 5; a++) {
            for (int b = 0; b < 256 && bad < 5; b++) {
                for (int c : {0x1B, (int)'=', (int)'[', (int)'0', (int)' ', 0x7F, 0x9B, 0xFF, b}) {
                    std::string in = {(char)a, (char)b, (char)c, (char)0xFF, (char)0xFF, 'm'};
                    std::string out = translate(in, utf8);
                    size_t at = first_forbidden(out, utf8);
                    if (at != std::string::npos) {
                        ADD_FAILURE() << std::hex << a << " " << b << " " << c << ": byte " << at;
                        bad++;
                    }
                    int row, col;
                    if (a == 0x1B && b == '=' &&
                        sscanf(out.c_str(), "\x1b[%d;%dH", &row, &col) == 2) {
                        EXPECT_TRUE(row >= 1 && row <= 24 && col >= 1 && col <= 80) << out;
                    }
                }
            }
        }
    }
}
