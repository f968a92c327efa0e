// The guest's terminal: the codes of the terminal type chosen, turned into
// operations on the screen model (screen.h) and, for output that is not a
// terminal, into the ANSI byte stream that does the same.  Pure: no I/O of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>

enum terminal_type_t : unsigned char {
    TERMINAL_ADM3A,  // ADM-3A with the Kaypro and TeleVideo codes, and ANSI
    TERMINAL_VT52,
    TERMINAL_H19,    // VT52 with the Heath/Zenith codes
    TERMINAL_ANSI,   // the VT100 subset alone
};

// The names CPMBOX_TERMINAL takes, as a list for a message: "adm3a, vt52,
// h19, ansi".
extern const char TERMINAL_TYPE_NAMES[];
// 0 and the type for a known name, -1 for any other.
int terminal_type_by_name(const char *name, terminal_type_t *type);

// The most bytes one call of terminal_write writes.
enum : size_t { TERMINAL_OUT_MAX = 96 };

// Back to the state at program start for the type chosen last (the
// default: adm3a): normal text, the screen model blank with the type's wrap
// rule.
void terminal_reset();
void terminal_set_type(terminal_type_t type);  // and reset

// Whether the byte stream shows characters A0h-FFh in UTF-8 (the locale's
// choice); otherwise the Latin-1 bytes go as they are.
void terminal_set_utf8(bool utf8);

// Takes one guest byte: the screen model changes, and when out is not
// nullptr the host bytes of the byte stream go there (room for
// TERMINAL_OUT_MAX); returns how many.  State carries from call to call.
size_t terminal_write(uint8_t c, char *out);
