#include "console_io_pipe.h"
#include "devices.h"
#include "disk.h"
#include "io.h"
#include "panic_trap.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "temp_dir.h"

namespace {

uint8_t mem[MEM_SIZE];

void fresh_machine() {
    io_init();
    devices_reset();
    disk_init();
    for (uint8_t d = 0; d < DSK_DRIVES; d++) {
        ASSERT_EQ(disk_image_load(d, "/dev/null", 0), 0);
    }
    memset(mem, 0, sizeof mem);
}

void out(uint8_t port, uint8_t value) { io_write(port, 0x00, value, mem); }

std::string read_file_bytes(const std::string &path) {
    std::string bytes;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF) bytes += (char)c;
        fclose(f);
    }
    return bytes;
}

}  // namespace

// Every port and direction outside the map is fatal, with port, upper byte
// and value in the message.
TEST(IoPortMap, UnmappedPortsAreFatal) {
    fresh_machine();
    console_pipes pipes;
    for (int port = 0; port < 256; port++) {
        bool readable = port == 0x00 || port == 0x01 || port == 0x03 || port == 0x05 || port == 0x06 ||
                        port == 0x15;
        bool writable = port == 0x01 || port == 0x02 || port == 0x04 || (port >= 0x10 && port <= 0x15) ||
                        port == PORT_WBOOT_NOTICE;
        uint8_t upper = (uint8_t)(port ^ 0x5A);
        if (!readable) {
            char expect[64];
            snprintf(expect, sizeof expect, "Unknown IO port read: %02x (upper: %02x)\n", port, upper);
            EXPECT_EQ(panic_message([&] { io_read((uint8_t)port, upper); }), expect);
        }
        if (!writable) {
            char expect[80];
            snprintf(expect, sizeof expect,
                     "Unknown IO port write: %02x (upper: %02x) (value: %02x)\n", port, upper, 0x41);
            EXPECT_EQ(panic_message([&] { io_write((uint8_t)port, upper, 0x41, mem); }), expect);
        }
    }
    EXPECT_EQ(panic_message([] { io_write(0x20, 0x12, 0x41, mem); }),
              "Unknown IO port write: 20 (upper: 12) (value: 41)\n");
    EXPECT_EQ(pipes.screen_bytes(), "");
}

// Port 0x15 accepts only the read (1) and write (2) commands.
TEST(IoPortMap, UnknownDiskCommandsAreFatal) {
    fresh_machine();
    for (int value : {0, 3, 4, 0x80, 0xFF}) {
        char expect[64];
        snprintf(expect, sizeof expect, "Unhandled virtual disk IO: %02x\n", value);
        EXPECT_EQ(panic_message([&] { out(0x15, (uint8_t)value); }), expect);
    }
}

// The console ports: status and key on 0x00/0x01 in, characters on 0x01 out.
TEST(IoPortMap, ConsolePorts) {
    fresh_machine();
    console_pipes pipes;
    EXPECT_EQ(io_read(0x00, 0x00), 0x00);
    pipes.type("\x7f");
    // A key at the host shows within CONSOLE_HOST_POLLS requests.
    uint8_t status = 0x00;
    for (unsigned k = 0; k < CONSOLE_HOST_POLLS && status != 0xFF; k++) {
        status = io_read(0x00, 0x00);
    }
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(io_read(0x01, 0x00), 0x08);
    io_write(0x01, 0x41, 'A', mem);
    io_write(0x01, 0x00, 0x1A, mem);
    EXPECT_EQ(pipes.screen_bytes(), "A\x1b[m\x1b[2J\x1b[H");  // 0x1A also ends the attributes
}

