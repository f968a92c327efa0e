// The guest's screen in real terminal windows: tmux (on a private server)
// at sizes other than 80x24 and resized, the screen back after a stop and a
// continue, the terminal type refused when unknown, and the CPMBOX_SCREEN
// snapshot against the screen tmux shows for the same run, and a snapshot
// FIFO whose reader takes nothing, which a stop signal still ends.
#include "machine_guest.h"
#include "pty_session.h"
#include "vterm_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace machine_guest;

namespace {

// A full-screen guest: clears the screen, a reverse title, text by address,
// a line of 80 characters on the bottom row (which scrolls the screen up by
// one on the ADM-3A), then echoes keys.
const std::string FULL_SCREEN = "\x1a\x1b" "B0 TITLE \x1b" "C0\x1b=%*hello at row 5\x1b=7 " +
                                std::string(80, 'z') + "last" + "\x1b=  top";

bytes full_screen_bios() { return print(FULL_SCREEN) + b({0xDB, 0x01, 0xD3, 0x01, 0x18, 0xFA}); }

// The screen FULL_SCREEN leaves, as 24 lines of text.
std::vector<std::string> full_screen_rows() {
    std::vector<std::string> rows(24);
    rows[0] = "top";  // the title scrolled away, then "top" written over row 0
    rows[4] = "          hello at row 5";
    rows[22] = std::string(80, 'z');
    rows[23] = "last";
    return rows;
}

// A tmux server of our own (a socket no other run shares), its one window
// running a command.
class tmux_window {
  public:
    tmux_window(const std::string &command, unsigned columns, unsigned rows) {
        static int count;
        socket_ = "cpmbox-" + std::to_string(getpid()) + "-" + std::to_string(count++);
        process_result r = tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows),
                                 "-s", "t", command});
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    ~tmux_window() { tmux({"kill-server"}); }

    process_result tmux(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }
    // The window's rows, trailing blanks cut (tmux's own).
    std::vector<std::string> rows() const {
        std::vector<std::string> lines;
        std::string text = tmux({"capture-pane", "-p", "-t", "t"}).out;
        size_t from = 0;
        for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
            lines.push_back(text.substr(from, nl - from));
        }
        return lines;
    }
    // Waits until row r reads text.
    bool wait_row(size_t r, const std::string &text, int timeout_ms = 10000) const {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            std::vector<std::string> now = rows();
            if (r < now.size() && now[r] == text) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void resize(unsigned columns, unsigned rows) const {
        tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
    }

  private:
    std::string socket_;
};

std::string shell_quoted(const std::vector<std::string> &argv) {
    std::string line;
    for (const auto &a : argv) {
        line += (line.empty() ? "'" : " '") + a + "'";
    }
    return line;
}

}  // namespace

// A window larger than 80x24: the guest's screen at the top left, the rest
// blank.  A smaller one: the part that fits, the warning naming both sizes
// on its bottom row; grown to 80x24, the whole screen is drawn again.
TEST(MachineWindow, LargerAndSmallerWindows) {
    machine_dir m(full_screen_bios());
    std::vector<std::string> want = full_screen_rows();
    {
        tmux_window w(shell_quoted(m.argv(cpmbox_bin())), 120, 40);
        ASSERT_TRUE(w.wait_row(23, "last"));
        std::vector<std::string> rows = w.rows();
        ASSERT_EQ(rows.size(), 40u);
        for (size_t r = 0; r < 40; r++) {
            EXPECT_EQ(rows[r], r < 24 ? want[r] : "") << "row " << r;
        }
    }
    {
        tmux_window w(shell_quoted(m.argv(cpmbox_bin())), 60, 20);
        ASSERT_TRUE(w.wait_row(19, "Window 60x20 is smaller than the 80x24 screen"));
        std::vector<std::string> rows = w.rows();
        ASSERT_EQ(rows.size(), 20u);
        for (size_t r = 0; r < 19; r++) {
            EXPECT_EQ(rows[r], want[r].substr(0, 60)) << "row " << r;
        }
        w.resize(80, 24);
        ASSERT_TRUE(w.wait_row(23, "last"));
        rows = w.rows();
        for (size_t r = 0; r < 24; r++) {
            EXPECT_EQ(rows[r], want[r]) << "row " << r;
        }
        // And smaller again: the warning is back.
        w.resize(70, 10);
        EXPECT_TRUE(w.wait_row(9, "Window 70x10 is smaller than the 80x24 screen"));
    }
}

