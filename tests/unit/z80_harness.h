// A fresh processor and 64 KiB of memory for running a few bytes of code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "panic_trap.h"
#include "z80.h"

// Flags from letters: "S Z H P N C" and "5", "3" for the unnamed bits.
constexpr uint8_t fl(const char *names) {
    uint8_t f = 0;
    for (const char *c = names; *c; c++) {
        switch (*c) {
        case 'S': f |= FLAG_S; break;
        case 'Z': f |= FLAG_Z; break;
        case '5': f |= 0x20; break;
        case 'H': f |= FLAG_H; break;
        case '3': f |= 0x08; break;
        case 'P': f |= FLAG_PV; break;
        case 'N': f |= FLAG_N; break;
        case 'C': f |= FLAG_C; break;
        default: break;
        }
    }
    return f;
}

// Readable flag bytes in failure messages.
inline std::string flag_names(uint8_t f) {
    std::string s;
    const char *names = "SZ5H3PNC";
    for (int bit = 7; bit >= 0; bit--) s += (f & (1 << bit)) ? names[7 - bit] : '.';
    return s;
}

struct machine {
    panic_trap trap;  // a stop unwinds back to the test
    z80_t cpu;
    std::vector<uint8_t> mem;

    machine() : mem(0x10000, 0) { z80_init(&cpu); }

    // Places code at addr (wrapping at 64 KiB) and points pc at it.
    void code(uint16_t addr, std::initializer_list<uint8_t> bytes) {
        poke(addr, bytes);
        cpu.pc = addr;
    }
    void code(std::initializer_list<uint8_t> bytes) { code(0x0100, bytes); }

    void poke(uint16_t addr, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) mem[addr++] = b;
    }
    void code(uint16_t addr, const std::vector<uint8_t> &bytes) {
        for (size_t k = 0; k < bytes.size(); k++) mem[static_cast<uint16_t>(addr + k)] = bytes[k];
        cpu.pc = addr;
    }

    void step(int count = 1) {
        for (int i = 0; i < count; i++) z80_execute(&cpu, mem.data());
    }

    // Runs one instruction that must stop; returns the message.
    std::string stop() {
        const std::string message = panic_message([this] { step(); });
        return message.empty() ? "(no stop)" : message;
    }

    // Runs a program until an instruction stops it; returns the message, or
    // "(no stop)" if it still runs after limit instructions.
    std::string run(int limit = 10000) {
        for (int i = 0; i < limit; i++) {
            const std::string message = stop();
            if (message != "(no stop)") return message;
        }
        return "(no stop)";
    }
};

inline bool same_registers(const z80_t &a, const z80_t &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
