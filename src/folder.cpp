// A host folder as the backing of a drive.
//
// Design notes
//
// This module owns the folders named on the command line: their
// descriptors and locks, the host files it may change, and the lines it has
// to say at exit.  The guest still sees an ordinary disk in memory (owned by
// the disk module); the folder is read into it once at start-up, and with
// write-back the guest's files are compared with what the folder holds and
// carried over each time the guest writes a directory sector (CP/M writes a
// file's data before the entry that makes them part of it) and at exit.
// This module reaches up to panic for a write-back that fails; it holds the
// stop signals (stop.h) off while it writes.
//
// Host names: a file keeps the name it was loaded with.  A file the guest
// creates or renames gets the lower-case form of its CP/M name ("hello.txt";
// a name the folder held earlier in the run gets that spelling back), in
// the subfolder of its user number (1 to 15; user 0 is the folder itself),
// made when first needed.
//
// Invariants:
//
//   1. The folder is opened once, when its drive is loaded, and everything
//      after goes through that descriptor and the descriptors of its user
//      subfolders opened from it (openat, renameat, unlinkat with plain
//      names, O_NOFOLLOW): a CP/M name becomes a host name of letters,
//      digits and a few marks, never a path, so nothing outside the folder
//      is ever written or removed, and no symbolic link is followed.
//   2. Only tracked files are ever replaced, renamed or removed: those this
//      run loaded or created.  Before each change the file is looked at
//      again (lstat: inode, size, times, mode); if another program changed
//      it since it was loaded or last written, it is left as it is and the
//      guest's version goes beside it under a new name ("NAME.cpmbox",
//      "NAME.cpmbox-2", ...), which from then on is the guest file's host
//      file.  The few instructions between the look and the change are the
//      only window left to another program.
//   3. A file is never written in place: the new bytes go to a temporary
//      file in the same folder (".cpmbox-PID-N.tmp"), are synced, get their
//      mode, and are renamed over the old file; a new name is taken only if
//      free (RENAME_NOREPLACE).  After a kill -9 every host file holds
//      either its old or its new bytes; the temporary files left are
//      removed when the folder is next loaded with write-back.
//   4. The bytes of a host file are the guest file's records, as they are:
//      a file the guest did not change is not written, so a file loaded
//      with a size that is no whole number of records keeps it.  The R/O
//      attribute is the host file's write permission (all write bits off;
//      given back to the owner when cleared).
//   5. One writer per folder: write-back takes an advisory lock (flock) on
//      the folder and on each of its user subfolders for the whole run, and
//      a folder on two drives (also as the user subfolder of the other's) is
//      refused when either writes it back.
//   6. Every refusal comes from folder_prepare, before the terminal changes
//      mode; every failure of a write-back ends the program with a message
//      naming the folder, the file and the reason (the other folders still
//      get their last write-back at exit).
//
// A drive moves through these states:
//
//   CLOSED     no folder
//   OPENED     the folder's descriptor held (folder_open)
//   LOADED     locked if write-back, read into the disk, what was left out
//              reported (folder_prepare)
//   SYNCED     after a directory sector write: the folder holds the guest's
//              files as the directory then said (write-back only)
//   FINISHED   the last write-back done and the conflicts reported
//              (folder_finish); nothing is written after it
//   FAILED     a write-back failed; the program is ending

#include "folder.h"

#include "cpmfs.h"
#include "panic.h"
#include "quote.h"
#include "stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// A host file this run may change, and the guest file it holds.
struct folder_host_t {
    uint8_t user;
    char name[CPMFS_NAME];
    std::string host;           // its name in its user's folder
    struct stat seen;           // as loaded or last written, for telling another program's change
    std::vector<uint8_t> bytes; // the guest's records it holds
    bool read_only;
    uint8_t first_block;
};

using folder_key_t = std::pair<uint8_t, std::string>;  // user, CP/M name

struct folder_drive_t {
    folder_drive_t() {
        for (int &f : fd) {
            f = -1;
        }
    }
    bool open = false;
    bool writeback = false;
    bool finished = false;
    bool failed = false;
    std::string path;                  // as the user gave it, for messages
    int open_error = 0;                // why fd[0] could not be opened (then -1)
    int fd[CPMFS_USERS];               // [0] the folder, [u] its subfolder for user u; -1 if none
    uint8_t *disk = nullptr;
    std::vector<folder_host_t> files;  // tracked, as last synced
    std::map<folder_key_t, std::string> spelling;  // host names CP/M names had
    std::map<folder_key_t, std::string> unsaved;   // guest files with no host name, shown
    std::vector<std::string> notes;    // said at exit
};

folder_drive_t folder[FOLDER_DRIVES];
mode_t folder_umask;
bool folder_exit_registered;

void folder_close_fds(folder_drive_t *d) {
    for (int &fd : d->fd) {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
}

std::string folder_where(uint8_t user, const std::string &host) {
    return user == 0 ? host : std::to_string(user) + "/" + host;
}

std::string folder_show(const char name[CPMFS_NAME]) {
    char text[16];
    cpmfs_show_name(name, text, sizeof text);
    return text;
}

// --- Messages -----------------------------------------------------------------

// The refusals of folder_prepare: each writes its one-line message into
// message (size bytes) and gives -1.

__attribute__((format(printf, 3, 4))) int folder_refuse(char *message, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, size, format, args);
    va_end(args);
    return -1;
}

