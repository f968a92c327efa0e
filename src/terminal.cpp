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
// The types and their codes: adm3a (the default: the ADM-3A with the
// Kaypro and TeleVideo 912/920/925 codes that share its set, and ANSI
// control sequences), vt52, h19 (vt52 and the Heath codes) and ansi (the
// VT100 subset).  Which byte does what in each is written once, in the
// tables under "The codes of each type" below, which the code reads.  What
// the longer codes do once their bytes are in:
//   ESC = row col   (ESC Y in vt52 and h19) cursor address, offset 32,
//                   clamped to 24 rows x 80 columns
//   ESC B n / C n   attribute n on / off: 0 reverse, 1 reduced intensity,
//                   2 blinking, 3 underline, 4 cursor visible / invisible,
//                   6 save / restore the cursor position (the position
//                   only, as the Kaypro; the byte stream's ESC 7 / ESC 8
//                   save the attributes too, so after ESC 8 it sets those of
//                   the moment again where they differ from the saved ones);
//                   other n show nothing
//   ESC G n         TeleVideo 925 attributes, n 30h-3Fh by its bits: 1
//                   invisible, 2 blinking, 4 reverse, 8 underline (30h:
//                   none).  As on the 925 the code takes a cell: a blank is
//                   written, and the attributes hold for what follows
//   ESC x n / y n   h19 mode n on / off (5 cursor invisible, 8 a line feed
//                   after each CR, 9 a CR before each line feed; the others
//                   do nothing here)
//   ESC [           an ANSI control sequence (adm3a, ansi), below
// In every type a control byte not in its tables shows nothing, and so do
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

// The Kaypro attributes set (PEN_*), as the byte stream tracks them, and
// whether the host's are exactly those (no other SGR since the last reset).
struct terminal_pen_t {
    unsigned char bits;
    bool known;
};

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
    // For the byte stream: the Kaypro attributes, now and at the last
    // cursor save.
    terminal_pen_t pen;
    terminal_pen_t saved_pen;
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
    term.pen.known = true;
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

// The codes of each type, written here once: a control byte or the letter
// after ESC and the action it takes, with the byte stream's ANSI form where
// it has one.  A byte not in its type's lists shows nothing.  What the
// longer codes (the address, the attributes, the modes, ESC [) do once
// their bytes are in is in the design note.
struct terminal_code_t {
    unsigned char byte;
    terminal_action action;
};

struct terminal_codes_t {
    const terminal_code_t *codes;
    size_t count;
};

template <size_t N>
static constexpr terminal_codes_t terminal_codes(const terminal_code_t (&codes)[N]) {
    return {codes, N};
}

// Every type's control bytes.
static const terminal_code_t TERMINAL_CONTROLS[] = {
    {0x07, ACT_BELL},
    {0x08, ACT_BACKSPACE},        // left
    {0x09, ACT_TAB},
    {0x0A, ACT_LINE_FEED},        // down in the same column, scrolling at the bottom
    {0x0D, ACT_CARRIAGE_RETURN},  // column 0
};

static const terminal_code_t TERMINAL_ADM3A_CONTROLS[] = {
    {0x0B, ACT_UP},                 // ESC [A
    {0x0C, ACT_RIGHT},              // ESC [C
    {0x17, ACT_ERASE_TO_END},       // ESC [J
    {0x18, ACT_ERASE_LINE_TO_END},  // ESC [K
    {0x1A, ACT_CLEAR_PLAIN},        // ESC [m ESC [2J ESC [H: clear, home, attributes off
    {0x1E, ACT_HOME},               // ESC [H
};

static const terminal_code_t TERMINAL_ANSI_CONTROLS[] = {
    {0x0B, ACT_LINE_FEED},
    {0x0C, ACT_LINE_FEED},
};

// The ADM-3A with the Kaypro and TeleVideo 912/920/925 codes.
static const terminal_code_t TERMINAL_ADM3A_ESCAPES[] = {
    {'=', ACT_ADDRESS},            // ESC = row col
    {'T', ACT_ERASE_LINE_TO_END},  // ESC [K
    {'t', ACT_ERASE_LINE_TO_END},
    {'Y', ACT_ERASE_TO_END},       // ESC [J
    {'y', ACT_ERASE_TO_END},
    {'E', ACT_INSERT_LINE},        // ESC [L
    {'R', ACT_DELETE_LINE},        // ESC [M
    {'Q', ACT_INSERT_CHARACTER},   // ESC [@
    {'W', ACT_DELETE_CHARACTER},   // ESC [P
    {'B', ACT_ATTR_ON},            // ESC B n: attribute n on
    {'C', ACT_ATTR_OFF},           // ESC C n: off
    {')', ACT_DIM_ON},             // reduced intensity, TeleVideo 912/920
    {'(', ACT_DIM_OFF},
    {'G', ACT_TVI_ATTR},           // ESC G n, TeleVideo 925
    {'[', ACT_CSI},                // from the first one on, the VT100's wrap rule
};

