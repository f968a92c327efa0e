// Guest memory and the loader of the system images.
//
// Design notes
//
// The memory itself is the start-up module's array; this module only moves
// bytes in and out of it, every address taken modulo 64 KiB.
//
// The loader reads a file whole before any of it goes into memory, so a
// file that fails leaves memory as it was.  Invariants:
//
//   1. Bounded: a file goes in from its load address on, wrapping at 64 KiB,
//      as long as every byte has an address of its own, that is up to
//      MEM_SIZE bytes.  One byte more would overwrite the file's own start;
//      such a file (or a device that never ends) is refused after reading
//      MEM_SIZE + 1 bytes, not read for ever.
//   2. A load that waits gives way to a stop: the file is opened without
//      waiting (a FIFO with no writer yet does not hang the open), and
//      every read waits in stop_wait.  A stop makes the load fail with
//      EINTR; the caller lets the stop act.
//   3. A read error is a failure, not a short load: a half-read BIOS would
//      otherwise start and crash in ways that point nowhere near the cause.
//
// This module reaches the stop module for its wait, nothing else.

#include "mem.h"

#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

// Reads all of fd into bytes (room for size), up to its end: the number of
// bytes, or -1 with errno (EFBIG when the file holds more than size - 1).
static ssize_t mem_read_bounded(int fd, uint8_t *bytes, size_t size) {
    size_t got = 0;
    for (;;) {
        // Even a FIFO with no writer yet is waited for here: it reports
        // nothing until a writer has come (Linux), rather than an end.
        if (stop_wait(fd, POLLIN, -1) == STOP_WAIT_STOPPED) {
            errno = EINTR;
            return -1;
        }
        ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return (ssize_t)got;
        }
        got += (size_t)n;
        if (got == size) {
            errno = EFBIG;
            return -1;
        }
    }
}

int mem_load_from_file(uint8_t *mem, const char *path, uint16_t address) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    static uint8_t staged[MEM_SIZE + 1];
    ssize_t got = mem_read_bounded(fd, staged, sizeof staged);
    int error = errno;
    close(fd);
    if (got < 0) {
        errno = error;
        return -1;
    }
    mem_write_area(mem, address, staged, (uint32_t)got);
    return 0;
}
