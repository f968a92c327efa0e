// The guest's terminal as a user sees it: guest bytes into the screen
// model, the renderer's drawing (and for the default type also the byte
// stream of a pipe) shown by a real terminal emulator (libvterm), the
// screen compared row by row with what the terminal the program was
// installed for shows.
#include "terminal.h"
#include "terminal_translate.h"
#include "vterm_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {


enum attr : unsigned { PLAIN = 0, REVERSE = 1, UNDERLINE = 2, BLINK = 4, BOLD = 8 };

unsigned attrs_at(const vterm_screen &s, int r, int c) {
    VTermScreenCellAttrs a = s.attrs(r, c);
    return (a.reverse ? (unsigned)REVERSE : 0u) | (a.underline ? (unsigned)UNDERLINE : 0u) |
           (a.blink ? (unsigned)BLINK : 0u) | (a.bold ? (unsigned)BOLD : 0u);
}

struct cell_attr {
    int row, col;
    unsigned attrs;
};

struct screen_case {
    const char *name;
    std::string guest;
    std::vector<std::string> rows;  // from the top; the rows below must be empty
    int cursor_row, cursor_col;     // -1: not looked at
    std::vector<cell_attr> attrs;
};

void check_screen(const screen_case &c, vterm_screen &s) {
    for (int r = 0; r < s.rows(); r++) {
        std::string want = r < (int)c.rows.size() ? c.rows[(size_t)r] : "";
        EXPECT_EQ(s.row(r), want) << "row " << r;
    }
    if (c.cursor_row >= 0) {
        EXPECT_EQ(s.cursor().row, c.cursor_row);
        EXPECT_EQ(s.cursor().col, c.cursor_col);
    }
    for (const auto &a : c.attrs) {
        EXPECT_EQ(attrs_at(s, a.row, a.col), a.attrs) << "cell " << a.row << "," << a.col;
    }
    EXPECT_EQ(s.unhandled(), 0);
    EXPECT_EQ(s.props(), 0);
    EXPECT_EQ(s.bells(), 0);
}

// Runs the cases: the screen the renderer draws, and the screen the byte
// stream gives on a host, or only one of them (the two differ where
// the host's own wrap rule is not the guest terminal's).  Each screen also
// must have met nothing the emulator did not act on and no change of its
// properties (title, modes).
enum paths { DRAWN_AND_STREAM, DRAWN, STREAM };

void check_screens(const std::vector<screen_case> &cases, bool utf8, terminal_type_t type = TERMINAL_ADM3A,
                   paths which = DRAWN_AND_STREAM) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (which != STREAM) {
            SCOPED_TRACE("drawn");
            vterm_screen s(utf8);
            s.write(draw(c.guest, utf8, type));
            check_screen(c, s);
        }
        if (which != DRAWN) {
            SCOPED_TRACE("byte stream");
            vterm_screen s(utf8);
            s.write(translate(c.guest, utf8, type));
            check_screen(c, s);
        }
    }
}

std::vector<std::string> rows_with(int row, const std::string &text) {
    std::vector<std::string> rows((size_t)row + 1);
    rows[(size_t)row] = text;
    return rows;
}

}  // namespace