// CPMBOX_SCREEN after a scripted run (the script runs out, the run ends)
// holds the screen tmux shows for the same run, and the same screen when
// the output goes to a pipe.
TEST(MachineWindow, ScreenFileMatchesTheWindow) {
    machine_dir m(full_screen_bios());
    std::string on_terminal = m.dir.file("terminal.txt"), on_pipe = m.dir.file("pipe.txt");
    std::string command = "CPMBOX_SCREEN='" + on_terminal + "' " + shell_quoted(m.argv(cpmbox_bin())) +
                          " </dev/null; echo status=$?; sleep 60";
    tmux_window w(command, 100, 30);
    ASSERT_TRUE(w.wait_row(24, "status=0"));
    std::vector<std::string> rows = w.rows();
    std::string shown;
    for (size_t r = 0; r < 24; r++) {
        shown += rows[r] + "\n";
    }
    EXPECT_EQ(read_file(on_terminal), shown);
    std::string want;
    for (const auto &row : full_screen_rows()) {
        want += row + "\n";
    }
    EXPECT_EQ(shown, want);
    std::vector<std::string> argv = {"/usr/bin/env", "CPMBOX_SCREEN=" + on_pipe};
    for (const auto &a : m.argv(cpmbox_bin())) {
        argv.push_back(a);
    }
    process_result r = run_process(argv, "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(on_pipe), want);
    // The byte stream as ever: the guest's codes as ANSI sequences.
    EXPECT_EQ(r.out.rfind("\x1b[m\x1b[2J\x1b[H\x1b[7m TITLE \x1b[27m", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(std::string(80, 'z') + "last"), std::string::npos);
}

// Suspended and continued, the guest's screen is drawn again whole: what
// the shell wrote over it meanwhile is gone.
TEST(MachineWindow, ScreenBackAfterStopAndContinue) {
    machine_dir m(full_screen_bios());
    pty_session s(m.argv(cpmbox_bin()));
    ASSERT_TRUE(s.wait_for("top"));
    s.send("k");
    ASSERT_TRUE(s.wait_for("k"));
    vterm_screen before(true);
    before.write(s.output());
    s.signal(SIGTSTP);
    ASSERT_TRUE(s.wait_stopped());
    vterm_screen screen(true);
    screen.write(s.output());
    screen.write("$ fg\r\nshell text\r\n\r\n");  // what a shell would write there
    size_t stopped_at = s.output().size();
    s.signal(SIGCONT);
    ASSERT_TRUE(s.wait_lflag(ICANON | ECHO, false));
    ASSERT_TRUE(s.pump_until([&] {
        vterm_screen now(true);
        now.write(s.output());
        return now.row(0) == before.row(0) && s.output().size() > stopped_at;
    }));
    s.drain(200);
    screen.write(s.output().substr(stopped_at));
    for (int r = 0; r < 24; r++) {
        EXPECT_EQ(screen.row(r), before.row(r)) << "row " << r;
    }
    EXPECT_EQ(screen.cursor().row, before.cursor().row);
    EXPECT_EQ(screen.cursor().col, before.cursor().col);
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
}

// CPMBOX_TERMINAL names the guest's terminal; a name cpmbox does not know
// is refused before the terminal is touched, with the list of the known
// ones.
TEST(MachineWindow, TerminalTypeChosenOrRefused) {
    machine_dir m(print("\x1bY\"%X\x1b" "E") + b({0x76}));
    struct {
        const char *type;
        int status;
        std::string out, err;
    } cases[] = {
        {"vt52", 1, "\x1b[3;6HX", "Unimplemented HALT\n"},
        {"h19", 1, "\x1b[3;6HX\x1b[2J\x1b[H", "Unimplemented HALT\n"},
        {"adm3a", 1, "\x1b[J\"%X\x1b[L", "Unimplemented HALT\n"},  // ESC Y: clear to the end
        {"", 1, "\x1b[J\"%X\x1b[L", "Unimplemented HALT\n"},
        {"VT52", 1, "",
         "Error: Unknown terminal type in CPMBOX_TERMINAL: VT52 (known: adm3a, vt52, h19, ansi)\n"},
        {"xterm", 1, "",
         "Error: Unknown terminal type in CPMBOX_TERMINAL: xterm (known: adm3a, vt52, h19, ansi)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> argv = {"/usr/bin/env", std::string("CPMBOX_TERMINAL=") + c.type};
        for (const auto &a : m.argv(cpmbox_bin())) {
            argv.push_back(a);
        }
        process_result r = run_process(argv, "");
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// A screen file that cannot be opened, or that is a drive's image, is
// refused at the start; the image is left as it was.
TEST(MachineWindow, ScreenFileThatCannotBeUsed) {
    machine_dir m(spin_bios());
    std::string image = m.dir.file("a.img");
    write_file(image, std::string(DISK_BYTES, (char)0xE5));
    struct {
        std::string path, reason;
    } cases[] = {
        {m.dir.path(), "Is a directory"},
        {image, "it is the disk image in drive A:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> argv = {"/usr/bin/env", "CPMBOX_SCREEN=" + c.path};
        for (const auto &a : m.argv(cpmbox_bin(), {"-A", image})) {
            argv.push_back(a);
        }
        process_result r = run_process(argv, "");
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Error: Failed to open the screen file: " + c.path + " (" + c.reason + ")\n");
        EXPECT_TRUE(read_file(image) == std::string(DISK_BYTES, (char)0xE5));
    }
}

// A screen file that is a FIFO: a reader that reads gets the 24 lines; one
// whose pipe is full and that never reads does not keep the run: the guest
// ended (Ctrl-C, a stop already recorded; a fatal HALT, none), a SIGTERM
// ends the wait with a message, status 1, the terminal as it was found.
TEST(MachineWindow, ScreenFifoThatTakesNothingGivesWayToAStop) {
    struct {
        const char *how;
        bool reader_reads;
        std::string halt;  // the guest's end after its screen: HALT, or keys until Ctrl-C
    } cases[] = {
        {"Ctrl-C, read", true, ""},
        {"Ctrl-C, full pipe", false, ""},
        {"HALT, full pipe", false, b({0x76})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        machine_dir m(c.halt.empty() ? full_screen_bios() : print(FULL_SCREEN) + c.halt);
        std::string fifo = m.dir.file("screen.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0);
        if (!c.reader_reads) {
            std::string block(4096, 'x');
            while (write(filler, block.data(), block.size()) > 0) {
            }
            ASSERT_EQ(errno, EAGAIN);
        }
        close(filler);  // the pipe keeps what it holds while the reader stays
        std::vector<std::string> argv = {"/usr/bin/env", "CPMBOX_SCREEN=" + fifo};
        for (const auto &a : m.argv(cpmbox_bin())) {
            argv.push_back(a);
        }
        pty_session s(argv);
        ASSERT_TRUE(s.wait_for("top"));
        if (c.halt.empty()) {
            s.send("\x03");
        }
        std::string got;
        if (c.reader_reads) {
            ASSERT_TRUE(s.pump_until([&] {
                char buf[4096];
                ssize_t n;
                while ((n = read(reader, buf, sizeof buf)) > 0) {
                    got.append(buf, (size_t)n);
                }
                return s.exited();
            }));
            EXPECT_EQ(s.exit_status(), 0);
            std::string want;
            for (const auto &row : full_screen_rows()) {
                want += row + "\n";
            }
            EXPECT_EQ(got, want);
        } else {
            // The exit list under way (the terminal given back) and then
            // waiting on the full pipe: a SIGTERM ends the wait.
            ASSERT_TRUE(s.wait_lflag(ICANON | ECHO, true));
            s.drain(300);
            EXPECT_FALSE(s.exited());
            s.signal(SIGTERM);
            ASSERT_TRUE(s.wait_exit(5000)) << "still waiting on the FIFO (killed)";
            EXPECT_EQ(s.exit_status(), 1);
            EXPECT_NE(s.output().find("Error: Failed to write the screen file: " + fifo +
                                      " (stopped before "),
                      std::string::npos)
                << s.output();
        }
        expect_usual_modes(s);
        close(reader);
    }
}
