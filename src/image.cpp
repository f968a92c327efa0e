// Disk image files behind the drives.
//
// Design notes
//
// A drive's image is read once, at start-up.  A read-only image is read and
// closed.  A write-back image is opened for reading and writing, locked, and
// only then read, through the descriptor it keeps for the whole run; every
// guest sector goes into the file through that descriptor, nothing else.
// The drive (disk.cpp) owns what the guest sees; this module owns what is on
// file, in on_file.
//
// Invariants:
//
//   1. Lock before read.  A write-back image's bytes are read only under its
//      lock (flock, exclusive, taken without waiting), so no process ever
//      starts from a copy that another writer changes after the read: a
//      second cpmbox either finds the lock taken and is refused, or reads
//      the file as the last writer left it.  The lock counts only once the
//      name is seen to still mean the locked file.  A FIFO is not locked
//      (holding it open would make this process its reader).
//   2. One descriptor, no second lookup.  After the load the path is never
//      opened again (a FIFO's write end is opened once, before the guest
//      runs); a name swapped for a symbolic link cannot redirect a write.
//   3. In place and whole sectors.  A write puts the guest's 128 bytes at the
//      sector's offset with one positioned write and flushes them
//      (fdatasync) before it returns; no other byte of the file is written.
//      Owner, group, mode, links and anything past the disk stay as they
//      are.  A 128-byte write at a multiple of 128 lies within one page, so
//      a killed process leaves it done or not done, never half.
//   4. Never over another writer.  Before each write the path must still
//      name the opened file (stat against the descriptor's device and inode)
//      and the sector on file must hold what on_file says; otherwise the
//      program ends with a message and writes nothing.  on_file changes only
//      with a successful write, so it is always the file as cpmbox left it.
//   5. Grown at first use.  A regular file shorter than a disk grows to a
//      whole disk at the guest's first write to it, just before that
//      sector, so a run that writes nothing leaves it as it was; a growth
//      that fails is cut back to the old length, so the file is as it was.
//   6. Failures end the run.  A failed write, flush or growth ends the
//      program with the image, the step and the reason; a sector write that
//      failed partway is put back first, as far as the host lets it.
//   7. The stop signals are held off from the checks to the flush, so a
//      Ctrl-C never comes between them; they act right after.  A stream
//      cannot be kept whole that way (its reader takes what it takes), and
//      one whose reader stops reading would hold them off for ever: when it
//      is full, the write waits with the signals let in, and a stop there
//      ends the run with a message that the disk did not all go out.
//   8. Streams (FIFOs, character devices) cannot be written at an offset or
//      read back: each write sends the whole disk, as the drive holds it,
//      through the kept descriptor; only the name is checked.
//
// An image moves through these states (image_state_t, set only by the
// function named with each; image_take moves an image whole, state and
// all, and check_image_state holds the fields to the state at every entry
// point in the sanitizer build):
//
//   NONE        no file, no descriptor (image_release)
//   READ_ONLY   read and closed; never written (image_load)
//   OPEN        write-back: descriptor and lock held, on_file as read; or a
//               refusal recorded, or a FIFO read, its writer not yet open
//               (image_load)
//   PREPARED    refusals reported, a FIFO's writer open, stale temporary
//               files removed: a descriptor to write through (image_prepare)
//   WRITTEN     after each sector write: the sector on file and flushed,
//               a short regular file grown to a whole disk first
//               (image_write)
//
// This module holds the stop signals off through stop.h and ends the run
// on a fatal error through panic.h; both sit below it.

#include "image.h"

#include "panic.h"
#include "quote.h"
#include "stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static image_write_fn image_pwrite = ::pwrite;

void image_set_write_fn(image_write_fn fn) { image_pwrite = fn ? fn : ::pwrite; }

