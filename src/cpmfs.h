// The CP/M 2.2 file system of our disk format (ibm-3740: 1 KiB blocks, 64
// directory entries, 2 system tracks, skew 6, all from the machine map), on
// a disk held in memory: a disk built from a list of files, and the files
// read back from a disk.
#pragma once

#include "machine_map.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint32_t {
    // the whole disk, system tracks included
    CPMFS_DISK_SIZE = (uint32_t)DSK_TRACKS * DSK_SECTORS * DSK_SECTOR_SIZE,
    CPMFS_RECORD = 128,
    CPMFS_BLOCK = DSK_BLOCK_SIZE,
    // the whole blocks after the system tracks, the directory's first
    CPMFS_BLOCKS =
        ((uint32_t)DSK_TRACKS - DSK_RESERVED_TRACKS) * DSK_SECTORS * DSK_SECTOR_SIZE / CPMFS_BLOCK,
    CPMFS_ENTRIES = DSK_DIR_ENTRIES,
    CPMFS_ENTRY_SIZE = 32,
    CPMFS_DIRECTORY_BLOCKS = (CPMFS_ENTRIES * CPMFS_ENTRY_SIZE + CPMFS_BLOCK - 1) / CPMFS_BLOCK,
    CPMFS_DATA_BLOCKS = CPMFS_BLOCKS - CPMFS_DIRECTORY_BLOCKS,
    CPMFS_USERS = 16,
    CPMFS_NAME = 11,  // eight of name, three of type, blank padded
};

static_assert(CPMFS_RECORD == DSK_SECTOR_SIZE, "a sector is one record: nothing deblocks");
static_assert(CPMFS_BLOCKS <= 256, "block numbers are one byte in a directory entry");

// One file of a disk.
struct cpmfs_file_t {
    uint8_t user = 0;
    char name[CPMFS_NAME] = {};  // upper case, blank padded, attribute bits clear
    // Bit k is the attribute bit (bit 7) of name byte k; bit 8 is T1', R/O.
    uint16_t attributes = 0;
    // The file's bytes.  Built from any length (the last record padded with
    // 1Ah); read back as whole records.
    std::vector<uint8_t> bytes;
    // Read back: the first block of the file's first directory entry, 0 if
    // none.  Blocks are never shared, so it names the file on the disk
    // whatever its name is.
    uint8_t first_block = 0;
    // Read back: whether the directory holds the file's first extent.  A
    // file without it is a sparse one, or one the guest is renaming or
    // erasing entry by entry.
    bool first_extent = true;
};

enum : uint16_t { CPMFS_READ_ONLY = 1u << 8 };

// What files take of a disk: one of so many bytes, or a list of them.
struct cpmfs_need_t {
    uint64_t blocks;
    uint64_t entries;
};
cpmfs_need_t cpmfs_file_need(uint64_t bytes);
cpmfs_need_t cpmfs_need(const std::vector<cpmfs_file_t> &files);

// Writes the directory and the data area (tracks 2 to 76) of disk for the
// files, in their order; the system tracks are left alone.  -1, with disk
// unchanged, when they do not fit (see cpmfs_need).
int cpmfs_build(const std::vector<cpmfs_file_t> &files, uint8_t *disk);

// The files on disk, by user and name.  Entries of users above 15 (free
// ones, labels) are passed over; a record no block holds reads as zeros.
std::vector<cpmfs_file_t> cpmfs_read(const uint8_t *disk);

// The files on disk of users 16 to 31 (function 32 takes them, but a
// folder has no place for them): user and name only, once each.
std::vector<cpmfs_file_t> cpmfs_read_high_users(const uint8_t *disk);

// Whether the physical sector (1 to 26) of track is one of the directory's.
bool cpmfs_directory_sector(uint8_t track, uint8_t sector);

// The CP/M name for a host file name in 8.3 form: a name of 1 to 8 and a
// type of 0 to 3 characters CP/M allows (no dot when the type is empty),
// letters folded to upper case.  False when the host name has no such form.
bool cpmfs_name_from_host(const char *host, char name[CPMFS_NAME]);

// The host name of a CP/M name as the folder gives it, in lower case,
// "name.typ" or "name" (size at least 13).  False when the name holds
// something a folder cannot hold (a character CP/M does not allow in a
// name, a lower-case letter, a blank inside it, an empty name).
bool cpmfs_host_name(const char name[CPMFS_NAME], char *host, size_t size);

// The name as DIR shows it, "NAME.TYP", with anything unprintable as '?'
// (size at least 13).
void cpmfs_show_name(const char name[CPMFS_NAME], char *out, size_t size);
