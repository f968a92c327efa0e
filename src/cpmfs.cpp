// The CP/M 2.2 file system of our disk format, in memory.
//
// Design notes
//
// This module owns the layout of files on a disk as our BIOS describes it to
// the BDOS: SPT 26, 1 KiB blocks (BSH 3, BLM 7, EXM 0), DSM 242, DRM 63,
// blocks 0 and 1 for the directory, OFF 2, the skew-6 sector table.  The
// numbers come from the machine map (DSK_RESERVED_TRACKS, DSK_BLOCK_SIZE,
// DSK_DIR_ENTRIES, DSK_SKEW_TABLE), as the BIOS's do.  It keeps no state: a
// disk goes in as bytes and files come out, or the other way round.
// cpmtools' ibm-3740 format is the same, so each side reads what the other
// writes.
//
// Invariants:
//
//   1. A built disk holds every file with its bytes in whole records, the
//      last one padded with 1Ah; one directory entry per 16 KiB extent (EX
//      and S2 numbering it, RC its records, 80h when full), an empty file
//      one entry with RC 0; blocks handed out from 2 upward in file order.
//      Every other directory entry and every unused data byte is E5h.
//   2. Reading never trusts the directory: a user above 15 is no file, an
//      RC above 80h counts as 80h, a block number outside the data area or
//      a missing extent is a hole of zeros, two entries for one extent
//      count once (the first), the extent number is S2 (0 to 15) and EX
//      as in CP/M 2.2, and a file ends with the last record a block holds
//      (a hole at its end is no part of it).  Whatever the guest wrote
//      there, a read ends, each file at most 8 MiB.
//   3. Names compare without their attribute bits; the attributes of a file
//      are those of its lowest extent's entry.
//
// There are no states.

#include "cpmfs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

enum : uint32_t {
    SECTORS = DSK_SECTORS,
    SYSTEM_TRACKS = DSK_RESERVED_TRACKS,
    RECORDS_PER_BLOCK = CPMFS_BLOCK / CPMFS_RECORD,  // 8
    BLOCKS_PER_ENTRY = 16,
    RECORDS_PER_EXTENT = 128,
    DIRECTORY_RECORDS = CPMFS_ENTRIES * CPMFS_ENTRY_SIZE / CPMFS_RECORD,  // 16
    FIRST_DATA_BLOCK = CPMFS_DIRECTORY_BLOCKS,
    FREE = 0xE5,
    EOF_BYTE = 0x1A,
};

// The fields of a directory entry, by their offset in it.
enum : uint32_t {
    DIR_USER = 0,  // the user number; E5h a free entry
    DIR_NAME = 1,  // CPMFS_NAME bytes, the attributes in their bit 7
    DIR_EX = 12,   // the extent number, low five bits
    DIR_S1 = 13,   // unused here, zero
    DIR_S2 = 14,   // the extent number, high bits
    DIR_RC = 15,   // the records the extent holds, 80h when full
    DIR_AL = 16,   // BLOCKS_PER_ENTRY one-byte block numbers
};

static_assert(DIR_AL + BLOCKS_PER_ENTRY == CPMFS_ENTRY_SIZE, "the block numbers end the entry");
static_assert(BLOCKS_PER_ENTRY * RECORDS_PER_BLOCK == RECORDS_PER_EXTENT,
              "EXM 0: an entry is one extent");

// Where record n of the area after the system tracks lies in the disk.
uint32_t record_offset(uint32_t n) {
    uint32_t track = SYSTEM_TRACKS + n / SECTORS;
    return (track * SECTORS + DSK_SKEW_TABLE[n % SECTORS] - 1) * CPMFS_RECORD;
}

uint32_t entry_offset(uint32_t k) {
    return record_offset(k / (CPMFS_RECORD / CPMFS_ENTRY_SIZE)) +
           (k % (CPMFS_RECORD / CPMFS_ENTRY_SIZE)) * CPMFS_ENTRY_SIZE;
}

uint32_t records_of(size_t bytes) { return (uint32_t)((bytes + CPMFS_RECORD - 1) / CPMFS_RECORD); }

uint32_t blocks_of(uint32_t records) {
    return (records + RECORDS_PER_BLOCK - 1) / RECORDS_PER_BLOCK;
}

uint32_t entries_of(uint32_t blocks) {
    return blocks == 0 ? 1 : (blocks + BLOCKS_PER_ENTRY - 1) / BLOCKS_PER_ENTRY;
}

// The characters a CP/M name may hold besides letters and digits: the
// printable ones that no command line reads as a delimiter or a wildcard
// (the CCP takes '_' for the left arrow of REN and PIP).
bool allowed(char c) {
    if (c <= ' ' || c >= 0x7F) {
        return false;
    }
    return strchr("<>.,;:=?*[]_|/\\", c) == nullptr;
}

