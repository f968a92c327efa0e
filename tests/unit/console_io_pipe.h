// Points the console at pipes instead of the terminal, for the console and
// port-map unit tests.
#pragma once

#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

struct console_pipes {
    int keys[2];    // tests write keys into keys[1]
    int screen[2];  // and read the output from screen[0]
    console_pipes() {
        if (pipe(keys) != 0 || pipe(screen) != 0) {
            abort();
        }
        fcntl(screen[0], F_SETFL, O_NONBLOCK);
        console_set_fds(keys[0], screen[1]);
        console_reset();
    }
    ~console_pipes() {
        console_set_fds(0, 1);
        console_reset();
        for (int fd : {keys[0], keys[1], screen[0], screen[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    void type(const std::string &bytes) {
        if (write(keys[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
            abort();
        }
    }
    void end_of_input() {
        close(keys[1]);
        keys[1] = -1;
    }
    std::string screen_bytes() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(screen[0], buf, sizeof buf)) > 0) {
            out.append(buf, (size_t)n);
        }
        return out;
    }
};