// path: the folder or user subfolder that cannot be listed.
int folder_refuse_cannot_read(char *message, size_t size, const std::string &path, const char *reason) {
    return folder_refuse(message, size, "Error: Cannot read folder: %s (%s)\n", quote_host(path).c_str(),
                         quote_host(reason).c_str());
}

// where: the entry of the folder that cannot be read ("name", "3/name").
int folder_refuse_cannot_read_entry(char *message, size_t size, const folder_drive_t *d, const std::string &where,
                                    const char *reason) {
    return folder_refuse(message, size, "Error: Cannot read folder: %s (%s: %s)\n", quote_host(d->path).c_str(),
                         quote_host(where).c_str(), quote_host(reason).c_str());
}

int folder_refuse_in_use(char *message, size_t size, const std::string &path) {
    return folder_refuse(message, size, "Error: Folder in use by another cpmbox: %s\n", quote_host(path).c_str());
}

int folder_refuse_lock_failed(char *message, size_t size, const std::string &path, int error) {
    return folder_refuse(message, size, "Error: Cannot lock folder: %s (%s)\n", quote_host(path).c_str(),
                         quote_host(strerror(error)).c_str());
}

int folder_refuse_cannot_write_back(char *message, size_t size, const folder_drive_t *d, int error) {
    return folder_refuse(message, size, "Error: Cannot write back folder: %s (%s)\n", quote_host(d->path).c_str(),
                         quote_host(strerror(error)).c_str());
}

// Two host files, first and second, of one user that fold to the one CP/M name.
int folder_refuse_one_guest_name(char *message, size_t size, const folder_drive_t *d, uint8_t user,
                                 const std::string &first, const std::string &second, const char name[CPMFS_NAME]) {
    return folder_refuse(message, size, "Error: Folder %s: %s and %s are both %s on the guest\n",
                         quote_host(d->path).c_str(), quote_host(folder_where(user, first)).c_str(),
                         quote_host(folder_where(user, second)).c_str(),
                         folder_show(name).c_str());
}

int folder_refuse_too_many_blocks(char *message, size_t size, const folder_drive_t *d, uint64_t blocks) {
    return folder_refuse(message, size,
                         "Error: Folder %s does not fit on a disk: its files take %u KiB more than "
                         "the %u KiB there are\n",
                         quote_host(d->path).c_str(), (unsigned)(blocks - CPMFS_DATA_BLOCKS),
                         (unsigned)CPMFS_DATA_BLOCKS);
}

int folder_refuse_too_many_entries(char *message, size_t size, const folder_drive_t *d, uint64_t entries) {
    return folder_refuse(message, size,
                         "Error: Folder %s does not fit on a disk: its files take %u directory "
                         "entries more than the %u there are\n",
                         quote_host(d->path).c_str(), (unsigned)(entries - CPMFS_ENTRIES), (unsigned)CPMFS_ENTRIES);
}

int folder_refuse_one_folder_on_two_drives(char *message, size_t size, uint8_t a, uint8_t b) {
    return folder_refuse(message, size,
                         "Error: Folder %s (drive %c:) and %s (drive %c:) are one folder; "
                         "with write-back a folder can be on one drive only\n",
                         quote_host(folder[a].path).c_str(), 'A' + a, quote_host(folder[b].path).c_str(), 'A' + b);
}

// Drive b's folder is the subfolder of user u in drive a's.
int folder_refuse_user_of_another_drive(char *message, size_t size, uint8_t b, unsigned u, uint8_t a) {
    return folder_refuse(message, size,
                         "Error: Folder %s (drive %c:) is user %u of %s (drive %c:); with "
                         "write-back a folder can be on one drive only\n",
                         quote_host(folder[b].path).c_str(), 'A' + b, u, quote_host(folder[a].path).c_str(), 'A' + a);
}

// The end of the run when a write-back fails: where is the host file or
// subfolder, what the step that failed.
// Set while folder_finish runs, which is inside the exit handlers (or on a
// stop signal's way out): a failure there must not end the program again
// from within its exit, and must not keep the other folders from their last
// write-back.
bool folder_finishing;
struct folder_finish_failed {};

[[noreturn]] void folder_panic_write_back_failed(folder_drive_t *d, const std::string &where, const char *what,
                                                 int error) {
    d->failed = true;
    const char *format = "Error: Failed to write back folder: %s (%s: %s: %s)\n";
    if (folder_finishing) {
        fprintf(stderr, format, quote_host(d->path).c_str(), quote_host(where).c_str(), what,
                quote_host(strerror(error)).c_str());
        throw folder_finish_failed{};
    }
    panic(format, quote_host(d->path).c_str(), quote_host(where).c_str(), what, quote_host(strerror(error)).c_str());
}

// --- Host files -----------------------------------------------------------------

// Temporary files are ".cpmbox-PID-N.tmp"; the pid says whose it is.
long folder_temp_pid(const char *name) {
    const char prefix[] = ".cpmbox-";
    if (strncmp(name, prefix, sizeof prefix - 1) != 0) {
        return 0;
    }
    const char *p = name + sizeof prefix - 1;
    char *end;
    errno = 0;
    long pid = strtol(p, &end, 10);
    if (errno != 0 || end == p || *end != '-' || pid <= 0 || pid > INT_MAX) {
        return 0;
    }
    p = end + 1;
    strtol(p, &end, 10);
    if (end == p || strcmp(end, ".tmp") != 0 || *p < '0' || *p > '9') {
        return 0;
    }
    return pid;
}

