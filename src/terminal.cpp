// The guest's terminal as the host shows it.
//
// Design notes
//
// The guest believes it talks to an ADM-3A, with the extensions of the
// Kaypro and TeleVideo 912/920/925 terminals that share its codes, which
// also understands ANSI (VT100) control sequences.  This module turns what
// the guest writes into what the host terminal needs to show the same
// screen: ADM-3A, Kaypro and TeleVideo codes become the ANSI sequences that
// do the same, the ANSI sequences that draw on the screen pass unchanged,
// everything else that could act on the host is dropped.  It is a pure
// translator: bytes in, bytes out, no I/O; the console writes what it gives.
//
// Codes, in normal text:
//   07h bell, 08h left, 0Ah down in the same column (the console keeps the
//   host's output processing off, so this stays a bare line feed), 0Dh
//   column 0, 09h tab                                  passed as they are
//   0Bh up, 0Ch right, 1Eh home                        ESC [A, ESC [C, ESC [H
//   1Ah clear screen and home, attributes off          ESC [m ESC [2J ESC [H
//   17h clear to end of screen, 18h to end of line     ESC [J, ESC [K
//   any other control byte, 7Fh, 80h-9Fh               nothing
//   20h-7Eh                                            the byte
//   A0h-FFh   the Latin-1 character of that code (A4h shown as A9h, the
//             copyright sign), in UTF-8 when the host's locale says so,
//             otherwise the byte itself
// After ESC:
//   = row col   cursor address, offset 32, clamped to 24 rows x 80 columns
//   T t / Y y   clear to end of line / of screen      ESC [K / ESC [J
//   E / R       insert / delete line                  ESC [L / ESC [M
//   Q / W       insert / delete character             ESC [@ / ESC [P
//   B n / C n   attribute n on / off: 0 reverse, 1 reduced intensity,
//               2 blinking, 3 underline (ANSI SGR), 4 cursor visible /
//               invisible (ESC [?25h / l), 6 save / restore the cursor
//               position (ESC 7 / ESC 8, which every host knows; they
//               save the attributes too, so after ESC 8 the attributes of
//               the moment are set again where they differ from the
//               saved ones, as the Kaypro keeps them); other n show nothing
//   [           an ANSI control sequence, below
//   ESC         nothing, back to text
//   any other byte that is not a control: nothing, back to text
// A control byte (00h-1Fh) inside an ADM-3A style sequence acts as in text
// and the sequence goes on; an ESC there starts a new sequence.
//
// ANSI control sequences: ESC [, parameter bytes 30h-3Fh, intermediate
// bytes 20h-2Fh, a final byte 40h-7Eh.  The sequence is held until its final
// byte and then passed whole or dropped whole.  It passes when it draws on
// the screen: cursor movement and position (A B C D E F G H f d ` a e I Z,
// s u without parameters), erase in line and display (K, J but not 3J, which
// clears the host's scroll-back, X), insert and delete (L M @ P), scrolling
// (S, T with at most one parameter), the scroll region (r), attributes and
// colours (m), and cursor visibility (?25h, ?25l); numeric parameters only,
// no intermediate bytes.  All others (modes, reports, window operations,
// keyboard and mouse settings, resets, tab stops) are dropped, so nothing a
// guest writes can change the host terminal beyond its screen or outlive the
// run.  A byte that cannot belong to the sequence (a control, a parameter
// byte after an intermediate one, anything from 7Fh up) ends it there,
// dropped, and is then taken as text.
//
// Invariants:
//
//   1. No byte 80h-9Fh ever leaves as itself, and no output contains an ESC
//      that does not start one of the sequences named above: no OSC, DCS,
//      APC, PM or SOS string, no 8-bit or UTF-8-encoded C1 control.
//   2. In UTF-8 mode every byte from 80h up that leaves is part of the
//      two-byte encoding of a character A0h-FFh.
//   3. A cursor address never leaves the 24 x 80 screen.
//   4. What the guest changed on the host beyond the characters shown
//      (attributes, a hidden cursor, a scroll region) is recorded, and
//      terminal_restore puts exactly that back.  The ANSI cursor restore
//      (ESC [ u) brings back the attributes saved with the cursor, so it
//      counts as attributes on when they were on at the save, or when no
//      save of this run is known (the host's own saved cursor).
//   5. Every guest byte is handled in one call, whatever came before it; a
//      sequence cut off by the end of the program writes nothing.
//
// States (term.state):
//
//   TEXT       the codes above; ESC to ESC
//   ESC        a code letter acts and back to TEXT; = to ROW, B to ATTR_ON,
//              C to ATTR_OFF, [ to CSI
//   ROW        the row byte kept, to COLUMN
//   COLUMN     the address written, to TEXT; a "=" after it is text
//   ATTR_ON, ATTR_OFF   the attribute written (or not), to TEXT
//   CSI        parameter and intermediate bytes held; the final byte passes
//              or drops the sequence, to TEXT
//
// Beside the state, the module follows where the cursor is just well enough
// to end the run on a fresh line: at column 0 (after a CR, a home, an
// address or ANSI position at column 0) and on a clean line (reached by a
// line feed or cleared from column 0, nothing written on it since).

