// The guest's terminal, byte for byte: the sequences each code becomes, the
// filter's promises over every short input, and the bytes that give the
// host terminal back at the end.
#include "terminal.h"
#include "terminal_translate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {


std::string restore(bool newline_follows = false) {
    char out[TERMINAL_OUT_MAX];
    return std::string(out, terminal_restore(newline_follows, out));
}

}  // namespace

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

// What the end of the run writes: exactly what the guest left changed put
// back, then a line end unless the cursor already starts a clean line or
// the caller's own line feed follows.  A second call has nothing left.
TEST(Terminal, RestoreAtTheEnd) {
    struct {
        const char *name;
        std::string guest;
        bool newline_follows;
        std::string out;
    } cases[] = {
        {"nothing written", "", false, ""},
        {"a line left open", "A>", false, "\r\n"},
        {"a line left open, a line feed follows", "A>", true, ""},
        {"after CR LF", "done\r\n", false, ""},
        {"after LF CR", "done\n\r", false, ""},
        {"at column 0 of a line with text", "text\r", false, "\r\n"},
        {"cleared screen", "x\x1a", false, ""},
        {"home, on a line with text", "x\x1e", false, "\r\n"},
        {"reverse left on", "\x1b" "B0x\r\n", false, "\x1b[m"},
        {"reverse turned off again still resets", "\x1b" "B0x\x1b" "C0\r\n", false, "\x1b[m"},
        {"SGR left on", "\x1b[1;31mx\r\n", false, "\x1b[m"},
        {"SGR reset by the guest", "\x1b[1mx\x1b[m\r\n", false, ""},
        {"clear screen resets attributes", "\x1b" "B2\x1a", false, ""},
        {"cursor hidden", "\x1b" "C4", false, "\x1b[?25h"},
        {"cursor hidden and shown again", "\x1b" "C4\x1b" "B4", false, ""},
        {"cursor hidden by ANSI", "\x1b[?25l", false, "\x1b[?25h"},
        {"scroll region, the cursor kept", "\x1b[2;20r", false, "\x1b" "7\x1b[r\x1b" "8\r\n"},
        {"scroll region reset by the guest", "\x1b[2;20r\x1b[r\x1a", false, ""},
        {"everything", "\x1b" "B0\x1b" "C4\x1b[5;10r", true,
         "\x1b" "7\x1b[r\x1b" "8\x1b[m\x1b[?25h"},
        {"bottom line cleared from column 0", "x\x1b=7 \x1bT", false, ""},
        {"address to column 0 of a line with text", "x\x1b=# ", false, "\r\n"},
        // The ANSI cursor restore brings back the attributes saved with it.
        {"SGR saved, reset, brought back by ANSI restore", "\x1b[7m\x1b[s\x1b[m\x1b[u\r\n", false,
         "\x1b[m"},
        {"plain saved, restored after attributes ended", "\x1b[s\x1b[7mx\x1b[m\x1b[u\r\n", false, ""},
        {"an ANSI restore without a save may bring back the host's own", "\x1b[u\r\n", false, "\x1b[m"},
        // ESC C 6 keeps the attributes of the moment.
        {"reverse saved, cleared, then ESC C 6", "\x1b" "B0\x1b" "B6\x1a\x1b" "C6\r\n", false, ""},
        {"reverse set after the save, then ESC C 6", "\x1b" "B6\x1b" "B0\x1b" "C6\r\n", false, "\x1b[m"},
        {"ANSI colours saved, reset, then ESC C 6", "\x1b[31m\x1b" "B6\x1b[m\x1b" "C6\r\n", false, ""},
        {"ANSI colours after the save: ESC C 6 brings the saved ones", "\x1b" "B0\x1b" "B6\x1b[31m\x1b" "C6\r\n",
         false, "\x1b[m"},
    };
    for (const auto &c : cases) {
        translate(c.guest);
        EXPECT_EQ(restore(c.newline_follows), c.out) << c.name;
        EXPECT_EQ(restore(), "") << c.name << ": second call";
    }
}
