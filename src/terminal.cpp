// The guest's terminal.
//
// Design notes
//
// The guest believes it talks to a terminal of the type chosen with
// CPMBOX_TERMINAL.  This module reads what the guest writes by that type's
// codes and does two things with each: it changes the screen model
// (screen.cpp), which the renderer draws on a host terminal, and, when the
// caller wants the byte stream (output to a pipe or a file), it writes the
// ANSI sequences that do the same on a host terminal, the drawing ANSI
// sequences passed as they came.  Everything else that could act on a host
// is dropped.  Pure: bytes in, model operations and bytes out, no I/O.
//
// The types and their codes:
//
// adm3a (the default): the ADM-3A with the Kaypro and TeleVideo 912/920/925
// codes that share its set, and ANSI control sequences.
//   07h bell, 08h left, 09h tab, 0Ah down in the same column, 0Dh column 0
//   0Bh up, 0Ch right, 1Eh home                        ESC [A, ESC [C, ESC [H
//   1Ah clear screen and home, attributes off          ESC [m ESC [2J ESC [H
//   17h clear to end of screen, 18h to end of line     ESC [J, ESC [K
//   ESC = row col   cursor address, offset 32, clamped to 24 rows x 80 columns
//   ESC T t / Y y   clear to end of line / of screen  ESC [K / ESC [J
//   ESC E / R       insert / delete line              ESC [L / ESC [M
//   ESC Q / W       insert / delete character         ESC [@ / ESC [P
//   ESC B n / C n   attribute n on / off: 0 reverse, 1 reduced intensity,
//                   2 blinking, 3 underline, 4 cursor visible / invisible,
//                   6 save / restore the cursor position (the position
//                   only, as the Kaypro; the byte stream's ESC 7 / ESC 8
//                   save the attributes too, so after ESC 8 it sets those of
//                   the moment again where they differ from the saved ones);
//                   other n show nothing
//   ESC ) / (       reduced intensity on / off (TeleVideo 912/920)
//   ESC G n         TeleVideo 925 attributes, n 30h-3Fh by its bits: 1
//                   invisible, 2 blinking, 4 reverse, 8 underline (30h:
//                   none).  As on the 925 the code takes a cell: a blank is
//                   written, and the attributes hold for what follows
//   ESC [           an ANSI control sequence, below; from the first one on,
//                   the wrap rule is the VT100's
// vt52:
//   07h, 08h, 09h, 0Ah, 0Dh as above
//   ESC A / B / C / D  up / down / right / left, ESC H home, ESC I reverse
//   line feed, ESC J / K clear to end of screen / line, ESC Y row col
//   address (as ESC = above)
// h19: vt52 and the Heath codes
//   ESC E clear screen and home, ESC b clear to start of screen, ESC l
//   clear line, ESC o clear to start of line, ESC L / M insert / delete
//   line, ESC N delete character, ESC @ / O insert mode on / off, ESC p / q
//   reverse on / off, ESC j / k save / restore the position, ESC x n / y n
//   mode n on / off (5 cursor invisible, 8 a line feed after each CR, 9 a
//   CR before each line feed; the others do nothing here), ESC v / w wrap
//   at the end of the line on / off, ESC z back to the power-up state
// ansi: the VT100 subset
//   07h, 08h, 09h, 0Dh as above, 0Ah 0Bh 0Ch line feed; ESC 7 / 8 save /
//   restore the cursor with the attributes, ESC D index, ESC M reverse
//   index, ESC E next line, ESC [ a control sequence
// In every type a control byte other than those shows nothing, and so do
// 7Fh and 80h-9Fh; 20h-7Eh are characters, and A0h-FFh the Latin-1
// characters of those codes (A4h shown as A9h, the copyright sign), in the
// byte stream in UTF-8 when the host's locale says so, else as the bytes.
// An ESC followed by a byte that is not one of the type's codes shows
// nothing.  A control byte inside an ESC sequence acts as in text and the
// sequence goes on; an ESC there starts a new one.
//
// Wrap rules (screen.h): immediate for adm3a (until the first ANSI
// sequence) and h19, none for vt52, delayed (VT100) for ansi.
//
// ANSI control sequences (adm3a, ansi): ESC [, parameter bytes 30h-3Fh,
// intermediate bytes 20h-2Fh, a final byte 40h-7Eh.  The sequence is held
// until its final byte and then acted on whole or dropped whole.  It acts
// when it draws on the screen: cursor movement and position (A B C D E F G
// H f d ` a e I Z, s u without parameters), erase in line and display (K,
// J but not 3J, X), insert and delete (L M @ P), scrolling (S, T with at
// most one parameter), the scroll region (r), attributes and colours (m),
// cursor visibility (?25h, ?25l); numeric parameters only, no intermediate
// bytes.  Of the attribute parameters only those of attributes and colours
// stay (0-9, 21-29, 30-39, 40-49, 90-97, 100-107 and the 38 and 48 colour
// forms); the others are dropped from the list, and a list left empty drops
// the sequence.  All other sequences (modes, reports, window operations,
// keyboard and mouse settings, resets, tab stops) are dropped.  A byte that
// cannot belong to the sequence (a control, a parameter byte after an
// intermediate one, anything from 7Fh up) ends it there, dropped, and is
// then taken as text.
//
// Invariants:
//
//   1. No byte 80h-9Fh ever leaves in the byte stream as itself, and no
//      output contains an ESC that does not start one of the sequences
//      named above: no OSC, DCS, APC, PM or SOS string, no 8-bit or
//      UTF-8-encoded C1 control.
//   2. In UTF-8 mode every byte from 80h up that leaves is part of the
//      two-byte encoding of a character A0h-FFh.
//   3. A cursor address never leaves the 24 x 80 screen.
//   4. Every guest byte is handled in one call, whatever came before it; a
//      sequence cut off by the end of the program does nothing.
//
// States (term.state):
//
//   TEXT       the codes above; ESC to ESC
//   ESC        a code letter acts and back to TEXT, or starts a longer code:
//              = or Y to ROW, B to ATTR_ON, C to ATTR_OFF, G to TVI_ATTR, x
//              to MODE_ON, y to MODE_OFF, [ to CSI
//   ROW        the row byte kept, to COLUMN
//   COLUMN     the address acts, to TEXT; a "=" after it is text
//   ATTR_ON, ATTR_OFF, TVI_ATTR, MODE_ON, MODE_OFF   the code acts, to TEXT
//   CSI        parameter and intermediate bytes held; the final byte acts
//              or drops the sequence, to TEXT

