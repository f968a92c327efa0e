// A host folder as the backing of a drive.
//
// Design notes
//
// A folder_t (owned by the disk module, one per drive) holds the folder's
// descriptors and locks, the host files it may change as it last saved
// them, and the lines it has to say at exit.  The guest sees an ordinary
// disk in memory, passed in by the caller; the folder is read into it at
// start-up and again at each warm boot.  With write-back, each time the
// guest writes a directory sector (CP/M writes a file's data before the
// entry that makes them its own), at each warm boot and at exit, the
// guest's directory is read, a plan is made (folder_plan.h: pure, from the
// files as last saved and the files now) and then applied here.  Each host
// step of the apply returns 0 or a failure ({step, file, errno}) to its
// caller, who decides: the disk module ends the run during it, and at exit
// the line is said and the next folder still gets its turn.  The stop
// signals (stop.h) are held off while a folder is written.
//
// Cost: the folder hears of every sector the guest writes.  A directory
// write looks only at the files whose entries differ from the directory it
// last saw, whose blocks were written since, or which the last plan held;
// of those it reads the bytes only where entries or blocks changed.  A
// file the guest writes from start to end is saved once it stops growing,
// not at every extent (folder_plan.cpp, 5); one whose last extent is full
// at its close looks like one in an extent switch and is saved when the
// guest next waits for a key, which no extent switch does.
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
//      is ever written or removed, and no symbolic link is followed.  A
//      user subfolder that is a link, a file or anything but a folder keeps
//      that user's files on the drive only, named at exit.
//   2. Only tracked files are ever replaced, renamed or removed: those this
//      run loaded or created.  Before each change the file is looked at
//      again (lstat: inode, size, times, mode); if another program changed
//      it since it was loaded or last written, it is left as it is and the
//      guest's version goes beside it under a new name ("NAME.cpmbox",
//      "NAME.cpmbox-2", ...), which from then on is the guest file's host
//      file.  The few instructions between the look and the change are the
//      only window left to another program.  A file the host removed is
//      not made again by an erase.
//   3. A file is never written in place: the new bytes go to a temporary
//      file in the same folder (".cpmbox-PID-N.tmp"), are synced, get their
//      mode, and are renamed over the old file; a new name is taken only if
//      free (RENAME_NOREPLACE); the folder is synced after.  A file half
//      renamed or half erased by the guest is held (folder_plan.cpp).  After
//      any ending every host file holds either its old or its new bytes; the
//      temporary files left are removed when the folder is next loaded with
//      write-back.
//   4. The bytes of a host file are the guest file's records, as they are,
//      holes kept as holes: a file whose bytes did not change is not
//      written, so a file loaded with a size that is no whole number of
//      records keeps it.  Text files are the exception (cpmfs_text_*): LF
//      text on the host is CR LF text with a 1Ah end on the guest and goes
//      back as LF text while it still is text.
//   5. Modes: the R/O attribute is the host file's write permission (all
//      write bits off; given back to the owner when cleared), never changed
//      on a file with other hard links.  A replaced file keeps its mode and
//      owner; so does a file that takes the name of one the guest erased
//      or renamed away in this run (CP/M saves by erase and create, or
//      through NAME.$$$), which also keeps that file's LF text convention
//      while it is text.
//   6. One writer per folder: write-back takes an advisory lock (flock) on
//      the folder and on each of its user subfolders for the whole run; the
//      disk module refuses one backing on two drives.
//   7. Every refusal comes before the terminal changes mode (folder_check,
//      folder_load); every failure of a write-back goes to the caller with
//      the guest file's host name, never the temporary's.
//
// A folder moves through these states (folder_state_t, set only by the
// functions named; check_folder_state holds the descriptors to the state
// at the entry points in the sanitizer build):
//
//   CLOSED     no folder (folder_release)
//   OPENED     the folder's descriptor held (folder_open)
//   LOADED     locked if write-back, read into the disk, what was left out
//              reported (folder_load); again at each warm boot
//              (folder_warm_boot); a folder without write-back lets go of
//              its descriptors here
//   SYNCED     after a directory sector write, or a key wait that saved a
//              file closed on an extent boundary: the folder holds the
//              guest's files as the directory then said
//              (folder_sector_written, folder_key_wait; write-back only)
//   FINISHED   the last write-back done and the lines said (folder_finish);
//              nothing is written after it
//   FAILED     a write-back failed (folder_sector_written, folder_key_wait,
//              folder_warm_boot); nothing more is written
//
// A folder is written while OPENED, LOADED or SYNCED, with write-back.

#include "folder.h"

#include "panic.h"
#include "quote.h"
#include "stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

folder_t::folder_t() {
    for (int &f : fd) {
        f = -1;
    }
}

