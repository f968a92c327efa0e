// The port map: console on ports 0x00 and 0x01, disk controller on ports
// 0x10 to 0x15.  Every other port ends the program.
#pragma once

#include <cstdint>

uint8_t io_read(uint8_t port, uint8_t upper);
void io_write(uint8_t port, uint8_t upper, uint8_t value, uint8_t *mem);
