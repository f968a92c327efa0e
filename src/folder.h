// A host folder as a drive's backing (folder_t, owned by the drive as an
// image file's image_t is): at start-up its files are put on the drive's
// disk; with write-back, what the guest does to its files goes back into
// the folder each time it writes a directory sector, at each warm boot
// (which also reads the folder again) and at exit.
#pragma once

#include "cpmfs.h"
#include "folder_plan.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A host file this run may change, and the guest file it holds.
struct folder_saved_t {
    folder_plan_saved_t guest;  // the guest file as last saved, and whether it is text on the host
    std::string host;           // its name in its user's folder
    struct stat seen;           // as loaded or last written, for telling another program's change
};

// A host step that failed: which ("rename", "fsync", ...), the guest file's
// host file or the folder it was for ("3/data.bin", "3"), and errno.
struct folder_failure_t {
    const char *step = nullptr;
    std::string file;
    int error = 0;
};

using folder_key_t = std::pair<uint8_t, std::string>;  // user, CP/M name

struct folder_vacated_t {
    struct stat seen;  // the host file as it last was
    bool text;         // it was LF text on the host
};

// Where a folder is in its life (folder.cpp's design note); each is set by
// the functions named there.
enum folder_state_t : uint8_t {
    FOLDER_CLOSED,    // no folder (folder_release)
    FOLDER_OPENED,    // its descriptor held (folder_open)
    FOLDER_LOADED,    // read into the disk (folder_load, folder_warm_boot)
    FOLDER_SYNCED,    // the guest's files saved (folder_sector_written, folder_key_wait)
    FOLDER_FINISHED,  // the last write-back done (folder_finish)
    FOLDER_FAILED,    // a write-back failed (folder_sector_written, folder_key_wait,
                      // folder_warm_boot)
};

struct folder_t {
    folder_t();
    folder_state_t state = FOLDER_CLOSED;
    bool writeback = false;
    std::string path;     // as the user gave it, for messages
    int open_error = 0;   // why fd[0] could not be opened (then -1)
    int fd[CPMFS_USERS];  // [0] the folder, [u] its subfolder for user u; -1 if none
    // bit u: user u's subfolder is there but cannot be used (a link, a file)
    uint16_t no_folder = 0;
    std::vector<folder_saved_t> saved;             // tracked, as last saved
    std::map<folder_key_t, std::string> spelling;  // host names CP/M names had
    // Names the guest erased or renamed away in this run: a file that
    // takes the name gets that file's mode and owner, and its LF text
    // convention while it is text.
    std::map<folder_key_t, folder_vacated_t> vacated;
    // Guest files not on the host: the line that says why.
    std::map<folder_key_t, std::string> unsaved;
    // Lines said at exit, each once with its count.
    std::vector<std::pair<std::string, unsigned>> notes;
    std::vector<bool> dirty;  // the data blocks the guest wrote since the last directory write
    // Each file's length at the last directory write.
    std::map<folder_key_t, uint32_t> records_seen;
    // The directory's entries at the last directory write (empty: none yet).
    std::vector<uint8_t> directory;
    std::set<folder_key_t> pending;  // files the last plan held: looked at again at the next write
    bool closed_file_held = false;   // the last plan held a file whose last extent is full
};

// Whether path names a directory (symbolic links followed).
bool folder_is_folder(const char *path);

// Makes f (released) a folder backed by path, a directory.  Opens the
// folder once; nothing is read yet.  0, or -1 with errno set (ENOTDIR).  A
// folder that is there but cannot be opened is taken, and refused with its
// reason by folder_check.
int folder_open(folder_t *f, const char *path, bool writeback);

// Lets go of the folder: descriptors and locks.
void folder_release(folder_t *f);

// Before anything else is checked: refuses a folder that cannot be opened
// or looked at.  0, or -1 with the one-line message ("Error: ...\n").
int folder_check(const folder_t *f, char *message, size_t size);

// For the one-writer check (disk.cpp): whether a and b are one folder;
// which user's subfolder of a is b (0: none); whether a file of f (at its
// top or in a user subfolder) is the file dev/ino, its name in where.
bool folder_same_folder(const folder_t *a, const folder_t *b);
unsigned folder_user_folder_of(const folder_t *a, const folder_t *b);
bool folder_holds_file(const folder_t *f, dev_t dev, ino_t ino, std::string *where);
// Whether the directory dev/ino is f's folder or one of its user
// subfolders (where: "." or "3"): a file made there would be f's.
bool folder_is_user_folder(const folder_t *f, dev_t dev, ino_t ino, std::string *where);

// Locks a write-back folder (and its user subfolders) and reads it into
// disk (tracks 2 on; the system tracks are left alone): the files that fit,
// in name order, host text files converted; one warning line for each kind
// of thing left out.  Refused are a folder another cpmbox writes back, two
// host names that fold to one CP/M name, and a file that cannot be read.
// 0, or -1 with the one-line message.
int folder_load(folder_t *f, uint8_t *disk, char *message, size_t size);

// After the guest wrote a sector of the drive: with write-back, when it was
// a directory sector, the folder is made to hold the guest's files as the
// directory says.  0, or -1 with what failed (the caller ends the run).
int folder_sector_written(folder_t *f, uint8_t track, uint8_t sector, const uint8_t *disk,
                          folder_failure_t *failure);

// The guest waits for a key: with write-back, a file the last directory
// write held because its last extent was full (as at an extent switch) is
// one the BDOS has closed, and is saved now.  0, or -1 with what failed.
int folder_key_wait(folder_t *f, const uint8_t *disk, folder_failure_t *failure);

// The guest is warm-booting: with write-back, the guest's changes go back,
// then the folder is read again into disk (what the host added, changed or
// removed is what the guest sees next; guest files the folder cannot hold
// stay on the drive).  0, or -1 with what failed.
int folder_warm_boot(folder_t *f, uint8_t *disk, folder_failure_t *failure);

// The message for a failure: "Error: Failed to write back folder: ...\n".
void folder_failure_message(const folder_t *f, const folder_failure_t &failure, char *message,
                            size_t size);

// At exit: the last write-back, then the lines naming what is not saved and
// what another program had changed.  Once; later calls do nothing.  0, or
// -1 when the write-back failed (its line is printed too).
int folder_finish(folder_t *f, const uint8_t *disk);

// Tests replace the host steps of a write-back to make them fail.  nullptr
// (or a null member) puts the system's call back.
struct folder_host_ops_t {
    int (*rename)(int from_dir, const char *from, int to_dir, const char *to, unsigned flags);
    int (*fsync)(int fd);
    int (*fchmod)(int fd, mode_t mode);
    int (*mkdirat)(int dir, const char *name, mode_t mode);
    int (*unlinkat)(int dir, const char *name, int flags);
};
void folder_set_host_ops(const folder_host_ops_t *ops);