namespace {

// --- Host steps (the test seam) ------------------------------------------------

int folder_sys_rename(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    return renameat2(from_dir, from, to_dir, to, flags);
}

folder_host_ops_t folder_ops = {folder_sys_rename, fsync, fchmod, mkdirat, unlinkat};

// --- Names --------------------------------------------------------------------

std::string folder_where(uint8_t user, const std::string &host) {
    return user == 0 ? host : std::to_string(user) + "/" + host;
}

std::string folder_show(const char name[CPMFS_NAME]) {
    char text[16];
    cpmfs_show_name(name, text, sizeof text);
    return text;
}

folder_key_t folder_key(const cpmfs_file_t &f) { return {f.user, std::string(f.name, CPMFS_NAME)}; }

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

// --- Messages -----------------------------------------------------------------

// The refusals: each writes its one-line message into message (size bytes)
// through refuse (panic.h) and gives -1.

// path: the folder or user subfolder that cannot be listed.
int folder_refuse_cannot_read(char *message, size_t size, const std::string &path,
                              const char *reason) {
    return refuse(message, size, "Error: Cannot read folder: %s (%s)\n", quote_host(path).c_str(),
                  quote_host(reason).c_str());
}

// where: the entry of the folder that cannot be read ("name", "3/name").
int folder_refuse_cannot_read_entry(char *message, size_t size, const folder_t *d,
                                    const std::string &where, const char *reason) {
    return refuse(message, size, "Error: Cannot read folder: %s (%s: %s)\n",
                  quote_host(d->path).c_str(), quote_host(where).c_str(),
                  quote_host(reason).c_str());
}

int folder_refuse_in_use(char *message, size_t size, const std::string &path) {
    return refuse(message, size, "Error: Folder in use by another cpmbox: %s\n",
                  quote_host(path).c_str());
}

int folder_refuse_lock_failed(char *message, size_t size, const std::string &path, int error) {
    return refuse(message, size, "Error: Cannot lock folder: %s (%s)\n", quote_host(path).c_str(),
                  quote_host(strerror(error)).c_str());
}

int folder_refuse_cannot_write_back(char *message, size_t size, const folder_t *d, int error) {
    return refuse(message, size, "Error: Cannot write back folder: %s (%s)\n",
                  quote_host(d->path).c_str(), quote_host(strerror(error)).c_str());
}

// Two host files, first and second, of one user that fold to the one CP/M name.
int folder_refuse_one_guest_name(char *message, size_t size, const folder_t *d, uint8_t user,
                                 const std::string &first, const std::string &second,
                                 const char name[CPMFS_NAME]) {
    return refuse(message, size, "Error: Folder %s: %s and %s are both %s on the guest\n",
                  quote_host(d->path).c_str(), quote_host(folder_where(user, first)).c_str(),
                  quote_host(folder_where(user, second)).c_str(), folder_show(name).c_str());
}

// A line to say at exit, when the terminal is itself again; the same line
// again only counts.  Its length has no bound: a warm boot's list of the
// files left out names every one.
__attribute__((format(printf, 2, 3))) void folder_note(folder_t *d, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text((size_t)(length < 0 ? 0 : length) + 1);
    va_start(args, format);
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    std::string line(text.data());
    for (auto &[text, count] : d->notes) {
        if (text == line) {
            count++;
            return;
        }
    }
    d->notes.push_back({line, 1});
}

// The named lines, one routine each.

void folder_note_changed_saved_as(folder_t *d, uint8_t user, const std::string &host,
                                  const std::string &saved) {
    folder_note(d,
                "Warning: Folder %s: %s was changed by another program; the guest's version is "
                "saved as %s\n",
                quote_host(d->path).c_str(), quote_host(folder_where(user, host)).c_str(),
                quote_host(folder_where(user, saved)).c_str());
}

void folder_note_removed_saved_as(folder_t *d, uint8_t user, const std::string &host,
                                  const std::string &saved) {
    folder_note(d,
                "Warning: Folder %s: %s was removed by another program; the guest's version is "
                "saved as %s\n",
                quote_host(d->path).c_str(), quote_host(folder_where(user, host)).c_str(),
                quote_host(folder_where(user, saved)).c_str());
}

void folder_note_name_taken(folder_t *d, const char name[CPMFS_NAME], uint8_t user,
                            const std::string &want, const std::string &saved) {
    folder_note(d, "Warning: Folder %s: %s is taken on the host; the guest's %s is saved as %s\n",
                quote_host(d->path).c_str(), quote_host(folder_where(user, want)).c_str(),
                folder_show(name).c_str(), quote_host(folder_where(user, saved)).c_str());
}

void folder_note_changed_not_erased(folder_t *d, const folder_saved_t &f) {
    folder_note(d,
                "Warning: Folder %s: %s was changed by another program; the guest erased it, but "
                "it is kept\n",
                quote_host(d->path).c_str(),
                quote_host(folder_where(f.guest.file.user, f.host)).c_str());
}

void folder_note_linked(folder_t *d, const folder_saved_t &f) {
    folder_note(d,
                "Warning: Folder %s: %s has other hard links; its write permission is left as it "
                "was, not R/%s\n",
                quote_host(d->path).c_str(),
                quote_host(folder_where(f.guest.file.user, f.host)).c_str(),
                f.guest.file.attributes & CPMFS_READ_ONLY ? "O" : "W");
}

// Why a guest file is not on the host, as its exit line says it.
std::string folder_unsaved_line(const folder_t *d, const cpmfs_file_t &f, folder_hold_t why) {
    char line[MESSAGE_MAX];
    const char *format = "Warning: Folder %s: the guest's %s (user %u) is not saved: no host file "
                         "can have its name\n";
    std::string sub = std::to_string(f.user);
    if (why == FOLDER_HOLD_NO_FOLDER) {
        format = "Warning: Folder %s: the guest's %s (user %u) is not saved: %s is not a folder\n";
    } else if (why == FOLDER_HOLD_PART_MISSING) {
        format = "Warning: Folder %s: the guest's %s (user %u) is not saved: its directory entries "
                 "are not whole "
                 "(an erase or a rename cut short)\n";
    }
    snprintf(line, sizeof line, format, quote_host(d->path).c_str(), folder_show(f.name).c_str(),
             (unsigned)f.user, sub.c_str());
    return line;
}

// --- Attributes ---------------------------------------------------------------

// The attributes besides R/O (the write permission), F1' to F8', SYS (T2')
// and ARC (T3'), are kept in this extended attribute of the host file,
// as words: "F1 SYS".
const char FOLDER_ATTR_NAME[] = "user.cpmbox.attr";
const char *const FOLDER_ATTR_WORDS[CPMFS_NAME] = {"F1", "F2", "F3", "F4",  "F5", "F6",
                                                   "F7", "F8", "",   "SYS", "ARC"};
const uint16_t FOLDER_ATTR_KEPT = (uint16_t)(((1u << CPMFS_NAME) - 1) & ~CPMFS_READ_ONLY);

std::string folder_attr_text(uint16_t attributes) {
    std::string text;
    for (unsigned k = 0; k < CPMFS_NAME; k++) {
        if ((attributes & FOLDER_ATTR_KEPT) >> k & 1) {
            text += (text.empty() ? "" : " ") + std::string(FOLDER_ATTR_WORDS[k]);
        }
    }
    return text;
}

uint16_t folder_attr_parse(const std::string &text) {
    uint16_t attributes = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (unsigned k = 0; k < CPMFS_NAME; k++) {
            if (*FOLDER_ATTR_WORDS[k] && word == FOLDER_ATTR_WORDS[k]) {
                attributes |= (uint16_t)(1u << k);
            }
        }
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return attributes;
}

// The kept attributes of the open file fd, 0 when it has none (or its file
// system keeps none).
uint16_t folder_attr_get(int fd) {
    char value[128];
    ssize_t n = fgetxattr(fd, FOLDER_ATTR_NAME, value, sizeof value);
    return n > 0 ? folder_attr_parse(std::string(value, (size_t)n)) : 0;
}

void folder_note_attributes_not_kept(folder_t *d, const std::string &where, uint16_t attributes,
                                     int error) {
    folder_note(d, "Warning: Folder %s: the attributes of %s (%s) are not kept: %s\n",
                quote_host(d->path).c_str(), quote_host(where).c_str(),
                folder_attr_text(attributes).c_str(), quote_host(strerror(error)).c_str());
}

// Puts the kept attributes on the open file fd (had: those it has now;
// where: the guest file's host file, for the line).
// Where they cannot be kept (no extended attributes on this file system,
// a file the process may not write), it is said at exit; it is no failure.
void folder_attr_put(folder_t *d, int fd, uint16_t attributes, uint16_t had,
                     const std::string &where) {
    attributes &= FOLDER_ATTR_KEPT;
    if (attributes == (had & FOLDER_ATTR_KEPT)) {
        return;
    }
    int r = attributes == 0 ? fremovexattr(fd, FOLDER_ATTR_NAME)
                            : fsetxattr(fd, FOLDER_ATTR_NAME, folder_attr_text(attributes).data(),
                                        folder_attr_text(attributes).size(), 0);
    if (r != 0 && !(attributes == 0 && errno == ENODATA)) {
        folder_note_attributes_not_kept(d, where, attributes, errno);
    }
}

// --- Host files -----------------------------------------------------------------

// How many names folder_temp_create tries before it gives up (EEXIST):
// only another program making such files could take them all.
enum { FOLDER_TEMP_NAME_ATTEMPTS = 100 };

int folder_temp_create(int dir_fd, char *name, size_t size, mode_t mode) {
    static unsigned serial;
    for (int attempt = 0; attempt < FOLDER_TEMP_NAME_ATTEMPTS; attempt++) {
        snprintf(name, size, ".cpmbox-%ld-%u.tmp", (long)getpid(), ++serial);
        int fd = openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

bool folder_same_stat(const struct stat &a, const struct stat &b) {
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

mode_t folder_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The host file's state now: 0 as last seen, 1 changed, -1 gone.
int folder_host_state(const folder_t *d, const folder_saved_t &f) {
    struct stat now;
    if (fstatat(d->fd[f.guest.file.user], f.host.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? -1 : 1;
    }
    return folder_same_stat(now, f.seen) ? 0 : 1;
}

int folder_fail(folder_failure_t *failure, const char *step, const std::string &file, int error) {
    failure->step = step;
    failure->file = file;
    failure->error = error;
    return -1;
}

// The folder of a user's files, made when the guest first saves one there.
// Made (or put there by someone else) after start-up, it is locked like
// the ones that were there, so no other cpmbox writes it from now on.
int folder_user_fd(folder_t *d, uint8_t user, folder_failure_t *failure) {
    if (d->fd[user] >= 0) {
        return 0;
    }
    std::string name = std::to_string(user);
    if (folder_ops.mkdirat(d->fd[0], name.c_str(), 0777) != 0 && errno != EEXIST) {
        return folder_fail(failure, "mkdir", name, errno);
    }
    int fd = openat(d->fd[0], name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return folder_fail(failure, "open", name, errno);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        return folder_fail(failure, "flock", name, error);
    }
    d->fd[user] = fd;
    return 0;
}

// The host form of a guest file: its records, or LF text.
struct folder_bytes_t {
    const cpmfs_file_t *file;
    std::vector<uint8_t> text;
    bool as_text;
};

int folder_write_all(int fd, const uint8_t *bytes, size_t count, off_t offset) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = pwrite(fd, bytes + done, count - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        done += (size_t)n;
    }
    return 0;
}

// Writes the host form into fd: runs of held records at their offsets, so
// holes stay holes.
int folder_write_bytes(int fd, const folder_bytes_t &b) {
    if (b.as_text) {
        return folder_write_all(fd, b.text.data(), b.text.size(), 0);
    }
    const cpmfs_file_t &f = *b.file;
    size_t k = 0;
    while (k < f.held.size()) {
        size_t run = 1;
        while (k + run < f.held.size() && f.held[k + run] == f.held[k] + run) {
            run++;
        }
        if (folder_write_all(fd, f.bytes.data() + k * CPMFS_RECORD, run * CPMFS_RECORD,
                             (off_t)f.held[k] * CPMFS_RECORD) != 0) {
            return -1;
        }
        k += run;
    }
    return ftruncate(fd, (off_t)f.records * CPMFS_RECORD);
}

// A temporary file in user's folder holding the bytes with mode (and
// owner, where the process may give it), synced.  Its descriptor stays
// open (for its identity after the rename).  where names the guest file in
// a failure.
int folder_temp_write(folder_t *d, uint8_t user, const folder_bytes_t &bytes, mode_t mode,
                      const struct stat *owner, const std::string &where, char *temp, size_t size,
                      int *out, folder_failure_t *failure) {
    int dir_fd = d->fd[user];
    int fd = folder_temp_create(dir_fd, temp, size, 0600);
    if (fd < 0) {
        return folder_fail(failure, "temporary file", where, errno);
    }
    if (owner && (owner->st_uid != geteuid() || owner->st_gid != getegid())) {
        int ignored = fchown(fd, owner->st_uid, owner->st_gid);
        (void)ignored;
    }
    folder_attr_put(d, fd, bytes.file->attributes, 0, where);
    const char *step = folder_write_bytes(fd, bytes) != 0     ? "write"
                       : folder_ops.fchmod(fd, mode) != 0    ? "chmod"
                       : folder_ops.fsync(fd) != 0           ? "fsync"
                                                              : nullptr;
    if (step) {
        int error = errno;
        close(fd);
        unlinkat(dir_fd, temp, 0);
        return folder_fail(failure, step, where, error);
    }
    *out = fd;
    return 0;
}

// How many names folder_place tries: want, base.cpmbox and base.cpmbox-2
// to base.cpmbox-999; when all are taken the write-back fails (EEXIST).
enum { FOLDER_PLACE_NAMES = 1000 };

// Moves from_name (in from_fd) to the first free name of: want, then
// base.cpmbox, base.cpmbox-2, ... (in user's folder); the name in placed.
// Never replaces anything.
int folder_place(folder_t *d, int from_fd, const char *from_name, uint8_t user,
                 const std::string &want, const std::string &base, std::string *placed,
                 folder_failure_t *failure) {
    int to_fd = d->fd[user];
    for (int k = 0; k < FOLDER_PLACE_NAMES; k++) {
        std::string name =
            k == 0 ? want : base + (k == 1 ? ".cpmbox" : ".cpmbox-" + std::to_string(k));
        if (k == 1 && want == base + ".cpmbox") {
            continue;
        }
        int r = folder_ops.rename(from_fd, from_name, to_fd, name.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link fails just as well
            // on a name that is taken.
            r = linkat(from_fd, from_name, to_fd, name.c_str(), 0);
            if (r == 0) {
                unlinkat(from_fd, from_name, 0);
            }
        }
        if (r == 0) {
            *placed = name;
            return 0;
        }
        if (errno != EEXIST) {
            return folder_fail(failure, "rename", folder_where(user, want), errno);
        }
    }
    return folder_fail(failure, "rename", folder_where(user, want), EEXIST);
}

// The host name the guest file f goes to: the spelling its CP/M name had
// in this folder, or its name in lower case.
std::string folder_host_for(const folder_t *d, const cpmfs_file_t &f) {
    auto it = d->spelling.find(folder_key(f));
    if (it != d->spelling.end()) {
        return it->second;
    }
    char host[16];
    cpmfs_host_name(f.name, host, sizeof host);
    return host;
}

// Whether the guest file f of user 0, whose host name would be host, would
// take the name of a user subfolder ("3"): then that user's files could not
// be saved.  One loaded under that name keeps it.
bool folder_takes_user_folder(const folder_t *d, const cpmfs_file_t &f, const char *host) {
    uint8_t user;
    return f.user == 0 && folder_user_name(host, &user) && !d->spelling.count(folder_key(f));
}

folder_bytes_t folder_bytes_of(const cpmfs_file_t &f, bool text) {
    folder_bytes_t b = {&f, {}, text};
    if (text) {
        cpmfs_text_to_host(f.bytes, &b.text);
    }
    return b;
}

// The host file just written through fd (closed here) now holds the guest
// file f: its identity for telling another program's change, and the file
// as saved.
void folder_written(folder_saved_t *to, int fd, const cpmfs_file_t &f, bool text) {
    if (fstat(fd, &to->seen) != 0) {
        memset(&to->seen, 0, sizeof to->seen);
    }
    close(fd);
    to->guest.file = f;
    to->guest.text = text;
}

// Whether the guest file f, taking a name the guest vacated in this run,
// goes to the host as LF text: the file there was, and f still is text.
bool folder_text_for(const folder_t *d, const cpmfs_file_t &f) {
    auto vacated = d->vacated.find(folder_key(f));
    return vacated != d->vacated.end() && vacated->second.text && cpmfs_reads_as_text(f);
}

// A new host file for the guest file f: at want if free, else beside it.
// Its mode is that of the file the guest erased under its name in this
// run, if any, or the umask's.
int folder_add(folder_t *d, const cpmfs_file_t &f, const std::string &want, const std::string &base,
               bool text, folder_saved_t *out, folder_failure_t *failure) {
    if (folder_user_fd(d, f.user, failure) != 0) {
        return -1;
    }
    bool read_only = f.attributes & CPMFS_READ_ONLY;
    auto vacated = d->vacated.find(folder_key(f));
    const struct stat *old = vacated != d->vacated.end() ? &vacated->second.seen : nullptr;
    mode_t mode = folder_mode(old ? old->st_mode : 0666 & ~folder_umask(), read_only);
    char temp[64];
    int fd;
    std::string where = folder_where(f.user, want);
    if (folder_temp_write(d, f.user, folder_bytes_of(f, text), mode, old, where, temp, sizeof temp,
                          &fd, failure) != 0) {
        return -1;
    }
    out->host.clear();
    if (folder_place(d, d->fd[f.user], temp, f.user, want, base, &out->host, failure) != 0) {
        close(fd);
        unlinkat(d->fd[f.user], temp, 0);
        return -1;
    }
    if (old) {
        d->vacated.erase(vacated);
    }
    folder_written(out, fd, f, text);
    return 0;
}

// --- Apply: one routine per step of the plan ---------------------------------------

int folder_apply_erase(folder_t *d, folder_saved_t *f, folder_failure_t *failure) {
    int state = folder_host_state(d, *f);
    if (state > 0) {
        folder_note_changed_not_erased(d, *f);
        return 0;
    }
    if (state < 0) {
        return 0;  // the host removed it too
    }
    const std::string where = folder_where(f->guest.file.user, f->host);
    if (folder_ops.unlinkat(d->fd[f->guest.file.user], f->host.c_str(), 0) != 0 &&
        errno != ENOENT) {
        return folder_fail(failure, "unlink", where, errno);
    }
    d->vacated[folder_key(f->guest.file)] = {f->seen, f->guest.text};
    return 0;
}

// The guest renamed the file (or moved it to another user).  On a first
// try a taken name waits (*later; the file there may move away in this
// write-back); on the last it takes another name.
int folder_apply_rename(folder_t *d, folder_saved_t *f, const cpmfs_file_t &now, bool last_try,
                        bool *later, folder_failure_t *failure) {
    *later = false;
    if (folder_user_fd(d, now.user, failure) != 0) {
        return -1;
    }
    std::string want = folder_host_for(d, now);
    int state = folder_host_state(d, *f);
    if (state != 0) {
        // Not ours any more: the guest's file starts a host file of its own.
        folder_saved_t h;
        if (folder_add(d, now, want + ".cpmbox", want, false, &h, failure) != 0) {
            return -1;
        }
        if (state > 0) {
            folder_note_changed_saved_as(d, f->guest.file.user, f->host, h.host);
        } else {
            folder_note_removed_saved_as(d, f->guest.file.user, f->host, h.host);
        }
        *f = std::move(h);
        return 0;
    }
    uint8_t from_user = f->guest.file.user;
    int from_fd = d->fd[from_user];
    // Taking the name of a text file the guest erased (PIP's or an
    // editor's NAME.$$$ becoming NAME): the LF form goes in its place.
    auto vacated = d->vacated.find(folder_key(now));
    if (vacated != d->vacated.end() && folder_text_for(d, now)) {
        folder_saved_t h;
        if (folder_add(d, now, want, want, true, &h, failure) != 0) {
            return -1;
        }
        if (h.host != want) {
            folder_note_name_taken(d, now.name, now.user, want, h.host);
        } else {
            d->spelling[folder_key(now)] = want;
        }
        if (folder_ops.unlinkat(from_fd, f->host.c_str(), 0) != 0 && errno != ENOENT) {
            return folder_fail(failure, "unlink", folder_where(from_user, f->host), errno);
        }
        *f = std::move(h);
        return 0;
    }
    // Taking the name of a file the guest erased: the old file's mode
    // first, so the name never shows another.
    if (vacated != d->vacated.end()) {
        const struct stat &old = vacated->second.seen;
        int fd = openat(from_fd, f->host.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            if (old.st_uid != f->seen.st_uid || old.st_gid != f->seen.st_gid) {
                int ignored = fchown(fd, old.st_uid, old.st_gid);
                (void)ignored;
            }
            if (folder_ops.fchmod(fd, folder_mode(old.st_mode, now.attributes & CPMFS_READ_ONLY)) !=
                0) {
                int error = errno;
                close(fd);
                return folder_fail(failure, "chmod", folder_where(from_user, f->host), error);
            }
            fstat(fd, &f->seen);  // our own change
            close(fd);
        }
    }
    std::string placed;
    if (last_try) {
        if (folder_place(d, from_fd, f->host.c_str(), now.user, want, want, &placed, failure) !=
            0) {
            return -1;
        }
        if (placed != want) {
            folder_note_name_taken(d, now.name, now.user, want, placed);
        }
    } else {
        if (folder_ops.rename(from_fd, f->host.c_str(), d->fd[now.user], want.c_str(),
                              RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) {
                *later = true;
                return 0;
            }
            if (errno != EINVAL && errno != ENOSYS) {
                return folder_fail(failure, "rename", folder_where(from_user, f->host), errno);
            }
            return folder_apply_rename(d, f, now, true, later, failure);
        }
        placed = want;
    }
    if (vacated != d->vacated.end()) {
        d->vacated.erase(vacated);
    }
    d->vacated[folder_key(f->guest.file)] = {f->seen, f->guest.text};
    if (placed == want) {
        d->spelling[folder_key(now)] = want;
    }
    f->guest.file.user = now.user;
    memcpy(f->guest.file.name, now.name, CPMFS_NAME);
    f->host = placed;
    fstatat(d->fd[now.user], placed.c_str(), &f->seen, AT_SYMLINK_NOFOLLOW);
    return 0;
}

// The guest's new bytes (and attributes) for a tracked file, through a
// temporary file renamed over it; mode and owner stay.
int folder_apply_replace(folder_t *d, folder_saved_t *f, const cpmfs_file_t &now, bool text,
                         folder_failure_t *failure) {
    uint8_t user = f->guest.file.user;
    bool read_only = now.attributes & CPMFS_READ_ONLY;
    const std::string where = folder_where(user, f->host);
    char temp[64];
    int fd;
    if (folder_temp_write(d, user, folder_bytes_of(now, text),
                          folder_mode(f->seen.st_mode, read_only), &f->seen, where, temp,
                          sizeof temp, &fd, failure) != 0) {
        return -1;
    }
    int state = folder_host_state(d, *f);
    int r;
    if (state == 0) {
        r = folder_ops.rename(d->fd[user], temp, d->fd[user], f->host.c_str(), 0);
        if (r != 0) {
            folder_fail(failure, "rename", where, errno);
        }
    } else {
        std::string saved;
        r = folder_place(d, d->fd[user], temp, user, f->host + ".cpmbox", f->host, &saved, failure);
        if (r == 0) {
            if (state > 0) {
                folder_note_changed_saved_as(d, user, f->host, saved);
            } else {
                folder_note_removed_saved_as(d, user, f->host, saved);
            }
            f->host = saved;
        }
    }
    if (r != 0) {
        close(fd);
        unlinkat(d->fd[user], temp, 0);
        return -1;
    }
    folder_written(f, fd, now, text);
    return 0;
}

// Only the attributes changed: the host file's permission follows the R/O
// attribute, its bytes stay as they are (a loaded file keeps its length).
int folder_apply_chmod(folder_t *d, folder_saved_t *f, const cpmfs_file_t &now,
                       folder_failure_t *failure) {
    uint8_t user = f->guest.file.user;
    bool read_only = now.attributes & CPMFS_READ_ONLY;
    int fd = openat(d->fd[user], f->host.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !folder_same_stat(st, f->seen)) {
        // Changed by another program: the guest's version goes beside it.
        if (fd >= 0) {
            close(fd);
        }
        cpmfs_file_t kept = f->guest.file;
        kept.attributes = now.attributes;
        return folder_apply_replace(d, f, kept, f->guest.text, failure);
    }
    // The extended attribute first: a file made R/O may no longer take it.
    folder_attr_put(d, fd, now.attributes, f->guest.file.attributes, folder_where(user, f->host));
    if ((f->guest.file.attributes ^ now.attributes) & CPMFS_READ_ONLY) {
        if (st.st_nlink > 1) {
            // The inode is shared with names outside the guest's view.
            close(fd);
            f->guest.file.attributes = now.attributes;
            folder_note_linked(d, *f);
            return 0;
        }
        if (folder_ops.fchmod(fd, folder_mode(st.st_mode, read_only)) != 0) {
            int error = errno;
            close(fd);
            return folder_fail(failure, "chmod", folder_where(user, f->host), error);
        }
    }
    fstat(fd, &f->seen);
    close(fd);
    f->guest.file.attributes = now.attributes;
    return 0;
}

// The renames of one write-back go in this many passes: a rename whose
// host name is still taken waits for the next pass (the file there may
// move away in this one); in the last it takes another name.
enum { FOLDER_RENAME_PASSES = 2 };

// Which users have a subfolder that cannot be used (a link, a file): the
// guest's files there stay on the drive.
uint16_t folder_unusable_users(const folder_t *d, const std::vector<cpmfs_file_t> &now) {
    uint16_t no = d->no_folder;
    for (const cpmfs_file_t &f : now) {
        struct stat st;
        if (f.user != 0 && d->fd[f.user] < 0 && !(no >> f.user & 1) &&
            fstatat(d->fd[0], std::to_string(f.user).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(st.st_mode)) {
            no |= (uint16_t)(1u << f.user);
        }
    }
    return no;
}

// The guest's files now: the bytes of those that may have changed since
// they were saved (new entries, or a block written since the last
// directory write); the others are left unread, so that the work of a
// directory write does not grow with the files it did not touch.
std::vector<cpmfs_file_t> folder_guest_files(const folder_t *d, const uint8_t *disk,
                                             const cpmfs_names_t *only) {
    std::vector<cpmfs_file_t> now = cpmfs_read_directory(disk, CPMFS_USERS - 1, only);
    for (cpmfs_file_t &f : now) {
        bool same = false;
        for (const folder_saved_t &s : d->saved) {
            const cpmfs_file_t &g = s.guest.file;
            same |= cpmfs_same_name(g, f) && g.entries == f.entries;
        }
        for (uint8_t b : same ? cpmfs_blocks(f) : std::vector<uint8_t>{}) {
            same &= !(b < d->dirty.size() && d->dirty[b]);
        }
        if (!same) {
            cpmfs_read_data(disk, &f);
        }
    }
    return now;
}

// The files a directory write may have changed: those with an entry that
// is not as it was at the last directory write (under the old or the new
// name), or a block written since, and those the last plan held.  nullptr:
// every file (the first write after a load, a warm boot, the exit).
const cpmfs_names_t *folder_touched(folder_t *d, const std::vector<uint8_t> &directory, bool all,
                                    cpmfs_names_t *touched) {
    if (all || d->directory.size() != directory.size()) {
        return nullptr;
    }
    *touched = d->pending;
    auto touch = [&](const uint8_t *e) {
        if (e[CPMFS_DIR_USER] < CPMFS_USERS) {
            std::string name(CPMFS_NAME, ' ');
            for (unsigned c = 0; c < CPMFS_NAME; c++) {
                name[c] = (char)(e[CPMFS_DIR_NAME + c] & 0x7F);
            }
            touched->insert({e[CPMFS_DIR_USER], name});
        }
    };
    for (size_t at = 0; at < directory.size(); at += CPMFS_ENTRY_SIZE) {
        const uint8_t *e = directory.data() + at, *was = d->directory.data() + at;
        if (memcmp(e, was, CPMFS_ENTRY_SIZE) != 0) {
            touch(e);
            touch(was);
        }
        for (unsigned b = CPMFS_DIR_AL; b < CPMFS_ENTRY_SIZE; b++) {
            if (e[b] < d->dirty.size() && d->dirty[e[b]]) {
                touch(e);
            }
        }
    }
    return touched;
}

// When a write-back is made: at a directory write, a file still growing
// waits; while the guest waits for a key, the BDOS is in no extent switch,
// so a file whose last extent is full is one it has closed and goes too;
// at a warm boot or the exit every file is looked at and nothing waits.
enum folder_sync_t : uint8_t {
    FOLDER_SYNC_DIRECTORY_WRITE,
    FOLDER_SYNC_KEY_WAIT,
    FOLDER_SYNC_FINAL,
};

// Makes the folder hold the guest's files as the disk's directory says:
// the plan, then its steps in order, each failure back to the caller.
int folder_sync(folder_t *d, const uint8_t *disk, folder_sync_t when, folder_failure_t *failure) {
    const bool final = when == FOLDER_SYNC_FINAL;
    d->closed_file_held = false;
    std::vector<uint8_t> directory(CPMFS_ENTRIES * CPMFS_ENTRY_SIZE);
    cpmfs_directory_copy(disk, directory.data());
    cpmfs_names_t touched_names;
    const cpmfs_names_t *only = folder_touched(d, directory, final, &touched_names);
    std::vector<cpmfs_file_t> now = folder_guest_files(d, disk, only);
    folder_plan_host_t host;
    std::map<folder_key_t, uint32_t> records;
    for (const cpmfs_file_t &f : now) {
        char name[16];
        host.now_named.push_back(cpmfs_host_name(f.name, name, sizeof name) &&
                                 !folder_takes_user_folder(d, f, name));
        // Growing: the next extent just made, or an extent just filled
        // that was not there at the last directory write (a file of whole
        // extents, closed, goes at the next one).
        auto before = d->records_seen.find(folder_key(f));
        cpmfs_writing_t writing = f.data ? cpmfs_being_written(f) : CPMFS_NOT_WRITING;
        host.now_growing.push_back(
            !final && (writing == CPMFS_NEXT_EXTENT_MADE ||
                       (when == FOLDER_SYNC_DIRECTORY_WRITE && writing == CPMFS_EXTENT_FULL &&
                        (before == d->records_seen.end() || before->second < f.records))));
        if (f.data) {
            records[folder_key(f)] = f.records;
        }
    }
    host.no_folder = folder_unusable_users(d, now);
    std::vector<const folder_plan_saved_t *> saved;
    std::vector<size_t> saved_at;  // the plan's saved index -> d->saved's
    for (size_t i = 0; i < d->saved.size(); i++) {
        if (!only || only->count(folder_key(d->saved[i].guest.file))) {
            saved.push_back(&d->saved[i].guest);
            saved_at.push_back(i);
        }
    }
    std::vector<folder_action_t> plan = folder_plan(saved, now, host);
    for (folder_action_t &a : plan) {
        a.saved = a.saved == FOLDER_PLAN_NONE ? a.saved : saved_at[a.saved];
    }
    // What is said of files not on the host, and what the next write looks
    // at again, start anew for the files looked at.
    cpmfs_names_t pending;
    if (only) {
        for (const auto &key : *only) {
            d->unsaved.erase(key);
        }
    } else {
        d->unsaved.clear();
    }
    std::vector<bool> erased(d->saved.size(), false);
    std::vector<const folder_action_t *> renames;
    std::vector<folder_saved_t> added;
    uint32_t touched = 0;  // bit u: user u's folder changed
    for (const folder_action_t &a : plan) {
        if (a.step == FOLDER_RENAME) {
            renames.push_back(&a);
        }
    }
    // The plan's order: erases, renames, changes, adds.  A rename whose
    // name is taken waits for the next pass.
    for (const folder_action_t &a : plan) {
        folder_saved_t *f = a.saved != FOLDER_PLAN_NONE ? &d->saved[a.saved] : nullptr;
        int r = 0;
        switch (a.step) {
        case FOLDER_ERASE:
            touched |= 1u << f->guest.file.user;
            r = folder_apply_erase(d, f, failure);
            erased[a.saved] = true;
            break;
        case FOLDER_RENAME:
            for (int pass = 0; pass < FOLDER_RENAME_PASSES && !renames.empty(); pass++) {
                std::vector<const folder_action_t *> later;
                for (const folder_action_t *m : renames) {
                    folder_saved_t *g = &d->saved[m->saved];
                    bool wait;
                    touched |= 1u << g->guest.file.user | 1u << now[m->now].user;
                    if (folder_apply_rename(d, g, now[m->now], pass == FOLDER_RENAME_PASSES - 1,
                                            &wait, failure) != 0) {
                        return -1;
                    }
                    if (wait) {
                        later.push_back(m);
                    }
                }
                renames = later;
            }
            break;
        case FOLDER_REPLACE:
            touched |= 1u << f->guest.file.user;
            r = folder_apply_replace(d, f, now[a.now], a.text, failure);
            break;
        case FOLDER_CHMOD:
            r = folder_apply_chmod(d, f, now[a.now], failure);
            break;
        case FOLDER_ADD: {
            const cpmfs_file_t &n = now[a.now];
            std::string want = folder_host_for(d, n);
            folder_saved_t h;
            touched |= 1u << n.user;
            r = folder_add(d, n, want, want, folder_text_for(d, n), &h, failure);
            if (r == 0) {
                if (h.host != want) {
                    folder_note_name_taken(d, n.name, n.user, want, h.host);
                } else {
                    d->spelling[folder_key(n)] = want;
                }
                added.push_back(std::move(h));
            }
            break;
        }
        case FOLDER_HOLD:
            if (a.saved != FOLDER_PLAN_NONE) {
                pending.insert(folder_key(d->saved[a.saved].guest.file));
            }
            if (a.now != FOLDER_PLAN_NONE) {
                pending.insert(folder_key(now[a.now]));
            }
            if (a.now != FOLDER_PLAN_NONE && a.why != FOLDER_HOLD_WRITING) {
                d->unsaved[folder_key(now[a.now])] = folder_unsaved_line(d, now[a.now], a.why);
            }
            if (a.now != FOLDER_PLAN_NONE && a.why == FOLDER_HOLD_WRITING &&
                cpmfs_being_written(now[a.now]) == CPMFS_EXTENT_FULL) {
                // closed, or in an extent switch: told at the next key wait
                d->closed_file_held = true;
            }
            break;
        }
        if (r != 0) {
            return -1;
        }
    }
    // A saved file whose bytes the guest left as they were, in other
    // entries or blocks (written again, moved), is known by them from now on.
    for (size_t i : saved_at) {
        if (erased[i]) {
            continue;
        }
        cpmfs_file_t &g = d->saved[i].guest.file;
        for (const cpmfs_file_t &f : now) {
            if (f.data && cpmfs_same_name(f, g) &&
                f.attributes == g.attributes && f.records == g.records && f.held == g.held &&
                f.bytes == g.bytes) {
                g.entries = f.entries;
                g.extents = f.extents;
                g.first_block = f.first_block;
            }
        }
    }
    if (std::find(erased.begin(), erased.end(), true) != erased.end()) {
        std::vector<folder_saved_t> kept;
        for (size_t i = 0; i < d->saved.size(); i++) {
            if (!erased[i]) {
                kept.push_back(std::move(d->saved[i]));
            }
        }
        d->saved = std::move(kept);
    }
    for (folder_saved_t &h : added) {
        d->saved.push_back(std::move(h));
    }
    if (only) {
        for (const auto &key : *only) {
            d->records_seen.erase(key);
        }
        d->records_seen.insert(records.begin(), records.end());
    } else {
        d->records_seen = std::move(records);
    }
    d->pending = std::move(pending);
    d->directory = std::move(directory);
    std::fill(d->dirty.begin(), d->dirty.end(), false);
    // Users 16 to 31 have no subfolder: their files are only named at exit.
    for (const cpmfs_file_t &f : cpmfs_read_high_users(disk)) {
        d->unsaved[folder_key(f)] = folder_unsaved_line(d, f, FOLDER_HOLD_NO_NAME);
    }
    // The renames, removals and new names are made to last: each file is
    // whole under either name, but a folder that cannot be synced is a
    // write-back that may not hold.
    for (unsigned u = 0; u < CPMFS_USERS; u++) {
        if ((touched >> u & 1) && d->fd[u] >= 0 && folder_ops.fsync(d->fd[u]) != 0) {
            return folder_fail(failure, "fsync", u == 0 ? "." : std::to_string(u), errno);
        }
    }
    return 0;
}

}  // namespace

namespace {

// --- Loading ------------------------------------------------------------------

struct folder_loaded_t {
    cpmfs_file_t file;
    std::string host;
    struct stat st;
    bool text = false;
};

// Reads a regular file of the folder, opened without following a link; a
// host text file is converted.  0, or -1 with the reason in why.
int folder_read_file(int dir_fd, const char *name, folder_loaded_t *out, const char **why) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    if (fstat(fd, &out->st) != 0 || !S_ISREG(out->st.st_mode)) {
        close(fd);
        *why = "changed while being read";
        return -1;
    }
    // More than a disk cannot fit anyway; its size is enough to say so.
    std::vector<uint8_t> &bytes = out->file.bytes;
    if (out->st.st_size <= (off_t)CPMFS_DISK_SIZE) {
        bytes.resize((size_t)out->st.st_size);
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                *why = n < 0 ? strerror(errno) : "shorter than it was";
                close(fd);
                return -1;
            }
            got += (size_t)n;
        }
        out->file.attributes |= folder_attr_get(fd);
        std::vector<uint8_t> text;
        if (cpmfs_text_from_host(bytes, &text)) {
            bytes = std::move(text);
            out->text = true;
        }
    }
    close(fd);
    return 0;
}

// The size a file takes on the disk (converted, for text), in bytes.
uint64_t folder_loaded_size(const folder_loaded_t &f) {
    return f.st.st_size <= (off_t)CPMFS_DISK_SIZE ? f.file.bytes.size() : (uint64_t)f.st.st_size;
}

// What a scan of the folder found.
struct folder_scan_t {
    std::vector<folder_loaded_t> files;
    std::vector<uint8_t> subfolders;
    std::vector<std::string> left_out;  // not 8.3, hidden, not a file
    std::vector<std::string> unreadable; // at a warm boot: "name (reason)"
};

// The entries of one folder (the top one, user 0, or a user subfolder):
// files in 8.3 form go to files, user subfolders (at the top only) to
// subfolders, everything else to left_out.  Stale temporary files of a
// write-back are removed on the way.  strict (at start-up): a file that
// cannot be read is a refusal; otherwise it is left out.
int folder_scan(folder_t *d, uint8_t user, bool strict, folder_scan_t *out, char *message,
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
            if (strict) {
                return folder_refuse_cannot_read_entry(message, size, d, where, strerror(errno));
            }
            continue;  // gone since it was listed
        }
        long pid = folder_temp_pid(name.c_str());
        if (pid > 0 && S_ISREG(st.st_mode)) {
            if (d->writeback && pid != (long)getpid() && kill((pid_t)pid, 0) != 0 &&
                errno == ESRCH) {
                unlinkat(dir_fd, name.c_str(), 0);
                continue;
            }
            if (pid == (long)getpid()) {
                continue;
            }
        }
        uint8_t sub;
        if (user == 0 && folder_user_name(name.c_str(), &sub)) {
            if (S_ISDIR(st.st_mode)) {
                out->subfolders.push_back(sub);
                continue;
            }
            d->no_folder |= (uint16_t)(1u << sub);  // a link or a file where its folder would be
        }
        folder_loaded_t f;
        if (name[0] != '.' && S_ISREG(st.st_mode) &&
            cpmfs_name_from_host(name.c_str(), f.file.name)) {
            f.file.user = user;
            f.host = name;
            const char *why;
            if (folder_read_file(dir_fd, name.c_str(), &f, &why) != 0) {
                if (strict) {
                    return folder_refuse_cannot_read_entry(message, size, d, where, why);
                }
                out->unreadable.push_back(where + " (" + why + ")");
                continue;
            }
            if (!folder_writable(f.st)) {
                f.file.attributes |= CPMFS_READ_ONLY;
            }
            out->files.push_back(std::move(f));
            continue;
        }
        out->left_out.push_back(S_ISDIR(st.st_mode) ? where + "/" : where);
    }
    return 0;
}