// The fields as img's state says they are.
static void check_image_state(const image_t *img) {
    switch (img->state) {
    case IMAGE_STATE_NONE:
        STATE_CHECK(img->kind == IMAGE_NONE && img->fd < 0 && img->refusal == IMAGE_FINE);
        break;
    case IMAGE_STATE_READ_ONLY:
        STATE_CHECK(img->kind == IMAGE_READ_ONLY && img->fd < 0 && img->refusal == IMAGE_FINE);
        break;
    case IMAGE_STATE_OPEN:
        STATE_CHECK(img->kind == IMAGE_IN_PLACE || img->kind == IMAGE_STREAM);
        STATE_CHECK(!img->fifo || img->fd < 0);  // its writer opens in image_prepare
        break;
    case IMAGE_STATE_PREPARED:
    case IMAGE_STATE_WRITTEN:
        STATE_CHECK(img->kind == IMAGE_IN_PLACE || img->kind == IMAGE_STREAM);
        STATE_CHECK(img->fd >= 0 && img->refusal == IMAGE_FINE);
        break;
    }
    // Written once, a regular file is a whole disk (invariant 5).
    STATE_CHECK(img->state != IMAGE_STATE_WRITTEN || img->kind != IMAGE_IN_PLACE ||
                img->file_size < 0 || img->size == IMAGE_SIZE);
    STATE_CHECK(img->size <= IMAGE_SIZE);
}

// Back to NONE without a look at the descriptor: image_release has closed
// it, or image_take has handed it on.
static void image_forget(image_t *img) {
    img->fd = -1;
    img->kind = IMAGE_NONE;
    img->refusal = IMAGE_FINE;
    img->error = 0;
    img->fifo = false;
    img->size = 0;
    img->file_size = -1;
    img->state = IMAGE_STATE_NONE;
}

void image_release(image_t *img) {
    check_image_state(img);
    if (img->fd >= 0) {
        close(img->fd);
    }
    image_forget(img);
}

void image_take(image_t *to, image_t *from) {
    check_image_state(from);
    image_release(to);
    *to = *from;
    image_forget(from);  // to holds the file now
}

bool image_same_file(const image_t *a, const image_t *b) {
    check_image_state(a);
    check_image_state(b);
    return a->kind != IMAGE_NONE && b->kind != IMAGE_NONE && a->dev == b->dev && a->ino == b->ino;
}

static bool image_is_file(const image_t *img, const struct stat *st) {
    return st->st_dev == img->dev && st->st_ino == img->ino;
}

// Reads up to one disk from the start of fd, freshly opened, into on_file.
static ssize_t image_read(image_t *img, int fd) {
    size_t got = 0;
    while (got < IMAGE_SIZE) {
        ssize_t n = read(fd, img->on_file + got, IMAGE_SIZE - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += (size_t)n;
    }
    img->size = (uint32_t)got;
    return (ssize_t)got;
}

// Reads the file and closes it: a read-only image, a FIFO, and a write-back
// image that will be refused anyway.
static ssize_t image_read_once(image_t *img, const char *path, image_kind_t kind) {
    int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    ssize_t got = fstat(fd, &st) == 0 ? image_read(img, fd) : -1;
    int error = errno;
    close(fd);
    if (got < 0) {
        errno = error;
        return -1;
    }
    img->kind = kind;
    img->fifo = S_ISFIFO(st.st_mode);
    img->dev = st.st_dev;
    img->ino = st.st_ino;
    img->file_size = S_ISREG(st.st_mode) ? st.st_size : -1;
    return got;
}

// Opens path for reading and writing without waiting on a device; for
// reading only when writing is not allowed (the reason in *error).
static int image_open_rw(const char *path, int *error) {
    *error = 0;
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
        *error = errno;
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd >= 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) {
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        }
    }
    return fd;
}

// How often a write-back load opens and locks the file again when its name
// turned out to mean another file by the time the lock was held; after that
// many the image is refused (it keeps being replaced).
enum { IMAGE_LOCK_ATTEMPTS = 100 };

// What image_load_attempt gives when the name turned out to mean another
// file than the one opened: close and open again.
enum : ssize_t { IMAGE_LOAD_AGAIN = -2 };

