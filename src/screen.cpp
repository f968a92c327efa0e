// The guest's screen and its drawing on the host terminal.
//
// Design notes
//
// The model is the screen of the terminal the guest believes it has: 24
// rows of 80 cells, each a character and the pen (attributes, colours) it
// was written with, the cursor, the scroll region, the saved cursor and the
// wrap rule.  The guest's terminal (terminal.cpp) turns codes into the
// operations below; nothing else changes the model.  The model knows
// nothing of the host window: a guest's screen is always 24x80.
//
// The renderer keeps what it last drew on the host (the shown cells, the
// host's cursor and pen as far as known) and on each render writes only the
// cells that differ from the model, then puts the host cursor where the
// model's is.  Rows the model changed since the last render are marked, so
// a render looks at those only.  The guest's screen sits at the top left of
// the window: in a larger window the rest stays blank (cleared by the whole
// redraw, never written after); in a smaller one the rows and columns that
// fit are drawn, with the window's bottom row kept for a one-line warning
// naming both sizes, and the model still holds the whole screen for when the
// window grows.
//
// Invariants:
//
//   1. The model's cursor is always on the screen (row < 24, column < 80);
//      every operation clamps.  The scroll region has top < bottom.
//   2. The renderer writes only its own sequences: CUP, SGR with
//      attributes and colours, EL, ED 2, cursor visibility.  Every position
//      it writes lies inside the window, and it writes no line feed, so the
//      host never scrolls (a character in the bottom right corner does not
//      scroll a terminal with the VT100's delayed wrap, which every host
//      terminal of today has; the warning line stops short of it anyway).
//   3. After a render the host shows exactly the model's cells that fit,
//      unless the host's screen was changed behind the renderer's back; a
//      change of window size, screen_invalidate or screen_end make the next
//      render clear the host and draw everything.
//   4. screen_end and screen_invalidate touch only sig_atomic_t flags and
//      the window size (read), so the signal handlers may call them.  A
//      render they cut short is repaired by the whole redraw they ask for.
//
// Wrap rules (the cursor at the last column after a character):
//   IMMEDIATE  to column 0 of the next line at once, scrolling at the bottom
//   NONE       stays; the next character writes over the last column
//   DELAYED    stays with a pending wrap; the next character first goes to
//              the next line; any move, CR, LF or BS clears the pending wrap

#include "screen.h"

#include <signal.h>

#include <cstring>

namespace {

struct screen_model_t {
    screen_cell_t cells[SCREEN_ROWS][SCREEN_COLUMNS];
    unsigned row, column;
    bool pending_wrap;
    screen_wrap_t wrap;
    screen_pen_t pen;
    unsigned top, bottom;  // the scroll region, rows inclusive
    bool cursor_visible;
    unsigned saved_row, saved_column;
    screen_pen_t saved_pen;
    uint32_t dirty;  // bit r: row r changed since the last render
    bool bell;       // rung since the last render
};

}  // namespace

static screen_model_t scr;
static const screen_pen_t screen_plain = {0, SCREEN_COLOUR_DEFAULT, SCREEN_COLOUR_DEFAULT};
static const uint32_t SCREEN_ALL_ROWS = (1u << SCREEN_ROWS) - 1;

static bool screen_pen_equal(const screen_pen_t &a, const screen_pen_t &b) {
    return a.attrs == b.attrs && a.fg == b.fg && a.bg == b.bg;
}

static bool screen_cell_equal(const screen_cell_t &a, const screen_cell_t &b) {
    return a.ch == b.ch && screen_pen_equal(a.pen, b.pen);
}

// What an erase leaves: a blank in the pen's background, no attributes.
static screen_cell_t screen_blank() {
    screen_cell_t cell = {' ', screen_plain};
    cell.pen.bg = scr.pen.bg;
    return cell;
}

static void screen_blank_cells(unsigned row, unsigned from, unsigned to) {
    screen_cell_t blank = screen_blank();
    for (unsigned c = from; c < to; c++) {
        scr.cells[row][c] = blank;
    }
    scr.dirty |= 1u << row;
}

static void screen_blank_rows(unsigned from, unsigned to) {
    for (unsigned r = from; r < to; r++) {
        screen_blank_cells(r, 0, SCREEN_COLUMNS);
    }
}

