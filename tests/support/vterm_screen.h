// A real terminal emulator (libvterm, the one editors embed) for the screen
// tests: host bytes in, the screen out as rows of text, the attributes of a
// cell, the cursor, and what else the bytes made the terminal do (bells,
// property changes such as a title or the alternate screen, and any control
// string or sequence it did not act on).
#pragma once

#include <vterm.h>

#include <cstdint>
#include <string>

class vterm_screen {
  public:
    explicit vterm_screen(bool utf8, int rows = 24, int cols = 80) : rows_(rows), cols_(cols) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, utf8 ? 1 : 0);
        screen_ = vterm_obtain_screen(vt_);
        static const VTermScreenCallbacks callbacks = {
            nullptr, nullptr, nullptr, &vterm_screen::on_prop, &vterm_screen::on_bell,
            nullptr, nullptr, nullptr,
        };
        vterm_screen_set_callbacks(screen_, &callbacks, this);
        static const VTermParserCallbacks fallbacks = {
            nullptr, nullptr, nullptr, &vterm_screen::on_csi, &vterm_screen::on_string,
            &vterm_screen::on_string, nullptr,
        };
        vterm_screen_set_unrecognised_fallbacks(screen_, &fallbacks, this);
        vterm_screen_enable_altscreen(screen_, 1);
        vterm_screen_reset(screen_, 1);
        props_ = 0;  // the reset's own settings are not the bytes' doing
        cursor_visible_ = true;
    }
    ~vterm_screen() { vterm_free(vt_); }
    vterm_screen(const vterm_screen &) = delete;
    vterm_screen &operator=(const vterm_screen &) = delete;

    void write(const std::string &bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // Row r as UTF-8 text, trailing blanks cut.
    std::string row(int r) const {
        std::string text;
        for (int c = 0; c < cols_; c++) {
            VTermScreenCell cell;
            vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
            uint32_t ch = cell.chars[0] ? cell.chars[0] : ' ';
            append_utf8(&text, ch);
        }
        size_t end = text.find_last_not_of(' ');
        return end == std::string::npos ? "" : text.substr(0, end + 1);
    }

    VTermScreenCellAttrs attrs(int r, int c) const {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        return cell.attrs;
    }

    VTermPos cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        return pos;
    }
    bool cursor_visible() const { return cursor_visible_; }
    bool altscreen() const { return altscreen_; }
    int bells() const { return bells_; }
    // Terminal properties set other than the cursor's (title, icon name,
    // mouse, alternate screen, reverse screen, ...).
    int props() const { return props_; }
    // Sequences and strings the emulator met but did not act on.
    int unhandled() const { return unhandled_; }
    int rows() const { return rows_; }

  private:
    static void append_utf8(std::string *out, uint32_t ch) {
        if (ch < 0x80) {
            *out += (char)ch;
        } else if (ch < 0x800) {
            *out += (char)(0xC0 | (ch >> 6));
            *out += (char)(0x80 | (ch & 0x3F));
        } else {
            *out += (char)(0xE0 | (ch >> 12));
            *out += (char)(0x80 | ((ch >> 6) & 0x3F));
            *out += (char)(0x80 | (ch & 0x3F));
        }
    }
    static int on_prop(VTermProp prop, VTermValue *val, void *user) {
        auto *self = static_cast<vterm_screen *>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) {
            self->cursor_visible_ = val->boolean;
        } else if (prop != VTERM_PROP_CURSORBLINK && prop != VTERM_PROP_CURSORSHAPE) {
            // (A cursor restore sets all three again.)
            if (prop == VTERM_PROP_ALTSCREEN) {
                self->altscreen_ = val->boolean;
            }
            self->props_++;
        }
        return 1;
    }
    static int on_bell(void *user) {
        static_cast<vterm_screen *>(user)->bells_++;
        return 1;
    }
    static int on_csi(const char *, const long[], int, const char *, char, void *user) {
        static_cast<vterm_screen *>(user)->unhandled_++;
        return 1;
    }
    static int on_string(const char *, size_t, void *user) {
        static_cast<vterm_screen *>(user)->unhandled_++;
        return 1;
    }

    VTerm *vt_;
    VTermScreen *screen_;
    int rows_, cols_;
    bool cursor_visible_ = true;
    bool altscreen_ = false;
    int bells_ = 0;
    int props_ = 0;
    int unhandled_ = 0;
};
