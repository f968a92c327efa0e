// Virtual disk drives: what the guest sees of them.
//
// Design notes
//
// Each of the four drives holds its whole disk in memory; the guest reaches
// a drive only through whole-sector reads and writes from the disk
// controller.  What lies behind a drive is its backing: nothing (an empty
// formatted disk), an image file (image.cpp), read once at start-up and,
// with write-back, written one sector at a time, or a host folder
// (folder.cpp), read into the disk at start-up and, with write-back, told
// of every sector the guest writes.
//
// Invariants:
//
//   1. data[] always holds the disk as the guest last saw it: a sector write
//      changes memory first, and after start-up nothing else ever changes a
//      drive.
//   2. A sector outside 77 tracks x 26 sectors (or a drive above D) is never
//      touched: the operation returns -1 and the controller reports status 1.
//   3. The backing changes only where the guest wrote.  On a write-back
//      drive each guest sector write goes to an image as that one sector
//      before the write returns; a folder takes the guest's files as the
//      directory names them each time a directory sector is written, and at
//      exit.  The system area copied in at start-up is in memory only (for
//      warm boots) unless the guest writes it; only where a short image had
//      no bytes at all does it grow with the disk as the guest sees it.
//   4. One writer per backing, checked in one place for images and folders
//      together (disk_check_pair): before the guest runs,
//      disk_writeback_prepare refuses, when either drive writes back, one
//      image file on two drives (compared by device and inode, so any path,
//      link or hard link counts), one folder on two drives or as the user
//      subfolder of another's, and, when both write, an image that is a
//      file of a folder drive.  Then each image's own refusals
//      (image_prepare), then each folder is locked and read (folder_load).
//      Each backing's own invariants are in its module.
//   5. A folder's write-back failure comes back here: during the run it
//      ends the run; at exit (disk_finish) its line is said, the other
//      folders still get theirs, and the status is 1.
//
// A drive moves through these states (disk_state_t, set only by the
// functions named; check_disk_state holds the backing to the state at the
// entry points in the sanitizer build):
//
//   EMPTY      every byte 0xE5, no backing (disk_init)
//   LOADED     an image: the start of data[] from the file, with write-back
//              open and locked; a folder: opened, not yet read
//              (disk_image_load)
//   PREPARED   write-back images checked; folders checked and read into
//              data[], write-back ones locked first; a line for each image
//              that is not a whole disk (disk_writeback_prepare)
//   SYSTEM     the system area (track 0 sector 2 to track 1 sector 19)
//              overwritten with the CP/M image from memory (disk_sys_write);
//              no file has been written
//   WRITTEN    after a sector write; with write-back on, the backing has it
//              (an image that sector on file and flushed, a short image grown
//              to a whole disk first, a folder its files after a directory
//              sector), otherwise nothing is saved and the end of the run
//              says so, once for the drive (disk_finish)
//
// A load over a LOADED drive (two options for one drive) puts the new file
// over the old bytes: a shorter file leaves the old tail in place, which the
// guest then sees where the new file has no bytes of its own.

#include "disk.h"

#include "folder.h"
#include "image.h"
#include "mem.h"
#include "panic.h"
#include "quote.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

static_assert((uint32_t)IMAGE_SIZE == (uint32_t)DISK_SIZE &&
                  (uint32_t)IMAGE_SECTOR_SIZE == (uint32_t)DSK_SECTOR_SIZE,
              "an image holds one disk");

// What lies behind a drive.
enum disk_backing_t : uint8_t {
    DISK_NO_BACKING,  // an empty formatted disk
    DISK_IMAGE,       // an image file, read-only or written back
    DISK_FOLDER,      // a host folder, read-only or written back
};

// Where a drive is in its life (the design note's states).
enum disk_state_t : uint8_t {
    DISK_EMPTY,     // disk_init
    DISK_LOADED,    // disk_image_load
    DISK_PREPARED,  // disk_writeback_prepare
    DISK_SYSTEM,    // disk_sys_write
    DISK_WRITTEN,   // disk_sector_write
};

