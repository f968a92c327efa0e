// The port map: console on ports 0x00 and 0x01, disk controller on ports
// 0x10 to 0x15.  Every other port ends the program.
#pragma once

#include <cstdint>

enum : uint8_t {
    IO_CONSOLE_STATUS = 0x00,
    IO_CONSOLE_DATA = 0x01,
    IO_DISK_SELECT = 0x10,
    IO_DISK_TRACK = 0x11,
    IO_DISK_SECTOR = 0x12,
    IO_DISK_DMA_LOW = 0x13,
    IO_DISK_DMA_HIGH = 0x14,
    IO_DISK_COMMAND = 0x15,  // OUT: 1 read, 2 write; IN: status, 0 success, 1 failure
};

uint8_t io_read(uint8_t port, uint8_t upper);
void io_write(uint8_t port, uint8_t upper, uint8_t value, uint8_t *mem);

// Puts the disk controller registers back to their power-on zeros (tests).
void io_init();
