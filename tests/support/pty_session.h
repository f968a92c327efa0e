// Runs a program in a real pseudo-terminal, the way a user meets it: keys go
// in through the terminal, the screen bytes come back, the line discipline
// turns Ctrl-C and Ctrl-Z into signals, and the terminal's modes can be read
// after the program has gone.
//
// The program runs as the foreground job of its own terminal session with a
// small job-control parent in between (as under a shell), so Ctrl-Z really
// stops it.
//
//   pty_session s({cpmbox_bin(), "-m", sys, "-s", bios}, dir.path());
//   ASSERT_TRUE(s.wait_for("A>"));          // screen output, with a timeout
//   s.send("dir\r");                         // keys
//   s.send("\x03");                          // Ctrl-C through the terminal
//   ASSERT_TRUE(s.wait_exit());
//   EXPECT_EQ(s.exit_status(), 0);
//   EXPECT_TRUE(s.lflag(ICANON) && s.lflag(ECHO));  // modes left behind
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

// The modes a new pseudo-terminal has, as every session here starts with:
// what a program finds when nothing has set the terminal up.
termios usual_pty_modes();

class pty_session;
// A test expectation: every mode of the session's terminal, the control
// characters (the interrupt key ...) included, is as usual_pty_modes has
// it, as after a program that put back what it found.
void expect_usual_modes(const pty_session &s);

class pty_session {
  public:
    // argv[0] is the path of the program; cwd empty means the caller's.  The
    // local-mode bits in clear_lflag (e.g. ICANON | ECHO) are switched off
    // before the program starts.  The terminal's window has rows x columns.
    // output_to_pipe: standard output goes to a pipe instead of the
    // terminal; output() has what comes on both (keys still come from the
    // terminal, standard error still goes there).
    explicit pty_session(const std::vector<std::string> &argv, const std::string &cwd = "",
                         tcflag_t clear_lflag = 0, unsigned short rows = 24, unsigned short columns = 80,
                         bool output_to_pipe = false);
    ~pty_session();
    pty_session(const pty_session &) = delete;
    pty_session &operator=(const pty_session &) = delete;

    // Bytes typed at the terminal.
    void send(const std::string &keys);

    // Reads the screen until text appears after the end of the previous match
    // (so consecutive calls find consecutive occurrences).  False on timeout.
    bool wait_for(const std::string &text, int timeout_ms = 10000);

    // Everything the program has written to the terminal so far.
    const std::string &output() const { return output_; }
    // Reads whatever arrives within ms milliseconds.
    void drain(int ms);

    // Sends a signal straight to the program (not through the terminal).
    void signal(int sig);

    // Waits until the program stops (Ctrl-Z, SIGSTOP).  False on timeout.
    bool wait_stopped(int timeout_ms = 10000);
    // Waits until the program has ended.  False on timeout.
    bool wait_exit(int timeout_ms = 10000);
    bool exited() const { return finished_; }
    int exit_status() const { return exit_status_; }  // -1 unless it called exit
    int term_signal() const { return term_signal_; }  // 0 unless a signal ended it

    // The terminal's current modes; valid while running and after the exit.
    termios modes() const;
    bool lflag(tcflag_t flag) const { return (modes().c_lflag & flag) != 0; }
    // Waits until every bit of flag is on (on = true) or off, reading the
    // screen meanwhile.  False on timeout.
    bool wait_lflag(tcflag_t flag, bool on, int timeout_ms = 10000);

    // Reads the screen and the program's stops and exit until done() holds.
    // False if it does not within timeout_ms.  done is asked after every
    // read and at least every 10 ms, so it may also watch what sends no
    // event (the terminal's modes, a file).  Every wait above is one of these.
    bool pump_until(const std::function<bool()> &done, int timeout_ms = 10000);

    pid_t pid() const { return child_; }

  private:
    bool pump(int timeout_ms);  // one round of reading; false on timeout
    void read_events();

    int master_ = -1;
    int output_fd_ = -1;  // master_, or the output pipe
    int slave_ = -1;
    int events_ = -1;   // wait statuses reported by the job-control parent
    pid_t helper_ = -1;
    pid_t child_ = -1;
    std::string output_;
    size_t search_from_ = 0;
    bool finished_ = false;
    bool stopped_ = false;
    int exit_status_ = -1;
    int term_signal_ = 0;
};
