// Keys as users type them: the Esc key and the key sequences that start
// with ESC, from a terminal and from a script, and the interrupt key chosen
// for the run (CPMBOX_INTR), with the terminal given back as it was.
#include "machine_guest.h"
#include "pty_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

using namespace machine_guest;

namespace {

// What the hex echo BIOS prints for the key k typed after each case.
const char K[] = "6B ";

// The Esc rules: what the guest gets, as the echo BIOS prints it, for the
// keys sent in one piece.
const struct {
    const char *name;
    std::string keys;
    std::string guest;
} esc_cases[] = {
    {"Esc alone", "\x1b", "1B "},
    {"Esc then x", "\x1bx", "1B 78 "},
    {"Esc Esc", "\x1b\x1b", "1B 1B "},
    {"Esc then Return", "\x1b\r", "1B 0D "},
    {"up", "\x1b[A", "0B "},
    {"down", "\x1b[B", "0A "},
    {"right", "\x1b[C", "0C "},
    {"left", "\x1b[D", "08 "},
    {"up, application mode", "\x1bOA", "0B "},
    {"down, application mode", "\x1bOB", "0A "},
    {"right, application mode", "\x1bOC", "0C "},
    {"left, application mode", "\x1bOD", "08 "},
    {"Insert is dropped", "\x1b[2~", ""},
    {"Esc, then an arrow", "\x1b\x1b[A", "1B 0B "},
};

std::vector<std::string> with_env(const std::string &setting, const std::vector<std::string> &argv) {
    std::vector<std::string> out = {"/usr/bin/env", setting};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace

// From a terminal: each case sent alone (the Esc key then reaches the guest
// with nothing after it; k comes only once that is on the screen), and
// sent with k right after it in the same write (the byte after ESC
// decides).  From a script: the case followed by k, and the case at the
// end of the input, where an ESC is the Esc key.
TEST(MachineKeys, EscRules) {
    machine_dir m(hex_echo_bios());
    {
        // Keys from the terminal, the echo read as the byte stream (on the
        // terminal it would wrap as the guest's screen does).
        pty_session s(m.argv(cpmbox_bin()), "", 0, 24, 80, true);
        ASSERT_TRUE(s.wait_for(">"));
        for (const auto &c : esc_cases) {
            SCOPED_TRACE(std::string(c.name) + ", terminal, alone");
            size_t from = s.output().size();
            s.send(c.keys);
            if (!c.guest.empty()) {
                ASSERT_TRUE(s.wait_for(c.guest)) << s.output().substr(from);
            }
            s.send("k");
            ASSERT_TRUE(s.wait_for(K)) << s.output().substr(from);
            EXPECT_EQ(s.output().substr(from), c.guest + K);
        }
        for (const auto &c : esc_cases) {
            SCOPED_TRACE(std::string(c.name) + ", terminal, then k");
            size_t from = s.output().size();
            s.send(c.keys + "k");
            ASSERT_TRUE(s.wait_for(K)) << s.output().substr(from);
            EXPECT_EQ(s.output().substr(from), c.guest + K);
        }
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), 0);
    }
    for (const auto &c : esc_cases) {
        SCOPED_TRACE(std::string(c.name) + ", script");
        auto r = run_process(m.argv(cpmbox_bin()), c.keys + "k", 20000);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, ">" + c.guest + K);
        r = run_process(m.argv(cpmbox_bin()), c.keys, 20000);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, ">" + c.guest) << "at the end of the input";
    }
}

// CPMBOX_INTR=^] in a terminal with the usual modes: while the guest runs
// Ctrl-] is the interrupt key and Ctrl-C reaches the guest as 03h.  Ctrl-]
// ends the run with status 0; after that, after SIGTERM and after a fatal
// message every mode is as it was found, the interrupt key Ctrl-C again.
TEST(MachineKeys, InterruptKeyFromTheEnvironment) {
    machine_dir m(hex_echo_bios('h'));
    struct {
        const char *name;
        void (*end)(pty_session &);
        int status, signal;
    } ways[] = {
        {"the chosen key", [](pty_session &s) { s.send("\x1d"); }, 0, 0},
        {"SIGTERM", [](pty_session &s) { s.signal(SIGTERM); }, -1, SIGTERM},
        {"a fatal message", [](pty_session &s) { s.send("h"); }, 1, 0},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        pty_session s(with_env("CPMBOX_INTR=^]", m.argv(cpmbox_bin())));
        ASSERT_TRUE(s.wait_for(">")) << s.output();
        EXPECT_EQ(s.modes().c_cc[VINTR], 0x1D);
        EXPECT_TRUE(s.lflag(ISIG));
        s.send("\x03");
        ASSERT_TRUE(s.wait_for("03 ")) << s.output();
        w.end(s);
        ASSERT_TRUE(s.wait_exit()) << s.output();
        EXPECT_EQ(s.exit_status(), w.status);
        EXPECT_EQ(s.term_signal(), w.signal);
        EXPECT_EQ(s.output().find("1D"), std::string::npos) << s.output();
        expect_usual_modes(s);
        EXPECT_EQ(s.modes().c_cc[VINTR], 0x03);
    }
}

// Stopped from outside (Ctrl-Z itself is a key for the guest), the shell
// gets its own interrupt key back; continued, the chosen one is set again.
TEST(MachineKeys, InterruptKeyAcrossAStop) {
    machine_dir m(hex_echo_bios());
    pty_session s(with_env("CPMBOX_INTR=^\\", m.argv(cpmbox_bin())));
    ASSERT_TRUE(s.wait_for(">")) << s.output();
    EXPECT_EQ(s.modes().c_cc[VINTR], 0x1C);
    s.signal(SIGTSTP);
    ASSERT_TRUE(s.wait_stopped());
    EXPECT_EQ(s.modes().c_cc[VINTR], 0x03);
    s.signal(SIGCONT);
    ASSERT_TRUE(s.pump_until([&] { return s.modes().c_cc[VINTR] == 0x1C; }));
    s.send("\x03");
    ASSERT_TRUE(s.wait_for("03 ")) << s.output();
    s.send("\x1c");
    ASSERT_TRUE(s.wait_exit()) << s.output();
    EXPECT_EQ(s.exit_status(), 0);
    expect_usual_modes(s);
}

// A value that is no key a run can use is refused before the terminal
// changes, with the message and status 1; an empty one is as none.
TEST(MachineKeys, BadInterruptKeyIsRefused) {
    machine_dir m(hex_echo_bios());
    struct {
        const char *value, *why;
    } cases[] = {
        {"C", "give one control key as stty writes it, for example ^]"},
        {"^]x", "give one control key as stty writes it, for example ^]"},
        {"^[", "the cursor and function keys start with ESC"},
        {"^@", "that is no key on this host"},
        {"undef", "a run needs a key that ends it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        auto r = run_process(with_env(std::string("CPMBOX_INTR=") + c.value, m.argv(cpmbox_bin())));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error: Invalid CPMBOX_INTR: ") + c.value + " (" + c.why + ")\n");
        pty_session s(with_env(std::string("CPMBOX_INTR=") + c.value, m.argv(cpmbox_bin())), "",
                      ICANON | ECHO);
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), 1);
        EXPECT_FALSE(s.lflag(ICANON) || s.lflag(ECHO));  // untouched
    }
    auto r = run_process(with_env("CPMBOX_INTR=", m.argv(cpmbox_bin())), "x", 20000);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, ">78 ");
}
