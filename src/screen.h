// The guest's screen: 24 rows of 80 cells with their attributes and the
// cursor, changed by the operations the guest's terminal (terminal.h) turns
// its codes into, and the renderer that draws it on the host terminal.
// Pure: the renderer gives bytes, the console writes them.
#pragma once

#include <cstddef>
#include <cstdint>

enum : unsigned { SCREEN_ROWS = 24, SCREEN_COLUMNS = 80 };

// How the cursor moves on from the last column.
enum screen_wrap_t : unsigned char {
    SCREEN_WRAP_IMMEDIATE,  // to the next line at once (ADM-3A, Kaypro, TeleVideo, H19)
    SCREEN_WRAP_NONE,       // stays, the next character overwrites it (VT52)
    SCREEN_WRAP_DELAYED,    // stays until the next character comes (VT100)
};

// Attributes of a cell (the pen it was written with).
enum : uint16_t {
    SCREEN_BOLD = 1u << 0,
    SCREEN_DIM = 1u << 1,
    SCREEN_ITALIC = 1u << 2,
    SCREEN_UNDERLINE = 1u << 3,
    SCREEN_BLINK = 1u << 4,
    SCREEN_REVERSE = 1u << 5,
    SCREEN_HIDDEN = 1u << 6,
    SCREEN_STRIKE = 1u << 7,
};

// A colour: SCREEN_COLOUR_DEFAULT, SCREEN_COLOUR_INDEX | 0-255, or
// SCREEN_COLOUR_RGB | 0xRRGGBB.
enum : uint32_t {
    SCREEN_COLOUR_DEFAULT = 0,
    SCREEN_COLOUR_INDEX = 1u << 24,
    SCREEN_COLOUR_RGB = 2u << 24,
};

struct screen_pen_t {
    uint16_t attrs;
    uint32_t fg, bg;
};

struct screen_cell_t {
    uint8_t ch;  // the Latin-1 code shown, 20h-7Eh or A0h-FFh
    screen_pen_t pen;
};

// --- The model --------------------------------------------------------------

// A blank screen, the cursor home and shown, the plain pen, the whole screen
// scrolling, nothing saved, the given wrap rule.  The renderer's view of the
// host is kept (it redraws what changed).
void screen_reset(screen_wrap_t wrap);
void screen_set_wrap(screen_wrap_t wrap);
screen_wrap_t screen_wrap();

// A character at the cursor with the pen, the cursor moving on by the wrap
// rule; insert: the rest of the line moves right first.
void screen_put(uint8_t ch, bool insert);
// Rung on the host at the next render, once however often it came.
void screen_bell();
void screen_backspace();
void screen_carriage_return();
// Down one row, scrolling the region at its bottom line.
void screen_line_feed();
// Up one row, scrolling the region down at its top line.
void screen_reverse_line_feed();
// Tab stops every 8 columns: count forward (or back with a negative count).
void screen_tab(int count);
// Relative moves, stopping at the region's margins when the cursor is
// inside it, else at the screen's edge.
void screen_up(unsigned n);
void screen_down(unsigned n);
void screen_right(unsigned n);
void screen_left(unsigned n);
// Absolute, counted from 0, clamped to the screen.
void screen_move_to(unsigned row, unsigned column);
void screen_move_to_column(unsigned column);
void screen_move_to_row(unsigned row);
// mode 0: from the cursor to the end, 1: from the start to the cursor,
// 2: all.  Erased cells take the pen's background.
void screen_erase_display(unsigned mode);
void screen_erase_line(unsigned mode);
void screen_erase_characters(unsigned n);
void screen_insert_lines(unsigned n);
void screen_delete_lines(unsigned n);
void screen_insert_characters(unsigned n);
void screen_delete_characters(unsigned n);
void screen_scroll_up(unsigned n);
void screen_scroll_down(unsigned n);
// Rows counted from 0, top < bottom; the cursor goes home.
void screen_set_region(unsigned top, unsigned bottom);
void screen_set_pen(const screen_pen_t &pen);
const screen_pen_t &screen_pen();
void screen_set_cursor_visible(bool visible);
// with_pen: the pen is saved and restored too (VT100); otherwise the
// position alone (Kaypro, H19).
void screen_save_cursor(bool with_pen);
void screen_restore_cursor(bool with_pen);

// What the model holds, for tests and the snapshot.
const screen_cell_t &screen_cell(unsigned row, unsigned column);
unsigned screen_cursor_row();
unsigned screen_cursor_column();
bool screen_cursor_visible();

// The screen as 24 lines of text, each with its trailing blanks cut and a
// line feed; UTF-8 or the Latin-1 bytes.  Returns the length; out must hold
// SCREEN_TEXT_MAX bytes.
enum : size_t { SCREEN_TEXT_MAX = SCREEN_ROWS * (2 * SCREEN_COLUMNS + 1) };
size_t screen_text(bool utf8, char *out);

// --- The renderer -----------------------------------------------------------

// How the host shows characters A0h-FFh: in UTF-8 or as the bytes.
void screen_set_utf8(bool utf8);
// The host window's size; 0 for a size not known (taken as 80x24).  The
// next render draws the whole screen.
void screen_set_window(unsigned rows, unsigned columns);
// The host's screen is no longer what was drawn (a resume): the next
// render draws the whole screen.  Only sets a flag, so a signal handler may
// call it.
void screen_invalidate();

// The bytes that bring the host terminal up to the model: what changed
// since the last render (the whole screen, cleared first, after a change
// of window or screen_invalidate), then the cursor.  *length 0 when nothing
// changed.  The bytes live until the next call.  Only sequences of the
// renderer's own: cursor positions, attributes and colours, erase in line
// and display, cursor visibility; never anything outside the window.
const char *screen_render(size_t *length);

// The end of the screen on the host: attributes reset, the cursor shown and
// on a line of its own below the guest's screen (after the last row the
// guest's screen takes in the window, a new line; unless newline_follows,
// where the caller's own line feed makes it).  Nothing when nothing was
// drawn.  The next render draws the whole screen again.  Writes at most
// SCREEN_END_MAX bytes to out; touches only its own flags, so a signal
// handler may call it.
enum : size_t { SCREEN_END_MAX = 32 };
size_t screen_end(bool newline_follows, char *out);
