// The port map: console on ports 0x00 and 0x01, disk controller on ports
// 0x10 to 0x15.  Every other port ends the program.  The numbers come from
// cmake/machine_map.cmake (machine_map.h), which gives the guest the same.
#pragma once

#include "machine_map.h"

#include <cstdint>

enum : uint8_t {
    IO_CONSOLE_STATUS = PORT_CON_STATUS,
    IO_CONSOLE_DATA = PORT_CON_DATA,
    IO_DISK_SELECT = PORT_DSK_SELECT,
    IO_DISK_TRACK = PORT_DSK_TRACK,
    IO_DISK_SECTOR = PORT_DSK_SECTOR,
    IO_DISK_DMA_LOW = PORT_DSK_DMA_LO,
    IO_DISK_DMA_HIGH = PORT_DSK_DMA_HI,
    IO_DISK_COMMAND = PORT_DSK_CMD,  // OUT: a command below; IN: a status below
};

// What the guest writes to IO_DISK_COMMAND, and reads back from it.
enum : uint8_t {
    IO_DISK_READ = DSK_CMD_READ,
    IO_DISK_WRITE = DSK_CMD_WRITE,
    IO_DISK_OK = DSK_STATUS_OK,
    IO_DISK_FAILED = DSK_STATUS_FAILED,
};

uint8_t io_read(uint8_t port, uint8_t upper);
void io_write(uint8_t port, uint8_t upper, uint8_t value, uint8_t *mem);

// Puts the disk controller registers back to their power-on zeros (tests).
void io_init();
