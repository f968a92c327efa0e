// The printer, the punch and the reader.
//
// Design notes
//
// This module owns the three character devices CP/M has beside the
// console: their host files, the commands behind a printer or punch given
// as "|command", the bytes buffered on their way out, the count of bytes
// dropped where no file was given, and the lines to say about them at the
// end of the run.  It calls only the stop module (the wake pipe and the
// checks, so that no wait outlasts a stop signal); every failure goes back
// to the caller as -1 with its message, and the caller ends the run.
//
// Invariants:
//
//   1. A file is opened once, at start-up, and everything after goes
//      through that descriptor: the path is never looked up again.  A
//      printer or punch file is opened for appending (created with mode
//      0666 less the umask), so what was in it stays and what the guest
//      sends goes after it, also when another program appends meanwhile.
//      A file that is a drive's disk image is refused: appending to it
//      would change the disk under the guest and in the file.
//   2. Bytes go out as the guest sent them, nothing translated or dropped:
//      CR LF, form feeds, NUL and bytes above 0x7F all reach the file.
//   3. Nothing the guest sends is lost without a word.  Buffered bytes are
//      written out when the buffer is full, at every devices_flush (the run
//      loops' 100 ms, a key wait), before the guest waits for the reader,
//      and at the end; a write that fails ends
//      the run with the device, the file or command, and the reason.  A
//      write that fails for a full disk, a file-size limit (SIGXFSZ) or a
//      command gone (SIGPIPE) is told by its error, not by the signal that
//      came with it, which is taken back unseen.  Bytes with nowhere to go
//      are counted and named at the end.
//   4. A command starts at its device's first byte, gets the bytes on its
//      standard input and nothing of this program but the standard output
//      and error (every descriptor of ours is close-on-exec); it ignores the
//      interrupt key, which is ours to end the run with, and its end is
//      waited for at the end of the run, where a failure is reported.  So
//      is one that ended with status 0 but left bytes in the pipe unread:
//      they are lost as surely as bytes a failed write could not place.
//   5. Every wait (a full pipe, a FIFO or device with no byte yet, a command
//      that has not ended) watches the wake pipe during the run; at the end,
//      when a stop has already been recorded, a new signal ends the wait,
//      and every wait after it: one signal more is all it takes to leave.
//
// A printer or punch moves through these states:
//
//   NONE        no value given: bytes are counted and dropped
//   FILE        the file open from start-up
//   PENDING     a command, not started yet (the guest has sent nothing)
//   RUNNING     the command started, its standard input our pipe
//   FAILED      a write or a start failed and the message went out; nothing
//               more is written
//   FINISHED    written out, closed and waited for (devices_finish)
//
// The reader is at its end without a file, and once its file has no more
// bytes (for a FIFO: once its last writer has gone); from then on it gives
// RDR_END for ever.

#include "devices.h"

#include "machine_map.h"
#include "panic.h"
#include "quote.h"
#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

const char DEVICES_PRINTER_VARIABLE[] = "CPMBOX_PRINTER";
const char DEVICES_PUNCH_VARIABLE[] = "CPMBOX_PUNCH";
const char DEVICES_READER_VARIABLE[] = "CPMBOX_READER";

enum : size_t { DEVICES_BUFFER = 4096 };

enum devices_state_t : uint8_t {
    DEVICES_NONE,
    DEVICES_FILE,
    DEVICES_PENDING,
    DEVICES_RUNNING,
    DEVICES_FAILED,
    DEVICES_FINISHED,
};

// The printer or the punch.
struct devices_output_t {
    const char *name;      // "printer"
    const char *variable;  // DEVICES_PRINTER_VARIABLE
    const char *verb;      // "printed", for the count of dropped bytes
    devices_state_t state;
    std::string target;    // the value as given: a path, or '|' and a command
    int fd;                // the file, or our end of the command's pipe; -1 none
    pid_t pid;             // the command while it has not been waited for, else 0
    uint8_t buffer[DEVICES_BUFFER];
    size_t used;           // bytes in buffer
    size_t written;        // how many of them are out already
    unsigned long long dropped;  // state NONE: bytes the guest sent
};

struct devices_input_t {
    std::string path;
    int fd;        // -1: no file, at the end
    bool at_end;   // the file has no more bytes
    uint8_t buffer[DEVICES_BUFFER];
    size_t pos, len;  // buffer[pos, len) not given to the guest yet
};

static devices_output_t devices_printer = {"printer", DEVICES_PRINTER_VARIABLE, "printed",
                                           DEVICES_NONE, {}, -1, 0, {}, 0, 0, 0};
