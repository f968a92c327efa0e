// Four virtual 8-inch floppy drives, A to D, each holding its whole disk in
// memory: 77 tracks of 26 sectors of 128 bytes.  A drive loaded with
// write-back writes every sector the guest writes into its image file, in
// place, before the write returns (image.h).  A drive given a folder holds
// the folder's files; with write-back they go back into it (folder.h).
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "machine_map.h"

// The geometry (DSK_DRIVES, DSK_TRACKS, DSK_SECTORS, DSK_SECTOR_SIZE,
// DSK_SYSTEM_SECTOR) is named once, in machine_map.h; these follow from it.
enum : uint32_t {
    DISK_SIZE = (uint32_t)DSK_TRACKS * DSK_SECTORS * DSK_SECTOR_SIZE,  // 256256
    DISK_SYSTEM_OFFSET = (DSK_SYSTEM_SECTOR - 1) * DSK_SECTOR_SIZE,  // track 0: the system area
};

struct disk_t {
    // The path as the user gave it.  The host refuses longer paths, so this
    // holds every path that can be opened at all.
    char filename[PATH_MAX];
    uint8_t data[DISK_SIZE];
    uint8_t writeback;
};

void disk_init();
// 0 on success, -1 if the drive number is out of range or the file cannot be
// opened or read.  A short file fills only the start of the drive.  With
// write-back the file is locked before it is read and stays open for the
// run.  A load over a loaded drive lets go of the old file (and its lock).
// A path that names a directory makes a folder drive (src/folder.h), read
// into the drive by disk_writeback_prepare.
int disk_image_load(uint8_t drive, const char *path, uint8_t writeback);
// Once every drive is loaded (main's start-up list, step 4): makes sure
// each write-back drive is this process's alone and can be written.  Refused are one file on two
// drives when either writes it back, a file another cpmbox writes back, and a file that cannot be
// written (not writable, a FIFO with no reader).  Stale temporary files that
// earlier versions left beside an image are removed.  0 when all is well;
// otherwise -1 with the one-line message ("Error: ...\n") in message.
// Folder drives are checked, locked and read here too (folder_check,
// folder_load).
// Each image file that is not a whole disk gets a warning line on standard
// error saying what the guest sees of it.
int disk_writeback_prepare(char *message, size_t size);
// Copies the system into every drive's system area, in memory only.  A
// short write-back image grows to a whole disk at the guest's first write
// to it.
void disk_sys_write(const uint8_t *mem, uint16_t address, uint16_t length);
int disk_sector_read(uint8_t drive, uint8_t track, uint8_t sector, uint8_t *mem, uint16_t address);
int disk_sector_write(uint8_t drive, uint8_t track, uint8_t sector, const uint8_t *mem,
                      uint16_t address);

// The end of the run (a step of main's exit list): a warning line on
// standard error for each drive the guest wrote that keeps nothing (no
// write-back, or no image or folder), saying how to keep changes next time;
// then folder drives save the guest's files once more (image drives have
// nothing left to do, every sector is on file when its write ends).  Later
// calls do nothing more.  0, or -1 when a folder's last write-back failed
// (its line is out; the other folders still had theirs).
int disk_finish();

// The guest waits for a key: each folder drive with write-back saves a
// file it held that the guest has closed (folder_key_wait).  A failure
// ends the run.
void disk_key_wait();

// The guest's BIOS says it is warm-booting: each folder drive with
// write-back saves the guest's changes and reads its folder again.  A
// failure ends the run.
void disk_warm_boot();

// Why what another part of the program would append to (the file with
// this device and inode number, or, for a file not made yet, the folder it
// would be made in: directory) must not be written: it is a drive's disk
// image, or a file of a folder drive with write-back (which may replace or
// remove it, leaving the appended bytes in no file), at its top or in a
// user subfolder.  "" when it may.
std::string disk_holder_of_file(dev_t dev, ino_t ino, bool directory);

// The drive whose disk image is the file with this device and inode
// number, or -1 (folder drives never match): a file written in place at
// the end of the run must not be a disk.
int disk_drive_of_file(dev_t dev, ino_t ino);

// Read-only view of a drive, for tests and diagnostics (nullptr when the
// drive number is out of range).
const disk_t *disk_get(uint8_t drive);