// The ADM-3A itself: the cursor codes, the line feed in the same column and
// at the bottom scrolling, the address, clamped to the screen.
TEST(TerminalScreen, Adm3a) {
    std::string bottom_left = "\x1b=7 ";
    std::vector<std::string> scrolled = rows_with(23, "   x");
    scrolled[22] = "bot";
    check_screens(
        {
            {"text and backspace", "abc\x08X", {"abX"}, 0, 3, {}},
            {"line feed keeps the column", "AB\nC", {"AB", "  C"}, 1, 3, {}},
            {"carriage return", "abc\rX", {"Xbc"}, 0, 1, {}},
            {"CR LF", "ab\r\ncd", {"ab", "cd"}, 1, 2, {}},
            {"up", "\n\nX\x0bY", {"", " Y", "X"}, 1, 2, {}},
            {"right", "a\x0c\x0c" "b", {"a  b"}, 0, 4, {}},
            {"clear screen and home", "junk\r\nmore\x1aX", {"X"}, 0, 1, {}},
            {"home", "line1\r\nline2\x1eX", {"Xine1", "line2"}, 0, 1, {}},
            {"address", "\x1b=\"%X", {"", "", "     X"}, 2, 6, {}},
            {"address, then text starting with =", "\x1b=  =5 is the value", {"=5 is the value"},
             0, 15, {}},
            {"line feed at the bottom scrolls", "top" + bottom_left + "bot\nx", scrolled, 23, 4, {}},
            {"address past the screen: last row and column", "\x1b=\x7f\x7f",
             {}, 23, 79, {}},
            {"high address bytes clamp too", "\x1b=\xff\xa0", {}, 23, 79, {}},
            {"column past the screen on row 1", "\x1b= \x90", {}, 0, 79, {}},
            {"unknown ESC letter shows nothing; a later = is text", "\x1bZab=cd", {"ab=cd"}, 0, 5, {}},
            {"unknown ESC then = right away is text", "\x1b" "A=  y", {"=  y"}, 0, 4, {}},
            {"ESC ESC shows nothing", "\x1b\x1b=x", {"=x"}, 0, 2, {}},
            {"a control inside a sequence acts, the sequence goes on", "abc\x1b\r=!!X", {"abc", " X"},
             1, 2, {}},
            {"a control between row and column", "abc\x1b=\"\n#X", {"abc", "", "   X"}, 2, 4, {}},
            {"ESC inside an address starts a new sequence", "\x1b=\"\x1b=!!X", {"", " X"}, 1, 2, {}},
            {"other controls show nothing", std::string("a\x00\x01\x0e\x0f\x1c\x1f\x7f" "b", 10), {"ab"},
             0, 2, {}},
        },
        true);
    // A character in the last column: the ADM-3A goes on to the next line
    // at once, scrolling at the bottom; the byte stream leaves that to the
    // host, whose own rule (the VT100's) keeps the cursor there.
    std::string last_column(79, ' ');
    check_screens(
        {
            {"last row and column", "\x1b=\x7f\x7fX", rows_with(22, last_column + "X"), 23, 0, {}},
            {"last column of row 1", "\x1b= \x90Z", {last_column + "Z"}, 1, 0, {}},
            {"80 characters then CR LF leave a blank line", std::string(80, 'm') + "\r\nnext",
             {std::string(80, 'm'), "", "next"}, 2, 4, {}},
        },
        true, TERMINAL_ADM3A, DRAWN);
    check_screens(
        {
            {"last row and column", "\x1b=\x7f\x7fX", rows_with(23, last_column + "X"), 23, 79, {}},
            {"80 characters then CR LF", std::string(80, 'm') + "\r\nnext", {std::string(80, 'm'), "next"},
             1, 4, {}},
        },
        true, TERMINAL_ADM3A, STREAM);
}

