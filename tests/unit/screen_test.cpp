// The renderer: what it draws in windows of every size, shown by a real
// terminal emulator (libvterm) and compared with the screen model; that it
// sends nothing but its own sequences whatever the guest wrote; the end of
// the screen at exit; the whole redraw after a resize.
#include "screen.h"
#include "terminal.h"
#include "terminal_translate.h"
#include "vterm_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The model's row r as the emulator shows its first columns: UTF-8,
// trailing blanks cut.
std::string model_row(unsigned r, unsigned columns) {
    std::string text;
    for (unsigned c = 0; c < columns && c < SCREEN_COLUMNS; c++) {
        uint8_t ch = screen_cell(r, c).ch;
        if (ch < 0x80) {
            text += (char)ch;
        } else {
            text += (char)(0xC0 | (ch >> 6));
            text += (char)(0x80 | (ch & 0x3F));
        }
    }
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The offset of the first byte of the renderer's output that is not one of
// its own sequences (CUP inside the window, SGR, EL, ED 2, ?25h/l), a
// character (in UTF-8 for A0h-FFh) or the bell; npos when all are.
size_t first_foreign(const std::string &out, unsigned rows, unsigned columns) {
    for (size_t k = 0; k < out.size(); k++) {
        uint8_t o = (uint8_t)out[k];
        if (o == 0x07 || (o >= 0x20 && o < 0x7F)) {
            continue;
        }
        if (o == 0xC2 || o == 0xC3) {
            uint8_t next = k + 1 < out.size() ? (uint8_t)out[k + 1] : 0;
            if ((o == 0xC2 && next >= 0xA0 && next <= 0xBF) || (o == 0xC3 && next >= 0x80 && next <= 0xBF)) {
                k++;
                continue;
            }
            return k;
        }
        if (o != 0x1B || k + 1 >= out.size() || out[k + 1] != '[') {
            return k;
        }
        size_t j = k + 2;
        while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?')) {
            j++;
        }
        if (j >= out.size()) {
            return k;
        }
        std::string params = out.substr(k + 2, j - k - 2);
        char final = out[j];
        bool ok = false;
        unsigned r = 0, c = 0;
        if (final == 'H') {
            ok = params.empty() || (sscanf(params.c_str(), "%u;%u", &r, &c) == 2 && r >= 1 && r <= rows &&
                                    c >= 1 && c <= columns);
        } else if (final == 'm') {
            ok = params.find('?') == std::string::npos;
        } else if (final == 'K') {
            ok = params.empty();
        } else if (final == 'J') {
            ok = params == "2";
        } else if (final == 'h' || final == 'l') {
            ok = params == "?25";
        }
        if (!ok) {
            return k;
        }
        k = j;
    }
    return std::string::npos;
}

struct window {
    unsigned rows, columns;
};

// What a window shows: the model's rows and columns that fit, the warning
// on the bottom row of a small window, nothing else.
void expect_window_shows_model(const vterm_screen &s, window w) {
    bool small = w.rows < SCREEN_ROWS || w.columns < SCREEN_COLUMNS;
    unsigned shown = small ? w.rows - 1 : w.rows;
    shown = shown < SCREEN_ROWS ? shown : SCREEN_ROWS;
    for (unsigned r = 0; r < w.rows; r++) {
        if (r < shown) {
            ASSERT_EQ(s.row((int)r), model_row(r, w.columns)) << "row " << r;
        } else if (small && r + 1 == w.rows) {
            ASSERT_EQ(s.row((int)r).rfind("Window ", 0), 0u) << s.row((int)r);
        } else {
            ASSERT_EQ(s.row((int)r), "") << "row " << r;
        }
    }
}

}  // namespace

