/*
 * Writes one byte at address 0xFFFF and reads it back.
 */
#include <gtest/gtest.h>
#include "mem.h"
TEST(Smoke, MemReadWrite) { static uint8_t m[MEM_SIZE]; mem_write(m, 0xFFFF, 7); EXPECT_EQ(mem_read(m, 0xFFFF), 7); }
