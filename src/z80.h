// The Z80 processor: one register file, whole instructions, as many as a
// run asks for.
//
// The processor keeps no state of its own between runs; everything it works
// on is the register file and the 64 KiB guest memory handed to it.  Only z80_init,
// z80_run, z80_execute_at and z80_execute are visible outside this module.
#pragma once

#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the register pairs overlay their byte views little-endian");

// A register pair and its two byte views share storage: the first name is
// the high byte, the second the low byte.
#define Z80_PAIR(pair, hi, lo)                                                 \
    union {                                                                    \
        uint16_t pair;                                                         \
        struct {                                                               \
            uint8_t lo;                                                        \
            uint8_t hi;                                                        \
        };                                                                     \
    }

struct z80_t {
    uint16_t pc;
    uint16_t sp;
    uint8_t i;
    uint8_t r;
    uint8_t iff1;
    uint8_t iff2;
    Z80_PAIR(af, a, f);
    Z80_PAIR(bc, b, c);
    Z80_PAIR(de, d, e);
    Z80_PAIR(hl, h, l);
    Z80_PAIR(ix, ixh, ixl);
    Z80_PAIR(iy, iyh, iyl);
    uint16_t af_alt;
    uint16_t bc_alt;
    uint16_t de_alt;
    uint16_t hl_alt;
};

#undef Z80_PAIR

// Flag bits of F.  Bits 5 and 3 have no name: nothing computes them.
enum : uint8_t {
    FLAG_S = 0x80,
    FLAG_Z = 0x40,
    FLAG_H = 0x10,
    FLAG_PV = 0x04,
    FLAG_N = 0x02,
    FLAG_C = 0x01,
};

void z80_init(z80_t *z80);

// Runs *count whole instructions from pc, one after the other, and returns
// the address of the next; *count is 0 when it returns (with *count 0 at
// the start it runs none).  pc is a full unsigned number so that neither
// side has to widen or cut it: only its low 16 bits are the address (the
// result of an instruction that wraps past 0xFFFF carries into bit 16, and
// is to be handed back as it is or cut to 16 bits).  z80->pc is not read;
// it is written only where something outside the processor can look:
// before every I/O port access and before a stop (panic), with the address
// of the instruction doing it, and *count then holds the number of the
// run's instructions not finished yet, that one included.  Everywhere else
// the caller holds pc, and stores it in z80->pc before anything else looks
// at the register file.
//
// mem is the 64 KiB of guest memory and must not overlap *z80 or *count:
// the processor is compiled on that promise, so that a guest store need not
// reload the registers.
unsigned z80_run(z80_t *z80, uint8_t *__restrict mem, unsigned pc, unsigned *count);

// The one instruction at pc, as z80_run with a count of 1.
unsigned z80_execute_at(z80_t *z80, uint8_t *__restrict mem, unsigned pc);

// One whole instruction at z80->pc, with z80->pc then at the next.
inline void z80_execute(z80_t *z80, uint8_t *mem) {
    z80->pc = static_cast<uint16_t>(z80_execute_at(z80, mem, z80->pc));
}