void screen_reset(screen_wrap_t wrap) {
    scr.pen = screen_plain;
    screen_blank_rows(0, SCREEN_ROWS);
    scr.row = scr.column = 0;
    scr.pending_wrap = false;
    scr.wrap = wrap;
    scr.top = 0;
    scr.bottom = SCREEN_ROWS - 1;
    scr.cursor_visible = true;
    scr.saved_row = scr.saved_column = 0;
    scr.saved_pen = screen_plain;
    scr.bell = false;
}

void screen_set_wrap(screen_wrap_t wrap) {
    scr.wrap = wrap;
    scr.pending_wrap = false;
}

screen_wrap_t screen_wrap() { return scr.wrap; }

// Rows top..bottom move up by n (down for a negative n) inside the region
// given, the rows freed blanked.
static void screen_shift_rows(unsigned top, unsigned bottom, int n) {
    unsigned height = bottom - top + 1;
    unsigned count = (unsigned)(n < 0 ? -n : n);
    if (count > height) {
        count = height;
    }
    size_t row_bytes = sizeof scr.cells[0];
    if (n > 0) {
        memmove(scr.cells[top], scr.cells[top + count], (height - count) * row_bytes);
        screen_blank_rows(bottom + 1 - count, bottom + 1);
    } else {
        memmove(scr.cells[top + count], scr.cells[top], (height - count) * row_bytes);
        screen_blank_rows(top, top + count);
    }
    for (unsigned r = top; r <= bottom; r++) {
        scr.dirty |= 1u << r;
    }
}

void screen_line_feed() {
    scr.pending_wrap = false;
    if (scr.row == scr.bottom) {
        screen_shift_rows(scr.top, scr.bottom, 1);
    } else if (scr.row + 1 < SCREEN_ROWS) {
        scr.row++;
    }
}

void screen_reverse_line_feed() {
    scr.pending_wrap = false;
    if (scr.row == scr.top) {
        screen_shift_rows(scr.top, scr.bottom, -1);
    } else if (scr.row > 0) {
        scr.row--;
    }
}

void screen_insert_characters(unsigned n) {
    scr.pending_wrap = false;
    unsigned room = SCREEN_COLUMNS - scr.column;
    n = n < room ? n : room;
    screen_cell_t *line = scr.cells[scr.row];
    memmove(line + scr.column + n, line + scr.column, (room - n) * sizeof *line);
    screen_blank_cells(scr.row, scr.column, scr.column + n);
}

void screen_delete_characters(unsigned n) {
    scr.pending_wrap = false;
    unsigned room = SCREEN_COLUMNS - scr.column;
    n = n < room ? n : room;
    screen_cell_t *line = scr.cells[scr.row];
    memmove(line + scr.column, line + scr.column + n, (room - n) * sizeof *line);
    screen_blank_cells(scr.row, SCREEN_COLUMNS - n, SCREEN_COLUMNS);
}

void screen_put(uint8_t ch, bool insert) {
    if (scr.pending_wrap) {
        scr.column = 0;
        screen_line_feed();
    }
    if (insert) {
        screen_insert_characters(1);
    }
    scr.cells[scr.row][scr.column] = screen_cell_t{ch, scr.pen};
    scr.dirty |= 1u << scr.row;
    if (scr.column + 1 < SCREEN_COLUMNS) {
        scr.column++;
        return;
    }
    switch (scr.wrap) {
    case SCREEN_WRAP_IMMEDIATE:
        scr.column = 0;
        screen_line_feed();
        break;
    case SCREEN_WRAP_NONE:
        break;
    case SCREEN_WRAP_DELAYED:
        scr.pending_wrap = true;
        break;
    }
}

void screen_bell() { scr.bell = true; }

void screen_backspace() {
    scr.pending_wrap = false;
    if (scr.column > 0) {
        scr.column--;
    }
}

void screen_carriage_return() {
    scr.pending_wrap = false;
    scr.column = 0;
}

