// The real program in a real pseudo-terminal, its output rendered by a
// terminal emulator: the screen a guest draws, and the host terminal left
// as it was found however the program ends.
#include "machine_guest.h"
#include "pty_session.h"
#include "vterm_screen.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <string>

using namespace machine_guest;

namespace {

// Leaves reverse video on, the cursor hidden and a scroll region set (rows
// 3 to 20, which homes the cursor), prints its marker on the second row,
// then echoes keys.
bytes messy_bios(const std::string &marker) {
    return print("\x1b" "B0\x1b" "C4\x1b[3;20r\r\n" + marker) + b({0xDB, 0x01, 0xD3, 0x01, 0x18, 0xFA});
}

// After the program's output, the emulator must be in its plain state: a
// new character plain, the cursor visible, the whole screen scrolling; the
// guest's screen moved up by one in the 80x24 window, the cursor on the
// new line below it.
void expect_terminal_as_found(vterm_screen &screen, const std::string &marker) {
    EXPECT_TRUE(screen.cursor_visible());
    EXPECT_EQ(screen.row(0), marker);
    EXPECT_EQ(screen.cursor().row, 23);
    EXPECT_EQ(screen.cursor().col, 0);
    screen.write("X");
    VTermScreenCellAttrs a = screen.attrs(23, 0);
    EXPECT_FALSE(a.reverse);
    // No region: a line feed on the last row scrolls the whole screen.
    screen.write("\n");
    EXPECT_EQ(screen.row(22), "X");
    EXPECT_EQ(screen.unhandled(), 0);
}

// The characters of a terminal's output, its control sequences left out.
std::string without_sequences(const std::string &out) {
    std::string text;
    for (size_t k = 0; k < out.size(); k++) {
        if (out[k] == '\x1b' && k + 1 < out.size() && out[k + 1] == '[') {
            k += 2;
            while (k < out.size() && (out[k] < 0x40 || out[k] > 0x7E)) {
                k++;
            }
            continue;
        }
        text += out[k];
    }
    return text;
}

}  // namespace

// Reverse video, a hidden cursor and a scroll region left behind by the
// guest are all put back when the program ends, by Ctrl-C or by a signal,
// and the terminal's modes are back as found.
TEST(MachineScreen, TerminalPutBackAfterTheGuest) {
    termios before = usual_pty_modes();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        machine_dir m(messy_bios("ready"));
        pty_session s(m.argv(cpmbox_bin()), m.dir.path());
        ASSERT_TRUE(s.wait_for("ready"));
        if (sig == SIGINT) {
            s.send("\x03");  // through the terminal, as a user presses it
        } else {
            s.signal(sig);
        }
        ASSERT_TRUE(s.wait_exit());
        if (sig == SIGINT) {
            EXPECT_EQ(s.exit_status(), 0);
        } else {
            EXPECT_EQ(s.term_signal(), sig);
        }
        vterm_screen screen(true);
        screen.write(s.output());
        expect_terminal_as_found(screen, "ready");
        termios after = s.modes();
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
    }
}

// Suspended with SIGTSTP, the shell gets its terminal back as found; when
// continued, the output processing is off again for the guest.
TEST(MachineScreen, SuspendGivesTheTerminalBack) {
    machine_dir m(messy_bios("ready"));
    pty_session s(m.argv(cpmbox_bin()));
    ASSERT_TRUE(s.wait_for("ready"));
    s.signal(SIGTSTP);
    ASSERT_TRUE(s.wait_stopped());
    EXPECT_TRUE(s.modes().c_oflag & OPOST);
    vterm_screen screen(true);
    screen.write(s.output());
    EXPECT_TRUE(screen.cursor_visible());
    s.signal(SIGCONT);
    ASSERT_TRUE(s.wait_lflag(ICANON | ECHO, false));
    ASSERT_TRUE(s.pump_until([&] { return !(s.modes().c_oflag & OPOST); }));
    s.send("k");
    ASSERT_TRUE(s.wait_for("k"));
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_TRUE(s.modes().c_oflag & OPOST);
}

// The guest's line feed moves down in the same column, and the program's
// own messages start at column 0 of the line below the guest's screen: a
// fatal message after guest text, and cpmbox-fast's figures after Ctrl-C
// (a window of 30 rows: the row after the guest's 24).
TEST(MachineScreen, LineFeedAndMessages) {
    {
        machine_dir m(print("AB\nC>") + b({0xDB, 0x01, 0xD3, 0x01, 0x76}));
        pty_session s(m.argv(cpmbox_bin()), "", 0, 30, 80);
        ASSERT_TRUE(s.wait_for("C>"));
        s.send("x");  // echoed, then a HALT
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), 1);
        vterm_screen screen(true, 30, 80);
        screen.write(s.output());
        EXPECT_EQ(screen.row(0), "AB");
        EXPECT_EQ(screen.row(1), "  C>x");
        EXPECT_EQ(screen.row(24), "Unimplemented HALT");
        EXPECT_EQ(screen.cursor().row, 25);
        EXPECT_EQ(screen.cursor().col, 0);
    }
    {
        machine_dir m(spin_bios(">"));
        pty_session s(m.argv(cpmbox_fast_bin()), "", 0, 30, 80);
        ASSERT_TRUE(s.wait_for(">"));
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit());
        vterm_screen screen(true, 30, 80);
        screen.write(s.output());
        EXPECT_EQ(screen.row(0), ">");
        EXPECT_NE(screen.row(24).find(" instructions in "), std::string::npos) << screen.row(24);
        EXPECT_TRUE(screen.row(24)[0] >= '0' && screen.row(24)[0] <= '9') << screen.row(24);
        EXPECT_EQ(screen.cursor().row, 25);
        EXPECT_EQ(screen.cursor().col, 0);
    }
}

// High bytes follow the locale the program starts under: Latin-1 encoded in
// UTF-8 for a UTF-8 locale, the bytes themselves for the C locale; the C1
// range never.  A script run gets the same bytes as a terminal.
TEST(MachineScreen, HighBytesFollowTheLocale) {
    machine_dir m(print("\xe9\xa4\x9b" "2J\x85!") + b({0x76}));
    struct {
        const char *name;
        std::vector<std::string> env;
        std::string out;
    } cases[] = {
        {"C.UTF-8", {"LC_ALL=C.UTF-8"}, "\xc3\xa9\xc2\xa9" "2J!"},
        {"LANG with UTF-8, LC_ALL unset", {"-u", "LC_ALL", "LC_CTYPE=", "LANG=C.UTF-8"},
         "\xc3\xa9\xc2\xa9" "2J!"},
        {"C", {"LC_ALL=C"}, "\xe9\xa9" "2J!"},
        {"POSIX", {"LC_ALL=POSIX"}, "\xe9\xa9" "2J!"},
        {"a UTF-8 locale not installed here", {"LC_ALL=xx_YY.UTF-8"}, "\xc3\xa9\xc2\xa9" "2J!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), c.env.begin(), c.env.end());
        for (const auto &a : m.argv(cpmbox_bin())) {
            argv.push_back(a);
        }
        process_result r = run_process(argv, "");
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_EQ(r.out, c.out);
        // On a terminal: the same characters drawn, and the message on a
        // line of its own at the end.
        pty_session s(argv);
        ASSERT_TRUE(s.wait_exit());
        EXPECT_NE(without_sequences(s.output()).find(c.out), std::string::npos) << s.output();
        const std::string tail = "\r\nUnimplemented HALT\r\n";
        ASSERT_GE(s.output().size(), tail.size());
        EXPECT_EQ(s.output().substr(s.output().size() - tail.size()), tail) << s.output();
    }
}