static const terminal_code_t TERMINAL_VT52_ESCAPES[] = {
    {'A', ACT_UP},
    {'B', ACT_DOWN},
    {'C', ACT_RIGHT},
    {'D', ACT_LEFT},
    {'H', ACT_HOME},
    {'I', ACT_REVERSE_LINE_FEED},
    {'J', ACT_ERASE_TO_END},
    {'K', ACT_ERASE_LINE_TO_END},
    {'Y', ACT_ADDRESS},  // ESC Y row col, as ESC =
};

// The Heath codes, before the VT52's.
static const terminal_code_t TERMINAL_H19_ESCAPES[] = {
    {'E', ACT_CLEAR},  // clear and home
    {'b', ACT_ERASE_FROM_START},
    {'l', ACT_ERASE_LINE},
    {'o', ACT_ERASE_LINE_FROM_START},
    {'L', ACT_INSERT_LINE},
    {'M', ACT_DELETE_LINE},
    {'N', ACT_DELETE_CHARACTER},
    {'@', ACT_INSERT_MODE_ON},
    {'O', ACT_INSERT_MODE_OFF},
    {'p', ACT_REVERSE_ON},
    {'q', ACT_REVERSE_OFF},
    {'j', ACT_SAVE_POSITION},
    {'k', ACT_RESTORE_POSITION},
    {'x', ACT_MODE_ON},  // ESC x n
    {'y', ACT_MODE_OFF},
    {'v', ACT_WRAP_ON},  // at the end of the line
    {'w', ACT_WRAP_OFF},
    {'z', ACT_POWER_UP},
};

// The VT100 subset.
static const terminal_code_t TERMINAL_ANSI_ESCAPES[] = {
    {'7', ACT_SAVE_CURSOR},  // with the attributes
    {'8', ACT_RESTORE_CURSOR},
    {'D', ACT_LINE_FEED},    // index
    {'M', ACT_REVERSE_LINE_FEED},
    {'E', ACT_NEXT_LINE},
    {'[', ACT_CSI},
};

// Each type's lists, by terminal_type_t: its control bytes beyond
// TERMINAL_CONTROLS, and its ESC letters, looked up in order.
static const struct {
    terminal_codes_t controls;
    terminal_codes_t escapes[2];
} TERMINAL_TYPE_CODES[] = {
    {terminal_codes(TERMINAL_ADM3A_CONTROLS), {terminal_codes(TERMINAL_ADM3A_ESCAPES), {}}},
    {{}, {terminal_codes(TERMINAL_VT52_ESCAPES), {}}},
    {{}, {terminal_codes(TERMINAL_H19_ESCAPES), terminal_codes(TERMINAL_VT52_ESCAPES)}},
    {terminal_codes(TERMINAL_ANSI_CONTROLS), {terminal_codes(TERMINAL_ANSI_ESCAPES), {}}},
};
static_assert(TERMINAL_ADM3A == 0 && TERMINAL_VT52 == 1 && TERMINAL_H19 == 2 &&
                  TERMINAL_ANSI == 3 &&
                  sizeof TERMINAL_TYPE_CODES / sizeof TERMINAL_TYPE_CODES[0] == 4,
              "a row of codes for each type, in the enumeration's order");

static terminal_action terminal_look_up(terminal_codes_t codes, unsigned char c) {
    for (size_t k = 0; k < codes.count; k++) {
        if (codes.codes[k].byte == c) {
            return codes.codes[k].action;
        }
    }
    return ACT_NONE;
}

static terminal_action terminal_control_action(unsigned char c) {
    terminal_action action = terminal_look_up(terminal_codes(TERMINAL_CONTROLS), c);
    return action != ACT_NONE ? action
                              : terminal_look_up(TERMINAL_TYPE_CODES[term.type].controls, c);
}

static terminal_action terminal_escape_action(unsigned char c) {
    for (terminal_codes_t codes : TERMINAL_TYPE_CODES[term.type].escapes) {
        terminal_action action = terminal_look_up(codes, c);
        if (action != ACT_NONE) {
            return action;
        }
    }
    return ACT_NONE;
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
        term.pen.bits |= bit;
    } else {
        term.pen.bits &= (unsigned char)~bit;
    }
}