// The lock of one folder a write-back drive writes: the drive's own, or one
// of its user subfolders (where, "3"; "" for the folder itself).  The user
// subfolders are locked too, so that a second cpmbox that was given one of
// them as a folder of its own is refused, whichever starts first.
int folder_lock_fd(folder_t *d, int fd, const std::string &where, char *message, size_t size) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return 0;
    }
    std::string path = where.empty() ? d->path : d->path + "/" + where;
    if (errno == EWOULDBLOCK) {
        return folder_refuse_in_use(message, size, path);
    }
    return folder_refuse_lock_failed(message, size, path, errno);
}

int folder_lock(folder_t *d, char *message, size_t size) {
    if (folder_lock_fd(d, d->fd[0], "", message, size) != 0) {
        return -1;
    }
    char name[64];
    int fd = folder_temp_create(d->fd[0], name, sizeof name, 0600);
    if (fd < 0) {
        return folder_refuse_cannot_write_back(message, size, d, errno);
    }
    close(fd);
    unlinkat(d->fd[0], name, 0);
    return 0;
}

std::string folder_kib(uint64_t bytes) {
    return std::to_string((bytes + CPMFS_BLOCK - 1) / CPMFS_BLOCK) + " KiB";
}

// Scans the folder and its user subfolders (opening and, for write-back,
// locking those not yet open), puts on the disk the files that fit in name
// order after keep (guest files the folder cannot hold, at a warm boot),
// and tracks them.  The lines for what is left out: printed at start-up
// (strict), said at exit otherwise.
int folder_read_into(folder_t *d, uint8_t *disk, const std::vector<cpmfs_file_t> &keep,
                     const std::vector<folder_saved_t> &tracked, bool strict, char *message,
                     size_t size) {
    folder_scan_t scan;
    d->no_folder = 0;
    if (folder_scan(d, 0, strict, &scan, message, size) != 0) {
        return -1;
    }
    std::sort(scan.subfolders.begin(), scan.subfolders.end());
    for (uint8_t u : scan.subfolders) {
        std::string name = std::to_string(u);
        if (d->fd[u] < 0) {
            d->fd[u] =
                openat(d->fd[0], name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (d->fd[u] < 0) {
                if (strict) {
                    return folder_refuse_cannot_read_entry(message, size, d, name, strerror(errno));
                }
                scan.unreadable.push_back(name + " (" + strerror(errno) + ")");
                continue;
            }
            if (d->writeback && folder_lock_fd(d, d->fd[u], name, message, size) != 0) {
                if (strict) {
                    return -1;
                }
                close(d->fd[u]);
                d->fd[u] = -1;
                d->no_folder |= (uint16_t)(1u << u);
                continue;
            }
        }
        if (folder_scan(d, u, strict, &scan, message, size) != 0) {
            if (strict) {
                return -1;
            }
            scan.unreadable.push_back(name);
        }
    }
    // Guest files saved beside a host file of their name (NAME.cpmbox) or
    // under a name that is no 8.3 one: still the guest's, unless the host
    // has a file of that CP/M name now, which wins.
    for (const folder_saved_t &t : tracked) {
        const cpmfs_file_t &g = t.guest.file;
        bool taken = false;
        for (const folder_loaded_t &f : scan.files) {
            taken |= cpmfs_same_name(f.file, g);
        }
        if (taken || d->fd[g.user] < 0 || (d->no_folder >> g.user & 1)) {
            continue;
        }
        folder_loaded_t f;
        const char *why;
        f.file.user = g.user;
        memcpy(f.file.name, g.name, CPMFS_NAME);
        f.host = t.host;
        if (folder_read_file(d->fd[g.user], t.host.c_str(), &f, &why) != 0) {
            continue;  // gone: the host removed it
        }
        if (!folder_writable(f.st)) {
            f.file.attributes |= CPMFS_READ_ONLY;
        }
        scan.files.push_back(std::move(f));
    }
    std::vector<folder_loaded_t> &files = scan.files;
    std::sort(files.begin(), files.end(), [](const folder_loaded_t &a, const folder_loaded_t &b) {
        int c = memcmp(a.file.name, b.file.name, CPMFS_NAME);
        return a.file.user != b.file.user ? a.file.user < b.file.user : c < 0;
    });
    std::vector<cpmfs_file_t> on_disk = keep;
    cpmfs_need_t need = cpmfs_need(keep);
    std::vector<std::string> no_room;
    std::vector<const folder_loaded_t *> loaded;
    for (size_t k = 0; k < files.size(); k++) {
        const folder_loaded_t &f = files[k];
        if (k > 0 && cpmfs_same_name(files[k - 1].file, f.file)) {
            if (strict) {
                return folder_refuse_one_guest_name(message, size, d, f.file.user,
                                                    files[k - 1].host, f.host, f.file.name);
            }
            scan.unreadable.push_back(folder_where(f.file.user, f.host) +
                                      " (the same CP/M name as " + files[k - 1].host + ")");
            continue;
        }
        bool kept = false;
        for (const cpmfs_file_t &g : keep) {
            kept |= cpmfs_same_name(g, f.file);
        }
        uint64_t bytes = folder_loaded_size(f);
        cpmfs_need_t one = cpmfs_file_need(bytes);
        std::string where = folder_where(f.file.user, f.host);
        if (one.blocks > CPMFS_DATA_BLOCKS || one.entries > CPMFS_ENTRIES) {
            no_room.push_back(where + " (" + folder_kib(bytes) + ", more than a disk holds)");
        } else if (kept || need.blocks + one.blocks > CPMFS_DATA_BLOCKS ||
                   need.entries + one.entries > CPMFS_ENTRIES) {
            no_room.push_back(where + " (" + folder_kib(bytes) + ")");
        } else {
            need.blocks += one.blocks;
            need.entries += one.entries;
            on_disk.push_back(f.file);
            loaded.push_back(&f);
        }
    }
    cpmfs_build(on_disk, disk);
    d->saved.clear();
    d->dirty.assign(d->dirty.size(), false);
    d->records_seen.clear();
    d->directory.clear();
    d->pending.clear();
    if (d->writeback) {
        // Tracked as the disk now holds them, padding and all.
        std::vector<cpmfs_file_t> built = cpmfs_read(disk);
        for (const folder_loaded_t *f : loaded) {
            folder_saved_t h;
            h.host = f->host;
            h.seen = f->st;
            h.guest.text = f->text;
            for (auto &b : built) {
                if (cpmfs_same_name(b, f->file)) {
                    h.guest.file = std::move(b);
                }
            }
            cpmfs_file_t as_host;
            if (cpmfs_name_from_host(h.host.c_str(), as_host.name)) {
                d->spelling[folder_key(h.guest.file)] = h.host;
            }
            d->saved.push_back(std::move(h));
        }
    }
    auto list = [](const std::vector<std::string> &names) {
        std::string text;
        for (const std::string &name : names) {
            text += (text.empty() ? "" : ", ") + name;
        }
        return text;
    };
    if (strict) {
        if (!scan.left_out.empty()) {
            fprintf(stderr,
                    "Warning: Folder %s: left out (no 8.3 name, hidden, or not a file): %s\n",
                    quote_host(d->path).c_str(), quote_host(list(scan.left_out)).c_str());
        }
        if (!no_room.empty()) {
            fprintf(stderr, "Warning: Folder %s: left out, no room on the disk: %s\n",
                    quote_host(d->path).c_str(), quote_host(list(no_room)).c_str());
        }
    } else {
        if (!no_room.empty()) {
            folder_note(d, "Warning: Folder %s: left out at a warm boot, no room on the disk: %s\n",
                        quote_host(d->path).c_str(), quote_host(list(no_room)).c_str());
        }
        if (!scan.unreadable.empty()) {
            folder_note(d, "Warning: Folder %s: left out at a warm boot, cannot be read: %s\n",
                        quote_host(d->path).c_str(),
                        quote_host(list(scan.unreadable)).c_str());
        }
    }
    return 0;
}

// The guest files that stay on the drive when the folder is read again:
// those no host file stands for (no host name, no user folder, users 16
// to 31).
std::vector<cpmfs_file_t> folder_guest_only(const folder_t *d, const uint8_t *disk) {
    std::vector<cpmfs_file_t> keep;
    for (cpmfs_file_t &f : cpmfs_read(disk, 31)) {
        char name[16];
        if (f.user >= CPMFS_USERS || !cpmfs_host_name(f.name, name, sizeof name) ||
            folder_takes_user_folder(d, f, name) || (d->no_folder >> f.user & 1)) {
            keep.push_back(std::move(f));
        }
    }
    return keep;
}

bool folder_writing(const folder_t *d) {
    bool live = d->state == FOLDER_OPENED || d->state == FOLDER_LOADED || d->state == FOLDER_SYNCED;
    return live && d->writeback;
}

// The descriptors and the mode as d's state says.
void check_folder_state(const folder_t *d) {
    bool any_fd = false;
    for (int fd : d->fd) {
        any_fd = any_fd || fd >= 0;
    }
    switch (d->state) {
    case FOLDER_CLOSED:
        STATE_CHECK(!any_fd && !d->writeback);
        break;
    case FOLDER_OPENED:
        STATE_CHECK(d->fd[0] >= 0 || d->open_error != 0);
        break;
    case FOLDER_LOADED:
        STATE_CHECK(d->writeback ? d->fd[0] >= 0 : !any_fd);
        break;
    case FOLDER_SYNCED:
    case FOLDER_FINISHED:
    case FOLDER_FAILED:
        STATE_CHECK(d->writeback && d->fd[0] >= 0);
        break;
    }
}

}  // namespace

