/*
 * Runs a child program on three pipes, feeding its input while gathering its output and error,
 * until both streams close or the deadline passes. run_process forks, the child goes straight into
 * exec_in_child and never returns from it, and the parent moves the bytes in a single poll loop
 * before it collects the wait status. exec_in_child stands apart from that loop because the pty
 * runner starts its programs through it as well. A separate filter drops drive warnings from
 * captured error text.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Every program the tests start runs in the C locale unless the test names
// another (through env): the guest's high bytes then reach the screen as
// themselves, on any host and under any user's locale.
static const bool c_locale_for_programs = [] { return setenv("LC_ALL", "C", 1) == 0; }();

// The monotonic clock keeps deadlines right even if the host's time of day is set while a test
// runs.
static long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

process_result run_process(const std::vector<std::string> &argv, const std::string &input,
                           int timeout_ms, const std::string &cwd) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // the parent ignores SIGPIPE; exec_in_child gives the default back
        exec_in_child(in_pipe[0], out_pipe[1], err_pipe[1],
                      {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]},
                      argv, cwd);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may end or close its input before reading it all. With SIGPIPE ignored, the write
    // then fails with EPIPE instead of killing the test program. The setting stays in force after
    // the call.
    signal(SIGPIPE, SIG_IGN);
    // A blocking write could hang on a child that is itself blocked on a full output pipe, and the
    // deadline would not be looked at meanwhile.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    process_result result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    long long deadline = now_ms() + timeout_ms;
    // The end of both output streams ends the loop, not the exit of the child, so bytes still in
    // the pipes at its exit are collected too.
    while (out_fd >= 0 || err_fd >= 0) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, n, (int)left) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; k++) {
            if (!fds[k].revents) continue;
            int fd = fds[k].fd;
            if (fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += (size_t)w;
                // After an error such as EPIPE the rest of the input is given up by counting it as
                // written, which makes the next test close the pipe.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                (fd == out_fd ? result.out : result.err).append(buf, (size_t)r);
            } else if (r == 0 || errno != EINTR) {
                close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    return result;
}

void exec_in_child(int in, int out, int err, std::initializer_list<int> also_close,
                   const std::vector<std::string> &argv, const std::string &cwd) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : also_close) {
        if (fd > 2) close(fd);
    }
    // Ignored signals and the blocked mask survive execv, so without these resets the program
    // would inherit them from the test program.
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD, SIGPIPE, SIGTERM, SIGHUP}) {
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        _exit(126);
    }
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

std::string without_drive_warnings(const std::string &err) {
    static const char prefix[] = "Warning: Drive ";
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        // One past the newline, so a kept line keeps its ending: in "ab\ncd" the first line is
        // bytes 0 to 2 and the next starts at 3. A last line without a newline runs to the end of
        // the text.
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(at, sizeof prefix - 1, prefix) != 0) {
            out.append(err, at, end - at);
        }
        at = end;
    }
    return out;
}