// The attributes one code sets or clears alone, in the order of the
// Kaypro's ESC B n / ESC C n digits: the model's bit, the byte stream's
// tracking bit, and the codes the host gets.
struct terminal_attribute_t {
    uint16_t attr;
    unsigned char bit;
    const char *on, *off;
};
enum { TERMINAL_ATTRIBUTE_REVERSE, TERMINAL_ATTRIBUTE_DIM };
static const terminal_attribute_t TERMINAL_ATTRIBUTES[] = {
    {SCREEN_REVERSE, PEN_REVERSE, "\x1b[7m", "\x1b[27m"},
    {SCREEN_DIM, PEN_DIM, "\x1b[2m", "\x1b[22m"},
    {SCREEN_BLINK, PEN_BLINK, "\x1b[5m", "\x1b[25m"},
    {SCREEN_UNDERLINE, PEN_UNDERLINE, "\x1b[4m", "\x1b[24m"},
};

static void terminal_one_attribute(const terminal_attribute_t &a, bool on, terminal_out *out) {
    terminal_pen_attrs(on ? a.attr : 0, on ? 0 : a.attr);
    terminal_track_pen(a.bit, on);
    out->put(on ? a.on : a.off);
}

// The byte stream's ESC 8 has brought back the attributes of the save; the
// Kaypro and the H19 keep those of the moment, so they are set again where
// they can differ.  Where other SGR has been sent since the last reset,
// what the host has now is not known here: the saved ones stay.
static void terminal_position_restored(terminal_out *out) {
    if (!term.pen.known) {
        term.pen = term.saved_pen;
        return;
    }
    if (term.saved_pen.known && term.saved_pen.bits == term.pen.bits) {
        return;
    }
    if (term.pen.bits == 0) {
        out->put("\x1b[m");
        return;
    }
    static const struct {
        unsigned char bit;
        const char *code;
    } codes[] = {{PEN_REVERSE, ";7"}, {PEN_DIM, ";2"}, {PEN_BLINK, ";5"}, {PEN_UNDERLINE, ";4"}};
    out->put("\x1b[0");
    for (const auto &code : codes) {
        if (term.pen.bits & code.bit) {
            out->put(code.code);
        }
    }
    out->put("m");
}

static void terminal_save(bool with_pen, terminal_out *out) {
    screen_save_cursor(with_pen);
    out->put("\x1b" "7");
    term.saved_pen = term.pen;
}

static void terminal_restore(bool with_pen, terminal_out *out) {
    screen_restore_cursor(with_pen);
    out->put("\x1b" "8");
    if (with_pen) {
        term.pen = term.saved_pen;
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
        term.pen.bits = 0;
        term.pen.known = true;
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
        terminal_one_attribute(TERMINAL_ATTRIBUTES[TERMINAL_ATTRIBUTE_DIM], action == ACT_DIM_ON,
                               out);
        break;
    case ACT_REVERSE_ON:
    case ACT_REVERSE_OFF:
        terminal_one_attribute(TERMINAL_ATTRIBUTES[TERMINAL_ATTRIBUTE_REVERSE],
                               action == ACT_REVERSE_ON, out);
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
    if (n >= '0' && n <= '3') {
        terminal_one_attribute(TERMINAL_ATTRIBUTES[n - '0'], on, out);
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
    uint16_t set =
        (uint16_t)(((bits & 1) ? SCREEN_HIDDEN : 0) | ((bits & 2) ? SCREEN_BLINK : 0) |
                   ((bits & 4) ? SCREEN_REVERSE : 0) | ((bits & 8) ? SCREEN_UNDERLINE : 0));
    terminal_pen_attrs(
        set, (uint16_t)((SCREEN_HIDDEN | SCREEN_BLINK | SCREEN_REVERSE | SCREEN_UNDERLINE) & ~set));
    // The byte stream: the whole set at once, reduced intensity kept.
    unsigned char dim = term.pen.bits & PEN_DIM;
    term.pen.bits =
        (unsigned char)(dim | ((bits & 2) ? PEN_BLINK : 0) | ((bits & 4) ? PEN_REVERSE : 0) |
                        ((bits & 8) ? PEN_UNDERLINE : 0));
    term.pen.known = !(bits & 1);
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
static bool terminal_sgr_fields(const char *p, unsigned len, terminal_sgr_field *fields,
                                unsigned *count) {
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
    term.pen.bits = 0;
    term.pen.known = kept_fields <= 1 && only_resets;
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
        } else {
            screen_restore_cursor(true);
            term.pen = term.saved_pen;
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
