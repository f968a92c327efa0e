// Virtual disk drives and their image files.
//
// Design notes
//
// Each of the four drives holds its whole disk in memory; the image file on
// the host is read once, at start-up, and written only by write-back.  The
// guest reaches a drive only through whole-sector reads and writes from the
// disk controller.
//
// Invariants:
//
//   1. data[] always holds the disk as the guest last saw it: a sector write
//      changes memory first, and after start-up nothing else ever changes a
//      drive.
//   2. A sector outside 77 tracks x 26 sectors (or a drive above D) is never
//      touched: the operation returns -1 and the controller reports status 1.
//   3. The image file changes only where the guest wrote.  Each drive keeps
//      the file's own bytes as loaded and marks every sector the guest writes;
//      a write-back writes data[] for the marked sectors and the file's own
//      bytes for all others, the system area included (in memory it holds the
//      running system, for warm boots).  Where a short file had no bytes the
//      disk is written as the guest sees it, so the file grows to a whole disk.
//   4. An image file is never rewritten in place.  Write-back creates a
//      temporary file in the image's own directory, writes the whole disk and
//      anything the old file held beyond it, gives it the image's owner, group
//      and permission bits, syncs it and renames it over the image.  At every
//      instant the path names either the complete old image or the complete
//      new one.  The exceptions are written into in place, with the same
//      checked writes and sync: an image that is not a regular file (a rename
//      would replace a device node itself), and one with more than one hard
//      link (a rename would split it from its other names).
//   5. Every failure of a write-back (no temporary file, a short write, a
//      failed sync or rename) ends the program with a message naming the file
//      and the reason, after removing the temporary file; the old image is
//      left exactly as it was.
//   6. The signals that end the program are held off while a write-back runs,
//      so Ctrl-C never cuts one in half; they take effect right after it.
//   7. A symbolic link stays a link: its target is what gets replaced, with
//      the target's owner and permission bits.
//   8. One writer per image.  disk_writeback_prepare, before the guest runs,
//      refuses one file on two drives when either writes it back (compared by
//      device and inode, so any path, link or hard link counts), and takes an
//      advisory lock (flock) on the file of every write-back drive for the
//      whole run, so a second cpmbox asking for write-back is refused.  The
//      lock moves with the image: the temporary file is locked before the
//      rename makes it the image, and the old one let go only after.  A FIFO
//      is not locked (holding it open would make this process its reader).
//
// A drive moves through these states:
//
//   EMPTY      every byte 0xE5, no file name (disk_init)
//   LOADED     the start of data[] from a file; write-back on or off
//   PREPARED   a write-back drive checked, locked, stale temporary files of
//              dead processes removed (disk_writeback_prepare)
//   SYSTEM     the system area (track 0 sector 2 to track 1 sector 19)
//              overwritten with the CP/M image from memory (disk_sys_write);
//              in memory only, never written back unless the guest writes it
//   WRITTEN    after a sector write; with write-back on, the file now holds
//              the sectors written so far and its own bytes elsewhere (plus
//              its old tail), otherwise nothing is saved
//
// A load over a LOADED drive (two options for one drive) puts the new file
// over the old bytes: a shorter file leaves the old tail in place, which the
// guest then sees where the new file has no bytes of its own.

#include "disk.h"

#include "folder.h"
#include "main.h"
#include "mem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

enum : uint32_t { DISK_SECTORS_PER_DISK = DISK_TRACKS * DISK_SECTORS };

static disk_t disk[DISK_DRIVES];

// What a drive knows about its image file beyond disk_t.
struct disk_file_t {
    bool loaded;
    dev_t dev;  // the file read at load time, for telling two paths to one file
    ino_t ino;
    uint32_t own_size;          // how many bytes of the disk the file had
    uint8_t own[DISK_SIZE];     // the file's own bytes, as loaded
    uint8_t written[DISK_SECTORS_PER_DISK];  // sectors the guest wrote since start-up
    int lock_fd = -1;  // holds the lock of a write-back drive for the whole run
    int fifo_fd = -1;  // a FIFO's write end from the start-up check, for the first write-back
};

