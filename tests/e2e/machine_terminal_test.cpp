// The program in a real pseudo-terminal: raw mode while it runs, and the
// terminal given back in line mode with echo whichever way it ends.
#include "machine_guest.h"
#include "pty_session.h"
#include "vterm_screen.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace machine_guest;

namespace {

void expect_line_mode(const pty_session &s) {
    EXPECT_TRUE(s.lflag(ICANON));
    EXPECT_TRUE(s.lflag(ECHO));
}

// A signal mask line ("SigIgn:", "SigPnd:", ...) of a running process; bit
// n - 1 stands for signal n.  0 once the process is gone.
uint64_t signal_mask(pid_t pid, const std::string &field) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(field);
    if (at == std::string::npos) {
        return 0;
    }
    return strtoull(status.c_str() + at + field.size(), nullptr, 16);
}

}  // namespace

// While the guest runs: no line editing, no echo, no flow control, no
// suspend or quit key, no CR/LF mapping either way (no output processing);
// only the interrupt key is left.  At exit every mode is back as the
// terminal had it.
TEST(MachineTerminal, RawModeForACpmKeyboard) {
    machine_dir m(echo_bios(">"));
    termios before = usual_pty_modes();
    pty_session s(m.argv(cpmbox_bin()));
    ASSERT_TRUE(s.wait_for(">"));
    termios raw = s.modes();
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | IEXTEN));
    EXPECT_TRUE(raw.c_lflag & ISIG);
    EXPECT_TRUE(before.c_oflag & OPOST);
    EXPECT_FALSE(raw.c_oflag & OPOST);
    EXPECT_FALSE(raw.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP));
    EXPECT_EQ(raw.c_cc[VINTR], before.c_cc[VINTR]);
    EXPECT_EQ(raw.c_cc[VSUSP], _POSIX_VDISABLE);
    EXPECT_EQ(raw.c_cc[VQUIT], _POSIX_VDISABLE);
    s.send("x");
    ASSERT_TRUE(s.wait_for("x"));
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    expect_usual_modes(s);
}

// The terminal's usual settings as they come (nothing switched off first):
// the control keys the host would take for itself reach the guest as bytes,
// the keys CP/M has no code for are dropped whole, the cursor keys and
// delete are translated, and Ctrl-C still ends the program.
TEST(MachineTerminal, KeysAGuestProgramReads) {
    machine_dir m(hex_echo_bios());
    pty_session s(m.argv(cpmbox_bin()));
    ASSERT_TRUE(s.wait_for(">"));
    s.send("\x1a\x13\x11\x1c");  // Ctrl-Z, Ctrl-S, Ctrl-Q, Ctrl-\ ...
    ASSERT_TRUE(s.wait_for("1A 13 11 1C "));
    s.send("\x16\x0f\x19\x0d\x0a\xe9");  // Ctrl-V, Ctrl-O, Ctrl-Y, CR, LF, a high byte
    ASSERT_TRUE(s.wait_for("16 0F 19 0D 0D E9 "));
    struct {
        const char *name, *keys;
    } dropped[] = {
        {"Home", "\x1b[H"},   {"End", "\x1b[F"}, {"PgUp", "\x1b[5~"},
        {"Delete", "\x1b[3~"}, {"F1", "\x1bOP"},  {"F5", "\x1b[15~"},
    };
    for (const auto &d : dropped) {
        SCOPED_TRACE(d.name);
        s.send(d.keys);
        s.send("k");
        ASSERT_TRUE(s.wait_for("6B "));
    }
    s.send("\x1b[A\x1b[B\x1b[C\x1b[D\x7f");
    ASSERT_TRUE(s.wait_for("0B 0A 0C 08 08 "));
    EXPECT_NE(s.output().find("1A 13 11 1C 16 0F 19 0D 0D E9 6B 6B 6B 6B 6B 6B 0B 0A 0C 08 08 "),
              std::string::npos)
        << s.output();
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    expect_line_mode(s);
}

