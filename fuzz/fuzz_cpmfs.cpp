// Arbitrary directories through the file system reader, as a guest may
// write them: the input is the directory's 2 KiB (the rest of the disk
// numbered, so every block reads as itself).  Reading must give files of
// users 0 to 15 with whole records, at most 8 MiB long and 1 MiB held in
// all; and what was read without holes, built into a fresh disk when it
// fits, must read back the same.
#include "cpmfs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const uint8_t XLT[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21,
                         2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};

uint8_t disk[CPMFS_DISK_SIZE];
uint8_t again[CPMFS_DISK_SIZE];

bool same(const std::vector<cpmfs_file_t> &a, const std::vector<cpmfs_file_t> &b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); k++) {
        if (a[k].user != b[k].user || memcmp(a[k].name, b[k].name, CPMFS_NAME) != 0 ||
            a[k].attributes != b[k].attributes || a[k].bytes != b[k].bytes) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (uint32_t k = 0; k < CPMFS_DISK_SIZE; k++) disk[k] = (uint8_t)(k / 128 + k);
    memset(disk + 2 * 26 * 128, 0xE5, 16 * 128);
    for (uint32_t r = 0; r < 16; r++) {
        size_t from = (size_t)r * 128;
        if (from >= size) break;
        size_t n = size - from < 128 ? size - from : 128;
        memcpy(disk + (2 * 26 + XLT[r] - 1) * 128, data + from, n);
    }
    std::vector<cpmfs_file_t> files = cpmfs_read(disk);
    size_t held = 0;
    bool dense = true;
    for (const auto &f : files) {
        held += f.bytes.size();
        dense &= cpmfs_dense(f);
        if (f.user > 15 || f.bytes.size() != f.held.size() * CPMFS_RECORD || f.records > 65536) abort();
        for (char c : f.name) {
            if (c & 0x80) abort();
        }
    }
    if (held > 64u * 16384) abort();
    cpmfs_need_t need = cpmfs_need(files);
    if (dense && need.blocks <= CPMFS_DATA_BLOCKS && need.entries <= CPMFS_ENTRIES) {
        memset(again, 0xE5, sizeof again);
        if (cpmfs_build(files, again) != 0 || !same(cpmfs_read(again), files)) abort();
    }
    return 0;
}
