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
//   2. Reading never trusts the directory: a user above 15 is no file
//      (unless the caller asks for users to 31, which function 32 allows), an
//      RC above 80h counts as 80h, a block number outside the data area or
//      a missing extent is a hole of zeros, two entries for one extent
//      count once (the first), the extent number is S2 (0 to 15) and EX
//      as in CP/M 2.2, and a file ends with the last record a block holds
//      (a hole at its end is no part of it).  Whatever the guest wrote
//      there, a read ends, each file at most 8 MiB long; only the records
//      blocks hold become bytes, at most 64 entries x 16 KiB in all.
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
    ENTRY_SIZE = CPMFS_ENTRY_SIZE,
    DIRECTORY_RECORDS = CPMFS_ENTRIES * ENTRY_SIZE / CPMFS_RECORD,  // 16
    FIRST_DATA_BLOCK = CPMFS_DIRECTORY_BLOCKS,
    FREE = 0xE5,
    EOF_BYTE = 0x1A,
};

static_assert(CPMFS_DIR_AL + BLOCKS_PER_ENTRY == ENTRY_SIZE, "the block numbers end the entry");
static_assert(BLOCKS_PER_ENTRY * RECORDS_PER_BLOCK == RECORDS_PER_EXTENT,
              "EXM 0: an entry is one extent");

// Where record n of the area after the system tracks lies in the disk.
uint32_t record_offset(uint32_t n) {
    uint32_t track = SYSTEM_TRACKS + n / SECTORS;
    return (track * SECTORS + DSK_SKEW_TABLE[n % SECTORS] - 1) * CPMFS_RECORD;
}

