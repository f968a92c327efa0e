// Virtual disk drives and their image files.
//
// Design notes
//
// Each of the four drives holds its whole disk in memory; the image file on
// the host is only read once, at start-up, and written only by write-back.
// The guest reaches a drive only through whole-sector reads and writes from
// the disk controller.
//
// Invariants:
//
//   1. data[] always holds the disk as the guest last saw it: a sector write
//      changes memory first, and nothing else ever changes a drive after
//      start-up.
//   2. A sector outside 77 tracks x 26 sectors (or a drive above D) is never
//      touched: the operation returns -1 and the controller reports status 1.
//   3. An image file is never rewritten in place.  Write-back creates a
//      temporary file in the image's own directory, writes the whole disk and
//      anything the old file held beyond it, syncs it and renames it over the
//      image.  At every instant the path names either the complete old image
//      or the complete new one.  The one exception is an image that is not a
//      regular file (a device, a FIFO): it is written into in place, since a
//      rename would replace the device node itself.
//   4. Every failure of a write-back (no temporary file, a short write, a
//      failed sync or rename) ends the program with a message naming the file
//      and the reason, after removing the temporary file; the old image is
//      left exactly as it was.
//   5. The signals that end the program are held off while a write-back runs,
//      so Ctrl-C never cuts one in half; they take effect right after it.
//   6. A symbolic link stays a link: its target is what gets replaced, with
//      the target's permission bits.
//
// A drive moves through these states:
//
//   EMPTY      every byte 0xE5, no file name (disk_init)
//   LOADED     the start of data[] from a file; write-back on or off
//   SYSTEM     the system area (track 0 sector 2 to track 1 sector 19)
//              overwritten with the CP/M image from memory (disk_sys_write);
//              only in memory until the next write-back
//   WRITTEN    after a sector write; with write-back on the file now holds
//              exactly data[] (plus its old tail), otherwise nothing is saved
//
// A load over a LOADED drive (two options for one drive) puts the new file
// over the old bytes: a shorter file leaves the old tail in place.

#include "disk.h"

#include "main.h"
#include "mem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

static disk_t disk[DISK_DRIVES];
static disk_write_fn disk_write = ::write;

// The signal mask from before a write-back, put back before any exit from it.
static sigset_t disk_saved_mask;

// Staging area for a load, so that a file that fails halfway through leaves
// the drive as it was.
static uint8_t disk_load_buffer[DISK_SIZE];

void disk_set_write_fn(disk_write_fn fn) { disk_write = fn ? fn : ::write; }

const disk_t *disk_get(uint8_t drive) { return drive < DISK_DRIVES ? &disk[drive] : nullptr; }

void disk_init() {
    for (disk_t &d : disk) {
        memset(d.data, 0xE5, sizeof d.data);
    }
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
    FILE *file = fopen(path, "rb");
    if (!file) {
        return -1;
    }
    size_t got = fread(disk_load_buffer, 1, DISK_SIZE, file);
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        return -1;
    }
    memcpy(disk[drive].data, disk_load_buffer, got);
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

static uint32_t disk_offset(uint8_t track, uint8_t sector) {
    return ((uint32_t)DISK_SECTORS * track + sector - 1) * DISK_SECTOR_SIZE;
}

int disk_sector_read(uint8_t drive, uint8_t track, uint8_t sector, uint8_t *mem, uint16_t address) {
    if (!disk_valid(drive, track, sector)) {
        return -1;
    }
    mem_write_area(mem, address, disk[drive].data + disk_offset(track, sector), DISK_SECTOR_SIZE);
    return 0;
}

// --- Write-back -------------------------------------------------------------
//
// The image is never rewritten in place: the new disk goes to a temporary file
// in the image's own directory, is synced, and then renamed over the image.
// Whatever fails, and whenever the program is stopped, the old image is left
// whole.  A symbolic link is followed so the link stays and its target is
// replaced; the permission bits and any bytes beyond the disk are carried over.