// One open, lock and read of a write-back image that is no FIFO by its
// name: the bytes read (a load refused for its lock included), -1 with
// errno set, or IMAGE_LOAD_AGAIN.  The descriptor is kept only for an image
// loaded under its lock; every other way out closes it at the one exit.
static ssize_t image_load_attempt(image_t *img, const char *path, image_t *replacing) {
    int error;
    int fd = image_open_rw(path, &error);
    if (fd < 0) {
        return -1;
    }
    ssize_t got = -1;
    struct stat st;
    struct stat now;
    if (fstat(fd, &st) != 0) {
        goto close_fd;
    }
    if (S_ISFIFO(st.st_mode)) {  // swapped in since the stat
        got = IMAGE_LOAD_AGAIN;
        goto close_fd;
    }
    img->kind = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ? IMAGE_IN_PLACE : IMAGE_STREAM;
    img->dev = st.st_dev;
    img->ino = st.st_ino;
    img->file_size = S_ISREG(st.st_mode) ? st.st_size : -1;
    if (replacing && replacing->fd >= 0 && image_is_file(replacing, &st)) {
        image_release(replacing);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Loaded all the same, so start-up goes on to its checks in
        // their order; prepare refuses it.
        img->refusal = errno == EWOULDBLOCK ? IMAGE_BUSY : IMAGE_LOCK_FAILED;
        img->error = errno;
        got = image_read(img, fd);
        goto close_fd;
    }
    // Another writer may have put a new file under the name between the
    // open and the lock; then the lock is on a file nobody uses.
    if (stat(path, &now) != 0 || !image_is_file(img, &now)) {
        got = IMAGE_LOAD_AGAIN;
        goto close_fd;
    }
    got = image_read(img, fd);
    if (got < 0) {
        image_release(img);  // holds no descriptor yet: errno stays
        goto close_fd;
    }
    img->fd = fd;
    if (error) {
        img->refusal = IMAGE_NOT_WRITABLE;
        img->error = error;
    }
    return got;

close_fd:
    int saved = errno;
    close(fd);
    errno = saved;
    return got;
}

// image_load's work, which leaves the state to it.
static ssize_t image_load_file(image_t *img, const char *path, bool writeback,
                               image_t *replacing) {
    if (!writeback) {
        return image_read_once(img, path, IMAGE_READ_ONLY);
    }
    for (int attempt = 0; attempt < IMAGE_LOCK_ATTEMPTS; attempt++) {
        // A FIFO opened for writing here would make this process its reader
        // and writer at once; it is read as without write-back.
        struct stat probe;
        if (stat(path, &probe) != 0) {
            return -1;
        }
        if (S_ISFIFO(probe.st_mode)) {
            return image_read_once(img, path, IMAGE_STREAM);
        }
        ssize_t got = image_load_attempt(img, path, replacing);
        if (got != IMAGE_LOAD_AGAIN) {
            return got;
        }
    }
    ssize_t got = image_read_once(img, path, IMAGE_IN_PLACE);
    img->refusal = IMAGE_KEEPS_CHANGING;
    return got;
}

ssize_t image_load(image_t *img, const char *path, bool writeback, image_t *replacing) {
    image_release(img);
    ssize_t got = image_load_file(img, path, writeback, replacing);
    if (got < 0) {
        image_release(img);  // no descriptor is kept on failure: errno stays
        return -1;
    }
    img->state = writeback ? IMAGE_STATE_OPEN : IMAGE_STATE_READ_ONLY;
    check_image_state(img);
    return got;
}

// --- Before the guest runs --------------------------------------------------

// The refusals: each writes its one-line message into message (size bytes)
// through refuse (panic.h) and gives -1.

static int image_refuse_in_use(char *message, size_t size, const char *path) {
    return refuse(message, size, "Error: Disk image in use by another cpmbox: %s\n",
                  quote_host(path).c_str());
}

static int image_refuse_lock_failed(char *message, size_t size, const char *path, int error) {
    return refuse(message, size, "Error: Cannot lock disk image: %s (%s)\n",
                  quote_host(path).c_str(), quote_host(strerror(error)).c_str());
}

static int image_refuse_keeps_being_replaced(char *message, size_t size, const char *path) {
    return refuse(message, size,
                  "Error: Cannot lock disk image: %s (it keeps being replaced)\n",
                  quote_host(path).c_str());
}

// what: the step that failed ("file not writable", "open for writing", ...).
static int image_refuse_cannot_write_back(char *message, size_t size, const char *path,
                                          const char *what, int error) {
    return refuse(message, size, "Error: Cannot write back disk image: %s (%s: %s)\n",
                  quote_host(path).c_str(), what, quote_host(strerror(error)).c_str());
}

static int image_refuse_fifo_without_reader(char *message, size_t size, const char *path) {
    return refuse(message, size,
                  "Error: Cannot write back disk image: %s (a FIFO with no reader)\n",
                  quote_host(path).c_str());
}

static int image_refuse_no_longer_the_file_read(char *message, size_t size, const char *path) {
    return refuse(message, size,
                  "Error: Cannot write back disk image: %s (no longer the file that "
                  "was read)\n",
                  quote_host(path).c_str());
}

