// Guest memory: one flat 64 KiB array of RAM, owned by the start-up module
// and handed to every operation by pointer.  Addresses are 16 bits and wrap
// from 0xFFFF to 0x0000.
#pragma once

#include <cstdint>

enum : uint32_t { MEM_SIZE = 0x10000 };

// The processor calls these for every byte it touches, so they are nothing
// but array indexing that inlines into the decoder.
inline uint8_t mem_read(const uint8_t *mem, uint16_t address) { return mem[address]; }
inline void mem_write(uint8_t *mem, uint16_t address, uint8_t value) { mem[address] = value; }

void mem_init(uint8_t *mem);
void mem_read_area(const uint8_t *mem, uint16_t start, uint8_t *dest, uint32_t length);
void mem_write_area(uint8_t *mem, uint16_t start, const uint8_t *src, uint32_t length);
// Loads the file at path from address on, wrapping at 64 KiB: 0, or -1 with
// errno and memory unchanged when it cannot be opened or read, holds more
// than MEM_SIZE bytes (EFBIG), or a stop signal came while it waited
// (EINTR).
int mem_load_from_file(uint8_t *mem, const char *path, uint16_t address);