#include "terminal.h"

#include "screen.h"

#include <cstring>

const char TERMINAL_TYPE_NAMES[] = "adm3a, vt52, h19, ansi";

int terminal_type_by_name(const char *name, terminal_type_t *type) {
    static const struct {
        const char *name;
        terminal_type_t type;
    } types[] = {
        {"adm3a", TERMINAL_ADM3A},
        {"vt52", TERMINAL_VT52},
        {"h19", TERMINAL_H19},
        {"ansi", TERMINAL_ANSI},
    };
    for (const auto &t : types) {
        if (strcmp(name, t.name) == 0) {
            *type = t.type;
            return 0;
        }
    }
    return -1;
}

enum terminal_state : unsigned char {
    TERM_TEXT,
    TERM_ESC,
    TERM_ROW,
    TERM_COLUMN,
    TERM_ATTR_ON,
    TERM_ATTR_OFF,
    TERM_TVI_ATTR,
    TERM_MODE_ON,
    TERM_MODE_OFF,
    TERM_CSI,
};

enum : unsigned {
    TERM_OFFSET = 32,    // of the row and column bytes of an address
    TERM_CSI_MAX = 32,   // parameter and intermediate bytes held; longer sequences are dropped
};

// What a control byte or the letter after an ESC does.
enum terminal_action : unsigned char {
    ACT_NONE,
    ACT_BELL,
    ACT_BACKSPACE,
    ACT_TAB,
    ACT_LINE_FEED,
    ACT_CARRIAGE_RETURN,
    ACT_UP,
    ACT_DOWN,
    ACT_RIGHT,
    ACT_LEFT,
    ACT_HOME,
    ACT_CLEAR_PLAIN,  // clear and home, attributes off
    ACT_CLEAR,        // clear and home
    ACT_ERASE_TO_END,
    ACT_ERASE_FROM_START,
    ACT_ERASE_LINE_TO_END,
    ACT_ERASE_LINE_FROM_START,
    ACT_ERASE_LINE,
    ACT_INSERT_LINE,
    ACT_DELETE_LINE,
    ACT_INSERT_CHARACTER,
    ACT_DELETE_CHARACTER,
    ACT_REVERSE_LINE_FEED,
    ACT_NEXT_LINE,
    ACT_DIM_ON,
    ACT_DIM_OFF,
    ACT_REVERSE_ON,
    ACT_REVERSE_OFF,
    ACT_SAVE_POSITION,
    ACT_RESTORE_POSITION,
    ACT_SAVE_CURSOR,     // with the attributes
    ACT_RESTORE_CURSOR,
    ACT_INSERT_MODE_ON,
    ACT_INSERT_MODE_OFF,
    ACT_WRAP_ON,
    ACT_WRAP_OFF,
    ACT_POWER_UP,
    // The start of a longer code.
    ACT_ADDRESS,
    ACT_ATTR_ON,
    ACT_ATTR_OFF,
    ACT_TVI_ATTR,
    ACT_MODE_ON,
    ACT_MODE_OFF,
    ACT_CSI,
};

// The Kaypro attribute bits of ESC B n, n 0-3, as the byte stream tracks
// them.
enum : unsigned char { PEN_REVERSE = 1, PEN_DIM = 2, PEN_BLINK = 4, PEN_UNDERLINE = 8 };

static struct {
    terminal_type_t type;
    terminal_state state;
    unsigned char row;  // the row byte of the address being received
    bool utf8;
    char csi[TERM_CSI_MAX];
    unsigned csi_len;
    bool csi_long;          // more bytes came than csi holds
    bool csi_intermediate;  // an intermediate byte came
    bool ansi_seen;         // adm3a: an ANSI sequence came, the VT100 wrap rule holds
    bool insert_mode;       // h19 ESC @
    bool cr_adds_line_feed, line_feed_adds_cr;  // h19 modes 8 and 9
    // For the byte stream: the Kaypro attributes set, and whether the
    // host's are exactly those (no other SGR since the last reset), now and
    // at the last cursor save.
    unsigned char pen;
    bool pen_known;
    unsigned char saved_pen;
    bool saved_pen_known;
} term;

static screen_wrap_t terminal_wrap_rule() {
    switch (term.type) {
    case TERMINAL_VT52:
        return SCREEN_WRAP_NONE;
    case TERMINAL_ANSI:
        return SCREEN_WRAP_DELAYED;
    default:
        return SCREEN_WRAP_IMMEDIATE;
    }
}

void terminal_reset() {
    terminal_type_t type = term.type;
    bool utf8 = term.utf8;
    memset(&term, 0, sizeof term);
    term.type = type;
    term.utf8 = utf8;
    term.state = TERM_TEXT;
    term.pen_known = true;
    screen_reset(terminal_wrap_rule());
}