// Temporary files were named ".BASE.PID-SERIAL-CLOCK.tmp", BASE cut to 200
// bytes; the pid says whose it is.
enum { IMAGE_TEMP_BASE_MAX = 200, IMAGE_TEMP_NUMBERS = 3 };

// The pid in such a temporary file name for base, or 0 when the name is
// anything else.
static long image_temp_pid(const char *name, const char *base) {
    size_t base_length = strnlen(base, IMAGE_TEMP_BASE_MAX);
    if (name[0] != '.' || strncmp(name + 1, base, base_length) != 0 ||
        name[1 + base_length] != '.') {
        return 0;
    }
    const char *p = name + base_length + 2;
    long pid = 0;
    for (int field = 0; field < IMAGE_TEMP_NUMBERS; field++) {
        if (*p < '0' || *p > '9') {
            return 0;
        }
        char *end;
        errno = 0;
        long value = strtol(p, &end, 10);
        if (errno != 0) {
            return 0;
        }
        if (field == 0) {
            pid = value;
        }
        p = end;
        if (field < IMAGE_TEMP_NUMBERS - 1 && *p++ != '-') {
            return 0;
        }
    }
    if (strcmp(p, ".tmp") != 0 || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    return pid;
}

// Removes the temporary files that earlier versions of cpmbox, killed in the
// middle of a write-back, left beside the image: only regular files named
// exactly by that pattern for this image, and only when their process no
// longer exists.  The directory is that of the file the path resolves to.
static void image_remove_stale_temps(const char *path) {
    char target[PATH_MAX];
    if (!realpath(path, target)) {
        return;
    }
    char *slash = strrchr(target, '/');
    if (!slash) {
        return;
    }
    const char *base = slash + 1;
    char dir[PATH_MAX];
    size_t n = slash == target ? 1 : (size_t)(slash - target);
    memcpy(dir, target, n);
    dir[n] = '\0';
    DIR *listing = opendir(dir);
    if (!listing) {
        return;
    }
    int dir_fd = dirfd(listing);
    while (dirent *entry = readdir(listing)) {
        long pid = image_temp_pid(entry->d_name, base);
        struct stat temp;
        if (pid == 0 || fstatat(dir_fd, entry->d_name, &temp, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(temp.st_mode)) {
            continue;
        }
        if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
            unlinkat(dir_fd, entry->d_name, 0);
        }
    }
    closedir(listing);
}

// A FIFO's write end, opened without waiting: with no reader it fails
// (ENXIO) instead of hanging.  Kept open, so the reader sees no end of file
// before the disk comes.
static int image_open_fifo(image_t *img, const char *path, char *message, size_t size) {
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENXIO) {
        return image_refuse_fifo_without_reader(message, size, path);
    }
    if (fd < 0) {
        return image_refuse_cannot_write_back(message, size, path, "open for writing", errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !image_is_file(img, &st)) {
        close(fd);
        return image_refuse_no_longer_the_file_read(message, size, path);
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int error = errno;
        close(fd);
        return image_refuse_cannot_write_back(message, size, path, "fcntl", error);
    }
    img->fd = fd;
    return 0;
}

// image_prepare's work, which leaves the state to it.
static int image_prepare_file(image_t *img, const char *path, char *message, size_t size) {
    switch (img->refusal) {
    case IMAGE_FINE:
        break;
    case IMAGE_BUSY:
        return image_refuse_in_use(message, size, path);
    case IMAGE_LOCK_FAILED:
        return image_refuse_lock_failed(message, size, path, img->error);
    case IMAGE_KEEPS_CHANGING:
        return image_refuse_keeps_being_replaced(message, size, path);
    case IMAGE_NOT_WRITABLE:
        return image_refuse_cannot_write_back(message, size, path, "file not writable", img->error);
    }
    if (img->fifo) {
        if (img->fd >= 0) {
            return 0;
        }
        return image_open_fifo(img, path, message, size);
    }
    if (img->kind == IMAGE_IN_PLACE) {
        image_remove_stale_temps(path);
    }
    return 0;
}

int image_prepare(image_t *img, const char *path, char *message, size_t size) {
    check_image_state(img);
    int result = image_prepare_file(img, path, message, size);
    if (result == 0) {
        img->state = IMAGE_STATE_PREPARED;
        check_image_state(img);
    }
    return result;
}

// --- Writing ----------------------------------------------------------------

// The ends of a run in the middle of a write, each with its message; the
// hold on the stop signals goes as stop_hold_t's rule says (stop.h).

// what: the step that failed ("write", "fdatasync", ...).
[[noreturn]] static void image_panic_write_back_failed(const char *path, const char *what,
                                                       int error) {
    panic("Error: Failed to write back disk image: %s (%s: %s)\n", quote_host(path).c_str(), what,
          quote_host(strerror(error)).c_str());
}

// A stop signal came while a stream took nothing: its reader has part of
// the disk at most.
[[noreturn]] static void image_panic_write_back_stopped(const char *path) {
    panic("Error: Failed to write back disk image: %s (write: stopped before the whole disk "
          "went out)\n",
          quote_host(path).c_str());
}

// what: the change that was seen.
[[noreturn]] static void image_panic_changed_by_another_program(const char *path,
                                                                const char *what) {
    panic("Error: Disk image %s was changed by another program (%s); the run ends without "
          "writing over it\n",
          quote_host(path).c_str(), what);
}

// The name leads nowhere now (error: why).
[[noreturn]] static void image_panic_name_lost(const char *path, int error) {
    panic("Error: Disk image %s no longer names the file cpmbox opened (%s); the run ends "
          "without writing\n",
          quote_host(path).c_str(), quote_host(strerror(error)).c_str());
}

[[noreturn]] static void image_panic_name_replaced(const char *path) {
    panic("Error: Disk image %s no longer names the file cpmbox opened (another file is there "
          "now); the run ends without writing\n",
          quote_host(path).c_str());
}

// The device and inode the path now leads to.  Only those are asked for:
// on hosts with fine-grained timestamps, asking for a file's times makes
// its next write carry a new one, and fdatasync then writes the inode too,
// a second host page per guest sector.
static int image_name_stat(const char *path, struct stat *st) {
#ifdef STATX_INO
    struct statx x;
    if (statx(AT_FDCWD, path, 0, STATX_INO, &x) == 0) {
        st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
        st->st_ino = (ino_t)x.stx_ino;
        return 0;
    }
    if (errno != ENOSYS) {
        return -1;
    }
#endif
    return stat(path, st);
}

// Invariant 4, the name: it still resolves to the file that was opened.
static void image_check_name(const image_t *img, const char *path) {
    struct stat now;
    if (image_name_stat(path, &now) != 0) {
        image_panic_name_lost(path, errno);
    }
    if (!image_is_file(img, &now)) {
        image_panic_name_replaced(path);
    }
}

// Writes all count bytes: at offset, or where the file stands when offset is
// -1 (a FIFO or a character device, which cannot seek, and which is written
// without blocking, so that a reader that takes nothing is waited for in a
// wait that gives way to a stop).  -1 with errno set when it fails; EINTR
// means a stop signal came while the stream was full, the rest unwritten.
static int image_write_all(int fd, const uint8_t *bytes, size_t count, off_t offset) {
    while (count > 0) {
        ssize_t done =
            offset < 0 ? write(fd, bytes, count) : image_pwrite(fd, bytes, count, offset);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (offset < 0 && errno == EAGAIN) {
                if (stop_wait(fd, POLLOUT, -1) == STOP_WAIT_STOPPED) {
                    errno = EINTR;
                    return -1;
                }
                continue;
            }
            return -1;
        }
        if (done == 0) {
            errno = EIO;
            return -1;
        }
        bytes += done;
        if (offset >= 0) {
            offset += done;
        }
        count -= (size_t)done;
    }
    return 0;
}