// The Kaypro and TeleVideo codes, and their video attributes.
TEST(TerminalScreen, KayproAndTeleVideo) {
    std::string three = "row0\r\nrow1\r\nrow2";
    std::string lines = "A\r\nB\r\nC\x1b=! ";  // cursor to row 1, column 0
    check_screens(
        {
            {"ESC T clears to end of line", "abcdef\x08\x08\x08\x1bT", {"abc"}, 0, 3, {}},
            {"ESC t clears to end of line", "abcdef\x08\x08\x08\x1bt", {"abc"}, 0, 3, {}},
            {"Ctrl-X clears to end of line", "abcdef\x08\x08\x08\x18", {"abc"}, 0, 3, {}},
            {"ESC Y clears to end of screen", three + "\x1b= \"\x1bY", {"ro"}, 0, 2, {}},
            {"ESC y clears to end of screen", three + "\x1b= \"\x1by", {"ro"}, 0, 2, {}},
            {"Ctrl-W clears to end of screen", three + "\x1b= \"\x17", {"ro"}, 0, 2, {}},
            {"ESC E inserts a line", lines + "\x1b" "E", {"A", "", "B", "C"}, 1, 0, {}},
            {"ESC R deletes a line", lines + "\x1bR", {"A", "C"}, 1, 0, {}},
            {"ESC Q inserts a character", "abcd\x1b=  \x0c\x1bQX", {"aXbcd"}, 0, 2, {}},
            {"ESC W deletes a character", "abcd\x1b=  \x0c\x1bW", {"acd"}, 0, 1, {}},
            {"reverse on and off", "a\x1b" "B0b\x1b" "C0c", {"abc"}, 0, 3,
             {{0, 0, PLAIN}, {0, 1, REVERSE}, {0, 2, PLAIN}}},
            {"reduced intensity on and off, nothing printed", "a\x1b" "B1b\x1b" "C1c", {"abc"}, 0, 3,
             {{0, 1, PLAIN}}},
            {"blinking on and off", "a\x1b" "B2b\x1b" "C2c", {"abc"}, 0, 3,
             {{0, 0, PLAIN}, {0, 1, BLINK}, {0, 2, PLAIN}}},
            {"underline on and off", "a\x1b" "B3b\x1b" "C3c", {"abc"}, 0, 3,
             {{0, 0, PLAIN}, {0, 1, UNDERLINE}, {0, 2, PLAIN}}},
            {"attributes together", "\x1b" "B0\x1b" "B3x\x1b" "C0y", {"xy"}, 0, 2,
             {{0, 0, REVERSE | UNDERLINE}, {0, 1, UNDERLINE}}},
            {"save and restore the cursor position", "ab\x1b" "B6cd\r\n\x1b" "C6X", {"abXd"}, 0, 3, {}},
            // The Kaypro keeps the position only: what is shown after the
            // restore has the attributes set last, not those of the save.
            {"reverse turned on after the save stays on", "ab\x1b" "B6\r\n\x1b" "B0\x1b" "C6X", {"abX"}, 0,
             3, {{0, 2, REVERSE}}},
            {"reverse turned off after the save stays off", "\x1b" "B0ab\x1b" "B6\x1b" "C0\r\n\x1b" "C6X",
             {"abX"}, 0, 3, {{0, 1, REVERSE}, {0, 2, PLAIN}}},
            {"attributes unchanged since the save", "\x1b" "B3ab\x1b" "B6\r\n\x1b" "C6X", {"abX"}, 0, 3,
             {{0, 2, UNDERLINE}}},
            {"other attribute numbers show nothing", "\x1b" "B5x\x1b" "C9y\x1b" "B7z", {"xyz"}, 0, 3,
             {{0, 0, PLAIN}, {0, 2, PLAIN}}},
            {"clear screen ends the attributes", "\x1b" "B0\x1b" "B2a\x1a" "b", {"b"}, 0, 1,
             {{0, 0, PLAIN}}},
            {"a status line with attributes and =",
             "\x1b" "B0 FC=43 FL=3 \x1b" "C0COL 01 A:MEMO.TXT", {" FC=43 FL=3 COL 01 A:MEMO.TXT"}, 0, 29,
             {{0, 1, REVERSE}, {0, 11, REVERSE}, {0, 12, PLAIN}}},
        },
        true);
    // The cursor's visibility is a terminal property, not a cell.
    vterm_screen s(true);
    s.write(translate("\x1b" "C4", true));
    EXPECT_FALSE(s.cursor_visible());
    s.write(translate("\x1b" "B4", true));
    EXPECT_TRUE(s.cursor_visible());
    vterm_screen d(true);
    d.write(draw("\x1b" "C4", true));
    EXPECT_FALSE(d.cursor_visible());
    terminal_write(0x1B, nullptr);
    terminal_write('B', nullptr);
    terminal_write('4', nullptr);
    d.write(render());
    EXPECT_TRUE(d.cursor_visible());
}

