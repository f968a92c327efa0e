// The CP/M 2.2 file system of our disk format (ibm-3740: 1 KiB blocks, 64
// directory entries, 2 system tracks, skew 6, all from the machine map), on
// a disk held in memory: a disk built from a list of files, and the files
// read back from a disk.
#pragma once

#include "machine_map.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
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

// The fields of a directory entry, by their offset in it.
enum : uint32_t {
    CPMFS_DIR_USER = 0,  // the user number; E5h a free entry
    CPMFS_DIR_NAME = 1,  // CPMFS_NAME bytes, the attributes in their bit 7
    CPMFS_DIR_EX = 12,   // the extent number, low five bits
    CPMFS_DIR_S1 = 13,   // unused here, zero
    CPMFS_DIR_S2 = 14,   // the extent number, high bits
    CPMFS_DIR_RC = 15,   // the records the extent holds, 80h when full
    CPMFS_DIR_AL = 16,   // the block numbers, a byte each, to the entry's end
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
    // 1Ah); read back as the records a block holds, one after the other
    // (see held): all of the file unless it has holes.
    std::vector<uint8_t> bytes;
    // Read back: the number of each record in bytes, ascending, and the
    // file's length in records (the last held one's number + 1).  A record
    // no block holds is a hole: a guest that writes at random leaves some,
    // and a crafted directory can make a file of 8 MiB that holds 32 KiB,
    // so holes are never made into bytes.
    std::vector<uint32_t> held;
    uint32_t records = 0;
    // Read back: the extent numbers the directory holds for the file,
    // ascending.  An extent gone that was there is an erase or a rename
    // the guest has not finished.
    std::vector<uint16_t> extents;
    // Read back: the directory entries holding those extents, 32 bytes
    // each, in the same order (what the file is on the disk, blocks and
    // all, as the directory says).
    std::vector<uint8_t> entries;
    // Whether bytes, held and records were read (cpmfs_read_directory
    // leaves them for cpmfs_read_data).
    bool data = true;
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

// The files on disk, by user and name.  Entries of users above last_user
// (above 15: free ones, labels; 16 to 31 are files to function 32 only)
// are passed over; a record no block holds is left out of bytes (see held).
std::vector<cpmfs_file_t> cpmfs_read(const uint8_t *disk, uint8_t last_user = CPMFS_USERS - 1);
// The same without the bytes (data false): names, attributes, extents and
// entries only, of every file or of those named in only (user, CP/M
// name); cpmfs_read_data reads a file's bytes from its entries.
using cpmfs_names_t = std::set<std::pair<uint8_t, std::string>>;
std::vector<cpmfs_file_t> cpmfs_read_directory(const uint8_t *disk,
                                               uint8_t last_user = CPMFS_USERS - 1,
                                               const cpmfs_names_t *only = nullptr);
// The 64 directory entries, 32 bytes each, in directory order.
void cpmfs_directory_copy(const uint8_t *disk, uint8_t *out);
void cpmfs_read_data(const uint8_t *disk, cpmfs_file_t *f);

// The data blocks the file's entries name (blocks outside the data area
// left out), and the block the physical sector (1 to 26) of track lies
// in, -1 for the system tracks.
std::vector<uint8_t> cpmfs_blocks(const cpmfs_file_t &f);
int cpmfs_block_of_sector(uint8_t track, uint8_t sector);

// Whether the file looks like one the BDOS is in the middle of writing
// from start to end: it holds records and its last extent is full (just
// closed) or empty (the next one just made).
enum cpmfs_writing_t : uint8_t { CPMFS_NOT_WRITING, CPMFS_EXTENT_FULL, CPMFS_NEXT_EXTENT_MADE };
cpmfs_writing_t cpmfs_being_written(const cpmfs_file_t &f);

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

// Whether the file read back has no holes (bytes are all of it).
bool cpmfs_dense(const cpmfs_file_t &f);

// Whether a and b are the same file by name: user and CP/M name.
bool cpmfs_same_name(const cpmfs_file_t &a, const cpmfs_file_t &b);

// Text files.  A host text file has LF line ends: every byte printable
// ASCII, TAB, FF or LF, at least one LF and no CR.  The guest's are CR LF
// and end at the first 1Ah.
//
// When host is such a file: its CP/M form (CR LF, one 1Ah after the last
// byte) in out, and true.  Otherwise false, out untouched.
bool cpmfs_text_from_host(const std::vector<uint8_t> &host, std::vector<uint8_t> *out);
// When guest is CP/M text (the bytes before its first 1Ah printable ASCII,
// TAB, FF, and CR LF pairs; that 1Ah in the last record): the host form
// (LF line ends, nothing from the 1Ah on) in out, and true.  Otherwise false.
bool cpmfs_text_to_host(const std::vector<uint8_t> &guest, std::vector<uint8_t> *out);
// Whether the file read back has no holes and its bytes are CP/M text.
bool cpmfs_reads_as_text(const cpmfs_file_t &f);