// Writes count bytes at offset and flushes them: nullptr when both are
// done, else the step that failed ("write", "fdatasync") with errno set.
static const char *image_write_flushed(int fd, const uint8_t *bytes, size_t count, off_t offset) {
    if (image_write_all(fd, bytes, count, offset) != 0) {
        return "write";
    }
    if (fdatasync(fd) != 0) {
        return "fdatasync";
    }
    return nullptr;
}

// A write-back image that was refused, or never prepared, has no descriptor
// to write through.
static void image_check_open(const image_t *img, const char *path) {
    if (img->fd < 0 || img->refusal != IMAGE_FINE) {
        image_panic_write_back_failed(path, "open",
                                      img->refusal == IMAGE_FINE ? EBADF : img->error);
    }
}

// Invariant 5, with the signals already held off.
static void image_grow_held(image_t *img, const char *path, const uint8_t *disk) {
    image_check_name(img, path);
    struct stat st;
    if (fstat(img->fd, &st) != 0) {
        image_panic_write_back_failed(path, "stat", errno);
    }
    if (st.st_size != (off_t)img->size) {
        char what[64];
        snprintf(what, sizeof what, "it is no longer %u bytes long", (unsigned)img->size);
        image_panic_changed_by_another_program(path, what);
    }
    uint32_t from = img->size;
    if (const char *what = image_write_flushed(img->fd, disk + from, IMAGE_SIZE - from, from)) {
        int error = errno;
        if (ftruncate(img->fd, from) == 0) {
            fdatasync(img->fd);
        }
        image_panic_write_back_failed(path, what, error);
    }
    memcpy(img->on_file + from, disk + from, IMAGE_SIZE - from);
    img->size = IMAGE_SIZE;
}