static devices_output_t devices_punch_out = {"punch", DEVICES_PUNCH_VARIABLE, "punched",
                                             DEVICES_NONE, {}, -1, 0, {}, 0, 0, 0};
static devices_output_t *const devices_outputs[] = {&devices_printer, &devices_punch_out};
static devices_input_t devices_reader = {{}, -1, false, {}, 0, 0};

// Set by devices_finish: the program is ending, a stop may already be
// recorded, and waits end at the next signal instead of checking for one.
static bool devices_finishing;
static bool devices_finished;
// Set when a signal has ended a wait at the end: the user asked to stop
// waiting, so no later wait (the other device, a command's end) starts.
static bool devices_waits_cut;
// The signal mask the program started with, which a command gets.
static sigset_t devices_start_mask;

static char devices_message[MESSAGE_MAX];

const char *devices_failure() { return devices_message; }

// "Error: Failed to ACTION the DEVICE: TARGET (REASON)\n", the host's text
// quoted: the one form of every failure of a device.
static std::string devices_error_line(const char *action, const std::string &device,
                                      const std::string &target, const char *reason) {
    return std::string("Error: Failed to ") + action + " the " + device + ": " +
           quote_host(target) + " (" + quote_host(reason) + ")\n";
}

static int devices_fail(const char *action, const std::string &device, const std::string &target,
                        int error) {
    return refuse(devices_message, sizeof devices_message, "%s",
                  devices_error_line(action, device, target, strerror(error)).c_str());
}

static void devices_close(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

void devices_reset() {
    for (devices_output_t *d : devices_outputs) {
        devices_close(&d->fd);
        d->state = DEVICES_NONE;
        d->target.clear();
        d->pid = 0;
        d->used = d->written = 0;
        d->dropped = 0;
    }
    devices_close(&devices_reader.fd);
    devices_reader.path.clear();
    devices_reader.at_end = false;
    devices_reader.pos = devices_reader.len = 0;
    devices_finishing = false;
    devices_finished = false;
    devices_waits_cut = false;
    devices_message[0] = '\0';
}

// --- Start-up ---------------------------------------------------------------------

// The variable's value, nullptr when it is not set or empty.
static const char *devices_value(const char *variable) {
    const char *value = getenv(variable);
    return value && *value ? value : nullptr;
}

// Why d's file, just opened, must not be written: it is a drive's disk
// (a regular file or a block device, which the appended bytes would
// change), "" when it may.
static std::string devices_disk_conflict(const devices_output_t *d,
                                         devices_holder_of_file_fn holder_of_file) {
    struct stat st;
    if (!holder_of_file || fstat(d->fd, &st) != 0 ||
        !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return "";
    }
    return holder_of_file(st.st_dev, st.st_ino, false);
}

// Why a missing file at path must not be made: the folder it would be in
// is a drive's.
static std::string devices_folder_conflict(const char *path,
                                           devices_holder_of_file_fn holder_of_file) {
    std::string folder = path;
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat st;
    if (!holder_of_file || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "";
    }
    return holder_of_file(st.st_dev, st.st_ino, true);
}

int devices_open(char *message, size_t size, devices_holder_of_file_fn holder_of_file) {
    devices_reset();
    sigprocmask(SIG_BLOCK, nullptr, &devices_start_mask);
    for (devices_output_t *d : devices_outputs) {
        const char *value = devices_value(d->variable);
        if (!value) {
            continue;
        }
        d->target = value;
        if (value[0] == '|') {
            d->state = DEVICES_PENDING;
            continue;
        }
        // Non-blocking, so that a full pipe or a busy device waits where a
        // stop signal can end the wait.
        // A missing file is made only where no drive would take it.
        const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        d->fd = open(value, flags);
        if (d->fd < 0 && errno == ENOENT) {
            std::string conflict = devices_folder_conflict(value, holder_of_file);
            if (!conflict.empty()) {
                std::string device = std::string(d->name) + " file";
                return refuse(message, size, "%s",
                              devices_error_line("open", device, value, conflict.c_str()).c_str());
            }
            d->fd = open(value, flags | O_CREAT, 0666);
        }
        if (d->fd < 0) {
            int error = errno;
            std::string device = std::string(d->name) + " file";
            return refuse(message, size, "%s",
                          devices_error_line("open", device, value, strerror(error)).c_str());
        }
        std::string conflict = devices_disk_conflict(d, holder_of_file);
        if (!conflict.empty()) {
            std::string device = std::string(d->name) + " file";
            return refuse(message, size, "%s",
                          devices_error_line("open", device, value, conflict.c_str()).c_str());
        }
        d->state = DEVICES_FILE;
    }
    const char *value = devices_value(DEVICES_READER_VARIABLE);
    if (value) {
        devices_input_t *r = &devices_reader;
        r->path = value;
        if (value[0] == '|') {
            return refuse(message, size,
                          "Error: %s takes a file, not a command: %s (a FIFO, or the shell's "
                          "<(command), gives a command's output)\n",
                          DEVICES_READER_VARIABLE, quote_host(value).c_str());
        }
        // Non-blocking, so that opening a FIFO does not wait for its
        // writer; reads wait in poll instead.
        r->fd = open(value, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        int error = r->fd < 0                ? errno
                    : fstat(r->fd, &st) != 0 ? errno
                    : S_ISDIR(st.st_mode)    ? EISDIR
                                             : 0;
        if (error) {
            return refuse(
                message, size, "%s",
                devices_error_line("open", "reader file", value, strerror(error)).c_str());
        }
    }
    return 0;
}

// --- Commands ---------------------------------------------------------------------

// Starts the command behind d with our pipe on its standard input.
static int devices_start(devices_output_t *d) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        int error = errno;
        d->state = DEVICES_FAILED;
        return devices_fail("start", std::string(d->name) + " command", d->target, error);
    }
    // Nothing is delivered between the fork and the child's own signal
    // dispositions: our handlers would run in the child and wake our loops.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction action;
            if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
                action.sa_handler != SIG_DFL) {
                signal(sig, SIG_DFL);
            }
        }
        // The interrupt key ends cpmbox, which then closes the command's
        // input: a printer job in the terminal's process group must not
        // be cut off by it first.
        signal(SIGINT, SIG_IGN);
        if (pipe_fds[0] != 0) {
            dup2(pipe_fds[0], 0);
        } else {
            fcntl(0, F_SETFD, 0);
        }
        sigprocmask(SIG_SETMASK, &devices_start_mask, nullptr);
        execl("/bin/sh", "sh", "-c", d->target.c_str() + 1, (char *)nullptr);
        _exit(127);
    }
    int error = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(pipe_fds[0]);
    if (pid < 0) {
        close(pipe_fds[1]);
        d->state = DEVICES_FAILED;
        return devices_fail("start", std::string(d->name) + " command", d->target, error);
    }
    fcntl(pipe_fds[1], F_SETFL, fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK);
    d->fd = pipe_fds[1];
    d->pid = pid;
    d->state = DEVICES_RUNNING;
    return 0;
}