// The printer and the punch (data OUT on 0x02 and 0x04, the printer's
// status IN on 0x03) and the reader (status IN on 0x05, data IN on 0x06)
// reach the files the environment names, and without them the reader is at
// its end.  Moving their bytes counts as work for a script's pacing, as a
// disk transfer does.
TEST(IoPortMap, PrinterPunchAndReaderPorts) {
    fresh_machine();
    console_pipes pipes;
    EXPECT_EQ(io_read(0x05, 0x00), 0xFF);
    EXPECT_EQ(io_read(0x06, 0x00), 0x1A);
    EXPECT_EQ(io_read(0x03, 0x00), 0xFF);

    temp_dir dir;
    const std::string lst = dir.file("lst"), pun = dir.file("pun"), rdr = dir.file("rdr");
    FILE *f = fopen(rdr.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("r\x80", f);
    fclose(f);
    setenv("CPMBOX_PRINTER", lst.c_str(), 1);
    setenv("CPMBOX_PUNCH", pun.c_str(), 1);
    setenv("CPMBOX_READER", rdr.c_str(), 1);
    char message[256];
    ASSERT_EQ(devices_open(message, sizeof message), 0) << message;
    unsetenv("CPMBOX_PRINTER");
    unsetenv("CPMBOX_PUNCH");
    unsetenv("CPMBOX_READER");

    console_set_script(true);
    pipes.type("k\r");
    for (unsigned k = 0; k + 1 < CONSOLE_IDLE_POLLS; k++) {
        ASSERT_EQ(io_read(0x00, 0x00), 0x00);
    }
    out(0x02, 'L');
    out(0x02, 0xFF);
    out(0x04, 0x00);
    EXPECT_EQ(io_read(0x05, 0x00), 0xFF);
    EXPECT_EQ(io_read(0x06, 0x00), 'r');
    EXPECT_EQ(io_read(0x06, 0x00), 0x80);
    EXPECT_EQ(io_read(0x06, 0x00), 0x1A);
    EXPECT_EQ(io_read(0x06, 0x00), 0x1A);
    for (unsigned k = 0; k + 1 < CONSOLE_IDLE_POLLS; k++) {
        ASSERT_EQ(io_read(0x00, 0x00), 0x00);
    }
    EXPECT_EQ(io_read(0x00, 0x00), 0xFF);
    EXPECT_EQ(io_read(0x01, 0x00), 'k');  // the key read writes out the printer first
    EXPECT_EQ(read_file_bytes(lst), "L\xff");
    EXPECT_EQ(read_file_bytes(pun), std::string(1, '\0'));
    EXPECT_EQ(pipes.screen_bytes(), "");
    devices_reset();
}

// A script's next line is held back while the guest polls the key status
// between disk transfers (a program at work on its files), both for reads
// and for writes, and for a failed transfer too.
TEST(IoPortMap, DiskTransfersAreNotWaitingForAKey) {
    fresh_machine();
    console_pipes pipes;
    console_set_script(true);
    pipes.type("k\r");
    struct {
        int command, sector;
    } transfers[] = {{1, 1}, {2, 1}, {1, 0}};  // read, write, a read that fails
    for (const auto &t : transfers) {
        for (unsigned k = 0; k + 1 < CONSOLE_IDLE_POLLS; k++) {
            ASSERT_EQ(io_read(0x00, 0x00), 0x00);
        }
        out(0x12, (uint8_t)t.sector);
        out(0x15, (uint8_t)t.command);
    }
    EXPECT_EQ(io_read(0x15, 0x00), 1);
    for (unsigned k = 0; k + 1 < CONSOLE_IDLE_POLLS; k++) {
        ASSERT_EQ(io_read(0x00, 0x00), 0x00);
    }
    EXPECT_EQ(io_read(0x00, 0x00), 0xFF);
    EXPECT_EQ(io_read(0x01, 0x00), 'k');
}

// The status register: 0 before any command, 1 after a command on an invalid
// drive, track or sector (which moves nothing), 0 again after a good one.
TEST(IoDiskController, StatusFollowsTheLastCommand) {
    fresh_machine();
    EXPECT_EQ(io_read(0x15, 0x00), 0);
    struct {
        const char *name;
        uint8_t drive, track, sector, command, status;
    } steps[] = {
        {"sector 0", 0, 0, 0, 1, 1},       {"valid read", 0, 0, 1, 1, 0},
        {"sector 27", 0, 0, 27, 2, 1},     {"valid write", 1, 76, 26, 2, 0},
        {"drive 4", 4, 0, 1, 1, 1},        {"track 77", 0, 77, 1, 2, 1},
        {"last sector read", 3, 76, 26, 1, 0},
    };
    for (const auto &s : steps) {
        out(0x10, s.drive);
        out(0x11, s.track);
        out(0x12, s.sector);
        out(0x15, s.command);
        EXPECT_EQ(io_read(0x15, 0xAB), s.status) << s.name;
    }
}

// The registers keep what was written, commands change none of them, and
// the two halves of the transfer address are set independently.
TEST(IoDiskController, RegistersAndTransferAddress) {
    fresh_machine();
    for (int k = 0; k < 128; k++) {
        mem[0x4000 + k] = (uint8_t)(k + 1);
    }
    out(0x10, 2);
    out(0x11, 7);
    out(0x12, 9);
    out(0x14, 0x40);  // high byte first: the order does not matter
    out(0x13, 0x00);
    out(0x15, 2);
    ASSERT_EQ(io_read(0x15, 0), 0);
    EXPECT_EQ(disk_get(2)->data[(26 * 7 + 9 - 1) * 128], 1);

    // Only the high byte changes: the next read lands at 0x1200.
    out(0x14, 0x12);
    out(0x15, 1);
    EXPECT_EQ(mem[0x1200], 1);
    EXPECT_EQ(mem[0x127F], 128);
    // Nothing advanced: the same command again reads the same sector to the
    // same place; now only the low byte changes.
    memset(mem + 0x1200, 0, 256);
    out(0x13, 0x80);
    out(0x15, 1);
    EXPECT_EQ(mem[0x1200], 0);
    EXPECT_EQ(mem[0x1280], 1);
    EXPECT_EQ(mem[0x12FF], 128);

    // A transfer address near the top wraps into page zero.
    out(0x13, 0xC0);
    out(0x14, 0xFF);
    out(0x15, 1);
    EXPECT_EQ(mem[0xFFFF], 64);
    EXPECT_EQ(mem[0x0000], 65);
    EXPECT_EQ(mem[0x003F], 128);
}

// Invalid values are stored as written and judged only when a command runs;
// a failed command changes no register, so rewriting one register at a time
// shows each bad value still in place until it is replaced.
TEST(IoDiskController, InvalidValuesStayUntilRewritten) {
    fresh_machine();
    memset(mem + 0x8000, 0x3C, 128);
    out(0x13, 0x00);
    out(0x14, 0x80);
    const struct {
        const char *name;
        int port, value;  // port -1: write nothing first
        uint8_t status;
    } steps[] = {
        {"drive 9", 0x10, 9, 1},
        {"track 200, drive still 9", 0x11, 200, 1},
        {"drive 1, track still 200", 0x10, 1, 1},
        {"track 5, sector still 0", 0x11, 5, 1},
        {"sector 26: all valid", 0x12, 26, 0},
        {"the same command again", -1, 0, 0},
    };
    out(0x12, 0);
    for (const auto &s : steps) {
        if (s.port >= 0) {
            out((uint8_t)s.port, (uint8_t)s.value);
        }
        out(0x15, 2);
        EXPECT_EQ(io_read(0x15, 0), s.status) << s.name;
    }
    EXPECT_EQ(disk_get(1)->data[(26 * 5 + 26 - 1) * 128], 0x3C);
    EXPECT_EQ(disk_get(1)->data[(26 * 5 + 26 - 1) * 128 + 127], 0x3C);
}