static disk_t disk[DSK_DRIVES];
static disk_state_t disk_state[DSK_DRIVES];
static disk_backing_t disk_backing[DSK_DRIVES];
static image_t disk_image[DSK_DRIVES];
static folder_t disk_folder[DSK_DRIVES];
// The guest wrote the drive and nothing keeps it: said once, at the end.
static bool disk_lost[DSK_DRIVES];
// How far into the drive any image loaded since disk_init reached, and
// whether one before the last reached further: then the guest sees its
// bytes past the end of the last.
static uint32_t disk_loaded_extent[DSK_DRIVES];
static bool disk_earlier_tail[DSK_DRIVES];

// Where a load is staged, so that a file that fails halfway through leaves
// the drive as it was.
static image_t disk_load_image;

const disk_t *disk_get(uint8_t drive) { return drive < DSK_DRIVES ? &disk[drive] : nullptr; }

static bool disk_image_written_back(uint8_t drive) {
    return disk_backing[drive] == DISK_IMAGE && disk[drive].writeback;
}

// Every drive's backing as its state says.  The states say what has been
// done, not in which order the calls may come (tests load and write without
// the steps between), so only what each state implies is checked.
static void check_disk_state() {
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        STATE_CHECK(disk_state[k] != DISK_EMPTY || disk_backing[k] == DISK_NO_BACKING);
        STATE_CHECK(disk_state[k] != DISK_LOADED || disk_backing[k] != DISK_NO_BACKING);
        STATE_CHECK((disk_backing[k] == DISK_IMAGE) == (disk_image[k].state != IMAGE_STATE_NONE));
        STATE_CHECK((disk_backing[k] == DISK_FOLDER) == (disk_folder[k].state != FOLDER_CLOSED));
        // A written drive's image has the sector on file (image_write).
        STATE_CHECK(disk_state[k] != DISK_WRITTEN || !disk_image_written_back(k) ||
                    disk_image[k].state == IMAGE_STATE_WRITTEN);
    }
}

void disk_init() {
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        memset(disk[k].data, 0xE5, sizeof disk[k].data);
        image_release(&disk_image[k]);
        folder_release(&disk_folder[k]);
        disk_backing[k] = DISK_NO_BACKING;
        disk_lost[k] = false;
        disk_loaded_extent[k] = 0;
        disk_earlier_tail[k] = false;
        disk_state[k] = DISK_EMPTY;
    }
    check_disk_state();
}

int disk_image_load(uint8_t drive, const char *path, uint8_t writeback) {
    check_disk_state();
    if (drive >= DSK_DRIVES) {
        return -1;
    }
    size_t path_length = strlen(path);
    if (path_length >= sizeof disk[drive].filename) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A folder: the folder module reads it in disk_writeback_prepare and
    // writes it back.
    if (folder_is_folder(path)) {
        if (folder_open(&disk_folder[drive], path, writeback != 0) != 0) {
            return -1;
        }
        image_release(&disk_image[drive]);
        disk_backing[drive] = DISK_FOLDER;
        disk[drive].writeback = writeback;
        memcpy(disk[drive].filename, path, path_length + 1);
        disk_state[drive] = DISK_LOADED;
        return 0;
    }
    image_t *staged = &disk_load_image;
    ssize_t got = image_load(staged, path, writeback != 0, &disk_image[drive]);
    if (got < 0) {
        return -1;
    }
    image_t *img = &disk_image[drive];
    image_take(img, staged);
    folder_release(&disk_folder[drive]);
    memcpy(disk[drive].data, img->on_file, (size_t)got);
    disk_earlier_tail[drive] = disk_loaded_extent[drive] > (uint32_t)got;
    if (disk_loaded_extent[drive] < (uint32_t)got) {
        disk_loaded_extent[drive] = (uint32_t)got;
    }
    disk_backing[drive] = DISK_IMAGE;
    disk[drive].writeback = writeback;
    memcpy(disk[drive].filename, path, path_length + 1);
    disk_state[drive] = DISK_LOADED;
    return 0;
}

void disk_sys_write(const uint8_t *mem, uint16_t address, uint16_t length) {
    check_disk_state();
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        mem_read_area(mem, address, disk[k].data + DISK_SYSTEM_OFFSET, length);
        disk_state[k] = DISK_SYSTEM;
    }
}

// Whether what the guest writes on the drive outlives the run.
static bool disk_saved(uint8_t drive) {
    return disk[drive].writeback && disk_backing[drive] != DISK_NO_BACKING;
}

