/*
 * Runs a program on a pseudo-terminal under a small helper process that plays the shell's part in
 * job control. The helper leads the terminal's session, puts the program in the foreground and
 * reports its pid and each wait status through a pipe. On the test's side everything goes through
 * pump, which gathers output and takes in those reports; the waiting methods are conditions that
 * pump_until checks between pumps. State such as finished_ or stopped_ therefore changes only
 * while a test is pumping, not by itself.
 */
#include "pty_session.h"

#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Messages from the job-control parent: first the program's pid, then every
// wait status it sees (stops, continues, the end).
struct event_t {
    int kind;  // 0 pid, 1 wait status
    int value;
};

// An event is far smaller than PIPE_BUF, so it enters the pipe whole and the reader can take one
// struct at a time.
void write_event(int fd, int kind, int value) {
    event_t e = {kind, value};
    ssize_t ignored = write(fd, &e, sizeof e);
    (void)ignored;
}

// Runs in the forked helper and ends only through _exit, so the copied test program never runs its
// own exit handlers. The exit status 125 means that the program was not started.
[[noreturn]] void run_helper(int slave, int master, int events, int out, const std::vector<std::string> &argv,
                             const std::string &cwd) {
    close(master);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    int sync_pipe[2];
    if (pipe(sync_pipe) != 0) {
        _exit(125);
    }
    pid_t child = fork();
    if (child < 0) {
        _exit(125);
    }
    if (child == 0) {
        setpgid(0, 0);
        close(sync_pipe[1]);
        char go;
        // Holds the program back until the helper has made its group the foreground one; otherwise
        // its first read from the terminal could stop it with SIGTTIN.
        while (read(sync_pipe[0], &go, 1) < 0 && errno == EINTR) {
        }
        exec_in_child(slave, out, slave, {sync_pipe[0], events, slave, out}, argv, cwd);
    }
    close(sync_pipe[0]);
    setpgid(child, child);
    // tcsetpgrp called from a background group raises SIGTTOU, which would stop the helper. The
    // child was forked earlier, so this does not reach it.
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(slave, child);
    // Sent before the child is released and before the first waitpid, so the pid is the first
    // event, as the constructor requires.
    write_event(events, 0, child);
    ssize_t ignored = write(sync_pipe[1], "g", 1);
    (void)ignored;
    close(sync_pipe[1]);
    for (;;) {
        int status;
        // WUNTRACED and WCONTINUED make stops and continues show up here as well as the end;
        // wait_stopped depends on them.
        pid_t r = waitpid(child, &status, WUNTRACED | WCONTINUED);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            _exit(0);
        }
        write_event(events, 1, status);
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            _exit(0);
        }
    }
}

}  // namespace

