/*
 * Turns the guest's port accesses into console and disk calls. Writes to the select, track, sector
 * and DMA ports only latch values; a command write runs the whole transfer with them before
 * returning, and reading that same port gives its outcome.
 */
#include "io.h"

#include "console.h"
#include "disk.h"
#include "panic.h"

static uint8_t io_disk_select;
static uint8_t io_disk_track;
static uint8_t io_disk_sector;
static uint16_t io_disk_dma;
static uint8_t io_disk_status;

void io_init() {
    io_disk_select = 0;
    io_disk_track = 0;
    io_disk_sector = 0;
    io_disk_dma = 0;
    io_disk_status = IO_DISK_OK;
}

// The port alone picks the device; upper only appears in the panic message.
uint8_t io_read(uint8_t port, uint8_t upper) {
    switch (port) {
    case IO_CONSOLE_STATUS:
        return console_status();
    case IO_CONSOLE_DATA:
        return console_read();
    case IO_DISK_COMMAND:
        return io_disk_status;
    default:
        panic("Unknown IO port read: %02x (upper: %02x)\n", port, upper);
    }
}

void io_write(uint8_t port, uint8_t upper, uint8_t value, uint8_t *mem) {
    switch (port) {
    case IO_CONSOLE_DATA:
        console_write(value);
        return;
    case IO_DISK_SELECT:
        io_disk_select = value;
        return;
    case IO_DISK_TRACK:
        io_disk_track = value;
        return;
    case IO_DISK_SECTOR:
        io_disk_sector = value;
        return;
    case IO_DISK_DMA_LOW:
        // Each half keeps the other, so the bytes may come in either order: 0x1234 latched and
        // 0x80 written here gives 0x1280.
        io_disk_dma = (uint16_t)((io_disk_dma & 0xFF00) | value);
        return;
    case IO_DISK_DMA_HIGH:
        io_disk_dma = (uint16_t)((io_disk_dma & 0x00FF) | (value << 8));
        return;
    case IO_DISK_COMMAND: {
        console_guest_busy();
        int result;
        if (value == IO_DISK_READ) {
            result = disk_sector_read(io_disk_select, io_disk_track, io_disk_sector, mem, io_disk_dma);
        } else if (value == IO_DISK_WRITE) {
            result = disk_sector_write(io_disk_select, io_disk_track, io_disk_sector, mem, io_disk_dma);
        } else {
            // panic does not return, so result is always set below.
            panic("Unhandled virtual disk IO: %02x\n", value);
        }
        // Holds until the next command or io_init; reading it does not clear it.
        io_disk_status = result == 0 ? IO_DISK_OK : IO_DISK_FAILED;
        return;
    }
    default:
        panic("Unknown IO port write: %02x (upper: %02x) (value: %02x)\n", port, upper, value);
    }
}