// Ctrl-C ends the program with status 0 and a newline, both while the guest
// waits for a key and while it runs flat out; the terminal comes back in
// line mode with echo even if both were off before the program started.
TEST(MachineTerminal, CtrlCRestoresLineMode) {
    struct {
        const char *name;
        bytes bios;
    } cases[] = {
        {"blocked in a key read", echo_bios(">")},
        {"running flat out", spin_bios(">")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        machine_dir m(c.bios);
        pty_session s(m.argv(cpmbox_bin()), "", ICANON | ECHO);
        ASSERT_TRUE(s.wait_for(">"));
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), 0);
        EXPECT_EQ(s.term_signal(), 0);
        // The newline after the guest's screen, at the end.
        EXPECT_NE(s.output().find(">"), std::string::npos) << s.output();
        EXPECT_EQ(s.output().substr(s.output().size() - 2), "\r\n") << s.output();
        expect_line_mode(s);
    }
}

// Start-up failures: those before the terminal is put into raw mode (a bad
// option, -h, a disk image that cannot be loaded) leave it exactly as it was,
// line editing and echo still off here; those after it (the system or BIOS
// image) go through the exit handler, which turns both back on.  The
// messages start at column 0 and their lines end there either way.
TEST(MachineTerminal, StartupFailuresAndTheTerminal) {
    machine_dir m(echo_bios(">"));
    std::string missing = m.dir.file("missing");
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        bool restored;
    } cases[] = {
        {"-h", {"-h"}, 0, false},
        {"unknown option", {"-x"}, 1, false},
        {"disk image option", {"-m", m.sys, "-s", m.bios, "-b", missing}, 1, false},
        {"image argument", {"-m", m.sys, "-s", m.bios, missing}, 1, false},
        {"CP/M image", {"-m", missing, "-s", m.bios}, 1, true},
        {"BIOS image", {"-m", m.sys, "-s", missing}, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {cpmbox_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        pty_session s(argv, "", ICANON | ECHO);
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), c.status);
        EXPECT_EQ(s.lflag(ICANON), c.restored);
        EXPECT_EQ(s.lflag(ECHO), c.restored);
        // Each message line ends at column 0, also after the output
        // processing was switched off for the guest.
        for (size_t at = s.output().find('\n'); at != std::string::npos;
             at = s.output().find('\n', at + 1)) {
            EXPECT_TRUE(at > 0 && s.output()[at - 1] == '\r') << s.output();
        }
        EXPECT_TRUE(s.modes().c_oflag & OPOST);
    }
}

// A fatal message ends with status 1 and the terminal restored.
TEST(MachineTerminal, FatalMessageRestoresLineMode) {
    machine_dir m(print(">") + b({0xDB, 0x01, 0xD3, 0x01, 0x76}));
    pty_session s(m.argv(cpmbox_bin()), "", ICANON | ECHO);
    ASSERT_TRUE(s.wait_for(">"));
    s.send("x");  // the echo BIOS prints it and then meets a HALT
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 1);
    EXPECT_NE(s.output().find("Unimplemented HALT"), std::string::npos) << s.output();
    expect_line_mode(s);
}

// Every signal whose default action ends the program ends it with that
// signal's own status, but only after the terminal has been given back.
TEST(MachineTerminal, TerminationSignalsRestoreLineMode) {
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ,
                    SIGPROF, SIGRTMIN + 1}) {
        SCOPED_TRACE(strsignal(sig));
        for (const bytes &bios : {echo_bios(">"), spin_bios(">")}) {
            machine_dir m(bios);
            // In the scratch directory, in case the signal dumps core.
            pty_session s(m.argv(cpmbox_bin()), m.dir.path(), ICANON | ECHO);
            ASSERT_TRUE(s.wait_for(">"));
            s.signal(sig);
            ASSERT_TRUE(s.wait_exit());
            EXPECT_EQ(s.term_signal(), sig);
            expect_line_mode(s);
        }
    }
}

