// The screen file (CPMBOX_SCREEN).
//
// Design notes
//
// The file is named once, opened and locked at start-up (a path that
// cannot be opened is refused then, before the guest runs), and written at
// the end of the run through that descriptor; the path is never looked up
// again.  What is there at the start stays untouched until the end.  At the
// end the file's whole content is replaced by the screen's text: a regular
// file is truncated and written in one go with the stop signals held off,
// so whatever ends the run the file holds either what it held or the whole
// screen; anything else (a terminal, /dev/null, a FIFO with a reader) just
// gets the text written, without the signals held and in a wait a stop
// ends, so a reader that never reads cannot keep the run going.  A regular file another program has changed since
// the start (its size or modification time moved) is left as it is, and
// the caller is told.
//
// States: CLOSED (no path) -> OPEN (at start-up) -> WRITTEN (once).

#include "snapshot.h"

#include "panic.h"
#include "quote.h"
#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

static int snapshot_fd = -1;
static std::string snapshot_path;
static struct stat snapshot_found;  // as opened

static int snapshot_refuse_open(char *message, size_t size, const char *path, const char *why) {
    return refuse(message, size, "Error: Failed to open the screen file: %s (%s)\n",
                  quote_host(path).c_str(), why);
}

int snapshot_open(const char *path, char *message, size_t size,
                  int (*drive_of_file)(dev_t, ino_t)) {
    if (!path || !*path) {
        return 0;
    }
    // Non-blocking, so a FIFO without a reader is refused now instead of
    // holding up the start.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        int error = errno;
        return snapshot_refuse_open(message, size, path,
                                    error == ENXIO ? "a FIFO with no reader"
                                                   : quote_host(strerror(error)).c_str());
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int error = errno;
        close(fd);
        return snapshot_refuse_open(message, size, path, quote_host(strerror(error)).c_str());
    }
    int drive = drive_of_file && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
                    ? drive_of_file(st.st_dev, st.st_ino)
                    : -1;
    if (drive >= 0) {
        close(fd);
        return refuse(message, size,
                      "Error: Failed to open the screen file: %s (it is the disk image in drive "
                      "%c:)\n",
                      quote_host(path).c_str(), 'A' + drive);
    }
    if (S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return refuse(message, size, "Error: The screen file is in use by another program: %s\n",
                      quote_host(path).c_str());
    }
    snapshot_fd = fd;
    snapshot_path = path;
    snapshot_found = st;
    return 0;
}

bool snapshot_wanted() { return snapshot_fd >= 0; }

// A regular file gets the text whole, at its start.
static bool snapshot_write_all(int fd, const char *text, size_t length) {
    off_t at = 0;
    while (length > 0) {
        ssize_t done = pwrite(fd, text, length, at);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            errno = done == 0 ? EIO : errno;
            return false;
        }
        text += done;
        length -= (size_t)done;
        at += done;
    }
    return true;
}

static int snapshot_refuse_write(char *message, size_t size, int error) {
    return refuse(message, size, "Error: Failed to write the screen file: %s (%s)\n",
                  quote_host(snapshot_path).c_str(), quote_host(strerror(error)).c_str());
}

static int snapshot_refuse_stopped(char *message, size_t size, size_t left) {
    return refuse(message, size,
                  "Error: Failed to write the screen file: %s (stopped before %zu bytes went "
                  "out)\n",
                  quote_host(snapshot_path).c_str(), left);
}

// Until fd takes bytes again: false when a stop signal ended the wait.
// When the run is ending of a stop already recorded, which stop_wait would
// answer at once, the next stop signal ends the wait instead, as for the
// devices at the end: the caller holds the stop signals off (held_from is
// the mask before), so one that comes between the write that found the
// stream full and this wait is let in by the wait itself.
static bool snapshot_wait_writable(int fd, const sigset_t *held_from) {
    for (;;) {
        if (!held_from) {
            stop_wait_t waited = stop_wait(fd, POLLOUT, -1);
            if (waited == STOP_WAIT_SIGNAL) {
                continue;  // a resize or a continue
            }
            return waited != STOP_WAIT_STOPPED;
        }
        pollfd p = {fd, POLLOUT, 0};
        if (ppoll(&p, 1, nullptr, held_from) >= 0 || errno != EINTR) {
            return true;  // ready, or an error that the next write tells
        }
        if (!stop_take_redraw()) {
            return false;
        }
    }
}

// A stream (a FIFO, a terminal, a character device) gets the text without
// blocking, and a reader that takes nothing is waited for in a wait that
// gives way to a stop: a stream has no old content to keep whole, so
// nothing is worth keeping the run for ever.
static int snapshot_write_stream(int fd, const char *text, size_t length, char *message,
                                 size_t size) {
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        return snapshot_refuse_write(message, size, errno);
    }
    bool ending_of_a_stop = stop_pending();
    sigset_t before;
    if (ending_of_a_stop) {
        sigprocmask(SIG_BLOCK, stop_signals(), &before);
    }
    int result = 0;
    while (length > 0 && result == 0) {
        ssize_t done = write(fd, text, length);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done < 0 && errno == EAGAIN) {
            if (!snapshot_wait_writable(fd, ending_of_a_stop ? &before : nullptr)) {
                result = snapshot_refuse_stopped(message, size, length);
            }
            continue;
        }
        if (done <= 0) {
            result = snapshot_refuse_write(message, size, done == 0 ? EIO : errno);
            continue;
        }
        text += done;
        length -= (size_t)done;
    }
    if (ending_of_a_stop) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }
    return result;
}

// A regular file's write, the stop signals held off.
static int snapshot_write_held(int fd, const char *text, size_t length, char *message,
                               size_t size) {
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_size != snapshot_found.st_size ||
        now.st_mtim.tv_sec != snapshot_found.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != snapshot_found.st_mtim.tv_nsec) {
        return refuse(message, size,
                      "Error: The screen file was changed by another program, the screen is "
                      "not saved: %s\n",
                      quote_host(snapshot_path).c_str());
    }
    if (ftruncate(fd, 0) != 0) {
        return snapshot_refuse_write(message, size, errno);
    }
    if (!snapshot_write_all(fd, text, length)) {
        return snapshot_refuse_write(message, size, errno);
    }
    return 0;
}

int snapshot_write(const char *text, size_t length, char *message, size_t size) {
    if (snapshot_fd < 0) {
        return 0;
    }
    int fd = snapshot_fd;
    snapshot_fd = -1;
    int result;
    if (S_ISREG(snapshot_found.st_mode)) {
        stop_hold_t held;  // the file ends with its old content or the whole screen
        result = snapshot_write_held(fd, text, length, message, size);
    } else {
        result = snapshot_write_stream(fd, text, length, message, size);
    }
    close(fd);
    return result;
}