// The bell rings, also inside a sequence, and shows nothing: in the byte
// stream each time, in a drawing once for all the bells since the last.
TEST(TerminalScreen, Bell) {
    std::string guest = "a\x07\x1b=\x07!!b";
    vterm_screen stream(true);
    stream.write(translate(guest, true));
    EXPECT_EQ(stream.bells(), 2);
    vterm_screen drawn(true);
    drawn.write(draw(guest, true));
    EXPECT_EQ(drawn.bells(), 1);
    for (vterm_screen *s : {&stream, &drawn}) {
        EXPECT_EQ(s->row(0), "a");
        EXPECT_EQ(s->row(1), " b");
    }
    drawn.write(render());
    EXPECT_EQ(drawn.bells(), 1);
}

// What programs installed for ANSI/VT100 send: the drawing sequences pass,
// everything else is dropped whole, a cut-off sequence ends at the byte
// that cut it.
TEST(TerminalScreen, AnsiPassedAndDropped) {
    check_screens(
        {
            {"cursor position, Turbo Pascal style", "\x1b[0m\x1b[1m\x1b[02;01HHi\x1b[K", {"", "Hi"}, 1, 2,
             {{1, 0, BOLD}}},
            {"erase display", "junk\x1b[2J\x1b[HX", {"X"}, 0, 1, {}},
            {"erase below", "a\r\nb\r\nc\x1b[2;1H\x1b[J", {"a"}, 1, 0, {}},
            {"cursor moves", "\x1b[5;5H\x1b[2A\x1b[3D\x1b[BX\x1b[2CY", {"", "", "", " X  Y"}, 3, 5, {}},
            {"column and row absolute", "\x1b[4GX\x1b[3dY", {"   X", "", "    Y"}, 2, 5, {}},
            {"insert and delete lines", "A\r\nB\r\nC\x1b[2H\x1b[L\x1b[3H\x1b[2M", {"A", ""}, 2, 0, {}},
            {"insert and delete characters", "abcd\x1b[1;2H\x1b[2@\x1b[1;6H\x1b[P", {"a  bc"}, 0, 5, {}},
            {"erase characters", "abcdef\x1b[1;2H\x1b[3X", {"a   ef"}, 0, 1, {}},
            {"scroll region", "\x1b[2;3r\x1b[3;1HX\nY", {"", "X", " Y"}, 2, 2, {}},
            {"colours and attributes", "\x1b[31;44;4mR\x1b[mN", {"RN"}, 0, 2,
             {{0, 0, UNDERLINE}, {0, 1, PLAIN}}},
            {"alternate screen dropped", "a\x1b[?1049hb", {"ab"}, 0, 2, {}},
            {"mouse, keyboard and paste modes dropped", "a\x1b[?1000h\x1b[?2004h\x1b[>4;2m\x1b[?1hb",
             {"ab"}, 0, 2, {}},
            {"autowrap stays on", "\x1b[?7l" + std::string(85, 'w'), {std::string(80, 'w'), "wwwww"}, 1,
             5, {}},
            {"origin mode dropped", "\x1b[3;5r\x1b[?6h\x1b[1;1HX", {"X"}, 0, 1, {}},
            {"soft and hard reset dropped", "\x1b[1mA\x1b[!pB\x1b" "cC", {"ABC"}, 0, 3,
             {{0, 0, BOLD}, {0, 1, BOLD}, {0, 2, BOLD}}},
            {"reports and window operations dropped", "a\x1b[6n\x1b[c\x1b[8;50;100t\x1b[>cb", {"ab"}, 0,
             2, {}},
            {"scroll-back erase dropped", "a\x1b[3Jb", {"ab"}, 0, 2, {}},
            {"tab stops kept", "\x1b[3g\tx", {"        x"}, 0, 9, {}},
            {"OSC title: ESC ] shows nothing, the rest is text", "\x1b]0;title\x1b\\", {"0;title"}, 0,
             7, {}},
            {"DCS, APC, PM, SOS are not started", "\x1bPq\x1b_a\x1b^b\x1bXc", {"qabc"}, 0, 4, {}},
            {"cut off by a control, which acts", "xyz\x1b[1\rQ", {"Qyz"}, 0, 1, {}},
            {"cut off by ESC, which starts the next", "\x1b[2;\x1b" "B0Y", {"Y"}, 0, 1, {{0, 0, REVERSE}}},
            {"parameter after an intermediate ends it", "\x1b[ 5q", {"5q"}, 0, 2, {}},
            {"a sequence too long to hold is dropped",
             "\x1b[" + std::string(40, '1') + ";1Hok", {"ok"}, 0, 2, {}},
        },
        true);
}