// The faults, sent from outside: the terminal is given back and the signal
// takes its course.  SIGSEGV, SIGBUS and SIGFPE belong to the address
// sanitizer in the test build, which reports them and exits instead.
TEST(MachineTerminal, FaultSignalsRestoreLineMode) {
    struct {
        int sig;
        bool dies_of_it;
    } cases[] = {
        {SIGABRT, true}, {SIGILL, true}, {SIGTRAP, true}, {SIGSYS, true}, {SIGSEGV, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        machine_dir m(spin_bios(">"));
        pty_session s(m.argv(cpmbox_bin()), m.dir.path(), ICANON | ECHO);
        ASSERT_TRUE(s.wait_for(">"));
        s.signal(c.sig);
        ASSERT_TRUE(s.wait_exit());
        if (c.dies_of_it) {
            EXPECT_EQ(s.term_signal(), c.sig);
        } else {
            EXPECT_TRUE(s.term_signal() == c.sig || s.exit_status() > 0);
        }
        expect_line_mode(s);
    }
}

// A signal the caller had ignored stays ignored: SIGHUP under nohup, SIGINT
// in a shell's background job.  The program must still be running when
// SIGTERM comes after it, and die of that.
TEST(MachineTerminal, SignalsIgnoredAtStartStayIgnored) {
    struct {
        const char *name;
        const char *launcher;
        int sig;
    } cases[] = {
        {"nohup and SIGHUP", "nohup ", SIGHUP},
        {"background job and SIGINT", "", SIGINT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        machine_dir m(spin_bios("up"));
        std::string out = m.dir.file("out");
        // No job control in sh -c: "&" starts the job with SIGINT ignored.
        std::string script = std::string(c.launcher) + "\"$0\" \"$@\" >\"" + out +
                             "\" 2>&1 & echo \"pid=$!.\"; wait $!; echo \"status=$?.\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", script};
        for (const auto &a : m.argv(cpmbox_bin())) {
            argv.push_back(a);
        }
        pty_session s(argv, m.dir.path());
        ASSERT_TRUE(s.wait_for("."));
        size_t at = s.output().find("pid=");
        ASSERT_NE(at, std::string::npos) << s.output();
        pid_t pid = (pid_t)atoi(s.output().c_str() + at + 4);
        ASSERT_GT(pid, 0);
        // Running the guest means start-up, signals included, is over.
        ASSERT_TRUE(s.pump_until([&] { return read_file(out).find("up") != std::string::npos; }, 20000))
            << read_file(out);
        uint64_t bit = 1ull << (c.sig - 1);
        EXPECT_TRUE(signal_mask(pid, "SigIgn:") & bit);
        ASSERT_EQ(kill(pid, c.sig), 0);
        // Signals pending together are not taken in the order sent, so
        // SIGTERM goes only once this one has been dealt with.
        s.pump_until(
            [&] { return !((signal_mask(pid, "SigPnd:") | signal_mask(pid, "ShdPnd:")) & bit); }, 20000);
        kill(pid, SIGTERM);
        EXPECT_TRUE(s.wait_for("status=" + std::to_string(128 + SIGTERM) + "."));
        ASSERT_TRUE(s.wait_exit());
    }
}

// SIGTSTP sent from outside (Ctrl-Z is a key for the guest) stops the
// program with the terminal in line mode; when continued it takes raw mode
// up again and carries on.
TEST(MachineTerminal, StopSignalSuspendsAndResumes) {
    machine_dir m(echo_bios(">"));
    pty_session s(m.argv(cpmbox_bin()));
    ASSERT_TRUE(s.wait_for(">"));
    s.signal(SIGTSTP);
    ASSERT_TRUE(s.wait_stopped());
    expect_line_mode(s);
    s.signal(SIGCONT);
    // Keys typed before the program has taken raw mode up again would meet
    // the line editor (and its echo), so wait for the modes first.
    ASSERT_TRUE(s.wait_lflag(ICANON | ECHO, false));
    s.send("k");
    ASSERT_TRUE(s.wait_for("k"));
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    expect_line_mode(s);
}

// Keys typed at the terminal reach the guest translated; the echo BIOS sends
// them back out, where they act as the guest's codes on its screen.
TEST(MachineTerminal, KeysAreTranslated) {
    machine_dir m(echo_bios(">"));
    pty_session s(m.argv(cpmbox_bin()));
    ASSERT_TRUE(s.wait_for(">"));
    s.send("\x1b[B" "a\x7f" "b\x1b[A" "c\x1b[C" "d");
    // Down comes back as 0x0A (down); 0x7F as backspace, so b is written
    // over a; up as 0x0B (up), right as 0x0C (right).
    ASSERT_TRUE(s.pump_until([&] {
        vterm_screen screen(true);
        screen.write(s.output());
        return screen.row(0) == "> c d" && screen.row(1) == " b";
    })) << s.output();
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
}

// cpmbox-fast under the same signals: Ctrl-C gives status 0 and the figures
// line, SIGTERM the figures and death by the signal, both with the terminal
// restored.
TEST(MachineTerminal, FastRunnerSignals) {
    machine_dir m(spin_bios(">"));
    {
        pty_session s(m.argv(cpmbox_fast_bin()), "", ICANON | ECHO);
        ASSERT_TRUE(s.wait_for(">"));
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), 0);
        EXPECT_NE(s.output().find("\r\n"), std::string::npos);
        EXPECT_NE(s.output().find(" instructions in "), std::string::npos) << s.output();
        expect_line_mode(s);
    }
    {
        pty_session s(m.argv(cpmbox_fast_bin()), "", ICANON | ECHO);
        ASSERT_TRUE(s.wait_for(">"));
        s.signal(SIGTERM);
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.term_signal(), SIGTERM);
        EXPECT_NE(s.output().find(" instructions in "), std::string::npos) << s.output();
        expect_line_mode(s);
    }
}