// At the end: waits for d's command, -1 when a signal ended the wait.
static int devices_wait(devices_output_t *d, int *status) {
    if (devices_waits_cut) {
        return -1;
    }
    for (;;) {
        pid_t got = waitpid(d->pid, status, 0);
        if (got == d->pid) {
            d->pid = 0;
            return 0;
        }
        if (errno == EINTR) {
            devices_waits_cut = true;
            return -1;
        }
        d->pid = 0;
        *status = 0;  // no such child (ECHILD): nothing to wait for or tell
        return 0;
    }
}

// At the end, with everything written out and before d's input is closed:
// how many bytes its command left in the pipe for good.  While the command
// runs and the pipe holds bytes, it is given the time to read them; once no
// reader is left (it ended or shut its input) what is still there will
// never be read.  A command that ends here is waited for here (*ended,
// *status); one that ends after reading everything, or leaves its input to
// another process still reading, leaves nothing to tell.  -1 when a signal
// ended the wait.
static int devices_unread(devices_output_t *d, int *unread, bool *ended, int *status) {
    *unread = 0;
    *ended = false;
    useconds_t pause_us = 1000;
    for (;;) {
        if (devices_waits_cut) {
            return -1;
        }
        *ended = *ended || waitpid(d->pid, status, WNOHANG) == d->pid;
        int in_pipe = 0;
        if (ioctl(d->fd, FIONREAD, &in_pipe) != 0 || in_pipe <= 0) {
            return 0;
        }
        pollfd p = {d->fd, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) {
            *unread = in_pipe;  // no reader left
            return 0;
        }
        if (*ended) {
            return 0;  // a process of its own still reads
        }
        // No event says a pipe is empty: look again after a pause that
        // grows, a slow printer job costing next to nothing.
        if (usleep(pause_us) != 0 && errno == EINTR) {
            devices_waits_cut = true;
        }
        pause_us = pause_us < 16000 ? pause_us * 2 : pause_us;
    }
}