bool folder_is_folder(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int folder_open(folder_t *f, const char *path, bool writeback) {
    // A folder that is there but cannot be opened (no read permission)
    // is refused by folder_check with the reason, as one that cannot be
    // listed is.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd < 0 && error == ENOTDIR) {
        return -1;
    }
    folder_release(f);
    f->state = FOLDER_OPENED;
    f->writeback = writeback;
    f->path = path;
    f->fd[0] = fd;
    f->open_error = error;
    check_folder_state(f);
    return 0;
}

void folder_release(folder_t *f) {
    check_folder_state(f);
    for (int fd : f->fd) {
        if (fd >= 0) {
            close(fd);
        }
    }
    *f = folder_t();
}

int folder_check(const folder_t *f, char *message, size_t size) {
    check_folder_state(f);
    struct stat st;
    if (f->fd[0] < 0) {
        return folder_refuse_cannot_read(message, size, f->path, strerror(f->open_error));
    }
    if (fstat(f->fd[0], &st) != 0) {
        return folder_refuse_cannot_read(message, size, f->path, strerror(errno));
    }
    return 0;
}

bool folder_same_folder(const folder_t *a, const folder_t *b) {
    check_folder_state(a);
    check_folder_state(b);
    struct stat sa, sb;
    return fstat(a->fd[0], &sa) == 0 && fstat(b->fd[0], &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

unsigned folder_user_folder_of(const folder_t *a, const folder_t *b) {
    check_folder_state(a);
    check_folder_state(b);
    struct stat sb;
    if (fstat(b->fd[0], &sb) != 0) {
        return 0;
    }
    for (unsigned u = 1; u < CPMFS_USERS; u++) {
        struct stat sub;
        if (fstatat(a->fd[0], std::to_string(u).c_str(), &sub, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(sub.st_mode) && sub.st_dev == sb.st_dev && sub.st_ino == sb.st_ino) {
            return u;
        }
    }
    return 0;
}

bool folder_holds_file(const folder_t *f, dev_t dev, ino_t ino, std::string *where) {
    check_folder_state(f);
    for (unsigned u = 0; u < CPMFS_USERS; u++) {
        int fd = u == 0 ? openat(f->fd[0], ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                        : openat(f->fd[0], std::to_string(u).c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!dir) {
            if (fd >= 0) {
                close(fd);
            }
            continue;
        }
        bool found = false;
        while (dirent *e = readdir(dir)) {
            struct stat st;
            if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
                *where = folder_where((uint8_t)u, e->d_name);
                found = true;
                break;
            }
        }
        closedir(dir);
        if (found) {
            return true;
        }
    }
    return false;
}

bool folder_is_user_folder(const folder_t *f, dev_t dev, ino_t ino, std::string *where) {
    check_folder_state(f);
    for (unsigned u = 0; u < CPMFS_USERS; u++) {
        struct stat st;
        int r = u == 0 ? fstat(f->fd[0], &st)
                       : fstatat(f->fd[0], std::to_string(u).c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (r == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino) {
            *where = u == 0 ? "." : std::to_string(u);
            return true;
        }
    }
    return false;
}

int folder_load(folder_t *f, uint8_t *disk, char *message, size_t size) {
    check_folder_state(f);
    if (f->writeback && folder_lock(f, message, size) != 0) {
        return -1;
    }
    if (folder_read_into(f, disk, {}, {}, true, message, size) != 0) {
        return -1;
    }
    if (!f->writeback) {
        for (int &fd : f->fd) {
            if (fd >= 0) {
                close(fd);
            }
            fd = -1;
        }
    }
    f->state = FOLDER_LOADED;
    check_folder_state(f);
    return 0;
}

int folder_sector_written(folder_t *f, uint8_t track, uint8_t sector, const uint8_t *disk,
                          folder_failure_t *failure) {
    check_folder_state(f);
    if (!folder_writing(f)) {
        return 0;
    }
    if (!cpmfs_directory_sector(track, sector)) {
        int block = cpmfs_block_of_sector(track, sector);
        if (block >= 0) {
            f->dirty.resize(CPMFS_BLOCKS + 1);
            f->dirty[(size_t)block] = true;
        }
        return 0;
    }
    stop_hold_t held;  // a Ctrl-C never cuts a write-back in half
    if (folder_sync(f, disk, FOLDER_SYNC_DIRECTORY_WRITE, failure) != 0) {
        f->state = FOLDER_FAILED;
        return -1;
    }
    f->state = FOLDER_SYNCED;
    return 0;
}

int folder_key_wait(folder_t *f, const uint8_t *disk, folder_failure_t *failure) {
    check_folder_state(f);
    if (!folder_writing(f) || !f->closed_file_held) {
        return 0;
    }
    stop_hold_t held;  // a Ctrl-C never cuts a write-back in half
    if (folder_sync(f, disk, FOLDER_SYNC_KEY_WAIT, failure) != 0) {
        f->state = FOLDER_FAILED;
        return -1;
    }
    f->state = FOLDER_SYNCED;
    return 0;
}

int folder_warm_boot(folder_t *f, uint8_t *disk, folder_failure_t *failure) {
    check_folder_state(f);
    if (!folder_writing(f)) {
        return 0;
    }
    stop_hold_t held;  // a Ctrl-C never cuts a write-back in half
    if (folder_sync(f, disk, FOLDER_SYNC_FINAL, failure) != 0) {
        f->state = FOLDER_FAILED;
        return -1;
    }
    char message[MESSAGE_MAX];
    std::vector<folder_saved_t> tracked;
    for (folder_saved_t &t : f->saved) {
        cpmfs_file_t as_host;
        if (!cpmfs_name_from_host(t.host.c_str(), as_host.name) ||
            memcmp(as_host.name, t.guest.file.name, CPMFS_NAME) != 0) {
            tracked.push_back(std::move(t));
        }
    }
    if (folder_read_into(f, disk, folder_guest_only(f, disk), tracked, false, message,
                         sizeof message) != 0) {
        f->state = FOLDER_FAILED;
        return folder_fail(failure, "read", ".", errno);
    }
    f->state = FOLDER_LOADED;
    return 0;
}

void folder_failure_message(const folder_t *f, const folder_failure_t &failure, char *message,
                            size_t size) {
    refuse(message, size, "Error: Failed to write back folder: %s (%s: %s: %s)\n",
           quote_host(f->path).c_str(), quote_host(failure.file).c_str(), failure.step,
           quote_host(strerror(failure.error)).c_str());
}

int folder_finish(folder_t *f, const uint8_t *disk) {
    check_folder_state(f);
    if (!folder_writing(f)) {
        return 0;
    }
    folder_failure_t failure;
    int r;
    {
        stop_hold_t held;  // a Ctrl-C never cuts a write-back in half
        r = folder_sync(f, disk, FOLDER_SYNC_FINAL, &failure);
    }
    f->state = FOLDER_FINISHED;
    if (r != 0) {
        char message[MESSAGE_MAX];
        folder_failure_message(f, failure, message, sizeof message);
        fputs(message, stderr);
    }
    for (const auto &[key, line] : f->unsaved) {
        fputs(line.c_str(), stderr);
    }
    for (const auto &[line, count] : f->notes) {
        if (count == 1) {
            fputs(line.c_str(), stderr);
        } else {
            fprintf(stderr, "%.*s (%u times)\n", (int)line.size() - 1, line.c_str(), count);
        }
    }
    return r;
}

void folder_set_host_ops(const folder_host_ops_t *ops) {
    folder_host_ops_t sys = {folder_sys_rename, fsync, fchmod, mkdirat, unlinkat};
    folder_ops = sys;
    if (ops) {
        if (ops->rename) folder_ops.rename = ops->rename;
        if (ops->fsync) folder_ops.fsync = ops->fsync;
        if (ops->fchmod) folder_ops.fchmod = ops->fchmod;
        if (ops->mkdirat) folder_ops.mkdirat = ops->mkdirat;
        if (ops->unlinkat) folder_ops.unlinkat = ops->unlinkat;
    }
}