// A guest that polls the key status before every read sees each key typed
// at the terminal, also when several arrive at once and the console has
// already read them ahead.
TEST(MachineTerminal, KeyStatusSeesTypedKeys) {
    // loop: IN A,(0); OR A; JR Z,loop; IN A,(1); OUT (1),A; JR loop
    machine_dir m(print(">") + b({0xDB, 0x00, 0xB7, 0x28, 0xFB, 0xDB, 0x01, 0xD3, 0x01, 0x18, 0xF7}));
    pty_session s(m.argv(cpmbox_bin()));
    ASSERT_TRUE(s.wait_for(">"));
    s.send("q");
    ASSERT_TRUE(s.wait_for("q"));
    s.send("abc\x1b[B");
    // Cursor down is 0x0A, a line feed on the guest's screen (same column).
    ASSERT_TRUE(s.pump_until([&] {
        vterm_screen screen(true);
        screen.write(s.output());
        return screen.row(0) == ">qabc" && screen.cursor().row == 1 && screen.cursor().col == 5;
    })) << s.output();
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
}

// A key waiting at the host is seen by a guest polling the status flat out
// within CONSOLE_HOST_POLLS requests (128, the console's bound): the guest
// (tests/guest/bios/keypoll.s) is busy for two seconds while the key is
// typed, then counts its requests until the status says a key.  At four
// instructions a request that is at most 512 instructions, about a
// millisecond at the paced rate; a key typed while the guest polls waits no
// longer from the moment it reaches the host.
TEST(MachineTerminal, KeyWaitingIsSeenByAPollingGuestSoon) {
    const unsigned bound = 128;
    machine_dir m("");
    pty_session s({cpmbox_bin(), "-m", m.sys, "-s", test_guest_file("keypoll.bin")});
    for (const char *key : {"a", "b"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(s.wait_for("R")) << s.output();
        s.send(key);
        char echo[8];
        snprintf(echo, sizeof echo, "=%02X ", (unsigned char)key[0]);
        ASSERT_TRUE(s.wait_for(echo)) << s.output();
        size_t at = s.output().rfind(echo);
        ASSERT_GE(at, 4u);
        unsigned requests = (unsigned)strtoul(s.output().substr(at - 4, 4).c_str(), nullptr, 16);
        EXPECT_GE(requests, 1u);
        EXPECT_LE(requests, bound) << s.output();
    }
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
}

// CP/M's own Ctrl-C: with another interrupt key set before the start
// (`stty intr '^]'`), Ctrl-C is a key like any other and reaches the guest
// as 03h, and the other key ends the program with status 0 and the
// terminal's modes as they were, that interrupt key included.
TEST(MachineTerminal, AnotherInterruptKeyLetsCtrlCThrough) {
    machine_dir m(hex_echo_bios());
    termios before = usual_pty_modes();
    before.c_cc[VINTR] = 0x1D;  // what stty intr '^]' sets
    std::vector<std::string> argv = {"/bin/sh", "-c", "stty intr '^]' && exec \"$@\"", "sh"};
    for (const std::string &a : m.argv(cpmbox_bin())) {
        argv.push_back(a);
    }
    pty_session s(argv);
    ASSERT_TRUE(s.wait_for(">")) << s.output();
    EXPECT_EQ(s.modes().c_cc[VINTR], 0x1D);
    s.send("\x03");
    ASSERT_TRUE(s.wait_for("03 ")) << s.output();
    s.send("\x03\x03");
    ASSERT_TRUE(s.wait_for("03 03 ")) << s.output();
    s.send("\x1d");
    ASSERT_TRUE(s.wait_exit()) << s.output();
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_EQ(s.term_signal(), 0);
    EXPECT_EQ(s.output().find("1D"), std::string::npos) << s.output();
    termios after = s.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(std::string((const char *)after.c_cc, NCCS), std::string((const char *)before.c_cc, NCCS));
}
