// The real cpmbox in a pseudo-terminal of its own, as a user runs it (the
// console a terminal, not a script), with a guest standing in for the BIOS
// and an empty CP/M image: what the host CPU and key latency benchmarks
// measure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace pty_guest {

inline double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

inline long env_number(const char *name, long fallback) {
    const char *text = getenv(name);
    return text && *text ? strtol(text, nullptr, 10) : fallback;
}

inline double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An empty CP/M image for -m: the guest is the BIOS alone.
inline const std::string &empty_image() {
    static std::string path;
    if (path.empty()) {
        char name[] = "/tmp/cpmbox-bench-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) {
            perror("mkstemp");
            exit(1);
        }
        close(fd);
        path = name;
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

// Reads what the program writes to its terminal, for up to timeout_ms, into
// *out if given.  False once the terminal has no writer left.
inline bool drain(int master, int timeout_ms, std::string *out = nullptr) {
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return true;
    }
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0 && out) {
        out->append(buf, (size_t)n);
    }
    return n > 0;
}

struct run {
    pid_t pid = -1;
    int master = -1;
};

// Starts program with the guest in a new pseudo-terminal; with count > 0 the
// program is cpmbox-fast, run for that many instructions to its own end.
// False when it could not be started.
inline bool start(const std::string &program, const char *guest, run *r, long count = 0) {
    int slave;
    winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&r->master, &slave, nullptr, nullptr, &ws) != 0) {
        return false;
    }
    const std::string &empty = empty_image();  // made here, so that it is removed at exit
    r->pid = fork();
    if (r->pid < 0) {
        return false;
    }
    if (r->pid == 0) {
        close(r->master);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) {
            close(slave);
        }
        // As a user's shell would start it, whatever this process ignores
        // or blocks (a background job ignores SIGINT).
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) {
            signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (count > 0) {
            std::string n = std::to_string(count);
            execl(program.c_str(), program.c_str(), "-n", n.c_str(), "-m", empty.c_str(), "-s", guest,
                  (char *)nullptr);
        } else {
            execl(program.c_str(), program.c_str(), "-m", empty.c_str(), "-s", guest, (char *)nullptr);
        }
        _exit(127);
    }
    close(slave);
    return true;
}

// Ends the program with SIGINT (status 0 expected), or with interrupt
// false waits for its own end, and returns its CPU seconds, user and
// system; a negative value when it did not end as it should.
inline double stop(run *r, bool interrupt = true) {
    if (interrupt) {
        kill(r->pid, SIGINT);
    }
    int status = 0;
    rusage usage = {};
    for (double give_up = now_seconds() + 10;;) {
        if (now_seconds() > give_up) {
            kill(r->pid, SIGKILL);
        }
        pid_t w = wait4(r->pid, &status, WNOHANG, &usage);
        if (w == r->pid) {
            break;
        }
        if (w < 0) {
            close(r->master);
            return -1;
        }
        drain(r->master, 10);
    }
    close(r->master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

}  // namespace pty_guest
