/*
 * Carries out the guest's IN and OUT instructions by switching on the port number and passing each
 * access to the console, device or disk module. The disk controller is the only part with state
 * here: select, track, sector and address writes are just latched, and a command write then acts
 * on whatever was latched last. The outcome stays in a status byte that the guest reads back from
 * the command port. The upper address byte is used only in panic messages.
 */
#include "io.h"

#include "console.h"
#include "devices.h"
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
    // A status read before the first command thus reports success.
    io_disk_status = DSK_STATUS_OK;
}

// A printer, punch or reader that failed ends the run, as console output
// that cannot be written does.
static void io_device_done(int result) {
    if (result != 0) {
        panic("%s", devices_failure());
    }
}

uint8_t io_read(uint8_t port, uint8_t upper) {
    switch (port) {
    case PORT_CON_STATUS:
        return console_status();
    case PORT_CON_DATA:
        // The guest may wait for the key a while: what it printed before
        // is out by then, and what it wrote is in its folder.
        io_device_done(devices_flush());
        disk_key_wait();
        return console_read();
    case PORT_LST_STATUS:
        return devices_printer_status();
    case PORT_RDR_STATUS:
        return devices_reader_status();
    case PORT_RDR_DATA: {
        console_guest_busy();
        uint8_t byte = 0;
        io_device_done(devices_read(&byte));
        return byte;
    }
    case PORT_DSK_CMD:
        return io_disk_status;
    default:
        panic("Unknown IO port read: %02x (upper: %02x)\n", port, upper);
    }
}

void io_write(uint8_t port, uint8_t upper, uint8_t value, uint8_t *mem) {
    switch (port) {
    case PORT_CON_DATA:
        console_write(value);
        return;
    case PORT_LST_DATA:
        console_guest_busy();
        io_device_done(devices_print(value));
        return;
    case PORT_PUN_DATA:
        console_guest_busy();
        io_device_done(devices_punch(value));
        return;
    case PORT_DSK_SELECT:
        io_disk_select = value;
        return;
    case PORT_DSK_TRACK:
        io_disk_track = value;
        return;
    case PORT_DSK_SECTOR:
        io_disk_sector = value;
        return;
    case PORT_DSK_DMA_LO:
        // Each half is replaced on its own, so the two may come in either order: with 0x1234
        // latched, writing 0x80 here gives 0x1280.
        io_disk_dma = (uint16_t)((io_disk_dma & 0xFF00) | value);
        return;
    case PORT_DSK_DMA_HI:
        io_disk_dma = (uint16_t)((io_disk_dma & 0x00FF) | (value << 8));
        return;
    case PORT_DSK_CMD: {
        console_guest_busy();
        int result;
        if (value == DSK_CMD_READ) {
            result =
                disk_sector_read(io_disk_select, io_disk_track, io_disk_sector, mem, io_disk_dma);
        } else if (value == DSK_CMD_WRITE) {
            result =
                disk_sector_write(io_disk_select, io_disk_track, io_disk_sector, mem, io_disk_dma);
        } else {
            // The panic ends the run, so result is set whenever the status line below is reached.
            panic("Unhandled virtual disk IO: %02x\n", value);
        }
        // A failed transfer does not end the run, unlike a failed printer, punch or reader: the
        // guest sees the status and can react. It stands until the next command.
        io_disk_status = result == 0 ? DSK_STATUS_OK : DSK_STATUS_FAILED;
        return;
    }
    case PORT_WBOOT_NOTICE:
        disk_warm_boot();
        return;
    default:
        panic("Unknown IO port write: %02x (upper: %02x) (value: %02x)\n", port, upper, value);
    }
}