uint32_t entry_offset(uint32_t k) {
    return record_offset(k / (CPMFS_RECORD / ENTRY_SIZE)) +
           (k % (CPMFS_RECORD / ENTRY_SIZE)) * ENTRY_SIZE;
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
            d[CPMFS_DIR_USER] = f.user;
            for (uint32_t k = 0; k < CPMFS_NAME; k++) {
                d[CPMFS_DIR_NAME + k] =
                    (uint8_t)((f.name[k] & 0x7F) | ((f.attributes >> k) & 1 ? 0x80 : 0));
            }
            d[CPMFS_DIR_EX] = (uint8_t)(e & 0x1F);
            d[CPMFS_DIR_S1] = 0;
            d[CPMFS_DIR_S2] = (uint8_t)(e >> 5);
            uint32_t left = records - e * RECORDS_PER_EXTENT;
            d[CPMFS_DIR_RC] = (uint8_t)std::min<uint32_t>(left, RECORDS_PER_EXTENT);
            memset(d + CPMFS_DIR_AL, 0, BLOCKS_PER_ENTRY);
            for (uint32_t s = 0; s < BLOCKS_PER_ENTRY && e * BLOCKS_PER_ENTRY + s < blocks; s++) {
                d[CPMFS_DIR_AL + s] = (uint8_t)next_block++;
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

std::vector<cpmfs_file_t> cpmfs_read_directory(const uint8_t *disk, uint8_t last_user,
                                               const cpmfs_names_t *only) {
    // Every entry of a file, by user, name and extent; the first entry of an
    // extent (in directory order) stays.  A fixed array and one sort: a
    // directory write's look at the directory costs the same whatever it
    // holds.
    struct entry_t {
        uint8_t user;
        char name[CPMFS_NAME];
        uint32_t extent;
        uint32_t k;
        const uint8_t *d;
    } entries[CPMFS_ENTRIES];
    uint32_t n = 0;
    for (uint32_t k = 0; k < CPMFS_ENTRIES; k++) {
        const uint8_t *d = disk + entry_offset(k);
        if (d[CPMFS_DIR_USER] > last_user) {
            continue;
        }
        entry_t &e = entries[n];
        e.user = d[CPMFS_DIR_USER];
        for (uint32_t c = 0; c < CPMFS_NAME; c++) {
            e.name[c] = (char)(d[CPMFS_DIR_NAME + c] & 0x7F);
        }
        if (only && !only->count({e.user, std::string(e.name, CPMFS_NAME)})) {
            continue;
        }
        e.extent = (uint32_t)(d[CPMFS_DIR_S2] & 0x0F) * 32 + (d[CPMFS_DIR_EX] & 0x1F);
        e.k = k;
        e.d = d;
        n++;
    }
    std::sort(entries, entries + n, [](const entry_t &a, const entry_t &b) {
        int c = memcmp(a.name, b.name, CPMFS_NAME);
        if (a.user != b.user || c != 0) {
            return a.user != b.user ? a.user < b.user : c < 0;
        }
        return a.extent != b.extent ? a.extent < b.extent : a.k < b.k;
    });
    std::vector<cpmfs_file_t> files;
    for (uint32_t at = 0; at < n;) {
        uint32_t end = at + 1;
        while (end < n && entries[end].user == entries[at].user &&
               memcmp(entries[end].name, entries[at].name, CPMFS_NAME) == 0) {
            end++;
        }
        cpmfs_file_t f;
        f.user = entries[at].user;
        memcpy(f.name, entries[at].name, CPMFS_NAME);
        const uint8_t *low = entries[at].d;
        for (uint32_t c = 0; c < CPMFS_NAME; c++) {
            f.attributes |= (uint16_t)((low[CPMFS_DIR_NAME + c] >> 7) << c);
        }
        f.first_block = low[CPMFS_DIR_AL];
        f.first_extent = entries[at].extent == 0;
        for (uint32_t e = at; e < end; e++) {
            if (e > at && entries[e].extent == entries[e - 1].extent) {
                continue;
            }
            f.extents.push_back((uint16_t)entries[e].extent);
            f.entries.insert(f.entries.end(), entries[e].d, entries[e].d + ENTRY_SIZE);
        }
        f.data = false;
        files.push_back(std::move(f));
        at = end;
    }
    return files;
}

void cpmfs_directory_copy(const uint8_t *disk, uint8_t *out) {
    for (uint32_t k = 0; k < CPMFS_ENTRIES; k++) {
        memcpy(out + k * ENTRY_SIZE, disk + entry_offset(k), ENTRY_SIZE);
    }
}

void cpmfs_read_data(const uint8_t *disk, cpmfs_file_t *f) {
    f->bytes.clear();
    f->held.clear();
    size_t n = f->extents.size();
    uint32_t records = 0;
    if (n > 0) {
        const uint8_t *last = f->entries.data() + (n - 1) * ENTRY_SIZE;
        records = f->extents[n - 1] * RECORDS_PER_EXTENT +
                  std::min<uint32_t>(last[CPMFS_DIR_RC], RECORDS_PER_EXTENT);
    }
    for (size_t e = 0; e < n; e++) {
        const uint8_t *d = f->entries.data() + e * ENTRY_SIZE;
        uint32_t base = f->extents[e] * RECORDS_PER_EXTENT;
        for (uint32_t r = 0; r < RECORDS_PER_EXTENT && base + r < records; r++) {
            uint8_t block = d[CPMFS_DIR_AL + r / RECORDS_PER_BLOCK];
            if (block < FIRST_DATA_BLOCK || block >= CPMFS_BLOCKS) {
                continue;
            }
            const uint8_t *from =
                disk + record_offset(block * RECORDS_PER_BLOCK + r % RECORDS_PER_BLOCK);
            f->bytes.insert(f->bytes.end(), from, from + CPMFS_RECORD);
            f->held.push_back(base + r);
        }
    }
    f->records = f->held.empty() ? 0 : f->held.back() + 1;
    f->data = true;
}

std::vector<cpmfs_file_t> cpmfs_read(const uint8_t *disk, uint8_t last_user) {
    std::vector<cpmfs_file_t> files = cpmfs_read_directory(disk, last_user);
    for (cpmfs_file_t &f : files) {
        cpmfs_read_data(disk, &f);
    }
    return files;
}

std::vector<uint8_t> cpmfs_blocks(const cpmfs_file_t &f) {
    std::vector<uint8_t> blocks;
    for (size_t e = 0; e < f.extents.size(); e++) {
        const uint8_t *d = f.entries.data() + e * ENTRY_SIZE;
        for (uint32_t b = 0; b < BLOCKS_PER_ENTRY; b++) {
            if (d[CPMFS_DIR_AL + b] >= FIRST_DATA_BLOCK && d[CPMFS_DIR_AL + b] < CPMFS_BLOCKS) {
                blocks.push_back(d[CPMFS_DIR_AL + b]);
            }
        }
    }
    return blocks;
}

int cpmfs_block_of_sector(uint8_t track, uint8_t sector) {
    if (track < SYSTEM_TRACKS || sector < 1 || sector > SECTORS) {
        return -1;
    }
    uint32_t k = 0;
    while (DSK_SKEW_TABLE[k] != sector) {
        k++;
    }
    uint32_t record = (track - SYSTEM_TRACKS) * SECTORS + k;
    return (int)(record / RECORDS_PER_BLOCK);
}

cpmfs_writing_t cpmfs_being_written(const cpmfs_file_t &f) {
    if (f.extents.empty() || f.records == 0) {
        return CPMFS_NOT_WRITING;
    }
    uint8_t rc = f.entries[(f.extents.size() - 1) * ENTRY_SIZE + CPMFS_DIR_RC];
    return rc == 0                    ? CPMFS_NEXT_EXTENT_MADE
           : rc >= RECORDS_PER_EXTENT ? CPMFS_EXTENT_FULL
                                      : CPMFS_NOT_WRITING;
}

std::vector<cpmfs_file_t> cpmfs_read_high_users(const uint8_t *disk) {
    enum : uint8_t { LAST_USER = 31 };
    std::map<std::pair<uint8_t, std::string>, bool> found;
    for (uint32_t k = 0; k < CPMFS_ENTRIES; k++) {
        const uint8_t *d = disk + entry_offset(k);
        if (d[CPMFS_DIR_USER] < CPMFS_USERS || d[CPMFS_DIR_USER] > LAST_USER) {
            continue;
        }
        std::string name(CPMFS_NAME, ' ');
        for (uint32_t c = 0; c < CPMFS_NAME; c++) {
            name[c] = (char)(d[CPMFS_DIR_NAME + c] & 0x7F);
        }
        found[{d[CPMFS_DIR_USER], name}] = true;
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

bool cpmfs_dense(const cpmfs_file_t &f) { return f.held.size() == f.records; }

bool cpmfs_same_name(const cpmfs_file_t &a, const cpmfs_file_t &b) {
    return a.user == b.user && memcmp(a.name, b.name, CPMFS_NAME) == 0;
}

namespace {

// The bytes both forms of a text file share, besides CR and LF.
bool text_byte(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\f'; }

}  // namespace

bool cpmfs_text_from_host(const std::vector<uint8_t> &host, std::vector<uint8_t> *out) {
    bool line = false;
    for (uint8_t c : host) {
        if (c == '\n') {
            line = true;
        } else if (!text_byte(c)) {
            return false;
        }
    }
    if (!line) {
        return false;
    }
    out->clear();
    out->reserve(host.size() + host.size() / 16 + 1);
    for (uint8_t c : host) {
        if (c == '\n') {
            out->push_back('\r');
        }
        out->push_back(c);
    }
    out->push_back(EOF_BYTE);
    return true;
}

bool cpmfs_text_to_host(const std::vector<uint8_t> &guest, std::vector<uint8_t> *out) {
    size_t end = std::find(guest.begin(), guest.end(), (uint8_t)EOF_BYTE) - guest.begin();
    if (end == guest.size() || end / CPMFS_RECORD + 1 < records_of(guest.size())) {
        return false;
    }
    std::vector<uint8_t> text;
    text.reserve(end);
    for (size_t k = 0; k < end; k++) {
        uint8_t c = guest[k];
        if (c == '\r') {
            if (k + 1 >= end || guest[k + 1] != '\n') {
                return false;
            }
            continue;
        }
        if (c == '\n' ? k == 0 || guest[k - 1] != '\r' : !text_byte(c)) {
            return false;
        }
        text.push_back(c);
    }
    *out = std::move(text);
    return true;
}

bool cpmfs_reads_as_text(const cpmfs_file_t &f) {
    std::vector<uint8_t> host;
    return cpmfs_dense(f) && cpmfs_text_to_host(f.bytes, &host);
}
