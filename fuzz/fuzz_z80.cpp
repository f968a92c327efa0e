// Arbitrary register files and memory through the processor: no crash, no
// undefined behaviour, and every stop is one of the machine's own messages,
// naming the instruction at pc, with the registers as they were before it.
//
// Input: the first bytes are the register file, the rest is placed in memory
// from pc on (so the fuzzer's bytes are the code that runs), everything else
// zero.  At most a few thousand instructions run per input.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem.h"
#include "panic_trap.h"
#include "z80.h"

namespace {

uint8_t fuzz_mem[MEM_SIZE];

[[noreturn]] void fail(const char *why, const std::string &message) {
    std::fprintf(stderr, "fuzz_z80: %s: %s", why, message.c_str());
    std::abort();
}

std::string format(const char *fmt, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0,
                   unsigned e = 0, unsigned f = 0) {
    char text[200];
    std::snprintf(text, sizeof text, fmt, a, b, c, d, e, f);
    return text;
}

// The DD and FD opcodes that run, from the table of the index arms: a stop
// on one of them is a fault.  (76 is HALT, CB the DD CB arm.)
bool index_opcode_runs(uint8_t op) {
    switch (op >> 6) {
    case 0:
        return op == 0x21 || (op & 0xCF) == 0x09 || op == 0x22 || op == 0x2A || op == 0x23 || op == 0x2B ||
               (op >= 0x24 && op <= 0x26) || (op >= 0x2C && op <= 0x2E) || (op >= 0x34 && op <= 0x36);
    case 1:
    case 2:
        return op != 0x76;
    default:
        return op == 0xE1 || op == 0xE3 || op == 0xE5 || op == 0xE9 || op == 0xF9;
    }
}

uint8_t at(const z80_t &cpu, unsigned offset) { return fuzz_mem[static_cast<uint16_t>(cpu.pc + offset)]; }

// The message must be exactly what the stop of the instruction at pc prints.
void check_stop(const std::string &m, const z80_t &cpu) {
    const uint8_t b0 = at(cpu, 0), b1 = at(cpu, 1), b3 = at(cpu, 3);
    const bool index = b0 == 0xDD || b0 == 0xFD;
    unsigned op = 0, v1 = 0, v2 = 0, v3 = 0;

    if (m == "Unimplemented HALT\n") {
        if (b0 == 0x76 || (index && b1 == 0x76)) return;
    } else if (std::sscanf(m.c_str(), "Unimplemented IM (%x)", &op) == 1) {
        if (b0 == 0xED && (b1 & 0xC7) == 0x46 && m == format("Unimplemented IM (%02x)\n", 45 + ((b1 >> 3) & 3)))
            return;
    } else if (m.rfind("Unimplemented ", 0) == 0) {
        static const char *const names[4][2] = {{"INI", "OUTI"}, {"IND", "OUTD"}, {"INIR", "OTIR"}, {"INDR", "OTDR"}};
        if (b0 == 0xED && (b1 & 0xE6) == 0xA2) {
            const char *name = names[(b1 >> 3) & 3][b1 & 1];
            if (m == std::string("Unimplemented ") + name + "\n") return;
        }
    } else if (m.rfind("Unhandled DDCB opcode: ", 0) == 0 || m.rfind("Unhandled FDCB opcode: ", 0) == 0) {
        const char *fmt = b0 == 0xDD ? "Unhandled DDCB opcode: %02x [x=%d z=%d y=%d]\n"
                                     : "Unhandled FDCB opcode: %02x [x=%d z=%d y=%d]\n";
        if (index && b1 == 0xCB && m == format(fmt, b3, b3 >> 6, b3 & 7, (b3 >> 3) & 7)) return;
    } else if (m.rfind("Unhandled ", 0) == 0 && m.find(" opcode: ") != std::string::npos) {
        const char *fmt = b0 == 0xED   ? "Unhandled ED opcode: %02x [x=%d z=%d (y=%d | q=%d p=%d)]\n"
                          : b0 == 0xDD ? "Unhandled DD opcode: %02x [x=%d z=%d (y=%d | q=%d p=%d)]\n"
                                       : "Unhandled FD opcode: %02x [x=%d z=%d (y=%d | q=%d p=%d)]\n";
        if ((b0 == 0xED || (index && !index_opcode_runs(b1))) &&
            m == format(fmt, b1, b1 >> 6, b1 & 7, (b1 >> 3) & 7, (b1 >> 3) & 1, (b1 >> 4) & 3))
            return;
    } else if (std::sscanf(m.c_str(), "Unknown IO port read: %x (upper: %x)", &v1, &v2) == 2) {
        if (m == format("Unknown IO port read: %02x (upper: %02x)\n", v1, v2)) return;
    } else if (std::sscanf(m.c_str(), "Unknown IO port write: %x (upper: %x) (value: %x)", &v1, &v2, &v3) == 3) {
        if (m == format("Unknown IO port write: %02x (upper: %02x) (value: %02x)\n", v1, v2, v3)) return;
    } else if (std::sscanf(m.c_str(), "Unhandled virtual disk IO: %x", &v1) == 1) {
        if (m == format("Unhandled virtual disk IO: %02x\n", v1) && v1 != 1 && v1 != 2) return;
    } else if (std::sscanf(m.c_str(), "Unhandled console read escape code: 0x%x", &v1) == 1) {
        if (m == format("Unhandled console read escape code: 0x%02x\n", v1)) return;
    }
    fail("unexpected stop", m);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // IN from port 1 must not wait for a key, OUT to port 1 must not flood
    // the log: the console gets end of input and a sink.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        close(null_fd);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    panic_trap trap;
    z80_t cpu;
    z80_init(&cpu);
    const size_t regs = size < sizeof cpu ? size : sizeof cpu;
    std::memcpy(&cpu, data, regs);
    mem_init(fuzz_mem);
    for (size_t k = regs; k < size && k - regs < MEM_SIZE; k++) {
        fuzz_mem[static_cast<uint16_t>(cpu.pc + (k - regs))] = data[k];
    }

    for (int step = 0; step < 4096; step++) {
        const z80_t before = cpu;
        try {
            z80_execute(&cpu, fuzz_mem);
        } catch (const panic_stop &s) {
            check_stop(s.what(), before);
            if (std::memcmp(&cpu, &before, sizeof cpu) != 0) fail("registers changed before the stop", s.what());
            return 0;
        }
    }
    return 0;
}
