// Host text for messages.
//
// Design notes
//
// Every string that comes from the host (a name someone chose for a file,
// an argument, a path, a reason) goes through quote_host before it is
// printed, so that no one who can name a file or pass an argument can set
// the terminal's title, its clipboard or its screen mode, or forge a line of
// output.  The rule is a fixed one, the same whatever the locale: the
// terminals cpmbox meets speak UTF-8, and a byte that is no part of a valid
// sequence is escaped rather than guessed at.
//
// Invariants:
//
//   1. The result holds no byte 00h-1Fh or 7Fh, no C1 character in UTF-8
//      (C2 80 to C2 9F), and only valid UTF-8 (so no lone byte 80h-FFh).
//   2. Text with nothing to escape comes back byte for byte.
//   3. One form for every escaped byte: a backslash and three octal digits.
//   4. An escaped byte never swallows what follows it: a sequence cut short
//      escapes its lead byte alone and the next byte is judged on its own.
//
// This module calls nothing of the program.

#include "quote.h"

#include <cstdint>
#include <cstring>

// The length of the valid UTF-8 sequence at p (n bytes there), 0 when p does
// not start one: overlong forms, surrogates and code points past U+10FFFF
// are not valid.  *code is the code point.
static size_t quote_utf8_length(const unsigned char *p, size_t n, uint32_t *code) {
    unsigned char lead = p[0];
    size_t length;
    uint32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, *code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, *code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, *code = lead & 0x07u;
    } else {
        return 0;
    }
    if (n < length) {
        return 0;
    }
    for (size_t k = 1; k < length; k++) {
        if ((p[k] & 0xC0) != 0x80) {
            return 0;
        }
        *code = (*code << 6) | (p[k] & 0x3Fu);
    }
    if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

static void quote_byte(std::string *out, unsigned char b) {
    char text[5] = {'\\', (char)('0' + (b >> 6)), (char)('0' + ((b >> 3) & 7)),
                    (char)('0' + (b & 7)), '\0'};
    out->append(text, 4);
}

static std::string quote_bytes(const char *text, size_t n) {
    const unsigned char *p = (const unsigned char *)text;
    std::string out;
    out.reserve(n);
    for (size_t k = 0; k < n;) {
        unsigned char b = p[k];
        if (b >= 0x20 && b < 0x7F) {
            out.push_back((char)b);
            k++;
            continue;
        }
        uint32_t code = 0;
        size_t length = b >= 0x80 ? quote_utf8_length(p + k, n - k, &code) : 0;
        if (length == 0 || (code >= 0x80 && code <= 0x9F)) {
            // A control, a C1 character, or a byte of no valid sequence:
            // all of a C1 character's bytes, otherwise this byte alone.
            size_t escaped = length ? length : 1;
            for (size_t e = 0; e < escaped; e++) {
                quote_byte(&out, p[k + e]);
            }
            k += escaped;
            continue;
        }
        out.append(text + k, length);
        k += length;
    }
    return out;
}

std::string quote_host(const char *text) {
    return text ? quote_bytes(text, strlen(text)) : std::string();
}

std::string quote_host(const std::string &text) { return quote_bytes(text.data(), text.size()); }