struct disk_writeback_t {
    const char *name;           // the path as loaded, for messages
    char target[PATH_MAX];      // the file the path resolves to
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

// Splits the resolved target into its directory (opened) and the base name,
// and creates the temporary file beside it.
static void disk_writeback_open(disk_writeback_t *wb, const struct stat *old, bool exists) {
    char dir[PATH_MAX];
    const char *base;
    const char *slash = strrchr(wb->target, '/');
    if (!slash) {
        strcpy(dir, ".");
        base = wb->target;
    } else {
        size_t n = (size_t)(slash - wb->target);
        if (n == 0) {
            n = 1;  // the root directory
        }
        memcpy(dir, wb->target, n);
        dir[n] = '\0';
        base = slash + 1;
    }
    wb->dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (wb->dir_fd < 0) {
        disk_writeback_no_temp(wb);
    }
    mode_t mode = exists ? (old->st_mode & 07777) : 0666;
    static unsigned serial;
    for (int attempt = 0; attempt < 100; attempt++) {
        // Leave room for the dot and the suffix within one name.
        snprintf(wb->temp_name, sizeof wb->temp_name, ".%.200s.%ld-%u-%ld.tmp", base, (long)getpid(),
                 ++serial, (long)(clock() & 0xFFFF));
        wb->temp_fd = openat(wb->dir_fd, wb->temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             exists ? 0600 : mode);
        if (wb->temp_fd >= 0 || errno != EEXIST) {
            break;
        }
    }
    if (wb->temp_fd < 0) {
        wb->temp_name[0] = '\0';
        disk_writeback_no_temp(wb);
    }
    // Created 0600 so nobody sees a half-written file under wider rights; the
    // image's own bits go on before it takes the image's place.
    if (exists && fchmod(wb->temp_fd, mode) != 0) {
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
// in /dev), so the disk goes into it in place, as the device holds it.  A
// FIFO nobody reads cannot be opened: waiting for a reader here would hang
// with the stop signals held off.
static void disk_writeback_in_place(disk_writeback_t *wb, const disk_t *d) {
    int fd = open(wb->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        disk_writeback_no_temp(wb);
    }
    wb->temp_fd = fd;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        disk_writeback_fail(wb, "fcntl", errno);
    }
    if (disk_write_all(fd, d->data, DISK_SIZE) != 0) {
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

static void disk_writeback(const disk_t *d) {
    disk_writeback_t wb;
    wb.name = d->filename;
    wb.temp_name[0] = '\0';
    wb.dir_fd = -1;
    wb.temp_fd = -1;

    // Replace the file a symbolic link points at, not the link.  A path that
    // no longer resolves (the image was removed) is written as given.
    if (!realpath(d->filename, wb.target)) {
        if (strlen(d->filename) >= sizeof wb.target) {
            disk_writeback_no_temp(&wb);
        }
        strcpy(wb.target, d->filename);
    }
    struct stat old;
    bool exists = stat(wb.target, &old) == 0;
    // Renaming would replace a file that the user cannot write to; the image
    // stays read-only as it would with a plain rewrite.
    if (exists && faccessat(AT_FDCWD, wb.target, W_OK, AT_EACCESS) != 0) {
        disk_writeback_no_temp(&wb);
    }
    if (exists && !S_ISREG(old.st_mode)) {
        disk_writeback_in_place(&wb, d);
        return;
    }
    disk_writeback_open(&wb, &old, exists);
    if (disk_write_all(wb.temp_fd, d->data, DISK_SIZE) != 0) {
        disk_writeback_fail(&wb, "write", errno);
    }
    if (exists && S_ISREG(old.st_mode) && old.st_size > (off_t)DISK_SIZE) {
        disk_writeback_tail(&wb);
    }
    if (fsync(wb.temp_fd) != 0) {
        disk_writeback_fail(&wb, "fsync", errno);
    }
    int fd = wb.temp_fd;
    wb.temp_fd = -1;
    if (close(fd) != 0) {
        disk_writeback_fail(&wb, "close", errno);
    }
    const char *slash = strrchr(wb.target, '/');
    const char *base = slash ? slash + 1 : wb.target;
    if (renameat(wb.dir_fd, wb.temp_name, wb.dir_fd, base) != 0) {
        disk_writeback_fail(&wb, "rename", errno);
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
    if (d->writeback) {
        // Signals that end the program wait until the file is complete; the
        // run loop acts on them right after this instruction.
        sigset_t block = *main_stop_signals();
        sigaddset(&block, SIGTSTP);
        sigprocmask(SIG_BLOCK, &block, &disk_saved_mask);
        disk_writeback(d);
        sigprocmask(SIG_SETMASK, &disk_saved_mask, nullptr);
    }
    return 0;
}