static bool image_needs_growth(const image_t *img) {
    return img->kind == IMAGE_IN_PLACE && !img->fifo && img->size < IMAGE_SIZE && img->fd >= 0 &&
           img->refusal == IMAGE_FINE;
}

// Invariant 8: a FIFO or a character device gets the whole disk.
static void image_write_stream(image_t *img, const char *path, const uint8_t *disk) {
    image_check_name(img, path);
    if (!img->fifo) {
        lseek(img->fd, 0, SEEK_SET);  // where a device has a position, from its start again
    }
    // The descriptor is this process's own open of the stream (invariant 2),
    // so making it non-blocking changes nobody else's.
    int flags = fcntl(img->fd, F_GETFL);
    if (flags < 0 || fcntl(img->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        image_panic_write_back_failed(path, "fcntl", errno);
    }
    if (image_write_all(img->fd, disk, IMAGE_SIZE, -1) != 0) {
        if (errno == EINTR) {
            image_panic_write_back_stopped(path);
        }
        image_panic_write_back_failed(path, "write", errno);
    }
    // Character devices and FIFOs have nothing to flush (EINVAL).
    if (fsync(img->fd) != 0 && errno != EINVAL) {
        image_panic_write_back_failed(path, "fsync", errno);
    }
}

// Invariant 4, the bytes: the sector on file is as cpmbox left it.  Bytes
// past the end of a short block device are not there to compare.
static void image_check_sector(const image_t *img, const char *path, uint32_t offset) {
    uint8_t now[IMAGE_SECTOR_SIZE];
    size_t want = offset >= img->size ? 0 : img->size - offset;
    if (want > IMAGE_SECTOR_SIZE) {
        want = IMAGE_SECTOR_SIZE;
    }
    size_t got = 0;
    while (got < want) {
        ssize_t n = pread(img->fd, now + got, want - got, (off_t)offset + (off_t)got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            image_panic_write_back_failed(path, "read", errno);
        }
        if (n == 0) {
            break;
        }
        got += (size_t)n;
    }
    if (got != want || memcmp(now, img->on_file + offset, want) != 0) {
        char what[96];
        snprintf(what, sizeof what, "the sector at byte %u is not as cpmbox last read or wrote it",
                 (unsigned)offset);
        image_panic_changed_by_another_program(path, what);
    }
}

void image_write(image_t *img, const char *path, const uint8_t *disk, uint32_t offset) {
    check_image_state(img);
    const uint8_t *bytes = disk + offset;
    stop_hold_t held;
    image_check_open(img, path);
    if (img->kind == IMAGE_STREAM) {
        image_write_stream(img, path, disk);
        img->state = IMAGE_STATE_WRITTEN;
        return;
    }
    if (image_needs_growth(img)) {
        struct stat st;
        // A block device has the size it has.
        if (fstat(img->fd, &st) == 0 && S_ISREG(st.st_mode)) {
            image_grow_held(img, path, disk);
        }
    }
    image_check_name(img, path);
    image_check_sector(img, path, offset);
    if (const char *what = image_write_flushed(img->fd, bytes, IMAGE_SECTOR_SIZE, offset)) {
        int error = errno;
        // A write that failed partway may have changed part of the sector:
        // the old bytes go back if the host takes them.
        if (offset + IMAGE_SECTOR_SIZE <= img->size &&
            image_write_all(img->fd, img->on_file + offset, IMAGE_SECTOR_SIZE, offset) == 0) {
            fdatasync(img->fd);
        }
        image_panic_write_back_failed(path, what, error);
    }
    memcpy(img->on_file + offset, bytes, IMAGE_SECTOR_SIZE);
    img->state = IMAGE_STATE_WRITTEN;
    check_image_state(img);
}