// Over every guest byte pair, each followed by a few bytes that matter to
// the states, in every terminal type and in windows of 80x24, smaller and
// larger: the renderer sends only its own sequences, never a position
// outside the window, and the window shows the model.
TEST(Screen, RendererDrawsTheModelAndNothingElse) {
    const window windows[] = {{24, 80}, {20, 60}, {40, 120}};
    const terminal_type_t types[] = {TERMINAL_ADM3A, TERMINAL_VT52, TERMINAL_H19, TERMINAL_ANSI};
    int bad = 0;
    for (int a = 0; a < 256 && bad < 5; a++) {
        window w = windows[a % 3];
        terminal_start(types[a % 4], true);
        screen_set_utf8(true);
        screen_set_window(w.rows, w.columns);
        vterm_screen s(true, (int)w.rows, (int)w.columns);
        for (int b = 0; b < 256 && bad < 5; b++) {
            for (int c : {0x1B, (int)'=', (int)'[', (int)'0', (int)' ', 0x7F, 0x9B, 0xFF, b}) {
                for (char byte : std::string{(char)a, (char)b, (char)c, (char)0xFF, (char)0xFF, 'm'}) {
                    terminal_write((uint8_t)byte, nullptr);
                }
                std::string out = render();
                size_t at = first_foreign(out, w.rows, w.columns);
                if (at != std::string::npos) {
                    ADD_FAILURE() << std::hex << a << " " << b << " " << c << ": byte " << std::dec << at << " of "
                                  << out;
                    bad++;
                }
                s.write(out);
            }
        }
        SCOPED_TRACE(a);
        expect_window_shows_model(s, w);
        EXPECT_EQ(s.unhandled(), 0);
        EXPECT_EQ(s.props(), 0);
    }
}

// A change draws that change, not the screen.
TEST(Screen, OnlyChangesAreDrawn) {
    std::string first = draw(std::string(24 * 80 - 1, 'x'), true);
    EXPECT_GT(first.size(), 1900u);
    EXPECT_EQ(render(), "");
    for (char c : std::string("\x1b=++y")) {  // one cell
        terminal_write((uint8_t)c, nullptr);
    }
    std::string change = render();
    EXPECT_LT(change.size(), 20u) << change;
    vterm_screen s(true);
    s.write(first + change);
    EXPECT_EQ(s.row(11), std::string(80, 'x').replace(11, 1, "y"));
}

// The end of the screen: attributes reset, the cursor shown and on a line
// of its own below the guest's screen; nothing when nothing was drawn.
TEST(Screen, EndLeavesTheCursorBelowTheScreen) {
    char out[SCREEN_END_MAX];
    draw("", true);
    ASSERT_GT(screen_end(false, out), 0u);
    ASSERT_EQ(screen_end(false, out), 0u);  // nothing drawn since
    struct {
        const char *name;
        window w;
        bool newline_follows;
        int top_row_after;     // where the guest's row 0 is afterwards
        int cursor_row;
    } cases[] = {
        {"80x24: the screen moves up one", {24, 80}, false, -1, 23},
        {"larger: the row after the screen", {30, 100}, false, 0, 24},
        {"a line feed of the caller's follows", {30, 100}, true, 0, 24},
        {"smaller: below the warning", {20, 60}, false, -1, 19},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vterm_screen s(true, (int)c.w.rows, (int)c.w.columns);
        s.write(draw("top\x1b" "B0\x1b" "C4\x1b=(  rev", true, TERMINAL_ADM3A, c.w.rows, c.w.columns));
        EXPECT_FALSE(s.cursor_visible());
        size_t n = screen_end(c.newline_follows, out);
        s.write(std::string(out, n));
        if (c.newline_follows) {
            s.write("\r\n");  // the caller's line feed, with output processing on
        }
        EXPECT_EQ(s.cursor().row, c.cursor_row);
        EXPECT_EQ(s.cursor().col, 0);
        EXPECT_TRUE(s.cursor_visible());
        if (c.top_row_after == 0) {
            EXPECT_EQ(s.row(0), "top");
        } else {
            EXPECT_EQ(s.row(0), "");
        }
        s.write("X");
        VTermScreenCellAttrs plain = s.attrs(s.cursor().row, 0);
        EXPECT_FALSE(plain.reverse);
        EXPECT_EQ(screen_end(false, out), 0u) << "a second end";
    }
}

// A window too small gets the warning naming both sizes; when it grows, the
// whole screen is drawn again, nothing lost.
TEST(Screen, SmallWindowWarnsAndAResizeRedraws) {
    std::string guest;
    for (int r = 0; r < 24; r++) {
        char line[96];
        snprintf(line, sizeof line, "\x1b=%c row %02d %s", 32 + r, r, std::string(60, (char)('a' + r % 26)).c_str());
        guest += line;
    }
    vterm_screen small(true, 20, 60);
    small.write(draw(guest, true, TERMINAL_ADM3A, 20, 60));
    EXPECT_EQ(small.row(19), "Window 60x20 is smaller than the 80x24 screen");
    EXPECT_EQ(small.row(0), model_row(0, 60));
    EXPECT_EQ(small.row(18), model_row(18, 60));
    screen_set_window(24, 80);
    vterm_screen grown(true, 24, 80);
    grown.write(render());  // self-contained: it starts by clearing the window
    for (int r = 0; r < 24; r++) {
        EXPECT_EQ(grown.row(r), model_row((unsigned)r, 80)) << r;
    }
    EXPECT_EQ(grown.row(23).substr(0, 7), "row 23 ");
}