static disk_file_t disk_file[DISK_DRIVES];
static disk_write_fn disk_write = ::write;

// The signal mask from before a write-back, put back before any exit from it.
static sigset_t disk_saved_mask;

// Staging area for a load, so that a file that fails halfway through leaves
// the drive as it was; and the disk as it goes to the file at write-back.
static uint8_t disk_load_buffer[DISK_SIZE];
static uint8_t disk_out[DISK_SIZE];

void disk_set_write_fn(disk_write_fn fn) { disk_write = fn ? fn : ::write; }

const disk_t *disk_get(uint8_t drive) { return drive < DISK_DRIVES ? &disk[drive] : nullptr; }

static void disk_close(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Forgets the file behind a drive: its locks and descriptors go.
static void disk_file_release(disk_file_t *f) {
    disk_close(&f->lock_fd);
    disk_close(&f->fifo_fd);
    f->loaded = false;
}

void disk_init() {
    for (uint8_t k = 0; k < DISK_DRIVES; k++) {
        memset(disk[k].data, 0xE5, sizeof disk[k].data);
        disk_file_release(&disk_file[k]);
        memset(disk_file[k].written, 0, sizeof disk_file[k].written);
        folder_close(k);
    }
}

// Reads up to one disk from fd, freshly opened, into the staging buffer.
// The number of bytes, or -1.
static ssize_t disk_read_file(int fd) {
    size_t got = 0;
    while (got < DISK_SIZE) {
        ssize_t n = read(fd, disk_load_buffer + got, DISK_SIZE - got);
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
    return (ssize_t)got;
}

// Puts what disk_read_file staged into the drive, as the file's own bytes.
static void disk_take_file(uint8_t drive, size_t got, const struct stat *st) {
    disk_file_t *f = &disk_file[drive];
    memcpy(disk[drive].data, disk_load_buffer, got);
    memcpy(f->own, disk_load_buffer, got);
    f->own_size = (uint32_t)got;
    f->dev = st->st_dev;
    f->ino = st->st_ino;
    f->loaded = true;
    memset(f->written, 0, sizeof f->written);
}

int disk_image_load(uint8_t drive, const char *path, uint8_t writeback) {
    if (drive >= DISK_DRIVES) {
        return -1;
    }
    size_t path_length = strlen(path);
    if (path_length >= sizeof disk[drive].filename) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A folder drive: the folder module reads it in disk_writeback_prepare
    // and writes it back.
    if (folder_is_folder(path)) {
        if (folder_open(drive, path, writeback != 0, disk[drive].data) != 0) {
            return -1;
        }
        disk_file_release(&disk_file[drive]);
        disk[drive].writeback = writeback;
        memcpy(disk[drive].filename, path, path_length + 1);
        return 0;
    }
    int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    ssize_t got = fstat(fd, &st) == 0 ? disk_read_file(fd) : -1;
    close(fd);
    if (got < 0) {
        return -1;
    }
    folder_close(drive);
    disk_file_release(&disk_file[drive]);
    disk_take_file(drive, (size_t)got, &st);
    disk[drive].writeback = writeback;
    memcpy(disk[drive].filename, path, path_length + 1);
    return 0;
}

void disk_sys_write(const uint8_t *mem, uint16_t address, uint16_t length) {
    for (disk_t &d : disk) {
        mem_read_area(mem, address, d.data + DISK_SYSTEM_OFFSET, length);
    }
}

static bool disk_valid(uint8_t drive, uint8_t track, uint8_t sector) {
    return drive < DISK_DRIVES && track < DISK_TRACKS && sector >= 1 && sector <= DISK_SECTORS;
}

static uint32_t disk_sector_index(uint8_t track, uint8_t sector) {
    return (uint32_t)DISK_SECTORS * track + sector - 1;
}

static uint32_t disk_offset(uint8_t track, uint8_t sector) {
    return disk_sector_index(track, sector) * DISK_SECTOR_SIZE;
}

int disk_sector_read(uint8_t drive, uint8_t track, uint8_t sector, uint8_t *mem, uint16_t address) {
    if (!disk_valid(drive, track, sector)) {
        return -1;
    }
    mem_write_area(mem, address, disk[drive].data + disk_offset(track, sector), DISK_SECTOR_SIZE);
    return 0;
}

// --- Paths and temporary files ----------------------------------------------

// The file a path resolves to, symbolic links followed; a path that no
// longer resolves (the image was removed) as given.  False if it does not fit.
static bool disk_target(const char *path, char *target) {
    if (realpath(path, target)) {
        return true;
    }
    if (strlen(path) >= PATH_MAX) {
        return false;
    }
    strcpy(target, path);
    return true;
}

// Splits a path into its directory and the base name within it.
static const char *disk_split(const char *path, char *dir) {
    const char *slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
        return path;
    }
    size_t n = (size_t)(slash - path);
    if (n == 0) {
        n = 1;  // the root directory
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    return slash + 1;
}

// Whether a write-back goes into the file in place instead of replacing it
// (see disk_writeback_in_place): a device, a FIFO, or a file with more than
// one hard link.
static bool disk_in_place(const struct stat *st) {
    return !S_ISREG(st->st_mode) || st->st_nlink > 1;
}

// Opens a file written in place without waiting: a FIFO nobody reads fails
// (ENXIO) instead of hanging.
static int disk_open_in_place(const char *target) {
    return open(target, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Temporary files are named ".BASE.PID-SERIAL-CLOCK.tmp", BASE cut to 200
// bytes so the whole name fits; the pid says whose it is.
enum { DISK_TEMP_BASE_MAX = 200 };

// Creates a new temporary file for base in dir_fd.  The descriptor, or -1
// with errno set (name[0] is then empty).
static int disk_temp_create(int dir_fd, const char *base, mode_t mode, char *name, size_t size) {
    static unsigned serial;
    for (int attempt = 0; attempt < 100; attempt++) {
        snprintf(name, size, ".%.*s.%ld-%u-%ld.tmp", (int)DISK_TEMP_BASE_MAX, base, (long)getpid(),
                 ++serial, (long)(clock() & 0xFFFF));
        int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    name[0] = '\0';
    return -1;
}

// The pid in a temporary file name made by disk_temp_create for base, or 0
// when the name is anything else.
static long disk_temp_pid(const char *name, const char *base) {
    size_t base_length = strnlen(base, DISK_TEMP_BASE_MAX);
    if (name[0] != '.' || strncmp(name + 1, base, base_length) != 0 || name[1 + base_length] != '.') {
        return 0;
    }
    const char *p = name + base_length + 2;
    long pid = 0;
    for (int field = 0; field < 3; field++) {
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
        if (field < 2 && *p++ != '-') {
            return 0;
        }
    }
    if (strcmp(p, ".tmp") != 0 || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    return pid;
}

// --- Write-back -------------------------------------------------------------
//
// The image is never rewritten in place: the new disk goes to a temporary file
// in the image's own directory, is synced, and then renamed over the image.
// Whatever fails, and whenever the program is stopped, the old image is left
// whole.  A symbolic link is followed so the link stays and its target is
// replaced; owner, group, permission bits and any bytes beyond the disk are
// carried over.

struct disk_writeback_t {
    const char *name;           // the path as loaded, for messages
    char target[PATH_MAX];      // the file the path resolves to
    const char *base;           // its name in its directory (within target), set with dir_fd
    char temp_name[NAME_MAX + 1];
    int dir_fd;
    int temp_fd;
};

[[noreturn]] static void disk_writeback_fail(disk_writeback_t *wb, const char *what, int error) {
    if (wb->temp_fd >= 0) {
        close(wb->temp_fd);
    }
    if (wb->temp_name[0]) {
        unlinkat(wb->dir_fd, wb->temp_name, 0);
    }
    if (wb->dir_fd >= 0) {
        close(wb->dir_fd);
    }
    sigprocmask(SIG_SETMASK, &disk_saved_mask, nullptr);
    panic("Error: Failed to write back disk image: %s (%s: %s)\n", wb->name, what, strerror(error));
}

[[noreturn]] static void disk_writeback_no_temp(disk_writeback_t *wb) {
    if (wb->dir_fd >= 0) {
        close(wb->dir_fd);
    }
    sigprocmask(SIG_SETMASK, &disk_saved_mask, nullptr);
    panic("fopen() failed for: %s\n", wb->name);
}

static int disk_write_all(int fd, const uint8_t *bytes, size_t count) {
    while (count > 0) {
        ssize_t done = disk_write(fd, bytes, count);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (done == 0) {
            errno = EIO;
            return -1;
        }
        bytes += done;
        count -= (size_t)done;
    }
    return 0;
}

// The disk as it goes to the file: the sectors the guest wrote, the file's
// own bytes everywhere else, and the disk as the guest sees it where the
// file had none.
static const uint8_t *disk_writeback_bytes(uint8_t drive) {
    const disk_file_t *f = &disk_file[drive];
    memcpy(disk_out, disk[drive].data, DISK_SIZE);
    uint32_t own_size = f->loaded ? f->own_size : 0;
    for (uint32_t k = 0; k < DISK_SECTORS_PER_DISK; k++) {
        uint32_t start = k * DISK_SECTOR_SIZE;
        if (f->written[k] || start >= own_size) {
            continue;
        }
        uint32_t end = start + DISK_SECTOR_SIZE < own_size ? start + DISK_SECTOR_SIZE : own_size;
        memcpy(disk_out + start, f->own + start, end - start);
    }
    return disk_out;
}

// Opens the directory of the resolved target and creates the temporary file
// beside it, with the old image's owner, group and permission bits.
static void disk_writeback_open(disk_writeback_t *wb, const struct stat *old, bool exists) {
    char dir[PATH_MAX];
    wb->base = disk_split(wb->target, dir);
    wb->dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (wb->dir_fd < 0) {
        disk_writeback_no_temp(wb);
    }
    mode_t mode = exists ? (old->st_mode & 07777) : 0666;
    wb->temp_fd = disk_temp_create(wb->dir_fd, wb->base, exists ? 0600 : mode, wb->temp_name,
                                   sizeof wb->temp_name);
    if (wb->temp_fd < 0) {
        disk_writeback_no_temp(wb);
    }
    if (!exists) {
        return;
    }
    // The owner and group go on where the process may set them (root, or
    // a group of its own); otherwise the file is the process's, as any new
    // file would be.  Before the mode, since a change of owner clears the
    // set-id bits.
    if (old->st_uid != geteuid() || old->st_gid != getegid()) {
        int ignored = fchown(wb->temp_fd, old->st_uid, old->st_gid);
        (void)ignored;
    }
    // Created 0600 so nobody sees a half-written file under wider rights; the
    // image's own bits go on before it takes the image's place.
    if (fchmod(wb->temp_fd, mode) != 0) {
        disk_writeback_fail(wb, "chmod", errno);
    }
}

// Bytes past the disk belong to whatever else the user keeps in the file;
// they are copied over unchanged.
static void disk_writeback_tail(disk_writeback_t *wb) {
    int old_fd = open(wb->target, O_RDONLY | O_CLOEXEC);
    if (old_fd < 0) {
        disk_writeback_fail(wb, "open", errno);
    }
    uint8_t block[65536];
    off_t offset = DISK_SIZE;
    for (;;) {
        ssize_t got = pread(old_fd, block, sizeof block, offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            int error = errno;
            close(old_fd);
            disk_writeback_fail(wb, "read", error);
        }
        if (got == 0) {
            break;
        }
        if (disk_write_all(wb->temp_fd, block, (size_t)got) != 0) {
            int error = errno;
            close(old_fd);
            disk_writeback_fail(wb, "write", error);
        }
        offset += got;
    }
    close(old_fd);
}

// A device or a FIFO cannot be replaced by a rename without putting a plain
// file where its node was (as root, "-A /dev/null" would leave a regular file
// in /dev), and a file with a second hard link would lose it; so the disk
// goes into the file in place, from its start, leaving any tail as it is.  A
// FIFO nobody reads cannot be opened: waiting for a reader here would hang
// with the stop signals held off.
static void disk_writeback_in_place(disk_writeback_t *wb, uint8_t drive) {
    disk_file_t *f = &disk_file[drive];
    int fd = f->fifo_fd;
    f->fifo_fd = -1;
    if (fd < 0) {
        fd = disk_open_in_place(wb->target);
    }
    if (fd < 0) {
        disk_writeback_no_temp(wb);
    }
    wb->temp_fd = fd;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        disk_writeback_fail(wb, "fcntl", errno);
    }
    if (disk_write_all(fd, disk_writeback_bytes(drive), DISK_SIZE) != 0) {
        disk_writeback_fail(wb, "write", errno);
    }
    // Character devices and FIFOs have nothing to sync (EINVAL).
    if (fsync(fd) != 0 && errno != EINVAL) {
        disk_writeback_fail(wb, "fsync", errno);
    }
    wb->temp_fd = -1;
    if (close(fd) != 0) {
        disk_writeback_fail(wb, "close", errno);
    }
}

static void disk_writeback(uint8_t drive) {
    const disk_t *d = &disk[drive];
    disk_file_t *f = &disk_file[drive];
    disk_writeback_t wb;
    wb.name = d->filename;
    wb.temp_name[0] = '\0';
    wb.dir_fd = -1;
    wb.temp_fd = -1;

    if (!disk_target(d->filename, wb.target)) {
        disk_writeback_no_temp(&wb);
    }
    struct stat old;
    bool exists = stat(wb.target, &old) == 0;
    // Renaming would replace a file that the user cannot write to; the image
    // stays read-only as it would with a plain rewrite.
    if (exists && faccessat(AT_FDCWD, wb.target, W_OK, AT_EACCESS) != 0) {
        disk_writeback_no_temp(&wb);
    }
    if (exists && disk_in_place(&old)) {
        disk_writeback_in_place(&wb, drive);
        return;
    }
    disk_writeback_open(&wb, &old, exists);
    if (disk_write_all(wb.temp_fd, disk_writeback_bytes(drive), DISK_SIZE) != 0) {
        disk_writeback_fail(&wb, "write", errno);
    }
    if (exists && old.st_size > (off_t)DISK_SIZE) {
        disk_writeback_tail(&wb);
    }
    if (fsync(wb.temp_fd) != 0) {
        disk_writeback_fail(&wb, "fsync", errno);
    }
    // The lock goes with the image: the new file is locked before the rename
    // makes it the image, so another cpmbox never finds it free, and the old
    // one is let go only once it is no longer the image.  The descriptor
    // that wrote the file stays open to hold the lock; the sync above has
    // already reported what a close could.
    int fd = wb.temp_fd;
    bool holds_lock = f->lock_fd >= 0;
    if (holds_lock) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            disk_writeback_fail(&wb, "lock", errno);
        }
    } else {
        wb.temp_fd = -1;
        if (close(fd) != 0) {
            disk_writeback_fail(&wb, "close", errno);
        }
    }
    if (renameat(wb.dir_fd, wb.temp_name, wb.dir_fd, wb.base) != 0) {
        disk_writeback_fail(&wb, "rename", errno);
    }
    if (holds_lock) {
        close(f->lock_fd);
        f->lock_fd = fd;
    }
    struct stat now;
    if (fstatat(wb.dir_fd, wb.base, &now, 0) == 0) {
        f->dev = now.st_dev;
        f->ino = now.st_ino;
    }
    // The rename itself is made durable on a best-effort basis: the image is
    // complete under either name whatever happens now.
    fsync(wb.dir_fd);
    close(wb.dir_fd);
}

int disk_sector_write(uint8_t drive, uint8_t track, uint8_t sector, const uint8_t *mem,
                      uint16_t address) {
    if (!disk_valid(drive, track, sector)) {
        return -1;
    }
    disk_t *d = &disk[drive];
    mem_read_area(mem, address, d->data + disk_offset(track, sector), DISK_SECTOR_SIZE);
    if (folder_has(drive)) {
        folder_sector_written(drive, track, sector);
        return 0;
    }
    disk_file[drive].written[disk_sector_index(track, sector)] = 1;
    if (d->writeback) {
        // Signals that end the program wait until the file is complete; the
        // run loop acts on them right after this instruction.
        sigset_t block = *main_stop_signals();
        sigaddset(&block, SIGTSTP);
        sigprocmask(SIG_BLOCK, &block, &disk_saved_mask);
        disk_writeback(drive);
        sigprocmask(SIG_SETMASK, &disk_saved_mask, nullptr);
    }
    return 0;
}

// --- Before the guest runs --------------------------------------------------

static char *disk_message;
static size_t disk_message_size;

__attribute__((format(printf, 1, 2))) static int disk_refuse(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(disk_message, disk_message_size, format, args);
    va_end(args);
    return -1;
}

static int disk_cannot_write(const char *path, const char *what, int error) {
    return disk_refuse("Error: Cannot write back disk image: %s (%s: %s)\n", path, what,
                       strerror(error));
}

// Takes the lock on a write-back drive's file.  The name may be replaced by
// another cpmbox's write-back between the open and the lock, so the lock
// counts only once the name is seen to still mean the locked file.  If that
// file is not the one loaded (replaced before we got here), the drive is
// loaded again from it, so the guest never starts from a disk that another
// process has already written over.
static int disk_lock(uint8_t drive) {
    disk_t *d = &disk[drive];
    disk_file_t *f = &disk_file[drive];
    for (int attempt = 0; attempt < 100; attempt++) {
        struct stat st;
        if (stat(d->filename, &st) != 0) {
            return disk_cannot_write(d->filename, "stat", errno);
        }
        if (S_ISFIFO(st.st_mode)) {
            return 0;
        }
        int fd = open(d->filename, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return disk_cannot_write(d->filename, "open", errno);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                return disk_refuse("Error: Disk image in use by another cpmbox: %s\n", d->filename);
            }
            return disk_refuse("Error: Cannot lock disk image: %s (%s)\n", d->filename,
                               strerror(error));
        }
        struct stat locked, now;
        if (fstat(fd, &locked) == 0 && stat(d->filename, &now) == 0 &&
            locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) {
            if (locked.st_dev != f->dev || locked.st_ino != f->ino) {
                ssize_t got = disk_read_file(fd);
                if (got < 0) {
                    int error = errno;
                    close(fd);
                    return disk_cannot_write(d->filename, "read", error);
                }
                disk_take_file(drive, (size_t)got, &locked);
            }
            f->lock_fd = fd;
            return 0;
        }
        close(fd);
    }
    return disk_refuse("Error: Cannot lock disk image: %s (it keeps being replaced)\n", d->filename);
}

// Makes sure the write-back will find what it needs: the file writable and a
// temporary file possible in its directory, or, for a file written in place,
// that it opens for writing without waiting.  Leaves the file the path
// resolves to in target and what stat says of it in st.
static int disk_check_rewritable(uint8_t drive, char *target, struct stat *st) {
    disk_t *d = &disk[drive];
    disk_file_t *f = &disk_file[drive];
    if (!disk_target(d->filename, target)) {
        return disk_cannot_write(d->filename, "path", ENAMETOOLONG);
    }
    if (stat(target, st) != 0) {
        return disk_cannot_write(d->filename, "stat", errno);
    }
    if (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
        return disk_cannot_write(d->filename, "file not writable", errno);
    }
    if (disk_in_place(st)) {
        int fd = disk_open_in_place(target);
        if (fd < 0 && S_ISFIFO(st->st_mode) && errno == ENXIO) {
            return disk_refuse("Error: Cannot write back disk image: %s (a FIFO with no reader)\n",
                               d->filename);
        }
        if (fd < 0) {
            return disk_cannot_write(d->filename, "open for writing", errno);
        }
        // Closing a FIFO's only writer would give its reader end of file
        // before the disk ever came; the first write-back writes here.
        if (S_ISFIFO(st->st_mode)) {
            disk_close(&f->fifo_fd);
            f->fifo_fd = fd;
        } else {
            close(fd);
        }
        return 0;
    }
    char dir[PATH_MAX];
    const char *base = disk_split(target, dir);
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return disk_cannot_write(d->filename, "directory", errno);
    }
    char name[NAME_MAX + 1];
    int fd = disk_temp_create(dir_fd, base, 0600, name, sizeof name);
    if (fd < 0) {
        int error = errno;
        close(dir_fd);
        return disk_cannot_write(d->filename, "no temporary file in its directory", error);
    }
    close(fd);
    unlinkat(dir_fd, name, 0);
    close(dir_fd);
    return 0;
}

// Removes the temporary files that write-backs of this image by processes
// now gone left behind (a kill -9 in the middle of one).  Only regular files
// named exactly as disk_temp_create names them for this image, and only when
// their process no longer exists.  target is the image as resolved by
// disk_target, a regular file.
static void disk_remove_stale_temps(const char *target) {
    char dir[PATH_MAX];
    const char *base = disk_split(target, dir);
    DIR *listing = opendir(dir);
    if (!listing) {
        return;
    }
    int dir_fd = dirfd(listing);
    while (dirent *entry = readdir(listing)) {
        long pid = disk_temp_pid(entry->d_name, base);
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

int disk_writeback_prepare(char *message, size_t size) {
    disk_message = message;
    disk_message_size = size;
    for (uint8_t a = 0; a < DISK_DRIVES; a++) {
        for (uint8_t b = (uint8_t)(a + 1); b < DISK_DRIVES; b++) {
            const disk_file_t *fa = &disk_file[a], *fb = &disk_file[b];
            if (!fa->loaded || !fb->loaded || fa->dev != fb->dev || fa->ino != fb->ino ||
                !(disk[a].writeback || disk[b].writeback)) {
                continue;
            }
            if (strcmp(disk[a].filename, disk[b].filename) == 0) {
                return disk_refuse("Error: Disk image %s is on drives %c: and %c:; with write-back "
                                   "an image can be on one drive only\n",
                                   disk[a].filename, 'A' + a, 'A' + b);
            }
            return disk_refuse("Error: Disk images %s (drive %c:) and %s (drive %c:) are the same "
                               "file; with write-back an image can be on one drive only\n",
                               disk[a].filename, 'A' + a, disk[b].filename, 'A' + b);
        }
    }
    for (uint8_t k = 0; k < DISK_DRIVES; k++) {
        if (!disk[k].writeback || !disk_file[k].loaded) {
            continue;
        }
        char target[PATH_MAX];
        struct stat st;
        if (disk_lock(k) != 0 || disk_check_rewritable(k, target, &st) != 0) {
            return -1;
        }
        if (S_ISREG(st.st_mode)) {
            disk_remove_stale_temps(target);
        }
    }
    return folder_prepare(message, size);
}