// High bytes: no C1 control reaches the host, Latin-1 shown in the host's
// encoding, A4h as the copyright sign.
TEST(TerminalScreen, HighBytes) {
    std::string c1;
    for (int c = 0x80; c < 0xA0; c++) {
        c1 += (char)c;
    }
    // 9Bh is CSI, 9Dh OSC, 90h DCS on an 8-bit terminal; 9Bh then "2J"
    // would clear the screen.
    std::string guest = "a" + c1 + "b\x9b" "2J\x9d" "0;t\x9c\x90q";
    check_screens({{"80h-9Fh show nothing, UTF-8", guest, {"ab2J0;tq"}, 0, 8, {}}}, true);
    check_screens({{"80h-9Fh show nothing, 8-bit host", guest, {"ab2J0;tq"}, 0, 8, {}}}, false);
    check_screens({{"A0h-FFh as Latin-1 in UTF-8", "\xa0x\xa4\xa9\xe9\xff\xc2\x85",
                    {"\u00a0x\u00a9\u00a9\u00e9\u00ff\u00c2"}, 0, 7, {}}},
                  true);
    // An 8-bit host (the C locale) gets the Latin-1 bytes themselves.  The
    // emulator's 8-bit mode draws its right half as ASCII, so the glyphs are
    // checked by the bytes; on the screen each is one character cell and
    // none acts as a control.
    EXPECT_EQ(translate("\xa0\xa4\xe9\xfe", false), "\xa0\xa9\xe9\xfe");
    vterm_screen s(false);
    s.write(translate("x\xa0\xa4\xe9\xfey", false));
    EXPECT_EQ(s.cursor().col, 6);
    EXPECT_EQ(s.row(0).front(), 'x');
    EXPECT_EQ(s.row(0).back(), 'y');
    EXPECT_EQ(s.unhandled(), 0);
    EXPECT_EQ(s.props(), 0);
}

// The TeleVideo attribute codes of the default type: the 912/920's reduced
// intensity pair, the 925's ESC G n, which takes a cell as on the 925.
TEST(TerminalScreen, TeleVideoAttributes) {
    check_screens(
        {
            {"ESC G 4 reverse, ESC G 0 off, each taking a cell", "a\x1bG4b\x1bG0c", {"a b c"}, 0, 5,
             {{0, 0, PLAIN}, {0, 1, PLAIN}, {0, 2, REVERSE}, {0, 3, REVERSE}, {0, 4, PLAIN}}},
            {"ESC G 8 underline, ESC G < reverse and underline", "\x1bG8u\x1bG<r",
             {" u r"}, 0, 4, {{0, 1, UNDERLINE}, {0, 3, REVERSE | UNDERLINE}}},
            {"ESC G 2 blinking", "\x1bG2x", {" x"}, 0, 2, {{0, 1, BLINK}}},
            {"ESC G with a byte that is no attribute: nothing, not text", "\x1bGzy", {"y"}, 0, 1, {}},
            {"half intensity on and off shows no text", "a\x1b)b\x1b(c", {"abc"}, 0, 3, {}},
        },
        true);
    // Reduced intensity and invisible text, which the emulator does not
    // tell, in the model.
    translate("a\x1b)b\x1b(c\x1bG1d\x1bG0e");
    EXPECT_EQ(screen_cell(0, 0).pen.attrs, 0);
    EXPECT_EQ(screen_cell(0, 1).pen.attrs, SCREEN_DIM);
    EXPECT_EQ(screen_cell(0, 2).pen.attrs, 0);
    EXPECT_EQ(screen_cell(0, 4).pen.attrs, SCREEN_HIDDEN);
    EXPECT_EQ(screen_cell(0, 6).pen.attrs, 0);
    EXPECT_EQ(translate("\x1b)\x1b("), "\x1b[2m\x1b[22m");
    EXPECT_EQ(translate("\x1b)\x1bG6x"), "\x1b[2m \x1b[0;2;5;7mx");
}