pty_session::pty_session(const std::vector<std::string> &argv, const std::string &cwd,
                         tcflag_t clear_lflag, unsigned short rows, unsigned short columns,
                         bool output_to_pipe) {
    winsize ws = {};
    ws.ws_row = rows;
    ws.ws_col = columns;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
        throw std::runtime_error("openpty failed");
    }
    // Done before the fork, so the program finds these flags already cleared when it starts.
    if (clear_lflag) {
        termios t;
        tcgetattr(slave_, &t);
        t.c_lflag &= ~clear_lflag;
        tcsetattr(slave_, TCSANOW, &t);
    }
    int event_pipe[2];
    if (pipe(event_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int out_pipe[2] = {-1, -1};
    if (output_to_pipe && pipe(out_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    helper_ = fork();
    if (helper_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (helper_ == 0) {
        close(event_pipe[0]);
        if (output_to_pipe) {
            close(out_pipe[0]);
        }
        run_helper(slave_, master_, event_pipe[1], output_to_pipe ? out_pipe[1] : slave_, argv, cwd);
    }
    // With the test's copy of the write end closed, a helper that exits early gives end of file on
    // the read below instead of leaving it blocked.
    close(event_pipe[1]);
    if (output_to_pipe) {
        close(out_pipe[1]);
        output_fd_ = out_pipe[0];
        fcntl(output_fd_, F_SETFL, O_NONBLOCK);
    } else {
        output_fd_ = master_;
    }
    events_ = event_pipe[0];
    fcntl(master_, F_SETFL, O_NONBLOCK);
    // The first event is the program's pid.
    event_t e;
    ssize_t got;
    while ((got = read(events_, &e, sizeof e)) < 0 && errno == EINTR) {
    }
    if (got != (ssize_t)sizeof e || e.kind != 0) {
        throw std::runtime_error("pty_session: program did not start");
    }
    child_ = e.value;
    // Only now non-blocking: the read of the pid had to wait, while read_events must return once
    // the pipe is empty.
    fcntl(events_, F_SETFL, O_NONBLOCK);
}

pty_session::~pty_session() {
    if (!finished_ && child_ > 0) {
        kill(child_, SIGKILL);
        kill(child_, SIGCONT);
    }
    // The helper exits by itself once it has seen the program end, so the kill has to come before
    // this wait.
    if (helper_ > 0) {
        int status;
        waitpid(helper_, &status, 0);
    }
    // Without a separate output pipe output_fd_ is the master itself, which the loop below closes;
    // closing it here too would close it twice.
    if (output_fd_ != master_ && output_fd_ >= 0) {
        close(output_fd_);
    }
    for (int fd : {master_, slave_, events_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void pty_session::send(const std::string &keys) {
    size_t done = 0;
    // Reading meanwhile: the program may be blocked writing to us.
    pump_until([&] {
        while (done < keys.size()) {
            ssize_t w = write(master_, keys.data() + done, keys.size() - done);
            if (w > 0) {
                done += (size_t)w;
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                return true;  // the terminal is gone; nothing more will go in
            } else {
                // The terminal takes no more for now; returning false lets pump_until read output
                // before the next try, which goes on from done.
                return false;
            }
        }
        return true;
    });
}

// Takes in all queued events in order, so a stop followed by a continue leaves stopped_ false.
void pty_session::read_events() {
    event_t e;
    while (read(events_, &e, sizeof e) == (ssize_t)sizeof e) {
        if (e.kind != 1) {
            continue;
        }
        int status = e.value;
        if (WIFSTOPPED(status)) {
            stopped_ = true;
        } else if (WIFCONTINUED(status)) {
            stopped_ = false;
        } else {
            finished_ = true;
            if (WIFEXITED(status)) {
                exit_status_ = WEXITSTATUS(status);
            }
            if (WIFSIGNALED(status)) {
                term_signal_ = WTERMSIG(status);
            }
        }
    }
}

bool pty_session::pump(int timeout_ms) {
    // With the standard output on a pipe, what reaches the terminal (the
    // standard error) is read as well.
    pollfd fds[3] = {{output_fd_, POLLIN, 0}, {events_, POLLIN, 0}, {master_, POLLIN, 0}};
    int n = poll(fds, output_fd_ == master_ ? 2 : 3, timeout_ms);
    if (n <= 0) {
        return false;
    }
    char buf[4096];
    ssize_t r;
    if (fds[0].revents & POLLIN) {
        while ((r = read(output_fd_, buf, sizeof buf)) > 0) {
            output_.append(buf, (size_t)r);
        }
    }
    if (output_fd_ != master_ && (fds[2].revents & POLLIN)) {
        while ((r = read(master_, buf, sizeof buf)) > 0) {
            output_.append(buf, (size_t)r);
        }
    }
    if (fds[1].revents) {
        read_events();
    }
    return true;
}

// The condition is checked before the deadline, so one that already holds succeeds even with a
// timeout of 0.
bool pty_session::pump_until(const std::function<bool()> &done, int timeout_ms) {
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (done()) {
            return true;
        }
        long long left = deadline - now_ms();
        if (left <= 0) {
            return false;
        }
        // Slices of at most 10 ms, because a condition may depend on something poll does not
        // watch, such as the terminal modes.
        pump((int)std::min(left, 10LL));
    }
}

bool pty_session::wait_for(const std::string &text, int timeout_ms) {
    return pump_until(
        [&] {
            // Each search starts after the previous match: if the output is "0W 0W", the first
            // call matches at 0 and sets search_from_ to 2, and the second matches at 3. A wait
            // that times out leaves the position alone.
            size_t at = output_.find(text, search_from_);
            if (at == std::string::npos) {
                return false;
            }
            search_from_ = at + text.size();
            return true;
        },
        timeout_ms);
}

void pty_session::drain(int ms) {
    pump_until([] { return false; }, ms);
}

void pty_session::signal(int sig) {
    // Once finished_ is set the helper has reaped the program, and its pid may already belong to
    // another process.
    if (child_ > 0 && !finished_) {
        kill(child_, sig);
    }
}

bool pty_session::wait_stopped(int timeout_ms) {
    // The program's end also ends the wait, so a test does not sit out the whole timeout for a
    // stop that can no longer come.
    return pump_until([&] { return stopped_ || finished_; }, timeout_ms) && stopped_;
}

bool pty_session::wait_exit(int timeout_ms) {
    if (!pump_until([&] { return finished_; }, timeout_ms)) {
        return false;
    }
    // Pick up the last screen bytes.
    pump(0);
    return true;
}

// With several bits in flag, on asks for all of them set and off for all of them clear; ICANON |
// ECHO with just ECHO set meets neither.
bool pty_session::wait_lflag(tcflag_t flag, bool on, int timeout_ms) {
    return pump_until(
        [&] {
            tcflag_t bits = modes().c_lflag & flag;
            return on ? bits == flag : bits == 0;
        },
        timeout_ms);
}

termios pty_session::modes() const {
    termios t;
    memset(&t, 0, sizeof t);
    // slave_ stays open in the test until the destructor, so the modes can still be read after the
    // program has ended.
    tcgetattr(slave_, &t);
    return t;
}

// A new pseudo-terminal that no program has touched supplies the reference settings, so none are
// written out here.
termios usual_pty_modes() {
    int master, slave;
    termios t;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || tcgetattr(slave, &t) != 0) {
        abort();
    }
    close(master);
    close(slave);
    return t;
}

void expect_usual_modes(const pty_session &s) {
    termios before = usual_pty_modes(), after = s.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    // Built with the length NCCS, the strings compare every control character, including those
    // after a zero byte.
    EXPECT_EQ(std::string((const char *)after.c_cc, NCCS), std::string((const char *)before.c_cc, NCCS));
}