#include "terminal.h"

#include <cstring>

enum terminal_state : unsigned char {
    TERM_TEXT,
    TERM_ESC,
    TERM_ROW,
    TERM_COLUMN,
    TERM_ATTR_ON,
    TERM_ATTR_OFF,
    TERM_CSI,
};

enum : unsigned {
    TERM_ROWS = 24,
    TERM_COLUMNS = 80,
    TERM_OFFSET = 32,    // of the row and column bytes of an address
    TERM_CSI_MAX = 32,   // parameter and intermediate bytes held; longer sequences are dropped
};

static struct {
    terminal_state state;
    unsigned char row;  // the row byte of the address being received
    bool utf8;
    char csi[TERM_CSI_MAX];
    unsigned csi_len;
    bool csi_long;          // more bytes came than csi holds
    bool csi_intermediate;  // an intermediate byte came
    // Changed on the host and to be put back at the end.
    bool attributes;
    bool saved_attributes;  // what a cursor restore would bring back
    // The attributes the Kaypro codes set (bit n for ESC B n, n 0-3), and
    // whether the host's are exactly those (no other SGR since the last
    // reset).
    unsigned char pen;
    bool pen_known;
    unsigned char saved_pen;  // the same, as at the last cursor save
    bool saved_pen_known;
    bool cursor_hidden;
    bool region;
    // Where the cursor is, as far as the end of the run needs to know.
    bool column0;
    bool clean;
} term;

void terminal_reset() {
    memset(&term, 0, sizeof term);
    term.state = TERM_TEXT;
    term.column0 = true;
    term.clean = true;
    term.saved_attributes = true;  // the host's saved cursor is not known
    term.pen_known = true;
}

void terminal_set_utf8(bool utf8) { term.utf8 = utf8; }