bool lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

cpmfs_need_t cpmfs_file_need(uint64_t bytes) {
    uint64_t blocks = (bytes + CPMFS_BLOCK - 1) / CPMFS_BLOCK;
    return {blocks, blocks == 0 ? 1 : (blocks + BLOCKS_PER_ENTRY - 1) / BLOCKS_PER_ENTRY};
}

cpmfs_need_t cpmfs_need(const std::vector<cpmfs_file_t> &files) {
    cpmfs_need_t need = {0, 0};
    for (const auto &f : files) {
        cpmfs_need_t one = cpmfs_file_need(f.bytes.size());
        need.blocks += one.blocks;
        need.entries += one.entries;
    }
    return need;
}

int cpmfs_build(const std::vector<cpmfs_file_t> &files, uint8_t *disk) {
    cpmfs_need_t need = cpmfs_need(files);
    if (need.blocks > CPMFS_DATA_BLOCKS || need.entries > CPMFS_ENTRIES) {
        return -1;
    }
    uint32_t area = SYSTEM_TRACKS * SECTORS * CPMFS_RECORD;
    memset(disk + area, FREE, CPMFS_DISK_SIZE - area);
    uint32_t next_block = FIRST_DATA_BLOCK, entry = 0;
    for (const auto &f : files) {
        uint32_t records = records_of(f.bytes.size());
        uint32_t blocks = blocks_of(records);
        for (uint32_t e = 0; e < entries_of(blocks); e++) {
            uint8_t *d = disk + entry_offset(entry++);
            d[DIR_USER] = f.user;
            for (uint32_t k = 0; k < CPMFS_NAME; k++) {
                d[DIR_NAME + k] =
                    (uint8_t)((f.name[k] & 0x7F) | ((f.attributes >> k) & 1 ? 0x80 : 0));
            }
            d[DIR_EX] = (uint8_t)(e & 0x1F);
            d[DIR_S1] = 0;
            d[DIR_S2] = (uint8_t)(e >> 5);
            uint32_t left = records - e * RECORDS_PER_EXTENT;
            d[DIR_RC] = (uint8_t)std::min<uint32_t>(left, RECORDS_PER_EXTENT);
            memset(d + DIR_AL, 0, BLOCKS_PER_ENTRY);
            for (uint32_t s = 0; s < BLOCKS_PER_ENTRY && e * BLOCKS_PER_ENTRY + s < blocks; s++) {
                d[DIR_AL + s] = (uint8_t)next_block++;
            }
        }
        // The records, through the blocks just given out.
        uint32_t first = next_block - blocks;
        for (uint32_t r = 0; r < records; r++) {
            uint8_t *to = disk + record_offset((first + r / RECORDS_PER_BLOCK) * RECORDS_PER_BLOCK +
                                               r % RECORDS_PER_BLOCK);
            size_t from = (size_t)r * CPMFS_RECORD;
            size_t n = std::min<size_t>(CPMFS_RECORD, f.bytes.size() - from);
            memcpy(to, f.bytes.data() + from, n);
            memset(to + n, EOF_BYTE, CPMFS_RECORD - n);
        }
    }
    return 0;
}

std::vector<cpmfs_file_t> cpmfs_read(const uint8_t *disk) {
    // (user, name) -> logical extent -> the entry holding it
    std::map<std::pair<uint8_t, std::string>, std::map<uint32_t, const uint8_t *>> found;
    for (uint32_t k = 0; k < CPMFS_ENTRIES; k++) {
        const uint8_t *d = disk + entry_offset(k);
        if (d[DIR_USER] >= CPMFS_USERS) {
            continue;
        }
        std::string name(CPMFS_NAME, ' ');
        for (uint32_t c = 0; c < CPMFS_NAME; c++) {
            name[c] = (char)(d[DIR_NAME + c] & 0x7F);
        }
        uint32_t extent = (uint32_t)(d[DIR_S2] & 0x0F) * 32 + (d[DIR_EX] & 0x1F);
        found[{d[DIR_USER], name}].emplace(extent, d);  // the first entry of an extent stays
    }
    std::vector<cpmfs_file_t> files;
    for (const auto &[key, extents] : found) {
        cpmfs_file_t f;
        f.user = key.first;
        memcpy(f.name, key.second.data(), CPMFS_NAME);
        const uint8_t *low = extents.begin()->second;
        for (uint32_t c = 0; c < CPMFS_NAME; c++) {
            f.attributes |= (uint16_t)((low[DIR_NAME + c] >> 7) << c);
        }
        f.first_block = low[DIR_AL];
        f.first_extent = extents.begin()->first == 0;
        const auto &[last_extent, last] = *extents.rbegin();
        uint32_t records =
            last_extent * RECORDS_PER_EXTENT + std::min<uint32_t>(last[DIR_RC], RECORDS_PER_EXTENT);
        f.bytes.assign((size_t)records * CPMFS_RECORD, 0);
        uint32_t held = 0;  // records up to the last one a block holds
        for (const auto &[extent, d] : extents) {
            uint32_t base = extent * RECORDS_PER_EXTENT;
            for (uint32_t r = 0; r < RECORDS_PER_EXTENT && base + r < records; r++) {
                uint8_t block = d[DIR_AL + r / RECORDS_PER_BLOCK];
                if (block < FIRST_DATA_BLOCK || block >= CPMFS_BLOCKS) {
                    continue;
                }
                memcpy(f.bytes.data() + (size_t)(base + r) * CPMFS_RECORD,
                       disk + record_offset(block * RECORDS_PER_BLOCK + r % RECORDS_PER_BLOCK),
                       CPMFS_RECORD);
                held = std::max(held, base + r + 1);
            }
        }
        f.bytes.resize((size_t)held * CPMFS_RECORD);
        files.push_back(std::move(f));
    }
    return files;
}