// The VT52's codes, and its TeleVideo look-alikes that mean something else
// here (ESC Y is an address, ESC E and ESC = do nothing).
TEST(TerminalScreen, Vt52) {
    std::string three = "row0\r\nrow1\r\nrow2";
    check_screens(
        {
            {"address", "\x1bY\"%X", {"", "", "     X"}, 2, 6, {}},
            {"address clamped", "\x1bY\x7f\x7f", {}, 23, 79, {}},
            {"up, down, right, left", "\x1bY\"\"\x1b" "A\x1b" "Ca\x1b" "B\x1b" "D\x1b" "Db", {"", "   a", "  b"}, 2,
             3, {}},
            {"home", "abc\r\nde\x1bHX", {"Xbc", "de"}, 0, 1, {}},
            {"clear to end of line and of screen", three + "\x1bY\"\"\x1bK\x1bY  \x1bJ", {}, 0, 0, {}},
            {"clear to end of line from the middle", "abcdef\x08\x08\x08\x1bK", {"abc"}, 0, 3, {}},
            {"reverse line feed at the top scrolls down", "top\x1bIX", {"   X", "top"}, 0, 4, {}},
            {"codes of other terminals show nothing", "a\x1b" "Eb\x1b=  c\x0c\x1a\x1e" "d", {"ab  c" "d"}, 0, 6,
             {}},
            {"line feed keeps the column, scrolls at the bottom", "\x1bY7 bot\nx", {"", "", "", "", "", "", "",
             "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "bot", "   x"}, 23, 4, {}},
        },
        true, TERMINAL_VT52);
}

// The H19: VT52 and the Heath codes.
TEST(TerminalScreen, H19) {
    std::string lines = "A\r\nB\r\nC\x1bY! ";  // cursor to row 1, column 0
    check_screens(
        {
            {"clear and home", "junk\r\nmore\x1b" "EX", {"X"}, 0, 1, {}},
            {"insert and delete line", lines + "\x1bL", {"A", "", "B", "C"}, 1, 0, {}},
            {"delete line", lines + "\x1bM", {"A", "C"}, 1, 0, {}},
            {"delete character", "abcd\x1bY  \x1b" "C\x1bN", {"acd"}, 0, 1, {}},
            {"insert mode", "abcd\x1bY  \x1b" "C\x1b@XY\x1bOZ", {"aXYZcd"}, 0, 4, {}},
            {"reverse on and off", "a\x1bpb\x1bqc", {"abc"}, 0, 3, {{0, 0, PLAIN}, {0, 1, REVERSE}, {0, 2, PLAIN}}},
            {"save and restore the position", "ab\x1bjcd\r\n\x1bkX", {"abXd"}, 0, 3, {}},
            {"erase line, to its start, screen to the start",
             "l1\r\nl2\r\nxyz\x1bY\" \x1b" "C\x1bo\x1bY!!\x1bl\x1bY  \x1b" "C\x1b" "b",
             {"", "", "  z"}, 0, 1, {}},
            {"auto CR on line feed (mode 9)", "ab\x1bx9\ncd\x1by9\nef", {"ab", "cd", "  ef"}, 2, 4, {}},
            {"auto line feed on CR (mode 8)", "ab\x1bx8\rcd", {"ab", "cd"}, 1, 2, {}},
        },
        true, TERMINAL_H19);
    // The wrap at the end of the line, which the byte stream leaves to the
    // host.
    check_screens(
        {
            {"wrap on: the next line at once", "\x1bY o" "ab", {std::string(79, ' ') + "a", "b"}, 1, 1, {}},
            {"wrap off: the last column is written over", "\x1bw\x1bY o" "abc", {std::string(79, ' ') + "c"}, 0,
             79, {}},
            {"wrap on again", "\x1bw\x1bv\x1bY o" "ab", {std::string(79, ' ') + "a", "b"}, 1, 1, {}},
        },
        true, TERMINAL_H19, DRAWN);
    vterm_screen s(true);
    s.write(draw("\x1bx5", true, TERMINAL_H19));
    EXPECT_FALSE(s.cursor_visible());
}

// The ANSI type: the VT100 subset alone, none of the ADM-3A codes.
TEST(TerminalScreen, AnsiAlone) {
    check_screens(
        {
            {"cursor position and erase", "junk\x1b[2J\x1b[3;5HX\x1b[K", {"", "", "    X"}, 2, 5, {}},
            {"VT and FF are line feeds", "a\x0b" "b\x0c" "c", {"a", " b", "  c"}, 2, 3, {}},
            {"ADM-3A codes show nothing", "a\x1a\x1e\x1b=  b\x1bTc", {"a  bc"}, 0, 5, {}},
            {"save and restore with attributes", "\x1b[7ma\x1b" "7\x1b[mbc\x1b" "8d",
             {"adc"}, 0, 2, {{0, 0, REVERSE}, {0, 1, REVERSE}, {0, 2, PLAIN}}},
            {"index and reverse index", "top\x1bMX\x1b" "DY", {"   X", "top Y"}, 1, 5, {}},
            {"next line", "ab\x1b" "Ecd", {"ab", "cd"}, 1, 2, {}},
        },
        true, TERMINAL_ANSI, DRAWN);
}

// A character written in the last column of the bottom row, for every type,
// with the type's wrap rule: ADM-3A and H19 go to the next line at once and
// scroll; the VT52 stays and writes the next one over it; ANSI (and the
// default type once ANSI came) waits for the next character.
TEST(TerminalScreen, WrapAtTheBottomRightForEveryType) {
    std::string corner = "top\x1b=7o";  // ESC = row 23 column 79
    std::string last(79, ' ');
    struct {
        const char *name;
        terminal_type_t type;
        std::string guest;
        screen_case after_one, after_two;
    } cases[] = {
        {"adm3a", TERMINAL_ADM3A, corner,
         {"", "", {"top"}, 23, 0, {}}, {"", "", {}, 23, 1, {}}},
        {"h19", TERMINAL_H19, "top\x1bY7o",
         {"", "", {"top"}, 23, 0, {}}, {"", "", {}, 23, 1, {}}},
        {"vt52", TERMINAL_VT52, "top\x1bY7o",
         {"", "", {"top"}, 23, 79, {}}, {"", "", {"top"}, 23, 79, {}}},
        {"ansi", TERMINAL_ANSI, "top\x1b[24;80H",
         {"", "", {"top"}, 23, 79, {}}, {"", "", {}, 23, 1, {}}},
        {"adm3a after an ANSI sequence", TERMINAL_ADM3A, "top\x1b[24;80H",
         {"", "", {"top"}, 23, 79, {}}, {"", "", {}, 23, 1, {}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // One character: where it went; two: where the second went.
        c.after_one.guest = c.guest + "X";
        c.after_one.name = "one character";
        bool moved = c.after_one.cursor_col == 0;
        c.after_one.rows.resize(24);
        c.after_one.rows[0] = moved ? "" : "top";  // scrolled away or not
        c.after_one.rows[moved ? 22 : 23] = last + "X";
        c.after_two.guest = c.guest + "XY";
        c.after_two.name = "two characters";
        c.after_two.rows.resize(24);
        if (c.type == TERMINAL_VT52) {
            c.after_two.rows[23] = last + "Y";
        } else {
            c.after_two.rows[22] = last + "X";
            c.after_two.rows[23] = "Y";
        }
        check_screens({c.after_one, c.after_two}, true, c.type, DRAWN);
    }
}
