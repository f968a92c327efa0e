// Arbitrary byte streams through the console: the first input byte picks
// the direction, the rest is fed to the guest's terminal (one call per
// byte, state carried; UTF-8 or 8-bit host) or typed as keys through a
// pipe, as from a terminal or as a script.  Output must hold only
// characters and whole screen sequences, never a C1 control; keys never
// stop the program, and the key sequences that have no guest code are
// dropped whole.  Both directions are also compared byte
// for byte with small models written from the translation tables.
#include "console.h"
#include "panic_trap.h"
#include "screen.h"
#include "terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int screen[2] = {-1, -1};

void setup() {
    if (screen[0] >= 0) {
        return;
    }
    if (pipe(screen) != 0) {
        abort();
    }
    fcntl(screen[0], F_SETFL, O_NONBLOCK);
    fcntl(screen[1], F_SETFL, O_NONBLOCK);
}

std::string drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(screen[0], buf, sizeof buf)) > 0) {
        out.append(buf, (size_t)n);
    }
    return out;
}

// Checks what the host terminal may be sent: no C1 byte (8-bit or
// UTF-8-encoded), high bytes only as Latin-1 characters in the host's
// encoding, and no ESC but a whole control sequence (ESC [, parameters,
// one final byte) or the cursor save and restore pair.
void check_output(const std::string &out, bool utf8) {
    size_t k = 0;
    while (k < out.size()) {
        uint8_t o = (uint8_t)out[k];
        if (o >= 0x80) {
            if (!utf8) {
                if (o < 0xA0) {
                    abort();
                }
                k++;
                continue;
            }
            uint8_t next = k + 1 < out.size() ? (uint8_t)out[k + 1] : 0;
            if (!((o == 0xC2 && next >= 0xA0 && next <= 0xBF) ||
                  (o == 0xC3 && next >= 0x80 && next <= 0xBF))) {
                abort();
            }
            k += 2;
            continue;
        }
        if (o != 0x1B) {
            k++;
            continue;
        }
        if (k + 1 < out.size() && (out[k + 1] == '7' || out[k + 1] == '8')) {
            k += 2;
            continue;
        }
        if (k + 1 >= out.size() || out[k + 1] != '[') {
            abort();  // an ESC the guest cannot have caused
        }
        size_t j = k + 2;
        while (j < out.size() && out[j] >= 0x30 && out[j] <= 0x3F) {
            j++;
        }
        if (j >= out.size() || out[j] < 0x40 || out[j] > 0x7E) {
            abort();  // half a sequence, or one with intermediate bytes
        }
        k = j + 1;
    }
}

// The guest's terminal as its table reads, kept apart from the module's own
// code so the two can disagree.
struct output_model {
    enum { TEXT, ESC, ROW, COLUMN, ATTR_ON, ATTR_OFF, TVI, CSI } state = TEXT;
    bool utf8 = false;
    int row = 0;
    std::string seq;           // after ESC [
    bool intermediate = false;  // seq holds an intermediate byte
    // The Kaypro attributes in force (bit n for ESC B n), whether nothing
    // else has been set since the last SGR reset, and both as at the last
    // cursor save (none yet: not known).
    unsigned pen = 0, saved_pen = 0;
    bool known = true, saved_known = false;
    std::string out;

    void control(uint8_t c) {
        switch (c) {
        case 0x07: out += "\a"; break;
        case 0x08: out += "\b"; break;
        case 0x09: out += "\t"; break;
        case 0x0A: out += "\n"; break;
        case 0x0D: out += "\r"; break;
        case 0x0B: out += "\x1b[A"; break;
        case 0x0C: out += "\x1b[C"; break;
        case 0x17: out += "\x1b[J"; break;
        case 0x18: out += "\x1b[K"; break;
        case 0x1A: out += "\x1b[m\x1b[2J\x1b[H"; pen = 0; known = true; break;
        case 0x1E: out += "\x1b[H"; break;
        default: break;
        }
    }

    void text(uint8_t c) {
        if (c == 0x1B) {
            state = ESC;
        } else if (c < 0x20) {
            control(c);
        } else if (c < 0x7F) {
            out += (char)c;
        } else if (c >= 0xA0) {
            uint8_t l = c == 0xA4 ? 0xA9 : c;
            if (utf8) {
                out += (char)(0xC0 | (l >> 6));
                out += (char)(0x80 | (l & 0x3F));
            } else {
                out += (char)l;
            }
        }
    }