// How many names folder_temp_create tries before it gives up (EEXIST):
// only another program making such files could take them all.
enum { FOLDER_TEMP_NAME_ATTEMPTS = 100 };

int folder_temp_create(int dir_fd, char *name, size_t size) {
    static unsigned serial;
    for (int attempt = 0; attempt < FOLDER_TEMP_NAME_ATTEMPTS; attempt++) {
        snprintf(name, size, ".cpmbox-%ld-%u.tmp", (long)getpid(), ++serial);
        int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

bool folder_same(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the process may write the file by its permission bits (the
// class it falls in: owner, group, others), root included.
bool folder_writable(const struct stat &st) {
    if (st.st_uid == geteuid()) {
        return st.st_mode & S_IWUSR;
    }
    if (st.st_gid == getegid()) {
        return st.st_mode & S_IWGRP;
    }
    return st.st_mode & S_IWOTH;
}

mode_t folder_mode(mode_t base, bool read_only) {
    base &= 07777;
    if (read_only) {
        return base & ~(mode_t)0222;
    }
    return base & 0222 ? base : base | S_IWUSR;
}

// --- Loading ------------------------------------------------------------------

struct folder_loaded_t {
    cpmfs_file_t file;
    std::string host;
    struct stat st;
};

bool folder_user_name(const char *name, uint8_t *user) {
    if (name[0] < '1' || name[0] > '9') {
        return false;
    }
    int n = name[0] - '0';
    if (name[1] != '\0') {
        if (name[1] < '0' || name[1] > '9' || name[2] != '\0') {
            return false;
        }
        n = n * 10 + name[1] - '0';
    }
    if (n >= (int)CPMFS_USERS) {
        return false;
    }
    *user = (uint8_t)n;
    return true;
}

// Reads a regular file of the folder, opened without following a link.
int folder_read_file(folder_drive_t *d, int dir_fd, const std::string &where, const char *name,
                     folder_loaded_t *out, char *message, size_t size) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return folder_refuse_cannot_read_entry(message, size, d, where, strerror(errno));
    }
    if (fstat(fd, &out->st) != 0 || !S_ISREG(out->st.st_mode)) {
        close(fd);
        return folder_refuse_cannot_read_entry(message, size, d, where, "changed while being read");
    }
    // More than a disk cannot fit anyway; its size is enough to say so.
    if (out->st.st_size <= (off_t)CPMFS_DISK_SIZE) {
        out->file.bytes.resize((size_t)out->st.st_size);
        size_t got = 0;
        while (got < out->file.bytes.size()) {
            ssize_t n = read(fd, out->file.bytes.data() + got, out->file.bytes.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                int error = n < 0 ? errno : EIO;
                close(fd);
                return folder_refuse_cannot_read_entry(message, size, d, where,
                                                       n < 0 ? strerror(error) : "shorter than it was");
            }
            got += (size_t)n;
        }
    }
    close(fd);
    return 0;
}

// The entries of one folder (the top one, user 0, or a user subfolder):
// files in 8.3 form go to files, user subfolders (at the top only) to
// subfolders, everything else to left_out.  Stale temporary files of a
// write-back are removed on the way.
int folder_scan(folder_drive_t *d, uint8_t user, std::vector<folder_loaded_t> *files,
                std::vector<uint8_t> *subfolders, std::vector<std::string> *left_out, char *message,
                size_t size) {
    int dir_fd = d->fd[user];
    int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    std::string here = user == 0 ? d->path : d->path + "/" + std::to_string(user);
    if (!dir) {
        int error = errno;
        if (list_fd >= 0) {
            close(list_fd);
        }
        return folder_refuse_cannot_read(message, size, here, strerror(error));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent *e = readdir(dir);
        if (!e) {
            break;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    int error = errno;
    closedir(dir);
    if (error != 0) {
        return folder_refuse_cannot_read(message, size, here, strerror(error));
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string where = folder_where(user, name);
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return folder_refuse_cannot_read_entry(message, size, d, where, strerror(errno));
        }
        long pid = folder_temp_pid(name.c_str());
        if (d->writeback && pid > 0 && S_ISREG(st.st_mode) && kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
            unlinkat(dir_fd, name.c_str(), 0);
            continue;
        }
        uint8_t sub;
        if (user == 0 && S_ISDIR(st.st_mode) && folder_user_name(name.c_str(), &sub)) {
            subfolders->push_back(sub);
            continue;
        }
        folder_loaded_t f;
        if (name[0] != '.' && S_ISREG(st.st_mode) && cpmfs_name_from_host(name.c_str(), f.file.name)) {
            f.file.user = user;
            f.host = name;
            if (folder_read_file(d, dir_fd, where, name.c_str(), &f, message, size) != 0) {
                return -1;
            }
            if (!folder_writable(f.st)) {
                f.file.attributes |= CPMFS_READ_ONLY;
            }
            files->push_back(std::move(f));
            continue;
        }
        left_out->push_back(S_ISDIR(st.st_mode) ? where + "/" : where);
    }
    return 0;
}

// The lock of one folder a write-back drive writes: the drive's own, or one
// of its user subfolders (where, "3"; "" for the folder itself).  The user
// subfolders are locked too, so that a second cpmbox that was given one of
// them as a folder of its own is refused, whichever starts first.
static int folder_lock_fd(folder_drive_t *d, int fd, const std::string &where, char *message, size_t size) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return 0;
    }
    std::string path = where.empty() ? d->path : d->path + "/" + where;
    if (errno == EWOULDBLOCK) {
        return folder_refuse_in_use(message, size, path);
    }
    return folder_refuse_lock_failed(message, size, path, errno);
}

int folder_lock(folder_drive_t *d, char *message, size_t size) {
    if (folder_lock_fd(d, d->fd[0], "", message, size) != 0) {
        return -1;
    }
    char name[64];
    int fd = folder_temp_create(d->fd[0], name, sizeof name);
    if (fd < 0) {
        return folder_refuse_cannot_write_back(message, size, d, errno);
    }
    close(fd);
    unlinkat(d->fd[0], name, 0);
    return 0;
}

int folder_load(folder_drive_t *d, char *message, size_t size) {
    if (d->writeback && folder_lock(d, message, size) != 0) {
        return -1;
    }
    std::vector<folder_loaded_t> files;
    std::vector<uint8_t> subfolders;
    std::vector<std::string> left_out;
    if (folder_scan(d, 0, &files, &subfolders, &left_out, message, size) != 0) {
        return -1;
    }
    std::sort(subfolders.begin(), subfolders.end());
    for (uint8_t u : subfolders) {
        std::string name = std::to_string(u);
        d->fd[u] = openat(d->fd[0], name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d->fd[u] < 0) {
            return folder_refuse_cannot_read_entry(message, size, d, name, strerror(errno));
        }
        if (d->writeback && folder_lock_fd(d, d->fd[u], name, message, size) != 0) {
            return -1;
        }
        if (folder_scan(d, u, &files, &subfolders, &left_out, message, size) != 0) {
            return -1;
        }
    }
    std::sort(files.begin(), files.end(), [](const folder_loaded_t &a, const folder_loaded_t &b) {
        int c = memcmp(a.file.name, b.file.name, CPMFS_NAME);
        return a.file.user != b.file.user ? a.file.user < b.file.user : c < 0;
    });
    cpmfs_need_t need = {0, 0};
    for (size_t k = 0; k < files.size(); k++) {
        const folder_loaded_t &f = files[k];
        if (k > 0 && files[k - 1].file.user == f.file.user &&
            memcmp(files[k - 1].file.name, f.file.name, CPMFS_NAME) == 0) {
            return folder_refuse_one_guest_name(message, size, d, f.file.user, files[k - 1].host, f.host,
                                                f.file.name);
        }
        cpmfs_need_t one = cpmfs_file_need((uint64_t)f.st.st_size);
        need.blocks += one.blocks;
        need.entries += one.entries;
    }
    if (need.blocks > CPMFS_DATA_BLOCKS) {
        return folder_refuse_too_many_blocks(message, size, d, need.blocks);
    }
    if (need.entries > CPMFS_ENTRIES) {
        return folder_refuse_too_many_entries(message, size, d, need.entries);
    }
    std::vector<cpmfs_file_t> on_disk;
    for (const folder_loaded_t &f : files) {
        on_disk.push_back(f.file);
    }
    cpmfs_build(on_disk, d->disk);
    if (d->writeback) {
        // Tracked as the disk now holds them, padding and all.
        std::vector<cpmfs_file_t> built = cpmfs_read(d->disk);
        for (size_t k = 0; k < files.size(); k++) {
            folder_host_t h;
            h.user = files[k].file.user;
            memcpy(h.name, files[k].file.name, CPMFS_NAME);
            h.host = files[k].host;
            h.seen = files[k].st;
            h.read_only = files[k].file.attributes & CPMFS_READ_ONLY;
            h.first_block = 0;
            for (auto &b : built) {
                if (b.user == h.user && memcmp(b.name, h.name, CPMFS_NAME) == 0) {
                    h.bytes = std::move(b.bytes);
                    h.first_block = b.first_block;
                }
            }
            d->spelling[{h.user, std::string(h.name, CPMFS_NAME)}] = h.host;
            d->files.push_back(std::move(h));
        }
    } else {
        folder_close_fds(d);
    }
    if (!left_out.empty()) {
        std::string list;
        for (const std::string &name : left_out) {
            list += (list.empty() ? "" : ", ") + name;
        }
        fprintf(stderr, "Warning: Folder %s: left out (no 8.3 name, hidden, or not a file): %s\n",
                quote_host(d->path).c_str(), quote_host(list).c_str());
    }
    return 0;
}

// --- Write-back ---------------------------------------------------------------

// The folder of a user's files, made when the guest first saves one there.
int folder_user_fd(folder_drive_t *d, uint8_t user) {
    if (d->fd[user] >= 0) {
        return d->fd[user];
    }
    std::string name = std::to_string(user);
    if (mkdirat(d->fd[0], name.c_str(), 0777) != 0 && errno != EEXIST) {
        folder_panic_write_back_failed(d, name, "mkdir", errno);
    }
    d->fd[user] = openat(d->fd[0], name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d->fd[user] < 0) {
        folder_panic_write_back_failed(d, name, "open", errno);
    }
    // Made (or put there by someone else) after start-up: locked like the
    // ones that were there, so no other cpmbox writes it from now on, and
    // none that already does is written over.
    if (flock(d->fd[user], LOCK_EX | LOCK_NB) != 0) {
        folder_panic_write_back_failed(d, name, "flock", errno);
    }
    return d->fd[user];
}

bool folder_unchanged(folder_drive_t *d, const folder_host_t &f) {
    struct stat now;
    return fstatat(d->fd[f.user], f.host.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && folder_same(now, f.seen);
}

// A temporary file in dir_fd holding bytes with mode, synced.  Its
// descriptor stays open (for its identity after the rename).
int folder_temp_write(folder_drive_t *d, int dir_fd, uint8_t user, const std::vector<uint8_t> &bytes,
                      mode_t mode, char *temp, size_t size) {
    int fd = folder_temp_create(dir_fd, temp, size);
    if (fd < 0) {
        folder_panic_write_back_failed(d, folder_where(user, "."), "temporary file", errno);
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            close(fd);
            unlinkat(dir_fd, temp, 0);
            folder_panic_write_back_failed(d, folder_where(user, temp), "write", error);
        }
        done += (size_t)n;
    }
    const char *what = fchmod(fd, mode) != 0 ? "chmod" : fsync(fd) != 0 ? "fsync" : nullptr;
    if (what) {
        int error = errno;
        close(fd);
        unlinkat(dir_fd, temp, 0);
        folder_panic_write_back_failed(d, folder_where(user, temp), what, error);
    }
    return fd;
}

// How many names folder_place tries: want, base.cpmbox and base.cpmbox-2
// to base.cpmbox-999; when all are taken the write-back fails (EEXIST).
enum { FOLDER_PLACE_NAMES = 1000 };

// Moves from_name (in from_fd) to the first free name of: want, then
// base.cpmbox, base.cpmbox-2, ... (in to_fd).  Never replaces anything.
std::string folder_place(folder_drive_t *d, int from_fd, const char *from_name, int to_fd, uint8_t user,
                         const std::string &want, const std::string &base) {
    for (int k = 0; k < FOLDER_PLACE_NAMES; k++) {
        std::string name = k == 0 ? want : base + (k == 1 ? ".cpmbox" : ".cpmbox-" + std::to_string(k));
        if (k == 1 && want == base + ".cpmbox") {
            continue;
        }
        int r = renameat2(from_fd, from_name, to_fd, name.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link fails just as well
            // on a name that is taken.
            r = linkat(from_fd, from_name, to_fd, name.c_str(), 0);
            if (r == 0) {
                unlinkat(from_fd, from_name, 0);
            }
        }
        if (r == 0) {
            return name;
        }
        if (errno != EEXIST) {
            folder_panic_write_back_failed(d, folder_where(user, name), "rename", errno);
        }
    }
    folder_panic_write_back_failed(d, folder_where(user, base), "rename", EEXIST);
}

// A line to say at exit, when the terminal is itself again.
__attribute__((format(printf, 2, 3))) void folder_note(folder_drive_t *d, const char *format, ...) {
    char line[QUOTE_MESSAGE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    d->notes.push_back(line);
}

// The named lines, one routine each.

void folder_note_changed_saved_as(folder_drive_t *d, uint8_t user, const std::string &host,
                                  const std::string &saved) {
    folder_note(d, "Warning: Folder %s: %s was changed by another program; the guest's version is saved as %s\n",
                quote_host(d->path).c_str(), quote_host(folder_where(user, host)).c_str(),
                quote_host(folder_where(user, saved)).c_str());
}

void folder_note_name_taken(folder_drive_t *d, const char name[CPMFS_NAME], uint8_t user, const std::string &want,
                            const std::string &saved) {
    folder_note(d, "Warning: Folder %s: %s is taken on the host; the guest's %s is saved as %s\n",
                quote_host(d->path).c_str(), quote_host(folder_where(user, want)).c_str(), folder_show(name).c_str(),
                quote_host(folder_where(user, saved)).c_str());
}

void folder_note_changed_not_erased(folder_drive_t *d, const folder_host_t &f) {
    folder_note(d, "Warning: Folder %s: %s was changed by another program; the guest erased it, but it is kept\n",
                quote_host(d->path).c_str(), quote_host(folder_where(f.user, f.host)).c_str());
}

// A new host file for the guest file f in user's folder, at want if free.
folder_host_t folder_create(folder_drive_t *d, const cpmfs_file_t &f, const std::string &want,
                            const std::string &base) {
    int dir_fd = folder_user_fd(d, f.user);
    bool read_only = f.attributes & CPMFS_READ_ONLY;
    char temp[64];
    int fd = folder_temp_write(d, dir_fd, f.user, f.bytes, folder_mode(0666 & ~folder_umask, read_only),
                               temp, sizeof temp);
    folder_host_t h;
    h.host = folder_place(d, dir_fd, temp, dir_fd, f.user, want, base);
    if (fstat(fd, &h.seen) != 0) {
        memset(&h.seen, 0, sizeof h.seen);
    }
    close(fd);
    h.user = f.user;
    memcpy(h.name, f.name, CPMFS_NAME);
    h.bytes = f.bytes;
    h.read_only = read_only;
    h.first_block = f.first_block;
    return h;
}

// The host name the guest file f goes to: the spelling its CP/M name had
// in this folder, or its name in lower case.
std::string folder_host_for(folder_drive_t *d, const cpmfs_file_t &f) {
    auto it = d->spelling.find({f.user, std::string(f.name, CPMFS_NAME)});
    if (it != d->spelling.end()) {
        return it->second;
    }
    char host[16];
    cpmfs_host_name(f.name, host, sizeof host);
    return host;
}

void folder_add_new(folder_drive_t *d, const cpmfs_file_t &f, std::vector<folder_host_t> *out) {
    std::string want = folder_host_for(d, f);
    folder_host_t h = folder_create(d, f, want, want);
    if (h.host != want) {
        folder_note_name_taken(d, f.name, f.user, want, h.host);
    } else {
        d->spelling[{f.user, std::string(f.name, CPMFS_NAME)}] = want;
    }
    out->push_back(std::move(h));
}

// The guest erased the file.
void folder_remove(folder_drive_t *d, const folder_host_t &f) {
    if (!folder_unchanged(d, f)) {
        folder_note_changed_not_erased(d, f);
        return;
    }
    if (unlinkat(d->fd[f.user], f.host.c_str(), 0) != 0 && errno != ENOENT) {
        folder_panic_write_back_failed(d, folder_where(f.user, f.host), "unlink", errno);
    }
}

// The guest's new bytes or R/O attribute for a tracked file.
void folder_replace(folder_drive_t *d, folder_host_t *f, const cpmfs_file_t &now) {
    int dir_fd = d->fd[f->user];
    bool read_only = now.attributes & CPMFS_READ_ONLY;
    char temp[64];
    int fd = folder_temp_write(d, dir_fd, f->user, now.bytes, folder_mode(f->seen.st_mode, read_only), temp,
                               sizeof temp);
    // As for any new file, the owner and group go on where the process may
    // set them.
    if (f->seen.st_uid != geteuid() || f->seen.st_gid != getegid()) {
        int ignored = fchown(fd, f->seen.st_uid, f->seen.st_gid);
        (void)ignored;
        fchmod(fd, folder_mode(f->seen.st_mode, read_only));
    }
    if (folder_unchanged(d, *f)) {
        if (renameat(dir_fd, temp, dir_fd, f->host.c_str()) != 0) {
            int error = errno;
            unlinkat(dir_fd, temp, 0);
            folder_panic_write_back_failed(d, folder_where(f->user, f->host), "rename", error);
        }
    } else {
        std::string saved = folder_place(d, dir_fd, temp, dir_fd, f->user, f->host + ".cpmbox", f->host);
        folder_note_changed_saved_as(d, f->user, f->host, saved);
        f->host = saved;
    }
    if (fstat(fd, &f->seen) != 0) {
        memset(&f->seen, 0, sizeof f->seen);
    }
    close(fd);
    f->bytes = now.bytes;
    f->read_only = read_only;
}

// Only the R/O attribute changed: the host file's permission follows, its
// bytes stay as they are (a loaded file keeps its length).
void folder_chmod(folder_drive_t *d, folder_host_t *f, bool read_only) {
    int fd = openat(d->fd[f->user], f->host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !folder_same(st, f->seen)) {
        // Changed by another program: the guest's version goes beside it.
        if (fd >= 0) {
            close(fd);
        }
        cpmfs_file_t now;
        now.user = f->user;
        memcpy(now.name, f->name, CPMFS_NAME);
        now.bytes = f->bytes;
        now.attributes = read_only ? CPMFS_READ_ONLY : 0;
        folder_replace(d, f, now);
        return;
    }
    if (fchmod(fd, folder_mode(st.st_mode, read_only)) != 0) {
        int error = errno;
        close(fd);
        folder_panic_write_back_failed(d, folder_where(f->user, f->host), "chmod", error);
    }
    fstat(fd, &f->seen);
    close(fd);
    f->read_only = read_only;
}

// The guest renamed the file (or REN moved it to another user).  False when
// the new name is taken for now (by a file that moves later).
bool folder_move(folder_drive_t *d, folder_host_t *f, const cpmfs_file_t &now, bool last_try) {
    std::string want = folder_host_for(d, now);
    if (!folder_unchanged(d, *f)) {
        // Not ours any more: the guest's file starts a host file of its own.
        folder_host_t h = folder_create(d, now, want + ".cpmbox", want);
        folder_note_changed_saved_as(d, f->user, f->host, h.host);
        *f = std::move(h);
        return true;
    }
    int from_fd = d->fd[f->user];
    int to_fd = folder_user_fd(d, now.user);
    std::string placed;
    if (last_try) {
        placed = folder_place(d, from_fd, f->host.c_str(), to_fd, now.user, want, want);
        if (placed != want) {
            folder_note_name_taken(d, now.name, now.user, want, placed);
        }
    } else {
        if (renameat2(from_fd, f->host.c_str(), to_fd, want.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) {
                return false;
            }
            if (errno != EINVAL && errno != ENOSYS) {
                folder_panic_write_back_failed(d, folder_where(f->user, f->host), "rename", errno);
            }
            return folder_move(d, f, now, true);
        }
        placed = want;
    }
    if (placed == want) {
        d->spelling[{now.user, std::string(now.name, CPMFS_NAME)}] = want;
    }
    f->user = now.user;
    memcpy(f->name, now.name, CPMFS_NAME);
    f->host = placed;
    fstatat(to_fd, placed.c_str(), &f->seen, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool folder_same_name(const char *a, const char *b) { return memcmp(a, b, CPMFS_NAME) == 0; }

// The renames of one write-back go in this many passes: a rename whose
// host name is still taken waits for the next pass (the file there may
// move away in this one); in the last it takes another name.
enum { FOLDER_RENAME_PASSES = 2 };

// Whether the guest file f of user 0, whose host name would be host, would
// take the name of a user subfolder ("3"): then that user's files could not
// be saved.  One loaded under that name keeps it.
bool folder_takes_user_folder(const folder_drive_t *d, const cpmfs_file_t &f, const char *host) {
    uint8_t user;
    return f.user == 0 && folder_user_name(host, &user) &&
           !d->spelling.count({f.user, std::string(f.name, CPMFS_NAME)});
}

// Makes the folder hold the guest's files as the disk's directory says.
// The BDOS renames and erases a file entry by entry, one directory record
// at a time, so while the guest runs a file whose first extent is missing
// is taken for one half done and waits for the next directory write (a
// sparse file without one is saved at exit, when nothing is half done).
void folder_sync(folder_drive_t *d, bool last) {
    std::vector<cpmfs_file_t> now = cpmfs_read(d->disk);
    std::vector<bool> saveable(now.size()), named(now.size());
    for (size_t k = 0; k < now.size(); k++) {
        char host[16];
        named[k] = cpmfs_host_name(now[k].name, host, sizeof host) && !folder_takes_user_folder(d, now[k], host);
        saveable[k] = named[k] && (now[k].first_extent || last);
        folder_key_t key = {now[k].user, std::string(now[k].name, CPMFS_NAME)};
        if (!named[k]) {
            d->unsaved[key] = folder_show(now[k].name);
        }
    }
    // Users 16 to 31 have no subfolder: their files are only named at exit.
    std::vector<cpmfs_file_t> high = cpmfs_read_high_users(d->disk);
    for (const cpmfs_file_t &f : high) {
        d->unsaved[{f.user, std::string(f.name, CPMFS_NAME)}] = folder_show(f.name);
    }
    // Each tracked file finds the guest file it now holds: the same name, or
    // else the same first block (a rename).  One whose name is still there
    // without its first extent is held as it is, and the file its first
    // extent went to (a rename half done) is not made.
    const size_t none = (size_t)-1;
    std::vector<size_t> match(d->files.size(), none);
    std::vector<bool> taken(now.size(), false);
    for (size_t i = 0; i < d->files.size(); i++) {
        for (size_t k = 0; k < now.size(); k++) {
            if (!taken[k] && named[k] && now[k].user == d->files[i].user &&
                folder_same_name(now[k].name, d->files[i].name)) {
                match[i] = k;
                taken[k] = true;
                break;
            }
        }
    }
    for (size_t i = 0; i < d->files.size(); i++) {
        bool held = match[i] != none && !saveable[match[i]];
        for (size_t k = 0; (match[i] == none || held) && d->files[i].first_block != 0 && k < now.size(); k++) {
            if (!taken[k] && now[k].first_block == d->files[i].first_block) {
                taken[k] = true;
                if (!held) {
                    match[i] = k;
                }
            }
        }
    }
    std::vector<folder_host_t> kept;
    // Erased files go first, so that their names are free for the rest.
    for (size_t i = 0; i < d->files.size(); i++) {
        if (match[i] == none) {
            folder_remove(d, d->files[i]);
        }
    }
    // Renamed to a name the folder cannot hold: the host file stays as it
    // was until the guest gives it one again.
    std::vector<size_t> pending;
    for (size_t i = 0; i < d->files.size(); i++) {
        size_t k = match[i];
        if (k != none && saveable[k] &&
            (now[k].user != d->files[i].user || !folder_same_name(now[k].name, d->files[i].name))) {
            pending.push_back(i);
        }
    }
    for (int pass = 0; pass < FOLDER_RENAME_PASSES && !pending.empty(); pass++) {
        std::vector<size_t> later;
        for (size_t i : pending) {
            if (!folder_move(d, &d->files[i], now[match[i]], pass == FOLDER_RENAME_PASSES - 1)) {
                later.push_back(i);
            }
        }
        pending = later;
    }
    for (size_t i = 0; i < d->files.size(); i++) {
        size_t k = match[i];
        if (k == none) {
            continue;
        }
        folder_host_t &f = d->files[i];
        if (saveable[k]) {
            bool read_only = now[k].attributes & CPMFS_READ_ONLY;
            if (f.bytes != now[k].bytes) {
                folder_replace(d, &f, now[k]);
            } else if (f.read_only != read_only) {
                folder_chmod(d, &f, read_only);
            }
            f.first_block = now[k].first_block;
        }
        kept.push_back(std::move(f));
    }
    for (size_t k = 0; k < now.size(); k++) {
        if (!taken[k] && saveable[k]) {
            folder_add_new(d, now[k], &kept);
        }
    }
    d->files = std::move(kept);
    for (int fd : d->fd) {
        if (fd >= 0) {
            fsync(fd);  // the renames, on a best-effort basis: each file is whole under either name
        }
    }
    // Only those still there at the end are worth a word.
    for (auto it = d->unsaved.begin(); it != d->unsaved.end();) {
        bool present = false;
        for (size_t k = 0; k < now.size(); k++) {
            present |= now[k].user == it->first.first &&
                       folder_same_name(now[k].name, it->first.second.data());
        }
        for (const cpmfs_file_t &f : high) {
            present |= f.user == it->first.first && folder_same_name(f.name, it->first.second.data());
        }
        it = present ? std::next(it) : d->unsaved.erase(it);
    }
}

// A write-back with the stop signals held off, so Ctrl-C never cuts one
// in half.
void folder_sync_held(folder_drive_t *d, bool last) {
    struct held {
        held() { stop_hold(); }
        ~held() { stop_release(); }
    } hold;
    folder_sync(d, last);
}

}  // namespace

bool folder_is_folder(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int folder_open(uint8_t drive, const char *path, bool writeback, uint8_t *disk) {
    if (drive >= FOLDER_DRIVES) {
        errno = EINVAL;
        return -1;
    }
    // A folder that is there but cannot be opened (no read permission)
    // is refused by folder_prepare with the reason, as one that cannot be
    // listed is.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd < 0 && error == ENOTDIR) {
        return -1;
    }
    folder_close(drive);
    folder_drive_t *d = &folder[drive];
    d->open = true;
    d->writeback = writeback;
    d->path = path;
    d->fd[0] = fd;
    d->open_error = error;
    d->disk = disk;
    return 0;
}

void folder_close(uint8_t drive) {
    if (drive >= FOLDER_DRIVES) {
        return;
    }
    folder_drive_t *d = &folder[drive];
    if (d->open) {
        folder_close_fds(d);
    }
    *d = folder_drive_t();
}

bool folder_has(uint8_t drive) { return drive < FOLDER_DRIVES && folder[drive].open; }

int folder_prepare(char *message, size_t size) {
    folder_umask = umask(0);
    umask(folder_umask);
    struct stat st[FOLDER_DRIVES];
    for (uint8_t a = 0; a < FOLDER_DRIVES; a++) {
        if (folder[a].open && folder[a].fd[0] < 0) {
            return folder_refuse_cannot_read(message, size, folder[a].path, strerror(folder[a].open_error));
        }
        if (folder[a].open && fstat(folder[a].fd[0], &st[a]) != 0) {
            return folder_refuse_cannot_read(message, size, folder[a].path, strerror(errno));
        }
    }
    for (uint8_t a = 0; a < FOLDER_DRIVES; a++) {
        for (uint8_t b = (uint8_t)(a + 1); b < FOLDER_DRIVES; b++) {
            if (folder[a].open && folder[b].open && (folder[a].writeback || folder[b].writeback) &&
                st[a].st_dev == st[b].st_dev && st[a].st_ino == st[b].st_ino) {
                return folder_refuse_one_folder_on_two_drives(message, size, a, b);
            }
        }
    }
    // A drive's folder that is a user subfolder of another drive's folder
    // is also one folder on two drives.
    for (uint8_t a = 0; a < FOLDER_DRIVES; a++) {
        for (uint8_t b = 0; b < FOLDER_DRIVES; b++) {
            if (a == b || !folder[a].open || !folder[b].open || !(folder[a].writeback || folder[b].writeback)) {
                continue;
            }
            for (unsigned u = 1; u < CPMFS_USERS; u++) {
                struct stat sub;
                if (fstatat(folder[a].fd[0], std::to_string(u).c_str(), &sub, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(sub.st_mode) && sub.st_dev == st[b].st_dev && sub.st_ino == st[b].st_ino) {
                    return folder_refuse_user_of_another_drive(message, size, b, u, a);
                }
            }
        }
    }
    bool any_writeback = false;
    for (folder_drive_t &d : folder) {
        if (d.open && folder_load(&d, message, size) != 0) {
            return -1;
        }
        any_writeback |= d.open && d.writeback;
    }
    // Registered before the terminal's own exit handler, so it runs after
    // the terminal is back in line mode and its lines read as lines.
    if (any_writeback && !folder_exit_registered) {
        folder_exit_registered = true;
        atexit(folder_finish);
    }
    return 0;
}

void folder_sector_written(uint8_t drive, uint8_t track, uint8_t sector) {
    if (!folder_has(drive)) {
        return;
    }
    folder_drive_t *d = &folder[drive];
    if (d->writeback && !d->finished && !d->failed && cpmfs_directory_sector(track, sector)) {
        folder_sync_held(d, false);
    }
}

void folder_finish() {
    bool failed = false;
    for (folder_drive_t &d : folder) {
        if (!d.open || !d.writeback || d.finished || d.failed) {
            continue;
        }
        folder_finishing = true;
        try {
            folder_sync_held(&d, true);
        } catch (const folder_finish_failed &) {
            failed = true;  // its message is out; the next folder still gets its turn
        }
        folder_finishing = false;
        d.finished = true;
        for (const auto &[key, shown] : d.unsaved) {
            fprintf(stderr, "Warning: Folder %s: the guest's %s (user %u) is not saved: no host file can have its name\n",
                    quote_host(d.path).c_str(), shown.c_str(), (unsigned)key.first);
        }
        for (const std::string &line : d.notes) {
            fputs(line.c_str(), stderr);
        }
    }
    if (failed) {
        // The exit status says a write-back failed.  Inside the exit
        // handlers this exits again, which the C library on our hosts
        // (glibc) defines: the handlers left still run, then status 1.
        exit(1);
    }
}
