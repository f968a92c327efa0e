// The guest's terminal from a fresh start, both ways its output leaves: the
// byte stream for a pipe (translate), and the screen model drawn by the
// renderer for a terminal window of a given size (draw).
#pragma once

#include "screen.h"
#include "terminal.h"

#include <cstdint>
#include <string>

inline void terminal_start(terminal_type_t type, bool utf8) {
    terminal_set_utf8(utf8);
    terminal_set_type(type);
}

inline std::string translate(const std::string &guest, bool utf8 = false,
                             terminal_type_t type = TERMINAL_ADM3A) {
    terminal_start(type, utf8);
    std::string host;
    char out[TERMINAL_OUT_MAX];
    for (char c : guest) {
        host.append(out, terminal_write((uint8_t)c, out));
    }
    return host;
}

// What the renderer draws now.
inline std::string render() {
    size_t n;
    const char *bytes = screen_render(&n);
    return std::string(bytes, n);
}

// The guest bytes into the model, then one drawing of the whole screen in a
// window of rows x columns.
inline std::string draw(const std::string &guest, bool utf8 = false, terminal_type_t type = TERMINAL_ADM3A,
                        unsigned rows = 24, unsigned columns = 80) {
    terminal_start(type, utf8);
    for (char c : guest) {
        terminal_write((uint8_t)c, nullptr);
    }
    screen_set_utf8(utf8);
    screen_set_window(rows, columns);
    return render();
}