    // The numbers of one SGR field, split at ":".
    static std::vector<long> numbers(const std::string &field) {
        std::vector<long> v(1, 0);
        for (char c : field) {
            if (c == ':') {
                v.push_back(0);
            } else if (v.back() < 100000) {
                v.back() = v.back() * 10 + (c - '0');
            }
        }
        return v;
    }

    // The SGR list with only the attribute and colour fields left; false
    // when nothing is left of a list that had fields.  plain: what is left
    // is at most one 0.
    static bool sgr_kept(const std::string &seq, std::string *kept, bool *plain) {
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
            size_t semi = seq.find(';', from);
            fields.push_back(seq.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
            if (semi == std::string::npos) {
                break;
            }
            from = semi + 1;
        }
        std::vector<std::string> out;
        for (size_t i = 0; i < fields.size(); i++) {
            std::vector<long> v = numbers(fields[i]);
            long n = v[0];
            if (v.size() > 1) {
                bool index = v.size() == 3 && v[1] == 5 && v[2] <= 255;
                bool rgb = (v.size() == 5 || v.size() == 6) && v[1] == 2 && v[v.size() - 3] <= 255 &&
                           v[v.size() - 2] <= 255 && v.back() <= 255;
                if ((n == 38 || n == 48) && (index || rgb)) {
                    out.push_back(fields[i]);
                }
                continue;
            }
            if (n == 38 || n == 48 || n == 58) {
                // A colour's fields go with it, whether kept or dropped.
                std::vector<long> next;
                for (size_t j = i + 1; j < fields.size() && next.size() < 4 && numbers(fields[j]).size() == 1; j++) {
                    next.push_back(numbers(fields[j])[0]);
                }
                size_t take = next.empty() ? 0 : next[0] == 5 ? 2 : next[0] == 2 ? 4 : 1;
                size_t used = std::min(take, next.size());
                bool colour = n != 58 && used == take &&
                              ((take == 2 && next[1] <= 255) ||
                               (take == 4 && next[1] <= 255 && next[2] <= 255 && next[3] <= 255));
                if (colour) {
                    for (size_t j = i; j <= i + take; j++) {
                        out.push_back(fields[j]);
                    }
                }
                i += used;
                continue;
            }
            if (n <= 9 || (n >= 21 && n <= 49) || (n >= 90 && n <= 97) || (n >= 100 && n <= 107)) {
                out.push_back(fields[i]);
            }
        }
        if (out.empty() && !seq.empty()) {
            return false;
        }
        kept->clear();
        *plain = out.size() <= 1;
        for (size_t k = 0; k < out.size(); k++) {
            *kept += (k ? ";" : "") + out[k];
            *plain = *plain && numbers(out[k]).size() == 1 && numbers(out[k])[0] == 0;
        }
        return true;
    }

    bool csi_passes(char final) const {
        if (intermediate || seq.size() > 32) {
            return false;
        }
        if (seq == "?25") {
            return final == 'h' || final == 'l';
        }
        for (char c : seq) {
            if (!((c >= '0' && c <= '9') || c == ';' || (c == ':' && final == 'm'))) {
                return false;
            }
        }
        size_t params = seq.empty() ? 0 : (size_t)std::count(seq.begin(), seq.end(), ';') + 1;
        long first = 0;
        for (size_t k = 0; k < seq.size() && seq[k] != ';' && first < 1000; k++) {
            first = first * 10 + (seq[k] - '0');
        }
        if (strchr("ABCDEFGHfd`aeIZXLM@PSrm", final)) {
            return true;
        }
        if (final == 'J' || final == 'K') {
            return params <= 1 && first <= 2;
        }
        if (final == 'T') {
            return params <= 1;
        }
        if (final == 's' || final == 'u') {
            return seq.empty();
        }
        return false;
    }