// A folder's write-back failed while the guest runs: the run ends (the
// other folders get their last write-back on the way out).
[[noreturn]] static void disk_panic_folder_failed(uint8_t drive, const folder_failure_t &failure) {
    char message[MESSAGE_MAX];
    folder_failure_message(&disk_folder[drive], failure, message, sizeof message);
    panic("%s", message);
}

static bool disk_valid(uint8_t drive, uint8_t track, uint8_t sector) {
    return drive < DSK_DRIVES && track < DSK_TRACKS && sector >= 1 && sector <= DSK_SECTORS;
}

static uint32_t disk_offset(uint8_t track, uint8_t sector) {
    return ((uint32_t)DSK_SECTORS * track + sector - 1) * DSK_SECTOR_SIZE;
}

int disk_sector_read(uint8_t drive, uint8_t track, uint8_t sector, uint8_t *mem, uint16_t address) {
    check_disk_state();
    if (!disk_valid(drive, track, sector)) {
        return -1;
    }
    mem_write_area(mem, address, disk[drive].data + disk_offset(track, sector), DSK_SECTOR_SIZE);
    return 0;
}

int disk_sector_write(uint8_t drive, uint8_t track, uint8_t sector, const uint8_t *mem,
                      uint16_t address) {
    check_disk_state();
    if (!disk_valid(drive, track, sector)) {
        return -1;
    }
    disk_t *d = &disk[drive];
    uint32_t offset = disk_offset(track, sector);
    mem_read_area(mem, address, d->data + offset, DSK_SECTOR_SIZE);
    if (!disk_saved(drive)) {
        disk_lost[drive] = true;
    }
    if (disk_image_written_back(drive)) {
        image_write(&disk_image[drive], d->filename, d->data, offset);
    }
    if (disk_backing[drive] == DISK_FOLDER) {
        folder_failure_t failure;
        if (folder_sector_written(&disk_folder[drive], track, sector, d->data, &failure) != 0) {
            disk_panic_folder_failed(drive, failure);
        }
    }
    disk_state[drive] = DISK_WRITTEN;
    return 0;
}

void disk_key_wait() {
    check_disk_state();
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        folder_failure_t failure;
        if (disk_backing[k] == DISK_FOLDER &&
            folder_key_wait(&disk_folder[k], disk[k].data, &failure) != 0) {
            disk_panic_folder_failed(k, failure);
        }
    }
}

void disk_warm_boot() {
    check_disk_state();
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        folder_failure_t failure;
        if (disk_backing[k] == DISK_FOLDER &&
            folder_warm_boot(&disk_folder[k], disk[k].data, &failure) != 0) {
            disk_panic_folder_failed(k, failure);
        }
    }
}

// --- Before the guest runs --------------------------------------------------

// The refusals: each writes its one-line message into message (size bytes)
// through refuse (panic.h) and gives -1.

// One path given for drives a and b.
static int disk_refuse_image_on_two_drives(char *message, size_t size, uint8_t a, uint8_t b) {
    return refuse(message, size,
                  "Error: Disk image %s is on drives %c: and %c:; with write-back an image "
                  "can be on one drive only\n",
                  quote_host(disk[a].filename).c_str(), 'A' + a, 'A' + b);
}

// Two paths (links, hard links) that lead to one file.
static int disk_refuse_images_one_file(char *message, size_t size, uint8_t a, uint8_t b) {
    return refuse(message, size,
                  "Error: Disk images %s (drive %c:) and %s (drive %c:) are the same file; "
                  "with write-back an image can be on one drive only\n",
                  quote_host(disk[a].filename).c_str(), 'A' + a,
                  quote_host(disk[b].filename).c_str(), 'A' + b);
}

// cpmtools writes a disk sector by sector and only where it must: mkfs.cpm
// the system tracks and the whole track the directory starts on (the third),
// cpmcp the sectors of the files it adds.  Such a short image is the usual
// thing, not a damaged one, and its line says so; a file that ends inside a
// sector or before the directory's track (a program given as a disk, a cut
// copy) is not one.
enum : uint32_t { DISK_TRACKS_CPMTOOLS_WRITES = 3 };