// The SGR parameters kept are those of attributes and colours; the others
// are dropped from the list, and a list left empty is no sequence at all.
TEST(Screen, SgrKeepsAttributesAndColoursOnly) {
    struct {
        const char *name;
        std::string in, stream;
        uint16_t attrs;
        uint32_t fg, bg;
    } cases[] = {
        {"a font change inside a list", "\x1b[1;11;31m", "\x1b[1;31m", SCREEN_BOLD, SCREEN_COLOUR_INDEX | 1, 0},
        {"a font change alone", "\x1b[11m", "", 0, 0, 0},
        {"all of 10 to 19", "\x1b[10;12;13;14;15;16;17;18;19m", "", 0, 0, 0},
        {"the rest of the attributes", "\x1b[3;9;21m", "\x1b[3;9;21m", SCREEN_ITALIC | SCREEN_STRIKE | SCREEN_UNDERLINE,
         0, 0},
        {"256 colours", "\x1b[38;5;196;12;48;5;17m", "\x1b[38;5;196;48;5;17m", 0, SCREEN_COLOUR_INDEX | 196,
         SCREEN_COLOUR_INDEX | 17},
        {"true colour with colons", "\x1b[38:2::1:2:3m", "\x1b[38:2::1:2:3m", 0, SCREEN_COLOUR_RGB | 0x010203, 0},
        {"true colour with semicolons", "\x1b[48;2;4;5;6m", "\x1b[48;2;4;5;6m", 0, 0, SCREEN_COLOUR_RGB | 0x040506},
        {"a colour form not known: 38 and its kind dropped", "\x1b[38;7;1m", "\x1b[1m", SCREEN_BOLD, 0, 0},
        // A colour's numbers go with it when it is dropped: none becomes an
        // attribute.
        {"the underline's colour by index", "\x1b[58;5;3;1m", "\x1b[1m", SCREEN_BOLD, 0, 0},
        {"the underline's colour in true colour", "\x1b[4;58;2;1;2;3m", "\x1b[4m", SCREEN_UNDERLINE, 0, 0},
        {"a true colour cut short", "\x1b[38;2;1m", "", 0, 0, 0},
        {"an index past 255", "\x1b[38;5;300;4m", "\x1b[4m", SCREEN_UNDERLINE, 0, 0},
        {"a component past 255", "\x1b[48;2;1;2;999m", "", 0, 0, 0},
        {"a component past 255 with colons", "\x1b[48:2::1:2:999m", "", 0, 0, 0},
        {"bright colours", "\x1b[91;102m", "\x1b[91;102m", 0, SCREEN_COLOUR_INDEX | 9, SCREEN_COLOUR_INDEX | 10},
        {"others beyond", "\x1b[50;60;98;108;200m", "", 0, 0, 0},
        {"a colon on another number", "\x1b[4:3m", "", 0, 0, 0},
        {"reset", "\x1b[1m\x1b[m", "\x1b[1m\x1b[m", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(translate(c.in), c.stream);
        EXPECT_EQ(screen_pen().attrs, c.attrs);
        EXPECT_EQ(screen_pen().fg, c.fg);
        EXPECT_EQ(screen_pen().bg, c.bg);
    }
    // What the renderer sends for them: its own SGR of the cell's pen.
    vterm_screen s(true);
    s.write(draw("\x1b[1;11;4mX", true));
    EXPECT_TRUE(s.attrs(0, 0).bold);
    EXPECT_TRUE(s.attrs(0, 0).underline);
    EXPECT_EQ(s.unhandled(), 0);
}

// The text of the screen for CPMBOX_SCREEN: 24 lines, trailing blanks cut.
TEST(Screen, TextOfTheScreen) {
    translate("\x1b= !hello  \x1b=7Obottom\xe9");
    char out[SCREEN_TEXT_MAX];
    std::string text(out, screen_text(true, out));
    std::string want = " hello\n" + std::string(22, '\n') + std::string(47, ' ') + "bottom\xc3\xa9\n";
    EXPECT_EQ(text, want);
    EXPECT_EQ(std::string(out, screen_text(false, out)).substr(want.size() - 9), "bottom\xe9\n");
}
