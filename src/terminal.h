// The guest's terminal as the host shows it: an ADM-3A with the Kaypro and
// TeleVideo 9xx codes that share its set, which also understands the ANSI
// (VT100) sequences that draw on a screen.  A pure translator: guest bytes
// in, host terminal bytes out, no I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// The most bytes one call below writes.
enum : size_t { TERMINAL_OUT_MAX = 96 };

// Back to the state at program start: normal text, nothing changed on the
// host terminal, the cursor at the start of a clean line, high bytes for a
// host that is not UTF-8.
void terminal_reset();

// Whether the host shows text in UTF-8 (the locale's choice, made once at
// start-up); otherwise the Latin-1 bytes go as they are.
void terminal_set_utf8(bool utf8);

// Translates one guest byte.  The host bytes go to out (room for
// TERMINAL_OUT_MAX); returns how many.  State carries from call to call.
size_t terminal_write(uint8_t c, char *out);

// The bytes that give the host terminal back as it was found: everything the
// guest changed and we let through (attributes, a hidden cursor, a scroll
// region) put back, then the cursor on a fresh line below the guest's
// output, unless newline_follows (the caller writes a line feed of its own
// next).  Afterwards the terminal counts as unchanged.  Touches no memory
// but its own state and out, so a signal handler may call it.
size_t terminal_restore(bool newline_follows, char *out);