    void write(uint8_t c) {
        if (state == TEXT) {
            text(c);
            return;
        }
        if (state == CSI) {
            if ((c >= 0x30 && c <= 0x3F && !intermediate) || (c >= 0x20 && c <= 0x2F)) {
                intermediate = intermediate || c <= 0x2F;
                seq += (char)c;
                return;
            }
            state = TEXT;
            if (c >= 0x40 && c <= 0x7E) {
                std::string kept;
                bool plain;
                if (c == 'm') {
                    if (csi_passes('m') && sgr_kept(seq, &kept, &plain)) {
                        out += "\x1b[" + kept + "m";
                        pen = 0;
                        known = plain;
                    }
                } else if (csi_passes((char)c)) {
                    out += "\x1b[" + seq + (char)c;
                    if (c == 's') {
                        saved_pen = pen;
                        saved_known = known;
                    } else if (c == 'u') {
                        pen = saved_pen;
                        known = saved_known;
                    }
                }
            } else {
                text(c);
            }
            return;
        }
        if (c == 0x1B) {
            state = state == ESC ? TEXT : ESC;
            return;
        }
        if (c < 0x20) {
            control(c);
            return;
        }
        static const char *const on[] = {"\x1b[7m", "\x1b[2m", "\x1b[5m", "\x1b[4m", "\x1b[?25h", "",
                                         "\x1b\x37"};
        static const char *const off[] = {"\x1b[27m", "\x1b[22m", "\x1b[25m", "\x1b[24m",
                                          "\x1b[?25l", "", "\x1b\x38"};
        switch (state) {
        case ESC:
            state = TEXT;
            switch (c) {
            case '=': state = ROW; break;
            case 'B': state = ATTR_ON; break;
            case 'C': state = ATTR_OFF; break;
            case '[': state = CSI; seq.clear(); intermediate = false; break;
            case 'T': case 't': out += "\x1b[K"; break;
            case 'Y': case 'y': out += "\x1b[J"; break;
            case 'E': out += "\x1b[L"; break;
            case 'R': out += "\x1b[M"; break;
            case 'Q': out += "\x1b[@"; break;
            case 'W': out += "\x1b[P"; break;
            case ')': out += "\x1b[2m"; pen |= 2; break;
            case '(': out += "\x1b[22m"; pen &= ~2u; break;
            case 'G': state = TVI; break;
            default: break;
            }
            return;
        case TVI:
            state = TEXT;
            if (c >= '0' && c <= '?') {
                unsigned bits = c & 15;
                text(' ');
                out += pen & 2 ? "\x1b[0;2" : "\x1b[0";
                out += std::string(bits & 1 ? ";8" : "") + (bits & 2 ? ";5" : "") + (bits & 4 ? ";7" : "") +
                       (bits & 8 ? ";4" : "") + "m";
                pen = (pen & 2) | (bits & 2 ? 4 : 0) | (bits & 4 ? 1 : 0) | (bits & 8 ? 8 : 0);
                known = !(bits & 1);
            }
            return;
        case ROW:
            row = c;
            state = COLUMN;
            return;
        case COLUMN: {
            int r = std::min(std::max(row - 32, 0), 23), k = std::min(std::max((int)c - 32, 0), 79);
            out += "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(k + 1) + "H";
            state = TEXT;
            return;
        }
        default:
            if (c >= '0' && c <= '6') {
                out += (state == ATTR_ON ? on : off)[c - '0'];
            }
            if (c >= '0' && c <= '3') {
                unsigned bit = 1u << (c - '0');
                pen = state == ATTR_ON ? pen | bit : pen & ~bit;
            } else if (c == '6' && state == ATTR_ON) {
                saved_pen = pen;
                saved_known = known;
            } else if (c == '6') {
                // The restore brought the saved attributes; those of the
                // moment are set again where they may differ.
                if (!known) {
                    pen = saved_pen;
                    known = saved_known;
                } else if (!saved_known || saved_pen != pen) {
                    std::string sgr = "\x1b[0";
                    const char *codes[] = {";7", ";2", ";5", ";4"};
                    for (unsigned k = 0; k < 4; k++) {
                        if (pen & (1u << k)) {
                            sgr += codes[k];
                        }
                    }
                    out += pen ? sgr + "m" : std::string("\x1b[m");
                }
            }
            state = TEXT;
            return;
        }
    }
};

