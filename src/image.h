// A disk image file as a drive's backing: opened once and, for write-back,
// locked before its bytes are read; every guest sector written in place
// through that open file and flushed; and no write over a change that
// another program made to the file meanwhile.
#pragma once

#include "machine_map.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The geometry is the machine map's.
enum : uint32_t {
    IMAGE_SIZE = (uint32_t)DSK_TRACKS * DSK_SECTORS * DSK_SECTOR_SIZE,  // one whole disk
    IMAGE_SECTOR_SIZE = DSK_SECTOR_SIZE,
};

enum image_kind_t : uint8_t {
    IMAGE_NONE,       // no file
    IMAGE_READ_ONLY,  // read at load and closed; never written
    IMAGE_IN_PLACE,   // a regular file or a block device: each sector written at its offset
    IMAGE_STREAM,     // a FIFO or a character device: the whole disk goes out at each write
};

// Why a write-back image must be refused before the guest runs.
enum image_refusal_t : uint8_t {
    IMAGE_FINE,
    IMAGE_BUSY,            // another process holds the lock
    IMAGE_LOCK_FAILED,     // flock failed for another reason (error)
    IMAGE_KEEPS_CHANGING,  // the name named another file after every lock
    IMAGE_NOT_WRITABLE,    // it opens for reading only (error)
};

// Where an image is in its life (image.cpp's design note); each is set by
// the one function named there.
enum image_state_t : uint8_t {
    IMAGE_STATE_NONE,       // no file (image_release)
    IMAGE_STATE_READ_ONLY,  // read and closed (image_load)
    IMAGE_STATE_OPEN,       // write-back: held, or a refusal recorded (image_load)
    IMAGE_STATE_PREPARED,   // refusals reported, ready to write (image_prepare)
    IMAGE_STATE_WRITTEN,    // a sector written and flushed (image_write)
};

struct image_t {
    image_state_t state = IMAGE_STATE_NONE;
    image_kind_t kind = IMAGE_NONE;
    image_refusal_t refusal = IMAGE_FINE;
    bool fifo = false;
    int error = 0;  // errno behind the refusal
    int fd = -1;    // the open file of a write-back image, for the whole run
    dev_t dev = 0;  // the file as opened, for the checks against its name
    ino_t ino = 0;
    uint32_t size = 0;           // how many bytes of the disk the file holds
    off_t file_size = -1;        // a regular file's size when loaded; -1 for anything else
    uint8_t on_file[IMAGE_SIZE];  // the first size bytes: as cpmbox last read or wrote them
};

// Lets go of the file: its descriptor and lock.  The image becomes NONE.
void image_release(image_t *img);

// Moves a loaded image into to, which lets go of its own file first: the
// descriptor and lock go with it, and from becomes NONE.
void image_take(image_t *to, image_t *from);

// Loads path into img (a released image): without write-back read and
// closed; with write-back opened for reading and writing, locked, and read
// under the lock, the descriptor kept.  A write-back image that must be
// refused still loads (refusal says why; image_prepare reports it).  When
// replacing (the drive's current image) holds the same file, it lets go of
// it first, so that its own lock does not count as another's.  The number
// of bytes read (at most one disk, into on_file), or -1 with errno set.
ssize_t image_load(image_t *img, const char *path, bool writeback, image_t *replacing);

// Whether both images were read from the same file.
bool image_same_file(const image_t *a, const image_t *b);

// Before the guest runs, for a write-back image: reports a refusal from the
// load, opens a FIFO's write end (it needs a reader), and removes stale
// temporary files that versions of cpmbox writing through a temporary file
// and a rename left beside a regular image.  0, or -1 with the one-line
// message ("Error: ...\n") in message.
int image_prepare(image_t *img, const char *path, char *message, size_t size);

// Writes the 128 bytes of disk (the whole disk as the drive holds it) at
// offset in place and flushes them before it returns (a stream gets the
// whole disk).  A short regular file first grows to a whole disk, the added
// part as disk holds it; a growth that fails ends the program with the file
// at its old length and bytes.  Makes sure the path still names the
// opened file and the sector on file is as cpmbox last read or wrote it;
// otherwise, or if the write fails, the program ends with a message naming
// the image, and nothing of another program's change is overwritten.  The stop signals are held off
// meanwhile.
void image_write(image_t *img, const char *path, const uint8_t *disk, uint32_t offset);

// Tests replace the positioned write of the image (sector writes and
// growth) to make it fail partway.  nullptr puts pwrite back.
using image_write_fn = ssize_t (*)(int fd, const void *buffer, size_t count, off_t offset);
void image_set_write_fn(image_write_fn fn);
