// The host bytes the guest's terminal gives for a string of guest bytes,
// from a fresh translator (UTF-8 or the 8-bit locale).
#pragma once

#include "terminal.h"

#include <cstdint>
#include <string>

inline std::string translate(const std::string &guest, bool utf8 = false) {
    terminal_reset();
    terminal_set_utf8(utf8);
    std::string host;
    char out[TERMINAL_OUT_MAX];
    for (char c : guest) {
        host.append(out, terminal_write((uint8_t)c, out));
    }
    return host;
}