void screen_tab(int count) {
    scr.pending_wrap = false;
    for (; count > 0 && scr.column < SCREEN_COLUMNS - 1; count--) {
        scr.column = (scr.column / 8 + 1) * 8;
        if (scr.column > SCREEN_COLUMNS - 1) {
            scr.column = SCREEN_COLUMNS - 1;
        }
    }
    for (; count < 0 && scr.column > 0; count++) {
        scr.column = (scr.column - 1) / 8 * 8;
    }
}

// The rows a vertical move may reach: the region's when the cursor is in it.
static unsigned screen_top_stop() { return scr.row >= scr.top ? scr.top : 0; }
static unsigned screen_bottom_stop() {
    return scr.row <= scr.bottom ? scr.bottom : SCREEN_ROWS - 1;
}

void screen_up(unsigned n) {
    scr.pending_wrap = false;
    unsigned stop = screen_top_stop();
    scr.row = scr.row - stop > n ? scr.row - n : stop;
}

void screen_down(unsigned n) {
    scr.pending_wrap = false;
    unsigned stop = screen_bottom_stop();
    scr.row = stop - scr.row > n ? scr.row + n : stop;
}

void screen_right(unsigned n) {
    scr.pending_wrap = false;
    unsigned last = SCREEN_COLUMNS - 1;
    scr.column = last - scr.column > n ? scr.column + n : last;
}

void screen_left(unsigned n) {
    scr.pending_wrap = false;
    scr.column = scr.column > n ? scr.column - n : 0;
}

void screen_move_to_column(unsigned column) {
    scr.pending_wrap = false;
    scr.column = column < SCREEN_COLUMNS ? column : SCREEN_COLUMNS - 1;
}

void screen_move_to_row(unsigned row) {
    scr.pending_wrap = false;
    scr.row = row < SCREEN_ROWS ? row : SCREEN_ROWS - 1;
}

void screen_move_to(unsigned row, unsigned column) {
    screen_move_to_row(row);
    screen_move_to_column(column);
}

void screen_erase_line(unsigned mode) {
    if (mode == 0) {
        screen_blank_cells(scr.row, scr.column, SCREEN_COLUMNS);
    } else if (mode == 1) {
        screen_blank_cells(scr.row, 0, scr.column + 1);
    } else {
        screen_blank_cells(scr.row, 0, SCREEN_COLUMNS);
    }
}

void screen_erase_display(unsigned mode) {
    if (mode == 0) {
        screen_erase_line(0);
        screen_blank_rows(scr.row + 1, SCREEN_ROWS);
    } else if (mode == 1) {
        screen_blank_rows(0, scr.row);
        screen_erase_line(1);
    } else {
        screen_blank_rows(0, SCREEN_ROWS);
    }
}

void screen_erase_characters(unsigned n) {
    unsigned room = SCREEN_COLUMNS - scr.column;
    screen_blank_cells(scr.row, scr.column, scr.column + (n < room ? n : room));
}

void screen_insert_lines(unsigned n) {
    if (scr.row < scr.top || scr.row > scr.bottom) {
        return;
    }
    screen_shift_rows(scr.row, scr.bottom, -(int)(n < SCREEN_ROWS ? n : SCREEN_ROWS));
    screen_carriage_return();
}

void screen_delete_lines(unsigned n) {
    if (scr.row < scr.top || scr.row > scr.bottom) {
        return;
    }
    screen_shift_rows(scr.row, scr.bottom, (int)(n < SCREEN_ROWS ? n : SCREEN_ROWS));
    screen_carriage_return();
}

void screen_scroll_up(unsigned n) {
    screen_shift_rows(scr.top, scr.bottom, (int)(n < SCREEN_ROWS ? n : SCREEN_ROWS));
}

void screen_scroll_down(unsigned n) {
    screen_shift_rows(scr.top, scr.bottom, -(int)(n < SCREEN_ROWS ? n : SCREEN_ROWS));
}

void screen_set_region(unsigned top, unsigned bottom) {
    if (top < bottom && bottom < SCREEN_ROWS) {
        scr.top = top;
        scr.bottom = bottom;
    }
    screen_move_to(0, 0);
}

void screen_set_pen(const screen_pen_t &pen) { scr.pen = pen; }
const screen_pen_t &screen_pen() { return scr.pen; }
void screen_set_cursor_visible(bool visible) { scr.cursor_visible = visible; }

