#include "mem.h"

#include <cstdio>
#include <cstring>

void mem_init(uint8_t *mem) { memset(mem, 0, MEM_SIZE); }

// Offsets are added to the 16-bit start, so a transfer that runs past 0xFFFF
// carries on at 0x0000, exactly as single-byte accesses wrap.
void mem_read_area(const uint8_t *mem, uint16_t start, uint8_t *dest, uint32_t length) {
    for (uint32_t k = 0; k < length; k++) {
        dest[k] = mem[(uint16_t)(start + k)];
    }
}

void mem_write_area(uint8_t *mem, uint16_t start, const uint8_t *src, uint32_t length) {
    for (uint32_t k = 0; k < length; k++) {
        mem[(uint16_t)(start + k)] = src[k];
    }
}

// The whole file goes in from the load address on, wrapping at 64 KiB, with no
// size limit.  A read error is a failure, not a short load: a half-read BIOS
// would otherwise start and crash in ways that point nowhere near the cause.
int mem_load_from_file(uint8_t *mem, const char *path, uint16_t address) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        return -1;
    }
    uint8_t block[4096];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) {
        mem_write_area(mem, address, block, (uint32_t)got);
        address = (uint16_t)(address + got);
    }
    bool failed = ferror(file) != 0;
    fclose(file);
    return failed ? -1 : 0;
}