std::vector<cpmfs_file_t> cpmfs_read_high_users(const uint8_t *disk) {
    enum : uint8_t { LAST_USER = 31 };
    std::map<std::pair<uint8_t, std::string>, bool> found;
    for (uint32_t k = 0; k < CPMFS_ENTRIES; k++) {
        const uint8_t *d = disk + entry_offset(k);
        if (d[DIR_USER] < CPMFS_USERS || d[DIR_USER] > LAST_USER) {
            continue;
        }
        std::string name(CPMFS_NAME, ' ');
        for (uint32_t c = 0; c < CPMFS_NAME; c++) {
            name[c] = (char)(d[DIR_NAME + c] & 0x7F);
        }
        found[{d[DIR_USER], name}] = true;
    }
    std::vector<cpmfs_file_t> files;
    for (const auto &entry : found) {
        cpmfs_file_t f;
        f.user = entry.first.first;
        memcpy(f.name, entry.first.second.data(), CPMFS_NAME);
        files.push_back(std::move(f));
    }
    return files;
}

bool cpmfs_directory_sector(uint8_t track, uint8_t sector) {
    if (track != SYSTEM_TRACKS) {
        return false;
    }
    for (uint32_t k = 0; k < DIRECTORY_RECORDS; k++) {
        if (DSK_SKEW_TABLE[k] == sector) {
            return true;
        }
    }
    return false;
}

bool cpmfs_name_from_host(const char *host, char name[CPMFS_NAME]) {
    const char *dot = strchr(host, '.');
    size_t base = dot ? (size_t)(dot - host) : strlen(host);
    size_t type = dot ? strlen(dot + 1) : 0;
    if (base < 1 || base > 8 || (dot && (type < 1 || type > 3))) {
        return false;
    }
    memset(name, ' ', CPMFS_NAME);
    for (size_t k = 0; k < base; k++) {
        if (!allowed(host[k])) {
            return false;
        }
        name[k] = lower(host[k]) ? (char)(host[k] - 'a' + 'A') : host[k];
    }
    for (size_t k = 0; k < type; k++) {
        char c = dot[1 + k];
        if (!allowed(c)) {  // also a second dot
            return false;
        }
        name[8 + k] = lower(c) ? (char)(c - 'a' + 'A') : c;
    }
    return true;
}

bool cpmfs_host_name(const char name[CPMFS_NAME], char *host, size_t size) {
    size_t base = 8, type = 3;
    while (base > 0 && name[base - 1] == ' ') {
        base--;
    }
    while (type > 0 && name[8 + type - 1] == ' ') {
        type--;
    }
    if (base == 0 || size < 13) {
        return false;
    }
    size_t n = 0;
    for (size_t k = 0; k < base + type; k++) {
        char c = name[k < base ? k : 8 + k - base];
        if (!allowed(c) || lower(c)) {
            return false;
        }
        if (k == base) {
            host[n++] = '.';
        }
        host[n++] = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    }
    host[n] = '\0';
    return true;
}

void cpmfs_show_name(const char name[CPMFS_NAME], char *out, size_t size) {
    char text[13];
    size_t n = 0;
    for (size_t k = 0; k < CPMFS_NAME; k++) {
        char c = (char)(name[k] & 0x7F);
        if (k == 8) {
            while (n > 0 && text[n - 1] == ' ') {
                n--;
            }
            if (name[8] != ' ') {
                text[n++] = '.';
            }
        }
        text[n++] = c < ' ' || c == 0x7F ? '?' : c;
    }
    while (n > 0 && text[n - 1] == ' ') {
        n--;
    }
    text[n] = '\0';
    snprintf(out, size, "%s", text);
}