void screen_save_cursor(bool with_pen) {
    scr.saved_row = scr.row;
    scr.saved_column = scr.column;
    if (with_pen) {
        scr.saved_pen = scr.pen;
    }
}

void screen_restore_cursor(bool with_pen) {
    screen_move_to(scr.saved_row, scr.saved_column);
    if (with_pen) {
        scr.pen = scr.saved_pen;
    }
}

const screen_cell_t &screen_cell(unsigned row, unsigned column) { return scr.cells[row][column]; }
unsigned screen_cursor_row() { return scr.row; }
unsigned screen_cursor_column() { return scr.column; }
bool screen_cursor_visible() { return scr.cursor_visible; }

// A character in the host's encoding; returns the bytes written (1 or 2).
static size_t screen_encode(uint8_t ch, bool utf8, char *out) {
    if (ch < 0x80 || !utf8) {
        out[0] = (char)ch;
        return 1;
    }
    out[0] = (char)(0xC0 | (ch >> 6));
    out[1] = (char)(0x80 | (ch & 0x3F));
    return 2;
}

size_t screen_text(bool utf8, char *out) {
    size_t n = 0;
    for (unsigned r = 0; r < SCREEN_ROWS; r++) {
        unsigned end = SCREEN_COLUMNS;
        while (end > 0 && scr.cells[r][end - 1].ch == ' ') {
            end--;
        }
        for (unsigned c = 0; c < end; c++) {
            n += screen_encode(scr.cells[r][c].ch, utf8, out + n);
        }
        out[n++] = '\n';
    }
    return n;
}

// --- The renderer -----------------------------------------------------------

namespace {

// The most one render writes: every cell with a pen of its own (the longest
// SGR is under 56 bytes), a position and two bytes of character, plus the
// clear, the warning and the cursor.
enum : size_t { SCREEN_RENDER_MAX = SCREEN_ROWS * SCREEN_COLUMNS * 64 + 1024 };

struct screen_renderer_t {
    screen_cell_t shown[SCREEN_ROWS][SCREEN_COLUMNS];
    unsigned rows, columns;  // the window; 0 not known
    bool utf8;
    bool position_known;
    unsigned host_row, host_column;
    bool pen_known;
    screen_pen_t host_pen;
    bool cursor_known;
    bool host_cursor_visible;
    char out[SCREEN_RENDER_MAX];
    size_t n;
};

}  // namespace

static screen_renderer_t ren;
static volatile sig_atomic_t screen_whole = 1;  // clear and draw everything next
static volatile sig_atomic_t screen_drawn;      // something drawn since the last end

void screen_set_utf8(bool utf8) {
    ren.utf8 = utf8;
    screen_whole = 1;
}

void screen_set_window(unsigned rows, unsigned columns) {
    ren.rows = rows;
    ren.columns = columns;
    screen_whole = 1;
}

void screen_invalidate() { screen_whole = 1; }

// The window as the renderer uses it.
namespace {
struct screen_geometry_t {
    unsigned rows, columns;  // of the window
    bool small;              // the guest's screen does not fit
    unsigned shown_rows, shown_columns;
};
}  // namespace

static screen_geometry_t screen_geometry() {
    screen_geometry_t g;
    g.rows = ren.rows ? ren.rows : SCREEN_ROWS;
    g.columns = ren.columns ? ren.columns : SCREEN_COLUMNS;
    g.small = g.rows < SCREEN_ROWS || g.columns < SCREEN_COLUMNS;
    g.shown_columns = g.columns < SCREEN_COLUMNS ? g.columns : SCREEN_COLUMNS;
    unsigned room = g.small ? g.rows - 1 : g.rows;  // the bottom row holds the warning
    g.shown_rows = room < SCREEN_ROWS ? room : SCREEN_ROWS;
    return g;
}

static void screen_put_text(const char *s) {
    size_t len = strlen(s);
    memcpy(ren.out + ren.n, s, len);
    ren.n += len;
}