void terminal_set_type(terminal_type_t type) {
    term.type = type;
    terminal_reset();
}

void terminal_set_utf8(bool utf8) { term.utf8 = utf8; }

namespace {

// The host bytes of one call; nothing when the caller wants none.
struct terminal_out {
    char *p;
    size_t n;
    void put(const char *s) {
        if (!p) {
            return;
        }
        while (*s) {
            p[n++] = *s++;
        }
    }
    void bytes(const char *s, size_t len) {
        if (p) {
            memcpy(p + n, s, len);
            n += len;
        }
    }
    void byte(unsigned char c) {
        if (p) {
            p[n++] = (char)c;
        }
    }
    void number(unsigned v) {
        if (!p) {
            return;
        }
        char digits[12];
        int k = 0;
        do {
            digits[k++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        while (k > 0) {
            p[n++] = digits[--k];
        }
    }
};

}  // namespace

// --- The codes of each type -------------------------------------------------

static terminal_action terminal_control_action(unsigned char c) {
    switch (c) {
    case 0x07:
        return ACT_BELL;
    case 0x08:
        return ACT_BACKSPACE;
    case 0x09:
        return ACT_TAB;
    case 0x0A:
        return ACT_LINE_FEED;
    case 0x0D:
        return ACT_CARRIAGE_RETURN;
    default:
        break;
    }
    if (term.type == TERMINAL_ANSI) {
        return c == 0x0B || c == 0x0C ? ACT_LINE_FEED : ACT_NONE;
    }
    if (term.type != TERMINAL_ADM3A) {
        return ACT_NONE;
    }
    switch (c) {
    case 0x0B:
        return ACT_UP;
    case 0x0C:
        return ACT_RIGHT;
    case 0x17:
        return ACT_ERASE_TO_END;
    case 0x18:
        return ACT_ERASE_LINE_TO_END;
    case 0x1A:
        return ACT_CLEAR_PLAIN;
    case 0x1E:
        return ACT_HOME;
    default:
        return ACT_NONE;
    }
}

static terminal_action terminal_adm3a_escape(unsigned char c) {
    switch (c) {
    case '=':
        return ACT_ADDRESS;
    case 'T':
    case 't':
        return ACT_ERASE_LINE_TO_END;
    case 'Y':
    case 'y':
        return ACT_ERASE_TO_END;
    case 'E':
        return ACT_INSERT_LINE;
    case 'R':
        return ACT_DELETE_LINE;
    case 'Q':
        return ACT_INSERT_CHARACTER;
    case 'W':
        return ACT_DELETE_CHARACTER;
    case 'B':
        return ACT_ATTR_ON;
    case 'C':
        return ACT_ATTR_OFF;
    case ')':
        return ACT_DIM_ON;
    case '(':
        return ACT_DIM_OFF;
    case 'G':
        return ACT_TVI_ATTR;
    case '[':
        return ACT_CSI;
    default:
        return ACT_NONE;
    }
}

static terminal_action terminal_vt52_escape(unsigned char c) {
    switch (c) {
    case 'A':
        return ACT_UP;
    case 'B':
        return ACT_DOWN;
    case 'C':
        return ACT_RIGHT;
    case 'D':
        return ACT_LEFT;
    case 'H':
        return ACT_HOME;
    case 'I':
        return ACT_REVERSE_LINE_FEED;
    case 'J':
        return ACT_ERASE_TO_END;
    case 'K':
        return ACT_ERASE_LINE_TO_END;
    case 'Y':
        return ACT_ADDRESS;
    default:
        return ACT_NONE;
    }
}

static terminal_action terminal_h19_escape(unsigned char c) {
    switch (c) {
    case 'E':
        return ACT_CLEAR;
    case 'b':
        return ACT_ERASE_FROM_START;
    case 'l':
        return ACT_ERASE_LINE;
    case 'o':
        return ACT_ERASE_LINE_FROM_START;
    case 'L':
        return ACT_INSERT_LINE;
    case 'M':
        return ACT_DELETE_LINE;
    case 'N':
        return ACT_DELETE_CHARACTER;
    case '@':
        return ACT_INSERT_MODE_ON;
    case 'O':
        return ACT_INSERT_MODE_OFF;
    case 'p':
        return ACT_REVERSE_ON;
    case 'q':
        return ACT_REVERSE_OFF;
    case 'j':
        return ACT_SAVE_POSITION;
    case 'k':
        return ACT_RESTORE_POSITION;
    case 'x':
        return ACT_MODE_ON;
    case 'y':
        return ACT_MODE_OFF;
    case 'v':
        return ACT_WRAP_ON;
    case 'w':
        return ACT_WRAP_OFF;
    case 'z':
        return ACT_POWER_UP;
    default:
        return terminal_vt52_escape(c);
    }
}

static terminal_action terminal_ansi_escape(unsigned char c) {
    switch (c) {
    case '7':
        return ACT_SAVE_CURSOR;
    case '8':
        return ACT_RESTORE_CURSOR;
    case 'D':
        return ACT_LINE_FEED;
    case 'M':
        return ACT_REVERSE_LINE_FEED;
    case 'E':
        return ACT_NEXT_LINE;
    case '[':
        return ACT_CSI;
    default:
        return ACT_NONE;
    }
}

static terminal_action terminal_escape_action(unsigned char c) {
    switch (term.type) {
    case TERMINAL_VT52:
        return terminal_vt52_escape(c);
    case TERMINAL_H19:
        return terminal_h19_escape(c);
    case TERMINAL_ANSI:
        return terminal_ansi_escape(c);
    default:
        return terminal_adm3a_escape(c);
    }
}

// --- Acting on the model and the byte stream --------------------------------

static void terminal_pen_attrs(uint16_t on, uint16_t off) {
    screen_pen_t pen = screen_pen();
    pen.attrs = (uint16_t)((pen.attrs | on) & ~off);
    screen_set_pen(pen);
}

// The Kaypro attribute bit set or cleared, for the byte stream's tracking.
static void terminal_track_pen(unsigned char bit, bool on) {
    if (on) {
        term.pen |= bit;
    } else {
        term.pen &= (unsigned char)~bit;
    }
}

// The byte stream's ESC 8 has brought back the attributes of the save; the
// Kaypro and the H19 keep those of the moment, so they are set again where
// they can differ.  Where other SGR has been sent since the last reset,
// what the host has now is not known here: the saved ones stay.
static void terminal_position_restored(terminal_out *out) {
    if (!term.pen_known) {
        term.pen = term.saved_pen;
        term.pen_known = term.saved_pen_known;
        return;
    }
    if (term.saved_pen_known && term.saved_pen == term.pen) {
        return;
    }
    if (term.pen == 0) {
        out->put("\x1b[m");
        return;
    }
    static const struct {
        unsigned char bit;
        const char *code;
    } codes[] = {{PEN_REVERSE, ";7"}, {PEN_DIM, ";2"}, {PEN_BLINK, ";5"}, {PEN_UNDERLINE, ";4"}};
    out->put("\x1b[0");
    for (const auto &code : codes) {
        if (term.pen & code.bit) {
            out->put(code.code);
        }
    }
    out->put("m");
}

static void terminal_save(bool with_pen, terminal_out *out) {
    screen_save_cursor(with_pen);
    out->put("\x1b" "7");
    term.saved_pen = term.pen;
    term.saved_pen_known = term.pen_known;
}

static void terminal_restore(bool with_pen, terminal_out *out) {
    screen_restore_cursor(with_pen);
    out->put("\x1b" "8");
    if (with_pen) {
        term.pen = term.saved_pen;
        term.pen_known = term.saved_pen_known;
    } else {
        terminal_position_restored(out);
    }
}

static void terminal_line_feed(terminal_out *out) {
    if (term.line_feed_adds_cr) {
        screen_carriage_return();
        out->put("\r");
    }
    screen_line_feed();
    out->put("\n");
}

static void terminal_clear(bool plain, terminal_out *out) {
    if (plain) {
        // Attributes off first, so the screen is cleared to the plain
        // background.
        screen_set_pen(screen_pen_t{0, SCREEN_COLOUR_DEFAULT, SCREEN_COLOUR_DEFAULT});
        out->put("\x1b[m");
        term.pen = 0;
        term.pen_known = true;
    }
    screen_erase_display(2);
    screen_move_to(0, 0);
    out->put("\x1b[2J\x1b[H");
}

// The actions that act at once.
static void terminal_act(terminal_action action, terminal_out *out) {
    switch (action) {
    case ACT_NONE:
        break;
    case ACT_BELL:
        screen_bell();
        out->put("\a");
        break;
    case ACT_BACKSPACE:
        screen_backspace();
        out->put("\b");
        break;
    case ACT_TAB:
        screen_tab(1);
        out->put("\t");
        break;
    case ACT_LINE_FEED:
        terminal_line_feed(out);
        break;
    case ACT_CARRIAGE_RETURN:
        screen_carriage_return();
        out->put("\r");
        if (term.cr_adds_line_feed) {
            terminal_line_feed(out);
        }
        break;
    case ACT_UP:
        screen_up(1);
        out->put("\x1b[A");
        break;
    case ACT_DOWN:
        screen_down(1);
        out->put("\x1b[B");
        break;
    case ACT_RIGHT:
        screen_right(1);
        out->put("\x1b[C");
        break;
    case ACT_LEFT:
        screen_left(1);
        out->put("\x1b[D");
        break;
    case ACT_HOME:
        screen_move_to(0, 0);
        out->put("\x1b[H");
        break;
    case ACT_CLEAR_PLAIN:
    case ACT_CLEAR:
        terminal_clear(action == ACT_CLEAR_PLAIN, out);
        break;
    case ACT_ERASE_TO_END:
        screen_erase_display(0);
        out->put("\x1b[J");
        break;
    case ACT_ERASE_FROM_START:
        screen_erase_display(1);
        out->put("\x1b[1J");
        break;
    case ACT_ERASE_LINE_TO_END:
        screen_erase_line(0);
        out->put("\x1b[K");
        break;
    case ACT_ERASE_LINE_FROM_START:
        screen_erase_line(1);
        out->put("\x1b[1K");
        break;
    case ACT_ERASE_LINE:
        screen_erase_line(2);
        out->put("\x1b[2K");
        break;
    case ACT_INSERT_LINE:
        screen_insert_lines(1);
        out->put("\x1b[L");
        break;
    case ACT_DELETE_LINE:
        screen_delete_lines(1);
        out->put("\x1b[M");
        break;
    case ACT_INSERT_CHARACTER:
        screen_insert_characters(1);
        out->put("\x1b[@");
        break;
    case ACT_DELETE_CHARACTER:
        screen_delete_characters(1);
        out->put("\x1b[P");
        break;
    case ACT_REVERSE_LINE_FEED:
        screen_reverse_line_feed();
        out->put("\x1bM");
        break;
    case ACT_NEXT_LINE:
        screen_carriage_return();
        screen_line_feed();
        out->put("\r\n");
        break;
    case ACT_DIM_ON:
    case ACT_DIM_OFF:
        terminal_pen_attrs(action == ACT_DIM_ON ? SCREEN_DIM : 0, action == ACT_DIM_ON ? 0 : SCREEN_DIM);
        terminal_track_pen(PEN_DIM, action == ACT_DIM_ON);
        out->put(action == ACT_DIM_ON ? "\x1b[2m" : "\x1b[22m");
        break;
    case ACT_REVERSE_ON:
    case ACT_REVERSE_OFF:
        terminal_pen_attrs(action == ACT_REVERSE_ON ? SCREEN_REVERSE : 0,
                           action == ACT_REVERSE_ON ? 0 : SCREEN_REVERSE);
        terminal_track_pen(PEN_REVERSE, action == ACT_REVERSE_ON);
        out->put(action == ACT_REVERSE_ON ? "\x1b[7m" : "\x1b[27m");
        break;
    case ACT_SAVE_POSITION:
    case ACT_SAVE_CURSOR:
        terminal_save(action == ACT_SAVE_CURSOR, out);
        break;
    case ACT_RESTORE_POSITION:
    case ACT_RESTORE_CURSOR:
        terminal_restore(action == ACT_RESTORE_CURSOR, out);
        break;
    case ACT_INSERT_MODE_ON:
    case ACT_INSERT_MODE_OFF:
        term.insert_mode = action == ACT_INSERT_MODE_ON;
        break;
    case ACT_WRAP_ON:
    case ACT_WRAP_OFF:
        screen_set_wrap(action == ACT_WRAP_ON ? SCREEN_WRAP_IMMEDIATE : SCREEN_WRAP_NONE);
        break;
    case ACT_POWER_UP: {
        // The screen as at power-up, the byte stream's host plain again.
        terminal_reset();
        out->put("\x1b[m\x1b[2J\x1b[H\x1b[?25h");
        break;
    }
    default:
        break;  // the longer codes start in terminal_escape
    }
}

// A byte in normal text: a character, a control, or ESC.
static void terminal_text(unsigned char c, terminal_out *out) {
    if (c == 0x1B) {
        term.state = TERM_ESC;
        return;
    }
    if (c < 0x20) {
        terminal_act(terminal_control_action(c), out);
        return;
    }
    if (c == 0x7F || (c >= 0x80 && c < 0xA0)) {
        return;  // DEL and the C1 controls show nothing
    }
    // The one high byte not shown as its Latin-1 character: A4h comes out
    // as A9h, the copyright sign, not the currency sign.  The machine has
    // always shown it so and its users' guests may count on it (the README
    // and the manual page document it), so it stays; the guest so has two
    // codes for the copyright sign and none for the currency sign.
    if (c == 0xA4) {
        c = 0xA9;
    }
    screen_put(c, term.insert_mode);
    if (term.insert_mode) {
        out->put("\x1b[@");
    }
    if (c < 0x7F || !term.utf8) {
        out->byte(c);
    } else {
        out->byte((unsigned char)(0xC0 | (c >> 6)));
        out->byte((unsigned char)(0x80 | (c & 0x3F)));
    }
}

static void terminal_address(unsigned char column, terminal_out *out) {
    unsigned r = term.row >= TERM_OFFSET ? term.row - TERM_OFFSET : 0;
    unsigned c = column >= TERM_OFFSET ? column - TERM_OFFSET : 0;
    r = r < SCREEN_ROWS ? r : SCREEN_ROWS - 1;
    c = c < SCREEN_COLUMNS ? c : SCREEN_COLUMNS - 1;
    screen_move_to(r, c);
    out->put("\x1b[");
    out->number(r + 1);
    out->put(";");
    out->number(c + 1);
    out->put("H");
}

// ESC B n (on) and ESC C n (off).
static void terminal_attribute(bool on, unsigned char n, terminal_out *out) {
    static const struct {
        uint16_t attr;
        unsigned char bit;
        const char *on, *off;
    } attrs[] = {
        {SCREEN_REVERSE, PEN_REVERSE, "\x1b[7m", "\x1b[27m"},
        {SCREEN_DIM, PEN_DIM, "\x1b[2m", "\x1b[22m"},
        {SCREEN_BLINK, PEN_BLINK, "\x1b[5m", "\x1b[25m"},
        {SCREEN_UNDERLINE, PEN_UNDERLINE, "\x1b[4m", "\x1b[24m"},
    };
    if (n >= '0' && n <= '3') {
        const auto &a = attrs[n - '0'];
        terminal_pen_attrs(on ? a.attr : 0, on ? 0 : a.attr);
        terminal_track_pen(a.bit, on);
        out->put(on ? a.on : a.off);
    } else if (n == '4') {
        screen_set_cursor_visible(on);
        out->put(on ? "\x1b[?25h" : "\x1b[?25l");
    } else if (n == '6') {
        if (on) {
            terminal_save(false, out);
        } else {
            terminal_restore(false, out);
        }
    }
}

// ESC G n: the TeleVideo 925's attribute code, which takes a cell.
static void terminal_televideo_attribute(unsigned char n, terminal_out *out) {
    if (n < '0' || n > '?') {
        return;
    }
    terminal_text(' ', out);
    unsigned bits = n & 0x0F;
    uint16_t set = (uint16_t)(((bits & 1) ? SCREEN_HIDDEN : 0) | ((bits & 2) ? SCREEN_BLINK : 0) |
                              ((bits & 4) ? SCREEN_REVERSE : 0) | ((bits & 8) ? SCREEN_UNDERLINE : 0));
    terminal_pen_attrs(set, (uint16_t)((SCREEN_HIDDEN | SCREEN_BLINK | SCREEN_REVERSE | SCREEN_UNDERLINE) & ~set));
    // The byte stream: the whole set at once, reduced intensity kept.
    unsigned char dim = term.pen & PEN_DIM;
    term.pen = (unsigned char)(dim | ((bits & 2) ? PEN_BLINK : 0) | ((bits & 4) ? PEN_REVERSE : 0) |
                               ((bits & 8) ? PEN_UNDERLINE : 0));
    term.pen_known = !(bits & 1);
    out->put(dim ? "\x1b[0;2" : "\x1b[0");
    out->put((bits & 1) ? ";8" : "");
    out->put((bits & 2) ? ";5" : "");
    out->put((bits & 4) ? ";7" : "");
    out->put((bits & 8) ? ";4" : "");
    out->put("m");
}

// ESC x n (on) and ESC y n (off) of the H19.
static void terminal_mode(bool on, unsigned char n, terminal_out *out) {
    switch (n) {
    case '5':
        screen_set_cursor_visible(!on);
        out->put(on ? "\x1b[?25l" : "\x1b[?25h");
        break;
    case '8':
        term.cr_adds_line_feed = on;
        break;
    case '9':
        term.line_feed_adds_cr = on;
        break;
    default:
        break;
    }
}

// The letter after ESC.
static void terminal_escape(unsigned char c, terminal_out *out) {
    term.state = TERM_TEXT;
    terminal_action action = terminal_escape_action(c);
    switch (action) {
    case ACT_ADDRESS:
        term.state = TERM_ROW;
        break;
    case ACT_ATTR_ON:
        term.state = TERM_ATTR_ON;
        break;
    case ACT_ATTR_OFF:
        term.state = TERM_ATTR_OFF;
        break;
    case ACT_TVI_ATTR:
        term.state = TERM_TVI_ATTR;
        break;
    case ACT_MODE_ON:
        term.state = TERM_MODE_ON;
        break;
    case ACT_MODE_OFF:
        term.state = TERM_MODE_OFF;
        break;
    case ACT_CSI:
        term.state = TERM_CSI;
        term.csi_len = 0;
        term.csi_long = false;
        term.csi_intermediate = false;
        break;
    default:
        terminal_act(action, out);
        break;
    }
}

// --- ANSI control sequences -------------------------------------------------

namespace {

// The parameters of a held ANSI sequence.
struct terminal_params {
    unsigned count;      // 0 for none at all
    unsigned value[4];   // the first four, a missing one 0; saturating
};

}  // namespace

// Reads numeric parameters (digits and ";").  False for anything else, a
// private marker or a ":" included.
static bool terminal_parse(const char *p, unsigned len, terminal_params *params) {
    memset(params, 0, sizeof *params);
    params->count = len > 0 ? 1 : 0;
    for (unsigned k = 0; k < len; k++) {
        char c = p[k];
        if (c == ';') {
            params->count++;
        } else if (c >= '0' && c <= '9') {
            unsigned i = params->count - 1;
            if (i < 4 && params->value[i] < 100000) {
                params->value[i] = params->value[i] * 10 + (unsigned)(c - '0');
            }
        } else {
            return false;
        }
    }
    return true;
}

// A count parameter: missing or 0 means 1.
static unsigned terminal_count(const terminal_params &a) { return a.value[0] ? a.value[0] : 1; }

namespace {

// One field of an SGR list: its text and its numbers, the first and the
// ":" subparameters after it.
struct terminal_sgr_field {
    const char *text;
    unsigned len;
    unsigned value[6];
    unsigned count;  // numbers in it (an empty field is one 0); more than 6: too many
};

}  // namespace

// Splits the list into fields.  False when a byte other than digits, ";" and
// ":" is in it.
static bool terminal_sgr_fields(const char *p, unsigned len, terminal_sgr_field *fields, unsigned *count) {
    unsigned n = 0;
    unsigned k = 0;
    for (;;) {
        terminal_sgr_field &f = fields[n++];
        f = terminal_sgr_field{p + k, 0, {0, 0, 0, 0, 0, 0}, 1};
        for (; k < len && p[k] != ';'; k++, f.len++) {
            if (p[k] == ':') {
                f.count++;
            } else if (p[k] < '0' || p[k] > '9') {
                return false;
            } else if (f.count <= 6 && f.value[f.count - 1] < 100000) {
                unsigned &v = f.value[f.count - 1];
                v = v * 10 + (unsigned)(p[k] - '0');
            }
        }
        if (k == len) {
            break;
        }
        k++;  // the ";"
    }
    *count = n;
    return true;
}

// A colour from the numbers after 38 or 48, n of them: 5 and an index, or 2
// and red, green, blue, with ":" a colour space before those allowed.
// False when they do not make one, a number past 255 included (a host
// ignores such a colour, so the model must not take it either).
static bool terminal_sgr_colour(const unsigned *v, unsigned n, bool colon, uint32_t *colour) {
    if (n == 2 && v[0] == 5 && v[1] <= 0xFF) {
        *colour = SCREEN_COLOUR_INDEX | v[1];
        return true;
    }
    if ((n == 4 || (colon && n == 5)) && v[0] == 2) {
        const unsigned *rgb = v + n - 3;
        if (rgb[0] > 0xFF || rgb[1] > 0xFF || rgb[2] > 0xFF) {
            return false;
        }
        *colour = SCREEN_COLOUR_RGB | rgb[0] << 16 | rgb[1] << 8 | rgb[2];
        return true;
    }
    return false;
}

// One plain SGR number on the pen; false for a number not kept.
static bool terminal_sgr_number(unsigned v, screen_pen_t *pen) {
    static const struct {
        unsigned number;
        uint16_t on, off;
    } attrs[] = {
        {1, SCREEN_BOLD, 0},       {2, SCREEN_DIM, 0},         {3, SCREEN_ITALIC, 0},
        {4, SCREEN_UNDERLINE, 0},  {5, SCREEN_BLINK, 0},       {6, SCREEN_BLINK, 0},
        {7, SCREEN_REVERSE, 0},    {8, SCREEN_HIDDEN, 0},      {9, SCREEN_STRIKE, 0},
        {21, SCREEN_UNDERLINE, 0}, {22, 0, SCREEN_BOLD | SCREEN_DIM}, {23, 0, SCREEN_ITALIC},
        {24, 0, SCREEN_UNDERLINE}, {25, 0, SCREEN_BLINK},      {26, 0, 0},
        {27, 0, SCREEN_REVERSE},   {28, 0, SCREEN_HIDDEN},     {29, 0, SCREEN_STRIKE},
    };
    if (v == 0) {
        *pen = screen_pen_t{0, SCREEN_COLOUR_DEFAULT, SCREEN_COLOUR_DEFAULT};
        return true;
    }
    for (const auto &a : attrs) {
        if (a.number == v) {
            pen->attrs = (uint16_t)((pen->attrs | a.on) & ~a.off);
            return true;
        }
    }
    if (v >= 30 && v <= 37) {
        pen->fg = SCREEN_COLOUR_INDEX | (v - 30);
    } else if (v == 39) {
        pen->fg = SCREEN_COLOUR_DEFAULT;
    } else if (v >= 40 && v <= 47) {
        pen->bg = SCREEN_COLOUR_INDEX | (v - 40);
    } else if (v == 49) {
        pen->bg = SCREEN_COLOUR_DEFAULT;
    } else if (v >= 90 && v <= 97) {
        pen->fg = SCREEN_COLOUR_INDEX | (v - 90 + 8);
    } else if (v >= 100 && v <= 107) {
        pen->bg = SCREEN_COLOUR_INDEX | (v - 100 + 8);
    } else {
        return false;
    }
    return true;
}

// ESC [ ... m: the pen changed by the fields kept, and the sequence of
// those fields written; nothing at all when the list had fields and none
// is kept.  The fields kept: a number of an attribute or a colour, 38 or 48
// with ":" and a colour in the same field, or 38 or 48 and the fields of a
// colour after it (5;n or 2;r;g;b); a 38 or 48 without a colour, and 58
// always, is dropped with the fields its kind takes (the kind's alone when
// it is neither 5 nor 2).
static void terminal_sgr(terminal_out *out) {
    terminal_sgr_field fields[TERM_CSI_MAX + 1];
    unsigned count;
    if (!terminal_sgr_fields(term.csi, term.csi_len, fields, &count)) {
        return;
    }
    screen_pen_t pen = screen_pen();
    char kept[TERM_CSI_MAX];
    unsigned kept_len = 0;
    unsigned kept_fields = 0;
    bool only_resets = true;  // every field kept is a 0
    auto keep = [&](unsigned from, unsigned to) {
        for (unsigned k = from; k < to; k++) {
            if (kept_fields++ > 0) {
                kept[kept_len++] = ';';
            }
            memcpy(kept + kept_len, fields[k].text, fields[k].len);
            kept_len += fields[k].len;
            only_resets = only_resets && fields[k].count == 1 && fields[k].value[0] == 0;
        }
    };
    if (term.csi_len == 0) {
        terminal_sgr_number(0, &pen);
    }
    for (unsigned k = 0; k < count; k++) {
        const terminal_sgr_field &f = fields[k];
        unsigned v = f.value[0];
        uint32_t colour;
        if (f.count > 1) {
            if ((v == 38 || v == 48) && f.count <= 6 &&
                terminal_sgr_colour(f.value + 1, f.count - 1, true, &colour)) {
                (v == 38 ? pen.fg : pen.bg) = colour;
                keep(k, k + 1);
            }
            continue;
        }
        if (v == 38 || v == 48 || v == 58) {
            // The colour's numbers are the plain fields that follow, as
            // many as its kind takes (5: an index, 2: red, green, blue).
            // They belong to it whether or not they make a colour, and go
            // with it when it is dropped, so that none of them is taken
            // for an attribute: 58 (the underline's colour) is dropped
            // always.
            unsigned next[4], n = 0;
            for (unsigned j = k + 1; j < count && n < 4 && fields[j].count == 1; j++) {
                next[n++] = fields[j].value[0];
            }
            unsigned takes = n == 0 ? 0 : next[0] == 5 ? 2 : next[0] == 2 ? 4 : 1;
            unsigned used = takes < n ? takes : n;
            if (v != 58 && used == takes && takes > 1 && terminal_sgr_colour(next, used, false, &colour)) {
                (v == 38 ? pen.fg : pen.bg) = colour;
                keep(k, k + 1 + used);
            }
            k += used;
            continue;
        }
        if (terminal_sgr_number(v, &pen)) {
            keep(k, k + 1);
        }
    }
    if (kept_fields == 0 && term.csi_len > 0) {
        return;
    }
    screen_set_pen(pen);
    out->put("\x1b[");
    out->bytes(kept, kept_len);
    out->put("m");
    // For the byte stream: what the host has now is known only after a
    // plain reset.
    term.pen = 0;
    term.pen_known = kept_fields <= 1 && only_resets;
}

// The held sequence with this final byte: whether it acts (and then it has
// acted on the model).
static bool terminal_csi_acts(unsigned char final) {
    if (term.csi_long || term.csi_intermediate) {
        return false;
    }
    const char *p = term.csi;
    unsigned len = term.csi_len;
    if (len > 0 && p[0] >= '<' && p[0] <= '?') {
        if (len == 3 && memcmp(p, "?25", 3) == 0 && (final == 'h' || final == 'l')) {
            screen_set_cursor_visible(final == 'h');
            return true;
        }
        return false;
    }
    terminal_params a;
    if (!terminal_parse(p, len, &a)) {
        return false;
    }
    unsigned n = terminal_count(a);
    switch (final) {
    case 'A':
        screen_up(n);
        return true;
    case 'B':
    case 'e':
        screen_down(n);
        return true;
    case 'C':
    case 'a':
        screen_right(n);
        return true;
    case 'D':
        screen_left(n);
        return true;
    case 'E':
    case 'F':
        (final == 'E' ? screen_down : screen_up)(n);
        screen_carriage_return();
        return true;
    case 'G':
    case '`':
        screen_move_to_column(n - 1);
        return true;
    case 'd':
        screen_move_to_row(n - 1);
        return true;
    case 'H':
    case 'f':
        screen_move_to(terminal_count(a) - 1, (a.value[1] ? a.value[1] : 1) - 1);
        return true;
    case 'I':
        screen_tab((int)(n < SCREEN_COLUMNS ? n : SCREEN_COLUMNS));
        return true;
    case 'Z':
        screen_tab(-(int)(n < SCREEN_COLUMNS ? n : SCREEN_COLUMNS));
        return true;
    case 'J':
    case 'K':
        if (a.count > 1 || a.value[0] > 2) {
            return false;  // 3J wipes the host's scroll-back
        }
        (final == 'J' ? screen_erase_display : screen_erase_line)(a.value[0]);
        return true;
    case 'X':
        screen_erase_characters(n);
        return true;
    case 'L':
        screen_insert_lines(n);
        return true;
    case 'M':
        screen_delete_lines(n);
        return true;
    case '@':
        screen_insert_characters(n);
        return true;
    case 'P':
        screen_delete_characters(n);
        return true;
    case 'S':
        screen_scroll_up(n);
        return true;
    case 'T':
        if (a.count > 1) {
            return false;  // with more it starts mouse tracking
        }
        screen_scroll_down(n);
        return true;
    case 'r':
        screen_set_region((a.value[0] ? a.value[0] : 1) - 1,
                          (a.count > 1 && a.value[1] ? a.value[1] : SCREEN_ROWS) - 1);
        return true;
    case 's':
    case 'u':
        if (len > 0) {
            return false;
        }
        if (final == 's') {
            screen_save_cursor(true);
            term.saved_pen = term.pen;
            term.saved_pen_known = term.pen_known;
        } else {
            screen_restore_cursor(true);
            term.pen = term.saved_pen;
            term.pen_known = term.saved_pen_known;
        }
        return true;
    default:
        return false;
    }
}

// A byte inside ESC [ ... .
static void terminal_csi(unsigned char c, terminal_out *out) {
    bool parameter = c >= 0x30 && c <= 0x3F;
    if ((parameter && !term.csi_intermediate) || (c >= 0x20 && c <= 0x2F)) {
        if (!parameter) {
            term.csi_intermediate = true;
        }
        if (term.csi_len < TERM_CSI_MAX) {
            term.csi[term.csi_len++] = (char)c;
        } else {
            term.csi_long = true;
        }
        return;
    }
    term.state = TERM_TEXT;
    if (c < 0x40 || c > 0x7E) {
        terminal_text(c, out);  // cut off: the sequence is dropped, the byte is text
        return;
    }
    if (term.type == TERMINAL_ADM3A && !term.ansi_seen) {
        term.ansi_seen = true;
        screen_set_wrap(SCREEN_WRAP_DELAYED);
    }
    if (c == 'm') {
        if (!term.csi_long && !term.csi_intermediate) {
            terminal_sgr(out);
        }
        return;
    }
    if (terminal_csi_acts(c)) {
        out->put("\x1b[");
        out->bytes(term.csi, term.csi_len);
        out->byte(c);
    }
}

size_t terminal_write(uint8_t c, char *buffer) {
    terminal_out out = {buffer, 0};
    switch (term.state) {
    case TERM_TEXT:
        terminal_text(c, &out);
        break;
    case TERM_CSI:
        terminal_csi(c, &out);
        break;
    default:
        if (c == 0x1B) {
            // ESC ESC shows nothing; an ESC inside a longer sequence starts
            // a new one.
            term.state = term.state == TERM_ESC ? TERM_TEXT : TERM_ESC;
        } else if (c < 0x20) {
            terminal_act(terminal_control_action(c), &out);
        } else {
            terminal_state state = term.state;
            term.state = TERM_TEXT;
            switch (state) {
            case TERM_ESC:
                terminal_escape(c, &out);
                break;
            case TERM_ROW:
                term.row = c;
                term.state = TERM_COLUMN;
                break;
            case TERM_COLUMN:
                terminal_address(c, &out);
                break;
            case TERM_ATTR_ON:
            case TERM_ATTR_OFF:
                terminal_attribute(state == TERM_ATTR_ON, c, &out);
                break;
            case TERM_TVI_ATTR:
                terminal_televideo_attribute(c, &out);
                break;
            case TERM_MODE_ON:
            case TERM_MODE_OFF:
                terminal_mode(state == TERM_MODE_ON, c, &out);
                break;
            default:
                break;
            }
        }
        break;
    }
    return out.n;
}
