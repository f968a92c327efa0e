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
// gets the text written.  A regular file another program has changed since
// the start (its size or modification time moved) is left as it is, and
// the caller is told.
//
// States: CLOSED (no path) -> OPEN (at start-up) -> WRITTEN (once).

#include "snapshot.h"

#include "quote.h"
#include "stop.h"

#include <fcntl.h>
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
        snprintf(message, size, "Error: Failed to open the screen file: %s (%s)\n",
                 quote_host(path).c_str(),
                 error == ENXIO ? "a FIFO with no reader" : quote_host(strerror(error)).c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int error = errno;
        snprintf(message, size, "Error: Failed to open the screen file: %s (%s)\n",
                 quote_host(path).c_str(), quote_host(strerror(error)).c_str());
        close(fd);
        return -1;
    }
    int drive = drive_of_file && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
                    ? drive_of_file(st.st_dev, st.st_ino)
                    : -1;
    if (drive >= 0) {
        snprintf(message, size,
                 "Error: Failed to open the screen file: %s (it is the disk image in drive %c:)\n",
                 quote_host(path).c_str(), 'A' + drive);
        close(fd);
        return -1;
    }
    if (S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        snprintf(message, size, "Error: The screen file is in use by another program: %s\n",
                 quote_host(path).c_str());
        close(fd);
        return -1;
    }
    snapshot_fd = fd;
    snapshot_path = path;
    snapshot_found = st;
    return 0;
}

bool snapshot_wanted() { return snapshot_fd >= 0; }

static bool snapshot_write_all(int fd, const char *text, size_t length) {
    off_t at = 0;
    while (length > 0) {
        ssize_t done = S_ISREG(snapshot_found.st_mode) ? pwrite(fd, text, length, at)
                                                       : write(fd, text, length);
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

int snapshot_write(const char *text, size_t length, char *message, size_t size) {
    if (snapshot_fd < 0) {
        return 0;
    }
    int fd = snapshot_fd;
    snapshot_fd = -1;
    int result = 0;
    stop_hold();
    if (S_ISREG(snapshot_found.st_mode)) {
        struct stat now;
        if (fstat(fd, &now) != 0 || now.st_size != snapshot_found.st_size ||
            now.st_mtim.tv_sec != snapshot_found.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != snapshot_found.st_mtim.tv_nsec) {
            snprintf(message, size,
                     "Error: The screen file was changed by another program, the screen is not "
                     "saved: %s\n",
                     quote_host(snapshot_path).c_str());
            result = -1;
        } else if (ftruncate(fd, 0) != 0 || !snapshot_write_all(fd, text, length)) {
            int error = errno;
            snprintf(message, size, "Error: Failed to write the screen file: %s (%s)\n",
                     quote_host(snapshot_path).c_str(), quote_host(strerror(error)).c_str());
            result = -1;
        }
    } else if (!snapshot_write_all(fd, text, length)) {
        int error = errno;
        snprintf(message, size, "Error: Failed to write the screen file: %s (%s)\n",
                 quote_host(snapshot_path).c_str(), quote_host(strerror(error)).c_str());
        result = -1;
    }
    stop_release();
    close(fd);
    return result;
}