// The key translation as its table reads: the keys the bytes give, in
// order.  Without eof it stops before a sequence that is not complete yet,
// as a read would wait there; with it, a cut-off sequence is dropped.
std::string model_keys(const uint8_t *p, size_t n, bool eof) {
    std::string keys;
    auto final_byte = [](uint8_t c) { return c >= 0x40 && c <= 0x7E; };
    size_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c != 0x1B) {
            keys += (char)(c == 0x7F ? 0x08 : c == 0x0A ? 0x0D : c);
            i++;
            continue;
        }
        if (i + 1 >= n) {
            if (!eof) {
                break;
            }
            keys += (char)0x1B;
            i++;
            continue;
        }
        uint8_t d = p[i + 1];
        if (d != '[' && d != 'O') {
            keys += (char)0x1B;  // the Esc key; the byte after it is the next key
            i++;
            continue;
        }
        size_t j = i + 2;
        if (j < n && p[j] >= 'A' && p[j] <= 'D') {
            const char codes[] = {0x0B, 0x0A, 0x0C, 0x08};
            keys += codes[p[j] - 'A'];
            i = j + 1;
            continue;
        }
        if (d == '[' && j < n && p[j] == '[') {
            j++;  // ESC [ [ and one letter
        } else {
            while (j < n && p[j] >= 0x20 && p[j] <= 0x3F) {
                j++;
            }
        }
        if (j >= n) {
            if (!eof) {
                break;
            }
            i = n;
            continue;
        }
        i = final_byte(p[j]) ? j + 1 : j;  // anything else is the next key
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    panic_trap trap;  // a fatal stop is a finding: it ends the run uncaught
    if (size == 0 || size > 4096) {
        return 0;
    }
    console_set_fds(-1, screen[1]);
    console_reset();
    if (data[0] & 1) {
        output_model model;
        model.utf8 = (data[0] & 2) != 0;
        terminal_set_utf8(model.utf8);
        std::string out;
        for (size_t k = 1; k < size; k++) {
            console_write(data[k]);
            model.write(data[k]);
            if ((k & 1023) == 0) {
                out += drain();
            }
        }
        out += drain();
        // A sequence cut off at the end writes nothing of itself, so
        // everything written is well formed, and byte for byte what the
        // table gives.
        check_output(out, model.utf8);
        if (out != model.out) {
            abort();
        }
        // The same screen drawn for a terminal, in a window of a size the
        // input picks: only the renderer's own sequences, and at the end
        // only resets, a position and a line end, once.
        static const unsigned windows[][2] = {{24, 80}, {20, 60}, {40, 120}, {1, 1}};
        const unsigned *window = windows[(data[0] >> 3) & 3];
        screen_set_utf8(model.utf8);
        screen_set_window(window[0], window[1]);
        size_t drawn_len;
        const char *drawn = screen_render(&drawn_len);
        check_output(std::string(drawn, drawn_len), model.utf8);
        char tail[SCREEN_END_MAX];
        std::string end(tail, screen_end((data[0] & 4) != 0, tail));
        check_output(end, model.utf8);
        if (end.find_first_not_of("\x1b[?25hm;H0123456789\r\n") != std::string::npos ||
            screen_end(false, tail) != 0) {
            abort();
        }
        return 0;
    }
    // Keys: the typed bytes through a pipe.  Before the end of input, the
    // status says a key is waiting exactly when a read has one to give (a
    // read that would wait after a true status hangs the run); then, at the
    // end of input, the rest, and 0xFF for ever.
    const uint8_t *typed_bytes = data + 1;
    size_t typed_len = size - 1;
    std::string all = model_keys(typed_bytes, typed_len, true);
    int typed[2];
    if (pipe(typed) != 0) {
        abort();
    }
    if (write(typed[1], typed_bytes, typed_len) != (ssize_t)typed_len) {
        abort();
    }
    console_set_fds(typed[0], screen[1]);
    std::string keys;
    if (data[0] & 2) {
        // A script: the same keys, a line at a time, then nothing; one
        // status request per read never makes a line go through early.
        close(typed[1]);
        console_set_script(true);
        for (size_t k = 0; k < all.size(); k++) {
            console_status();
            keys += (char)console_read();
        }
        for (unsigned k = 0; k + 1 < CONSOLE_IDLE_POLLS; k++) {
            if (console_status() != 0x00) {
                abort();  // a key made up after the last one
            }
        }
    } else {
        // No wait for the rest of a sequence may end while the bytes are
        // looked at, however slowly this runs: what the model stops before
        // is half a key.
        console_set_key_wait_ms(600000);
        while (console_status() == 0xFF) {
            keys += (char)console_read();
        }
        if (keys != model_keys(typed_bytes, typed_len, false)) {
            abort();
        }
        close(typed[1]);
        // The end of input is at the host now: a guest polling sees it
        // within CONSOLE_HOST_POLLS requests, and after every read at once.
        for (unsigned polls = 1; console_status() != 0xFF; polls++) {
            if (polls == CONSOLE_HOST_POLLS) {
                abort();
            }
        }
        while (keys.size() < all.size() + 2) {
            if (console_status() != 0xFF) {
                abort();  // bytes or end of input are always there to read
            }
            uint8_t key = console_read();
            if (key == 0x7F) {
                abort();  // delete is always translated
            }
            keys += (char)key;
        }
        all += "\xff\xff";
    }
    close(typed[0]);
    if (keys != all) {
        abort();
    }
    return 0;
}
