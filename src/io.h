// The port map: console on ports 0x00 and 0x01, printer, punch and reader
// on ports 0x02 to 0x06 (devices.h), disk controller on ports 0x10 to 0x15.
// Every other port, and a direction a port does not have, ends the program.  The numbers come from
// cmake/machine_map.cmake (machine_map.h), which gives the guest the same.
#pragma once

#include "machine_map.h"

#include <cstdint>

// The ports (PORT_*) and the disk controller's commands and status bytes
// (DSK_CMD_*, DSK_STATUS_*) are named once, in machine_map.h.

uint8_t io_read(uint8_t port, uint8_t upper);
void io_write(uint8_t port, uint8_t upper, uint8_t value, uint8_t *mem);

// Puts the disk controller registers back to their power-on zeros (tests).
void io_init();