static bool disk_short_as_cpmtools_writes(long long size) {
    return size % DSK_SECTOR_SIZE == 0 &&
           size >= (long long)DISK_TRACKS_CPMTOOLS_WRITES * DSK_SECTORS * DSK_SECTOR_SIZE;
}

// The one line for an image file that is not a whole disk: what the guest
// sees of it.
static void disk_warn_image_size(uint8_t drive) {
    const image_t *img = &disk_image[drive];
    if (disk_backing[drive] != DISK_IMAGE || img->file_size < 0 || img->file_size == DISK_SIZE) {
        return;
    }
    char letter = (char)('A' + drive);
    std::string path = quote_host(disk[drive].filename);
    long long size = (long long)img->file_size;
    if (img->file_size > DISK_SIZE) {
        fprintf(stderr,
                "Warning: Drive %c: disk image %s is %lld bytes, more than a disk (%u): the "
                "bytes past the disk are kept and not used\n",
                letter, path.c_str(), size, (unsigned)DISK_SIZE);
    } else if (disk_earlier_tail[drive]) {
        fprintf(stderr,
                "Warning: Drive %c: disk image %s is %lld bytes, less than a disk (%u): the "
                "missing part reads as the image before it on the drive left it\n",
                letter, path.c_str(), size, (unsigned)DISK_SIZE);
    } else if (disk_short_as_cpmtools_writes(size)) {
        fprintf(stderr,
                "Warning: Drive %c: disk image %s is %lld bytes, less than a disk (%u), as "
                "cpmtools writes one: the missing part reads as empty\n",
                letter, path.c_str(), size, (unsigned)DISK_SIZE);
    } else {
        fprintf(stderr,
                "Warning: Drive %c: disk image %s is %lld bytes, less than a disk (%u): the "
                "missing part reads as empty\n",
                letter, path.c_str(), size, (unsigned)DISK_SIZE);
    }
}

// The lines for the drives the guest wrote whose changes end with the run,
// each only once.
static void disk_warn_lost() {
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        if (!disk_lost[k]) {
            continue;
        }
        disk_lost[k] = false;
        char letter = (char)('A' + k);
        if (disk_backing[k] == DISK_NO_BACKING) {
            fprintf(stderr,
                    "Warning: Drive %c: the guest's changes are not saved (no image or folder); "
                    "give one with -%c to keep changes next time\n",
                    letter, letter);
        } else {
            fprintf(stderr,
                    "Warning: Drive %c: the guest's changes are not saved in %s (no write-back); "
                    "give it with -%c to keep changes next time\n",
                    letter, quote_host(disk[k].filename).c_str(), letter);
        }
    }
}

int disk_finish() {
    check_disk_state();
    // First, so that a folder's failed write-back does not take the lines
    // with it.
    disk_warn_lost();
    bool failed = false;
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        if (disk_backing[k] == DISK_FOLDER && folder_finish(&disk_folder[k], disk[k].data) != 0) {
            failed = true;  // its line is out; the next folder still gets its turn
        }
    }
    return failed ? -1 : 0;
}

// Drive b's image is a file of drive a's folder (where, "3/disk.img").
static int disk_refuse_image_in_folder(char *message, size_t size, uint8_t b, uint8_t a,
                                       const std::string &where) {
    return refuse(
        message, size,
        "Error: Disk image %s (drive %c:) is %s of folder %s (drive %c:); with write-back a "
        "file can be on one drive only\n",
        quote_host(disk[b].filename).c_str(), 'A' + b, quote_host(where).c_str(),
        quote_host(disk[a].filename).c_str(), 'A' + a);
}

static int disk_refuse_one_folder_on_two_drives(char *message, size_t size, uint8_t a, uint8_t b) {
    return refuse(message, size,
                  "Error: Folder %s (drive %c:) and %s (drive %c:) are one folder; "
                  "with write-back a folder can be on one drive only\n",
                  quote_host(disk[a].filename).c_str(), 'A' + a,
                  quote_host(disk[b].filename).c_str(), 'A' + b);
}

// Drive b's folder is the subfolder of user u in drive a's.
static int disk_refuse_user_of_another_drive(char *message, size_t size, uint8_t b, unsigned u,
                                             uint8_t a) {
    return refuse(message, size,
                  "Error: Folder %s (drive %c:) is user %u of %s (drive %c:); with "
                  "write-back a folder can be on one drive only\n",
                  quote_host(disk[b].filename).c_str(), 'A' + b, u,
                  quote_host(disk[a].filename).c_str(), 'A' + a);
}