// v in decimal at out; returns the digits written.
static size_t screen_format_number(unsigned v, char *out) {
    char digits[12];
    size_t k = 0, n = 0;
    do {
        digits[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (k > 0) {
        out[n++] = digits[--k];
    }
    return n;
}

static void screen_put_number(unsigned v) { ren.n += screen_format_number(v, ren.out + ren.n); }

static void screen_put_position(unsigned row, unsigned column) {
    screen_put_text("\x1b[");
    screen_put_number(row + 1);
    screen_put_text(";");
    screen_put_number(column + 1);
    screen_put_text("H");
}

static void screen_put_colour(uint32_t colour, unsigned base, unsigned bright_base) {
    uint32_t value = colour & 0xFFFFFF;
    screen_put_text(";");
    if ((colour & ~0xFFFFFFu) == SCREEN_COLOUR_INDEX && value < 8) {
        screen_put_number(base + value);
    } else if ((colour & ~0xFFFFFFu) == SCREEN_COLOUR_INDEX && value < 16) {
        screen_put_number(bright_base + value - 8);
    } else if ((colour & ~0xFFFFFFu) == SCREEN_COLOUR_INDEX) {
        screen_put_number(base + 8);
        screen_put_text(";5;");
        screen_put_number(value);
    } else {
        screen_put_number(base + 8);
        screen_put_text(";2;");
        screen_put_number(value >> 16);
        screen_put_text(";");
        screen_put_number((value >> 8) & 0xFF);
        screen_put_text(";");
        screen_put_number(value & 0xFF);
    }
}

static void screen_use_pen(const screen_pen_t &pen) {
    if (ren.pen_known && screen_pen_equal(pen, ren.host_pen)) {
        return;
    }
    if (screen_pen_equal(pen, screen_plain)) {
        screen_put_text("\x1b[m");
    } else {
        static const struct {
            uint16_t bit;
            const char *code;
        } codes[] = {
            {SCREEN_BOLD, ";1"},      {SCREEN_DIM, ";2"},     {SCREEN_ITALIC, ";3"},
            {SCREEN_UNDERLINE, ";4"}, {SCREEN_BLINK, ";5"},   {SCREEN_REVERSE, ";7"},
            {SCREEN_HIDDEN, ";8"},    {SCREEN_STRIKE, ";9"},
        };
        screen_put_text("\x1b[0");
        for (const auto &code : codes) {
            if (pen.attrs & code.bit) {
                screen_put_text(code.code);
            }
        }
        if (pen.fg != SCREEN_COLOUR_DEFAULT) {
            screen_put_colour(pen.fg, 30, 90);
        }
        if (pen.bg != SCREEN_COLOUR_DEFAULT) {
            screen_put_colour(pen.bg, 40, 100);
        }
        screen_put_text("m");
    }
    ren.host_pen = pen;
    ren.pen_known = true;
}

// Writes a cell at the host cursor and moves it on; at the window's last
// column the host's cursor is not known afterwards (terminals differ).
static void screen_put_cell(const screen_cell_t &cell, const screen_geometry_t &g) {
    screen_use_pen(cell.pen);
    ren.n += screen_encode(cell.ch, ren.utf8, ren.out + ren.n);
    if (++ren.host_column >= g.columns) {
        ren.position_known = false;
    }
}

// Brings the host cursor to (row, column): a few shown cells written again
// where that is shorter than a position, else a position.
static void screen_go(unsigned row, unsigned column, const screen_geometry_t &g) {
    if (ren.position_known && ren.host_row == row) {
        if (ren.host_column == column) {
            return;
        }
        if (column > ren.host_column && column - ren.host_column <= 4) {
            bool same_pen = ren.pen_known;
            for (unsigned c = ren.host_column; c < column && same_pen; c++) {
                same_pen = screen_pen_equal(ren.shown[row][c].pen, ren.host_pen);
            }
            if (same_pen) {
                while (ren.host_column < column) {
                    screen_put_cell(ren.shown[row][ren.host_column], g);
                }
                return;
            }
        }
    }
    screen_put_position(row, column);
    ren.position_known = true;
    ren.host_row = row;
    ren.host_column = column;
}

static void screen_render_row(unsigned r, const screen_geometry_t &g) {
    // From here to the end of what is shown the model's row is plain blank:
    // one erase in line does it.
    unsigned blank_from = SCREEN_COLUMNS;
    while (blank_from > 0 && screen_cell_equal(scr.cells[r][blank_from - 1], {' ', screen_plain})) {
        blank_from--;
    }
    for (unsigned c = 0; c < g.shown_columns; c++) {
        const screen_cell_t &cell = scr.cells[r][c];
        if (screen_cell_equal(cell, ren.shown[r][c])) {
            continue;
        }
        if (c >= blank_from) {
            screen_go(r, c, g);
            screen_use_pen(screen_plain);
            screen_put_text("\x1b[K");
            for (unsigned k = c; k < SCREEN_COLUMNS; k++) {
                ren.shown[r][k] = {' ', screen_plain};
            }
            return;
        }
        screen_go(r, c, g);
        screen_put_cell(cell, g);
        ren.shown[r][c] = cell;
    }
}

// The warning of a window too small, on its bottom row.
static void screen_render_warning(const screen_geometry_t &g) {
    char text[96];
    size_t len = 0;
    auto add = [&](const char *s) {
        while (*s && len < sizeof text - 1) {
            text[len++] = *s++;
        }
    };
    auto add_number = [&](unsigned v) { len += screen_format_number(v, text + len); };
    add("Window ");
    add_number(g.columns);
    add("x");
    add_number(g.rows);
    add(" is smaller than the 80x24 screen");
    if (len > g.columns - 1) {
        len = g.columns - 1;  // never the bottom right corner
    }
    screen_go(g.rows - 1, 0, g);
    screen_put_text("\x1b[7m");
    memcpy(ren.out + ren.n, text, len);
    ren.n += len;
    screen_put_text("\x1b[m");
    ren.pen_known = true;
    ren.host_pen = screen_plain;
    ren.host_column += (unsigned)len;
}

const char *screen_render(size_t *length) {
    ren.n = 0;
    screen_geometry_t g = screen_geometry();
    uint32_t rows = scr.dirty;
    scr.dirty = 0;
    if (screen_whole) {
        screen_whole = 0;
        screen_put_text("\x1b[m\x1b[H\x1b[2J");
        ren.pen_known = true;
        ren.host_pen = screen_plain;
        ren.position_known = true;
        ren.host_row = ren.host_column = 0;
        ren.cursor_known = false;
        for (auto &line : ren.shown) {
            for (auto &cell : line) {
                cell = {' ', screen_plain};
            }
        }
        rows = SCREEN_ALL_ROWS;
        if (g.small) {
            screen_render_warning(g);
        }
    }
    // The cursor's visibility first, so that text the guest writes in a row
    // comes out in one piece across renders.
    if (!ren.cursor_known || ren.host_cursor_visible != scr.cursor_visible) {
        screen_put_text(scr.cursor_visible ? "\x1b[?25h" : "\x1b[?25l");
        ren.cursor_known = true;
        ren.host_cursor_visible = scr.cursor_visible;
    }
    for (unsigned r = 0; rows && r < g.shown_rows; r++) {
        if (rows & (1u << r)) {
            screen_render_row(r, g);
        }
    }
    if (g.shown_rows > 0 && g.shown_columns > 0) {
        unsigned row = scr.row < g.shown_rows ? scr.row : g.shown_rows - 1;
        unsigned column = scr.column < g.shown_columns ? scr.column : g.shown_columns - 1;
        screen_go(row, column, g);
    }
    if (scr.bell) {
        scr.bell = false;
        screen_put_text("\a");
    }
    if (ren.n > 0) {
        screen_drawn = 1;
    }
    *length = ren.n;
    return ren.out;
}

size_t screen_end(bool newline_follows, char *out) {
    if (!screen_drawn) {
        return 0;
    }
    screen_drawn = 0;
    screen_whole = 1;
    screen_geometry_t g = screen_geometry();
    size_t n = 0;
    auto put = [&](const char *s) {
        while (*s) {
            out[n++] = *s++;
        }
    };
    put("\x1b[m\x1b[?25h\x1b[");
    // The last row the guest's screen (or the warning) takes.
    n += screen_format_number(g.small ? g.rows : SCREEN_ROWS, out + n);
    put(";1H");
    if (!newline_follows) {
        put("\r\n");
    }
    return n;
}