namespace {

// The host bytes of one call.
struct terminal_out {
    char *p;
    size_t n;
    void put(const char *s) {
        while (*s) {
            p[n++] = *s++;
        }
    }
    void byte(unsigned char c) { p[n++] = (char)c; }
    void number(unsigned v) {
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

// An erase from the cursor on: from column 0 it leaves a clean line.
static void terminal_erased() {
    if (term.column0) {
        term.clean = true;
    }
}

// A control byte (00h-1Fh but ESC), in text or inside a sequence.
static void terminal_control(unsigned char c, terminal_out *out) {
    switch (c) {
    case 0x07:
        out->put("\a");
        break;
    case 0x08:
        out->put("\b");  // from column 0 it stays there
        break;
    case 0x09:
        out->put("\t");
        term.column0 = false;
        break;
    case 0x0A:
        out->put("\n");
        term.clean = true;
        break;
    case 0x0B:
        out->put("\x1b[A");
        term.clean = false;
        break;
    case 0x0C:
        out->put("\x1b[C");
        term.column0 = false;
        break;
    case 0x0D:
        out->put("\r");
        term.column0 = true;
        break;
    case 0x17:
        out->put("\x1b[J");
        terminal_erased();
        break;
    case 0x18:
        out->put("\x1b[K");
        terminal_erased();
        break;
    case 0x1A:
        // Attributes off first, so the screen is cleared to the plain
        // background.
        out->put("\x1b[m\x1b[2J\x1b[H");
        term.attributes = false;
        term.pen = 0;
        term.pen_known = true;
        term.column0 = true;
        term.clean = true;
        break;
    case 0x1E:
        out->put("\x1b[H");
        term.column0 = true;
        term.clean = false;
        break;
    default:
        break;  // no meaning on this terminal, and none let through to the host
    }
}

// A byte in normal text.
static void terminal_text(unsigned char c, terminal_out *out) {
    if (c == 0x1B) {
        term.state = TERM_ESC;
        return;
    }
    if (c < 0x20) {
        terminal_control(c, out);
        return;
    }
    if (c == 0x7F || (c >= 0x80 && c < 0xA0)) {
        return;  // DEL and the C1 controls show nothing
    }
    term.column0 = false;
    term.clean = false;
    if (c < 0x7F) {
        out->byte(c);
        return;
    }
    // The one high byte not shown as its Latin-1 character: A4h comes out
    // as A9h, the copyright sign, not the currency sign.  The machine has
    // always shown it so and its users' guests may count on it (the README
    // and the manual page document it), so it stays; the guest so has two
    // codes for the copyright sign and none for the currency sign.
    if (c == 0xA4) {
        c = 0xA9;
    }
    if (term.utf8) {
        out->byte((unsigned char)(0xC0 | (c >> 6)));
        out->byte((unsigned char)(0x80 | (c & 0x3F)));
    } else {
        out->byte(c);
    }
}

static void terminal_address(unsigned char column, terminal_out *out) {
    unsigned r = term.row >= TERM_OFFSET ? term.row - TERM_OFFSET : 0;
    unsigned c = column >= TERM_OFFSET ? column - TERM_OFFSET : 0;
    r = r < TERM_ROWS ? r : TERM_ROWS - 1;
    c = c < TERM_COLUMNS ? c : TERM_COLUMNS - 1;
    out->put("\x1b[");
    out->number(r + 1);
    out->put(";");
    out->number(c + 1);
    out->put("H");
    term.column0 = c == 0;
    term.clean = false;
}

// The ESC 8 of ESC C 6 has brought back the attributes of the save; the
// Kaypro keeps those of the moment, so they are set again where they can
// differ.  Where other SGR has been sent since the last reset, what the
// host has now is not known here: the saved ones stay.
static void terminal_cursor_restored(terminal_out *out) {
    if (!term.pen_known) {
        term.pen = term.saved_pen;
        term.pen_known = term.saved_pen_known;
        term.attributes = term.saved_attributes;
        return;
    }
    if (term.saved_pen_known && term.saved_pen == term.pen) {
        return;
    }
    if (term.pen == 0) {
        out->put("\x1b[m");
    } else {
        static const char *const codes[] = {";7", ";2", ";5", ";4"};
        out->put("\x1b[0");
        for (unsigned k = 0; k < 4; k++) {
            if (term.pen & (1u << k)) {
                out->put(codes[k]);
            }
        }
        out->put("m");
    }
    term.attributes = term.pen != 0;
}

// ESC B n (on) and ESC C n (off).
static void terminal_attribute(bool on, unsigned char n, terminal_out *out) {
    static const char *const sgr_on[] = {"\x1b[7m", "\x1b[2m", "\x1b[5m", "\x1b[4m"};
    static const char *const sgr_off[] = {"\x1b[27m", "\x1b[22m", "\x1b[25m", "\x1b[24m"};
    if (n >= '0' && n <= '3') {
        out->put(on ? sgr_on[n - '0'] : sgr_off[n - '0']);
        unsigned char bit = (unsigned char)(1u << (n - '0'));
        if (on) {
            term.attributes = true;
            term.pen |= bit;
        } else {
            term.pen &= (unsigned char)~bit;
        }
    } else if (n == '4') {
        out->put(on ? "\x1b[?25h" : "\x1b[?25l");
        term.cursor_hidden = !on;
    } else if (n == '6') {
        out->put(on ? "\x1b" "7" : "\x1b" "8");
        if (on) {
            term.saved_attributes = term.attributes;
            term.saved_pen = term.pen;
            term.saved_pen_known = term.pen_known;
        } else {
            terminal_cursor_restored(out);
            term.column0 = false;
            term.clean = false;
        }
    }
}

// A letter after ESC.
static void terminal_escape(unsigned char c, terminal_out *out) {
    term.state = TERM_TEXT;
    switch (c) {
    case '=':
        term.state = TERM_ROW;
        break;
    case 'T':
    case 't':
        out->put("\x1b[K");
        terminal_erased();
        break;
    case 'Y':
    case 'y':
        out->put("\x1b[J");
        terminal_erased();
        break;
    case 'E':
        out->put("\x1b[L");
        term.clean = false;
        break;
    case 'R':
        out->put("\x1b[M");
        term.clean = false;
        break;
    case 'Q':
        out->put("\x1b[@");
        break;
    case 'W':
        out->put("\x1b[P");
        break;
    case 'B':
        term.state = TERM_ATTR_ON;
        break;
    case 'C':
        term.state = TERM_ATTR_OFF;
        break;
    case '[':
        term.state = TERM_CSI;
        term.csi_len = 0;
        term.csi_long = false;
        term.csi_intermediate = false;
        break;
    default:
        break;  // not a code of this terminal: shows nothing
    }
}

namespace {

// The parameters of a held ANSI sequence.
struct terminal_params {
    unsigned count;      // 0 for none at all
    unsigned value[4];   // the first four, a missing one 0; saturating
};

}  // namespace

// Reads numeric parameters (digits, ";" and, where colon_ok, ":").  False
// for anything else, a private marker included.
static bool terminal_parse(const char *p, unsigned len, bool colon_ok, terminal_params *params) {
    memset(params, 0, sizeof *params);
    params->count = len > 0 ? 1 : 0;
    for (unsigned k = 0; k < len; k++) {
        char c = p[k];
        if (c == ';') {
            params->count++;
        } else if (c == ':' && colon_ok) {
            continue;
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

// Whether the held sequence with this final byte draws on the screen only;
// follows what it does to the cursor and to what must be put back.
static bool terminal_csi_passes(unsigned char final) {
    if (term.csi_long || term.csi_intermediate) {
        return false;
    }
    const char *p = term.csi;
    unsigned len = term.csi_len;
    if (len > 0 && p[0] >= '<' && p[0] <= '?') {
        if (len == 3 && memcmp(p, "?25", 3) == 0 && (final == 'h' || final == 'l')) {
            term.cursor_hidden = final == 'l';
            return true;
        }
        return false;
    }
    terminal_params a;
    if (!terminal_parse(p, len, final == 'm', &a)) {
        return false;
    }
    switch (final) {
    case 'A':
    case 'B':
    case 'd':
    case 'e':
        term.clean = false;
        return true;
    case 'C':
    case 'I':
    case 'a':
        term.column0 = false;
        return true;
    case 'D':
    case 'Z':
    case 'X':
    case '@':
    case 'P':
    case 'S':
        return true;
    case 'E':
    case 'F':
        term.column0 = true;
        term.clean = false;
        return true;
    case 'G':
    case '`':
        term.column0 = a.value[0] <= 1;
        return true;
    case 'H':
    case 'f':
        term.column0 = a.value[1] <= 1;
        term.clean = false;
        return true;
    case 'J':
    case 'K':
        if (a.count > 1 || a.value[0] > 2) {
            return false;  // 3J wipes the host's scroll-back
        }
        if (a.value[0] != 1) {
            terminal_erased();
        }
        return true;
    case 'L':
    case 'M':
        term.clean = false;
        return true;
    case 'T':
        return a.count <= 1;  // with more it starts mouse tracking
    case 'r':
        term.region = len > 0;
        term.column0 = true;  // the cursor goes home
        term.clean = false;
        return true;
    case 'm':
        term.attributes = !(a.count == 0 || (a.count == 1 && a.value[0] == 0));
        term.pen = 0;
        term.pen_known = !term.attributes;
        return true;
    case 's':
    case 'u':
        if (len > 0) {
            return false;
        }
        if (final == 'u') {
            term.attributes = term.saved_attributes;
            term.pen = term.saved_pen;
            term.pen_known = term.saved_pen_known;
            term.column0 = false;
            term.clean = false;
        } else {
            term.saved_attributes = term.attributes;
            term.saved_pen = term.pen;
            term.saved_pen_known = term.pen_known;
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
    if (c >= 0x40 && c <= 0x7E) {
        if (terminal_csi_passes(c)) {
            out->put("\x1b[");
            for (unsigned k = 0; k < term.csi_len; k++) {
                out->byte((unsigned char)term.csi[k]);
            }
            out->byte(c);
        }
        return;
    }
    terminal_text(c, out);  // cut off: the sequence is dropped, the byte is text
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
            terminal_control(c, &out);
        } else if (term.state == TERM_ESC) {
            terminal_escape(c, &out);
        } else if (term.state == TERM_ROW) {
            term.row = c;
            term.state = TERM_COLUMN;
        } else if (term.state == TERM_COLUMN) {
            terminal_address(c, &out);
            term.state = TERM_TEXT;
        } else {
            terminal_attribute(term.state == TERM_ATTR_ON, c, &out);
            term.state = TERM_TEXT;
        }
        break;
    }
    return out.n;
}

size_t terminal_restore(bool newline_follows, char *buffer) {
    terminal_out out = {buffer, 0};
    if (term.region) {
        // Resetting the region homes the cursor; keep it where it is.  The
        // save takes the guest's attributes along for a later restore.
        out.put("\x1b" "7\x1b[r\x1b" "8");
        term.saved_attributes = term.attributes;
        term.saved_pen = term.pen;
        term.saved_pen_known = term.pen_known;
    }
    if (term.attributes) {
        out.put("\x1b[m");
    }
    term.pen = 0;
    term.pen_known = true;
    if (term.cursor_hidden) {
        out.put("\x1b[?25h");
    }
    if (!newline_follows && !(term.column0 && term.clean)) {
        out.put("\r\n");
    }
    term.region = false;
    term.attributes = false;
    term.cursor_hidden = false;
    term.column0 = true;
    term.clean = true;
    return out.n;
}