// --- Writing ----------------------------------------------------------------------

// write(2), but a full disk's or a file-size limit's SIGXFSZ and a gone
// reader's SIGPIPE do not end the program: the error says what happened.
// The signal the write raised is taken back; one that was already pending
// stays.
static ssize_t devices_write_quietly(int fd, const void *bytes, size_t count) {
    sigset_t quiet, old, pending;
    sigemptyset(&quiet);
    sigaddset(&quiet, SIGPIPE);
    sigaddset(&quiet, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &quiet, &old);
    sigpending(&pending);
    ssize_t done = write(fd, bytes, count);
    int error = errno;
    if (done < 0 && (error == EPIPE || error == EFBIG)) {
        int raised = error == EPIPE ? SIGPIPE : SIGXFSZ;
        if (sigismember(&pending, raised) != 1) {
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, raised);
            timespec now = {0, 0};
            sigtimedwait(&one, nullptr, &now);
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return done;
}

// Waits until d's descriptor takes bytes again.  At the end, -1 with errno
// set when a signal or an error ends the wait.
static int devices_wait_writable(devices_output_t *d) {
    if (devices_finishing) {
        pollfd p = {d->fd, POLLOUT, 0};
        if (devices_waits_cut || poll(&p, 1, -1) < 0) {
            devices_waits_cut = devices_waits_cut || errno == EINTR;
            return -1;
        }
        return 0;
    }
    if (stop_wait(d->fd, POLLOUT, -1) == STOP_WAIT_STOPPED) {
        stop_check();  // ends the program
    }
    return 0;  // ready, or an error that the next write tells
}

// Writes out what d's buffer holds.
static int devices_write_out(devices_output_t *d) {
    while (d->written < d->used) {
        ssize_t done = devices_write_quietly(d->fd, d->buffer + d->written, d->used - d->written);
        if (done > 0) {
            d->written += (size_t)done;
            continue;
        }
        int error = done < 0 ? errno : EIO;
        if (error == EINTR && !devices_finishing) {
            stop_check();
            continue;
        }
        if (error == EAGAIN) {
            if (devices_wait_writable(d) == 0) {
                continue;
            }
            error = errno;  // why the wait could not go on
        }
        d->state = DEVICES_FAILED;
        if (devices_waits_cut) {
            std::string reason =
                "stopped before " + std::to_string(d->used - d->written) + " bytes went out";
            snprintf(devices_message, sizeof devices_message, "%s",
                     devices_error_line("write to", d->name, d->target, reason.c_str()).c_str());
            return -1;
        }
        return devices_fail("write to", d->name, d->target, error);
    }
    d->used = d->written = 0;
    return 0;
}

static bool devices_writing(const devices_output_t *d) {
    return d->state == DEVICES_FILE || d->state == DEVICES_RUNNING;
}

static int devices_put(devices_output_t *d, uint8_t byte) {
    if (d->state == DEVICES_NONE) {
        d->dropped++;
        return 0;
    }
    if (d->state == DEVICES_PENDING && devices_start(d) != 0) {
        return -1;
    }
    if (!devices_writing(d)) {
        return 0;  // failed (the run is ending) or finished
    }
    d->buffer[d->used++] = byte;
    return d->used == sizeof d->buffer ? devices_write_out(d) : 0;
}

int devices_print(uint8_t byte) { return devices_put(&devices_printer, byte); }
int devices_punch(uint8_t byte) { return devices_put(&devices_punch_out, byte); }

int devices_flush() {
    for (devices_output_t *d : devices_outputs) {
        if (d->used > 0 && devices_writing(d) && devices_write_out(d) != 0) {
            return -1;
        }
    }
    return 0;
}

uint8_t devices_printer_status() { return 0xFF; }

// --- Reading ----------------------------------------------------------------------

static int devices_fail_read(int error) {
    return devices_fail("read from", "reader", devices_reader.path, error);
}

// Takes what the reader's file has into the buffer.  wait: until a byte or
// the end is there (a FIFO's writer may not have come yet), else only what
// is ready now.
static int devices_fill(bool wait) {
    devices_input_t *r = &devices_reader;
    for (;;) {
        // poll first: read(2) on a FIFO whose writer has not come yet says
        // end of file, where poll waits for it.
        if (wait && stop_wait(r->fd, POLLIN, -1) == STOP_WAIT_STOPPED) {
            stop_check();  // ends the program
        }
        pollfd p = {r->fd, POLLIN, 0};
        if (!wait && poll(&p, 1, 0) <= 0) {
            return 0;
        }
        ssize_t got = read(r->fd, r->buffer, sizeof r->buffer);
        if (got > 0) {
            r->pos = 0;
            r->len = (size_t)got;
            return 0;
        }
        if (got == 0) {
            r->at_end = true;
            return 0;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return devices_fail_read(errno);
        }
        if (!wait) {
            return 0;
        }
    }
}

static bool devices_reader_done() {
    const devices_input_t *r = &devices_reader;
    return r->pos < r->len || r->fd < 0 || r->at_end;
}

uint8_t devices_reader_status() {
    if (!devices_reader_done() && devices_fill(false) != 0) {
        return 0xFF;  // the read that follows fails as well, and says so
    }
    return devices_reader_done() ? 0xFF : 0x00;
}

int devices_read(uint8_t *byte) {
    devices_input_t *r = &devices_reader;
    // The guest may wait a while for the byte: what it printed before is
    // out by then.
    if (!devices_reader_done() && devices_flush() != 0) {
        return -1;
    }
    while (!devices_reader_done()) {
        if (devices_fill(true) != 0) {
            return -1;
        }
    }
    *byte = r->pos < r->len ? r->buffer[r->pos++] : RDR_END;
    return 0;
}

// --- The end ----------------------------------------------------------------------

// The line a command's end gives, "" when it ended well.
static std::string devices_command_end(const devices_output_t *d, int status) {
    char reason[128];
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        snprintf(reason, sizeof reason, "exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        snprintf(reason, sizeof reason, "ended by signal %d: %s", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    } else {
        return "";
    }
    return devices_error_line("run", std::string(d->name) + " command", d->target, reason);
}

// d at the end of the run: written out, closed, its command waited for,
// and what there is to say added to report.  False when it failed.
static bool devices_finish_output(devices_output_t *d, std::string *report) {
    bool ok = true;
    if (d->state == DEVICES_NONE && d->dropped > 0) {
        bool one = d->dropped == 1;
        *report += "Warning: " + std::to_string(d->dropped) + (one ? " byte " : " bytes ") +
                   d->verb + " by the guest " + (one ? "was" : "were") + " discarded; " +
                   d->variable + "=FILE keeps " + (one ? "it" : "them") + "\n";
    }
    if (devices_writing(d) && devices_write_out(d) != 0) {
        *report += devices_message;
        ok = false;
    }
    int unread = 0, status = 0;
    bool ended = false, interrupted = false;
    if (ok && d->state == DEVICES_RUNNING && d->pid > 0) {
        interrupted = devices_unread(d, &unread, &ended, &status) != 0;
    }
    if (d->fd >= 0) {
        int closed = close(d->fd);
        int error = errno;
        d->fd = -1;
        // A file system that writes late (NFS, a full quota) says so here.
        if (closed != 0 && error != EINTR && ok && d->state != DEVICES_FAILED) {
            *report += devices_error_line("write to", d->name, d->target, strerror(error));
            ok = false;
        }
    }
    if (d->pid > 0) {
        bool told = d->state == DEVICES_FAILED || !ok;  // its failure is out already
        if (ended) {
            d->pid = 0;
        } else if (interrupted || devices_wait(d, &status) != 0) {
            *report +=
                "Warning: The " + std::string(d->name) +
                " command is still running; cpmbox does not wait for it: " + quote_host(d->target) +
                "\n";
            told = true;
        }
        // A failed end says more than the bytes it left behind.
        std::string end = told ? "" : devices_command_end(d, status);
        if (!told && end.empty() && unread > 0) {
            end = devices_error_line("write to", d->name, d->target,
                                     (std::to_string(unread) + (unread == 1 ? " byte" : " bytes") +
                                      " left unread by the command")
                                         .c_str());
        }
        if (!end.empty()) {
            *report += end;
            ok = false;
        }
    }
    if (d->state != DEVICES_FAILED) {
        d->state = DEVICES_FINISHED;
    }
    return ok;
}

int devices_finish(char *report, size_t size) {
    if (size > 0) {
        report[0] = '\0';
    }
    if (devices_finished) {
        return 0;
    }
    devices_finished = true;
    devices_finishing = true;
    bool ok = true;
    std::string said;
    for (devices_output_t *d : devices_outputs) {
        ok &= devices_finish_output(d, &said);
    }
    if (size > 0) {
        snprintf(report, size, "%s", said.c_str());
    }
    devices_close(&devices_reader.fd);
    return ok ? 0 : -1;
}