// One writer per backing: drives a and b (a before b), at least one of them
// written back, must not reach one file or folder.  0, or -1 with the
// refusal.
static int disk_check_pair(uint8_t a, uint8_t b, char *message, size_t size) {
    if (!(disk[a].writeback || disk[b].writeback)) {
        return 0;
    }
    disk_backing_t ka = disk_backing[a], kb = disk_backing[b];
    if (ka == DISK_IMAGE && kb == DISK_IMAGE && image_same_file(&disk_image[a], &disk_image[b])) {
        if (strcmp(disk[a].filename, disk[b].filename) == 0) {
            return disk_refuse_image_on_two_drives(message, size, a, b);
        }
        return disk_refuse_images_one_file(message, size, a, b);
    }
    if (ka == DISK_FOLDER && kb == DISK_FOLDER) {
        if (folder_same_folder(&disk_folder[a], &disk_folder[b])) {
            return disk_refuse_one_folder_on_two_drives(message, size, a, b);
        }
        for (const auto &[top, sub] : {std::pair<uint8_t, uint8_t>{a, b}, {b, a}}) {
            unsigned u = folder_user_folder_of(&disk_folder[top], &disk_folder[sub]);
            if (u != 0) {
                return disk_refuse_user_of_another_drive(message, size, sub, u, top);
            }
        }
    }
    if ((ka == DISK_FOLDER && kb == DISK_IMAGE) || (ka == DISK_IMAGE && kb == DISK_FOLDER)) {
        // Two writers only when both write: the folder its file, the image
        // its sectors.
        uint8_t folder = ka == DISK_FOLDER ? a : b, image = ka == DISK_FOLDER ? b : a;
        std::string where;
        if (disk[folder].writeback && disk[image].writeback &&
            folder_holds_file(&disk_folder[folder], disk_image[image].dev, disk_image[image].ino,
                              &where)) {
            return disk_refuse_image_in_folder(message, size, image, folder, where);
        }
    }
    return 0;
}

std::string disk_holder_of_file(dev_t dev, ino_t ino, bool directory) {
    int image = directory ? -1 : disk_drive_of_file(dev, ino);
    if (image >= 0) {
        return std::string("it is the disk image in drive ") + (char)('A' + image) + ":";
    }
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        std::string where;
        if (disk_backing[k] != DISK_FOLDER || !disk[k].writeback) {
            continue;
        }
        if (directory ? folder_is_user_folder(&disk_folder[k], dev, ino, &where)
                      : folder_holds_file(&disk_folder[k], dev, ino, &where)) {
            return (directory ? std::string("it would be a file") : "it is " + quote_host(where)) +
                   " of the folder in drive " + (char)('A' + k) + ":, which is written back";
        }
    }
    return "";
}

int disk_drive_of_file(dev_t dev, ino_t ino) {
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        const image_t *img = &disk_image[k];
        if (disk_backing[k] == DISK_IMAGE && img->kind != IMAGE_NONE && img->dev == dev &&
            img->ino == ino) {
            return k;
        }
    }
    return -1;
}

int disk_writeback_prepare(char *message, size_t size) {
    check_disk_state();
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        if (disk_backing[k] == DISK_FOLDER && folder_check(&disk_folder[k], message, size) != 0) {
            return -1;
        }
    }
    for (uint8_t a = 0; a < DSK_DRIVES; a++) {
        for (uint8_t b = (uint8_t)(a + 1); b < DSK_DRIVES; b++) {
            if (disk_check_pair(a, b, message, size) != 0) {
                return -1;
            }
        }
    }
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        if (disk_image_written_back(k) &&
            image_prepare(&disk_image[k], disk[k].filename, message, size) != 0) {
            return -1;
        }
    }
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        disk_warn_image_size(k);
    }
    for (uint8_t k = 0; k < DSK_DRIVES; k++) {
        if (disk_backing[k] == DISK_FOLDER &&
            folder_load(&disk_folder[k], disk[k].data, message, size) != 0) {
            return -1;
        }
    }
    for (disk_state_t &state : disk_state) {
        state = DISK_PREPARED;
    }
    return 0;
}
