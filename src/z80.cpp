// The Z80 processor: flag arithmetic and the executor of whole instructions.
//
// z80_run runs as many instructions as it is asked for.  For each it
// fetches a four-byte window at pc, picks one arm by the prefix bytes, runs
// one whole instruction of that arm and goes on at the address it hands
// back.  Each arm is written once, as a chain of tests on the fields of its
// opcode byte in the order the decode tables are read, and then
// instantiated for all 256 opcode values: the compiler folds the chain to
// the one case that holds.
//
// Dispatch.  The unprefixed page and the CB page are threaded: each of
// their 512 slots is inlined into z80_run and ends with a copy of its own
// of the dispatch (count the instruction, fetch the next window, jump
// through the unprefixed label table on its first byte), so that the host
// predicts each jump from the instruction it follows, and nothing is called
// and nothing returns.  The CB slot jumps on through the CB label table on
// byte 1.  One list of the 256 opcode bytes (Z80_PAGE) names each slot's
// label, its place in the label table and its opcode constant; the slot's
// body is the arm's instance for that constant, so the decode tables stay
// the one source of decoding, and a static_assert holds the list in order.
// ED, DD, FD, DD CB and FD CB are called through tables of their instances
// from the slots of their prefixes: they run far less often, and threading
// them as well was measured no faster.  A compiler without labels as
// values (GCC and clang have them) gets the same slots as the cases of two
// switch statements.
//
// What the speed rests on, measured with cpmbox-fast on bench/workload.s
// (gcc 12, a 15-core AMD EPYC virtual machine, pinned, alternating with the
// build before; host instructions from callgrind):
//   1. The threaded pages, and runs of many instructions per call, counted
//      down by one decrement each (the caller looks at its stop signals
//      between runs): 30.5 -> 18.8 host instructions per guest instruction,
//      about 550 -> 760 million guest instructions a second.
//   2. F stays in a host register for the whole run (hot_regs_t): 18.1 host
//      instructions, and 1.09 times as fast again (nearly every instruction
//      reads and writes F, and through memory each waits for the store of
//      the one before): about 800 million a second, 1.45 times the build
//      before both.  A kept beside it gained nothing more; A and F as the
//      two bytes of one struct made GCC carry them as one 16-bit value and
//      merge the 510 jumps into one shared jump (0.4 times).
//   3. pc, the window and the count travel in host registers: handed to
//      each handler, handed back as the next address.  z80->pc is stored
//      only before an I/O port access and before a stop, the two moments
//      inside an instruction at which anything outside the processor can
//      look at the register file, and so are F and the count.
//   4. Guest memory never overlaps the register file, and the handlers take
//      it as __restrict, so a guest store does not force the registers to be
//      read again from memory.
//
// Deliberate differences from the Zilog part: flag bits 5 and 3 are never
// computed (they keep what F last received whole); r is not a refresh
// counter; there are no interrupts, no HALT and no T-states.  Instructions
// this machine does not emulate stop the program through panic before they
// change anything.

#include "z80.h"

#include <array>
#include <cstring>
#include <utility>

#include "io.h"
#include "panic.h"
#include "mem.h"

// Threaded dispatch needs the labels-as-values extension (GCC, clang);
// elsewhere, or with Z80_PORTABLE_DISPATCH defined, the same slots are the
// cases of two switch statements.
#if defined(__GNUC__) && !defined(Z80_PORTABLE_DISPATCH)
#define Z80_THREADED 1
#define Z80_HANDLER inline __attribute__((always_inline))
#else
#define Z80_THREADED 0
#define Z80_HANDLER inline
#endif

/*===========================================================================
  Decoding fields of an opcode byte

      7   6   5   4   3   2   1   0
    +-------+-----------+-----------+
    |   x   |     y     |     z     |
    +-------+-------+---+-----------+
            |   p   | q |
            +-------+---+

  x selects the quarter of the opcode page, y and z mostly name registers or
  operations, p a register pair and q the variant of a pair instruction.
  Which byte of the window is the opcode byte depends on the arm:

    unprefixed   byte 0      n, d or nn from bytes 1 and 2
    CB           byte 1
    ED           byte 1      nn from bytes 2 and 3
    DD, FD       byte 1      d or n (or nn) from byte 2, n after d from byte 3
    DD CB, FD CB byte 3      d from byte 2
===========================================================================*/

static constexpr unsigned op_x(unsigned op) { return (op >> 6) & 3; }
static constexpr unsigned op_y(unsigned op) { return (op >> 3) & 7; }
static constexpr unsigned op_z(unsigned op) { return op & 7; }
static constexpr unsigned op_p(unsigned op) { return (op >> 4) & 3; }
static constexpr unsigned op_q(unsigned op) { return (op >> 3) & 1; }

/*===========================================================================
  Operands and operations named by the decode tables.  Only names count:
  nothing depends on their order or numbers (the IM stop has a table of
  its own).
===========================================================================*/

enum operand_t {
    R_B, R_C, R_D, R_E, R_H, R_L, R_HL_IND, R_A,
    R_IXH, R_IXL, R_IX_IND,     // (IX+d)
    R_IYH, R_IYL, R_IY_IND,     // (IY+d)
    RP_BC, RP_DE, RP_HL, RP_SP, RP_AF, RP_IX, RP_IY,
    CC_NZ, CC_Z, CC_NC, CC_C, CC_PO, CC_PE, CC_P, CC_M,
    ALU_ADD, ALU_ADC, ALU_SUB, ALU_SBC, ALU_AND, ALU_XOR, ALU_OR, ALU_CP,
    ROT_RLC, ROT_RRC, ROT_RL, ROT_RR, ROT_SLA, ROT_SRA, ROT_SLL, ROT_SRL,
    IM_0, IM_01, IM_1, IM_2,
    BLI_LDI, BLI_LDD, BLI_LDIR, BLI_LDDR,
    BLI_CPI, BLI_CPD, BLI_CPIR, BLI_CPDR,
    BLI_INI, BLI_IND, BLI_INIR, BLI_INDR,
    BLI_OUTI, BLI_OUTD, BLI_OTIR, BLI_OTDR,
};

/*===========================================================================
  Decode tables                                  index      arms
===========================================================================*/

/* 8-bit registers                                y or z    unprefixed, CB, ED, DD, FD */
static constexpr operand_t dt_r[8] = {
    R_B, R_C, R_D, R_E, R_H, R_L, R_HL_IND, R_A};
/* the same with IX standing in for HL            y or z    DD */
static constexpr operand_t dt_rix[8] = {
    R_B, R_C, R_D, R_E, R_IXH, R_IXL, R_IX_IND, R_A};
/* the same with IY standing in for HL            y or z    FD */
static constexpr operand_t dt_riy[8] = {
    R_B, R_C, R_D, R_E, R_IYH, R_IYL, R_IY_IND, R_A};
/* register pairs                                 p         unprefixed, ED */
static constexpr operand_t dt_rp[4] = {RP_BC, RP_DE, RP_HL, RP_SP};
/* register pairs of PUSH and POP                 p         unprefixed */
static constexpr operand_t dt_rpaf[4] = {RP_BC, RP_DE, RP_HL, RP_AF};
/* register pairs with IX for HL                  p         DD */
static constexpr operand_t dt_rpix[4] = {RP_BC, RP_DE, RP_IX, RP_SP};
/* register pairs with IY for HL                  p         FD */
static constexpr operand_t dt_rpiy[4] = {RP_BC, RP_DE, RP_IY, RP_SP};
/* branch conditions                              y (JR: y-4) unprefixed */
static constexpr operand_t dt_cc[8] = {
    CC_NZ, CC_Z, CC_NC, CC_C, CC_PO, CC_PE, CC_P, CC_M};
/* accumulator operations                         y         unprefixed, DD, FD */
static constexpr operand_t dt_alu[8] = {
    ALU_ADD, ALU_ADC, ALU_SUB, ALU_SBC, ALU_AND, ALU_XOR, ALU_OR, ALU_CP};
/* rotates and shifts                             y         CB, DD CB, FD CB */
static constexpr operand_t dt_rot[8] = {
    ROT_RLC, ROT_RRC, ROT_RL, ROT_RR, ROT_SLA, ROT_SRA, ROT_SLL, ROT_SRL};
/* interrupt modes (only ever printed)            y         ED */
static constexpr operand_t dt_im[8] = {
    IM_0, IM_01, IM_1, IM_2, IM_0, IM_01, IM_1, IM_2};
/* the code the IM stop prints for each mode: numbers the users of the
   message already know, kept whatever order operand_t is in */
static constexpr struct {
    operand_t mode;
    uint8_t code;
} im_stop_codes[4] = {{IM_0, 0x2d}, {IM_01, 0x2e}, {IM_1, 0x2f}, {IM_2, 0x30}};
/* block instructions                             [y-4][z]  ED */
static constexpr operand_t dt_bli[4][4] = {
    {BLI_LDI, BLI_CPI, BLI_INI, BLI_OUTI},
    {BLI_LDD, BLI_CPD, BLI_IND, BLI_OUTD},
    {BLI_LDIR, BLI_CPIR, BLI_INIR, BLI_OTIR},
    {BLI_LDDR, BLI_CPDR, BLI_INDR, BLI_OTDR},
};

/*===========================================================================
  Bit operations
===========================================================================*/

static constexpr uint8_t reset_bit(uint8_t value, unsigned bit) {
    return static_cast<uint8_t>(value & ~(1u << bit));
}

static constexpr uint8_t set_bit(uint8_t value, unsigned bit) {
    return static_cast<uint8_t>(value | (1u << bit));
}

// Folding the byte onto itself leaves the XOR of all eight bits in bit 0.
static constexpr uint8_t parity_fold(uint8_t value) {
    unsigned x = value;
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return (x & 1) ? 0 : 1;
}


/*===========================================================================
  Flags.  An operation writes exactly the flags it names; every other bit of
  F, bits 5 and 3 above all, keeps its value.
===========================================================================*/

static inline uint8_t flag_if(bool condition, uint8_t mask) { return condition ? mask : 0; }

// Replaces the flags in mask with those in bits.
template <class Z>
static inline void set_flags(Z *z80, uint8_t mask, uint8_t bits) {
    z80->f = static_cast<uint8_t>((z80->f & ~mask) | bits);
}

// S and Z of every 8-bit result, and the same with P/V set for even parity
// (the logical operations, shifts and DAA): one load each instead of a
// compare and a handful of shifts.
struct result_flags_t {
    uint8_t sz[256];
    uint8_t szp[256];
    constexpr result_flags_t() : sz(), szp() {
        for (unsigned v = 0; v < 256; v++) {
            sz[v] = static_cast<uint8_t>((v & FLAG_S) | (v == 0 ? FLAG_Z : 0));
            szp[v] =
                static_cast<uint8_t>(sz[v] | (parity_fold(static_cast<uint8_t>(v)) ? FLAG_PV : 0));
        }
    }
};
static constexpr result_flags_t result_flags;

static inline uint8_t flags_sz(uint8_t r) { return result_flags.sz[r]; }
static inline uint8_t flags_szp(uint8_t r) { return result_flags.szp[r]; }

template <class Z>
static inline unsigned carry(const Z *z80) { return z80->f & FLAG_C; }

enum : uint8_t {
    FLAGS_SZHPNC = FLAG_S | FLAG_Z | FLAG_H | FLAG_PV | FLAG_N | FLAG_C,
};

/*---------------------------------------------------------------------------
  8-bit arithmetic and logic
---------------------------------------------------------------------------*/

// The addition and subtraction kernels take the carry in as a number so that
// ADD/ADC and SUB/SBC/CP share one formula each.
//
// a ^ v ^ full has, in bit k, the carry (or borrow) that went into bit k of
// the sum: bit 4 is the half carry, bit 8 the carry out of bit 7, and the
// result overflowed exactly when the carries into and out of bit 7 differ.
// Bits 4 to 8 of the carries, looked up: H, P/V and C at once.
struct carry_table_t {
    uint8_t flags[32];
    constexpr carry_table_t() : flags() {
        for (unsigned k = 0; k < 32; k++) {
            const unsigned carries = k << 4;
            flags[k] = static_cast<uint8_t>((carries & FLAG_H) |
                                            (((carries >> 5) ^ (carries >> 6)) & FLAG_PV) |
                                            ((carries >> 8) & FLAG_C));
        }
    }
};
static constexpr carry_table_t carry_table;

static inline uint8_t carry_flags(unsigned carries) {
    return carry_table.flags[(carries >> 4) & 31];
}

template <class Z>
static inline uint8_t add8(Z *z80, uint8_t a, uint8_t v, unsigned cy) {
    const unsigned full = a + v + cy;
    const uint8_t r = static_cast<uint8_t>(full);
    set_flags(z80, FLAGS_SZHPNC, flags_sz(r) | carry_flags(a ^ v ^ full));
    return r;
}

// full wraps below zero, which leaves bit 8 set exactly when a borrow went
// out of bit 7.
template <class Z>
static inline uint8_t sub8(Z *z80, uint8_t a, uint8_t v, unsigned cy) {
    const unsigned full = a - v - cy;
    const uint8_t r = static_cast<uint8_t>(full);
    set_flags(z80, FLAGS_SZHPNC, flags_sz(r) | carry_flags(a ^ v ^ full) | FLAG_N);
    return r;
}

template <class Z>
static inline void z80_add(Z *z80, uint8_t v) { z80->a = add8(z80, z80->a, v, 0); }
template <class Z>
static inline void z80_adc(Z *z80, uint8_t v) { z80->a = add8(z80, z80->a, v, carry(z80)); }
template <class Z>
static inline void z80_sub(Z *z80, uint8_t v) { z80->a = sub8(z80, z80->a, v, 0); }
template <class Z>
static inline void z80_sbc(Z *z80, uint8_t v) { z80->a = sub8(z80, z80->a, v, carry(z80)); }
// A - v sets Z exactly when A equals v, so the subtraction's Z serves.
template <class Z>
static inline void z80_compare(Z *z80, uint8_t v) { sub8(z80, z80->a, v, 0); }

template <class Z>
static inline void z80_and(Z *z80, uint8_t v) {
    z80->a &= v;
    set_flags(z80, FLAGS_SZHPNC, flags_szp(z80->a) | FLAG_H);
}

template <class Z>
static inline void z80_xor(Z *z80, uint8_t v) {
    z80->a ^= v;
    set_flags(z80, FLAGS_SZHPNC, flags_szp(z80->a));
}

template <class Z>
static inline void z80_or(Z *z80, uint8_t v) {
    z80->a |= v;
    set_flags(z80, FLAGS_SZHPNC, flags_szp(z80->a));
}

template <class Z>
static inline uint8_t z80_inc(Z *z80, uint8_t v) {
    const uint8_t r = static_cast<uint8_t>(v + 1);
    set_flags(z80, FLAG_S | FLAG_Z | FLAG_H | FLAG_PV | FLAG_N,
              flags_sz(r) | flag_if((v & 0x0F) == 0x0F, FLAG_H) | flag_if(v == 0x7F, FLAG_PV));
    return r;
}

template <class Z>
static inline uint8_t z80_dec(Z *z80, uint8_t v) {
    const uint8_t r = static_cast<uint8_t>(v - 1);
    set_flags(z80, FLAG_S | FLAG_Z | FLAG_H | FLAG_PV | FLAG_N,
              flags_sz(r) | flag_if((v & 0x0F) == 0x00, FLAG_H) | flag_if(v == 0x80, FLAG_PV) |
                  FLAG_N);
    return r;
}

/*---------------------------------------------------------------------------
  16-bit arithmetic
---------------------------------------------------------------------------*/

// Bit 12 of d ^ v ^ full is the carry out of bit 11, the half carry.
template <class Z>
static inline void z80_add_16(Z *z80, uint16_t &dest, uint16_t v) {
    const uint16_t d = dest;
    const unsigned full = static_cast<unsigned>(d) + v;
    set_flags(z80, FLAG_H | FLAG_N | FLAG_C, (((d ^ v ^ full) >> 8) & FLAG_H) | (full >> 16));
    dest = static_cast<uint16_t>(full);
}

template <class Z>
static inline void z80_adc_16(Z *z80, uint16_t &dest, uint16_t v) {
    const long cy = carry(z80);
    const uint16_t d = dest;
    const long full = static_cast<long>(d) + v + cy;
    const uint16_t r = static_cast<uint16_t>(full);
    dest = r;
    set_flags(z80, FLAGS_SZHPNC,
              flag_if(r & 0x8000, FLAG_S) | flag_if(r == 0, FLAG_Z) |
                  flag_if((d & 0x0FFF) + (v & 0x0FFF) + cy > 0x0FFF, FLAG_H) |
                  flag_if(((d ^ v) & 0x8000) == 0 && ((d ^ r) & 0x8000) != 0, FLAG_PV) |
                  flag_if(full > 0xFFFF, FLAG_C));
}

template <class Z>
static inline void z80_sbc_16(Z *z80, uint16_t &dest, uint16_t v) {
    const long cy = carry(z80);
    const uint16_t d = dest;
    const long full = static_cast<long>(d) - v - cy;
    const uint16_t r = static_cast<uint16_t>(full);
    dest = r;
    set_flags(z80, FLAGS_SZHPNC,
              flag_if(r & 0x8000, FLAG_S) | flag_if(r == 0, FLAG_Z) |
                  flag_if(static_cast<long>(d & 0x0FFF) - (v & 0x0FFF) - cy < 0, FLAG_H) |
                  flag_if(((d ^ v) & 0x8000) != 0 && ((d ^ r) & 0x8000) != 0, FLAG_PV) | FLAG_N |
                  flag_if(full < 0, FLAG_C));
}

/*---------------------------------------------------------------------------
  Rotates, shifts and bit test (CB page)
---------------------------------------------------------------------------*/

// Flags shared by all eight: S, Z and parity of the result, H = N = 0, C the
// bit shifted out.
template <class Z>
static inline uint8_t shift_result(Z *z80, uint8_t r, bool out) {
    set_flags(z80, FLAGS_SZHPNC, flags_szp(r) | flag_if(out, FLAG_C));
    return r;
}

template <class Z>
static inline uint8_t z80_rlc(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>((v << 1) | (v >> 7)), v & 0x80);
}
template <class Z>
static inline uint8_t z80_rrc(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>((v >> 1) | (v << 7)), v & 0x01);
}
template <class Z>
static inline uint8_t z80_rl(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>((v << 1) | carry(z80)), v & 0x80);
}
template <class Z>
static inline uint8_t z80_rr(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>((v >> 1) | (carry(z80) << 7)), v & 0x01);
}
template <class Z>
static inline uint8_t z80_sla(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>(v << 1), v & 0x80);
}
template <class Z>
static inline uint8_t z80_sra(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>((v >> 1) | (v & 0x80)), v & 0x01);
}
template <class Z>
static inline uint8_t z80_sll(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>((v << 1) | 1), v & 0x80);
}
template <class Z>
static inline uint8_t z80_srl(Z *z80, uint8_t v) {
    return shift_result(z80, static_cast<uint8_t>(v >> 1), v & 0x01);
}

// S and P/V stay as they were: they are not derived from the tested bit.
template <class Z>
static inline void z80_bit(Z *z80, uint8_t v, unsigned bit) {
    set_flags(z80, FLAG_Z | FLAG_H | FLAG_N, flag_if((v & (1u << bit)) == 0, FLAG_Z) | FLAG_H);
}

/*---------------------------------------------------------------------------
  Block transfer and compare steps: one element each
---------------------------------------------------------------------------*/

template <class Z>
static inline void block_move(Z *z80, uint8_t *mem, int step) {
    mem_write(mem, z80->de, mem_read(mem, z80->hl));
    z80->hl = static_cast<uint16_t>(z80->hl + step);
    z80->de = static_cast<uint16_t>(z80->de + step);
    z80->bc--;
    set_flags(z80, FLAG_H | FLAG_PV | FLAG_N, flag_if(z80->bc != 0, FLAG_PV));
}

template <class Z>
static inline void block_compare(Z *z80, uint8_t *mem, int step) {
    const uint8_t cy = carry(z80);
    z80_compare(z80, mem_read(mem, z80->hl));
    z80->hl = static_cast<uint16_t>(z80->hl + step);
    z80->bc--;
    set_flags(z80, FLAG_PV | FLAG_C, flag_if(z80->bc != 0, FLAG_PV) | cy);
}

template <class Z>
static inline void z80_ldi(Z *z80, uint8_t *mem) { block_move(z80, mem, +1); }
template <class Z>
static inline void z80_ldd(Z *z80, uint8_t *mem) { block_move(z80, mem, -1); }
template <class Z>
static inline void z80_cpi(Z *z80, uint8_t *mem) { block_compare(z80, mem, +1); }
template <class Z>
static inline void z80_cpd(Z *z80, uint8_t *mem) { block_compare(z80, mem, -1); }

/*===========================================================================
  Operand access, folded at compile time wherever the operand is a constant
  of the opcode
===========================================================================*/

// The instruction window: bytes pc .. pc+3.
struct window_t {
    uint8_t byte[4];
};

static inline uint16_t word(uint8_t lo, uint8_t hi) {
    return static_cast<uint16_t>(lo | (hi << 8));
}

// (XY+d): d is a signed byte, the sum wraps at 64 KiB.
static inline uint16_t indexed(uint16_t xy, uint8_t d) {
    return static_cast<uint16_t>(xy + static_cast<int8_t>(d));
}

// 8-bit operand r (the R_ members); d is the displacement of (IX+d)/(IY+d).
template <class Z>
static inline uint8_t get_r(const Z *z80, const uint8_t *mem, operand_t r, uint8_t d) {
    switch (r) {
    case R_B: return z80->b;
    case R_C: return z80->c;
    case R_D: return z80->d;
    case R_E: return z80->e;
    case R_H: return z80->h;
    case R_L: return z80->l;
    case R_HL_IND: return mem_read(mem, z80->hl);
    case R_A: return z80->a;
    case R_IXH: return z80->ixh;
    case R_IXL: return z80->ixl;
    case R_IX_IND: return mem_read(mem, indexed(z80->ix, d));
    case R_IYH: return z80->iyh;
    case R_IYL: return z80->iyl;
    case R_IY_IND: return mem_read(mem, indexed(z80->iy, d));
    default: return 0;  // no decode table yields anything else here
    }
}

template <class Z>
static inline void set_r(Z *z80, uint8_t *mem, operand_t r, uint8_t d, uint8_t v) {
    switch (r) {
    case R_B: z80->b = v; break;
    case R_C: z80->c = v; break;
    case R_D: z80->d = v; break;
    case R_E: z80->e = v; break;
    case R_H: z80->h = v; break;
    case R_L: z80->l = v; break;
    case R_HL_IND: mem_write(mem, z80->hl, v); break;
    case R_A: z80->a = v; break;
    case R_IXH: z80->ixh = v; break;
    case R_IXL: z80->ixl = v; break;
    case R_IX_IND: mem_write(mem, indexed(z80->ix, d), v); break;
    case R_IYH: z80->iyh = v; break;
    case R_IYL: z80->iyl = v; break;
    case R_IY_IND: mem_write(mem, indexed(z80->iy, d), v); break;
    default: break;
    }
}

// 16-bit register rp (the RP_ members but RP_AF, see pair_value).
template <class Z>
static inline uint16_t &pair(Z *z80, operand_t rp) {
    switch (rp) {
    case RP_BC: return z80->bc;
    case RP_DE: return z80->de;
    case RP_SP: return z80->sp;
    case RP_IX: return z80->ix;
    case RP_IY: return z80->iy;
    default: return z80->hl;  // RP_HL
    }
}

// Any 16-bit register as a value, AF included: the threaded pages keep F
// apart from A (hot_regs_t), so AF is no field of theirs.
template <class Z>
static inline uint16_t pair_value(Z *z80, operand_t rp) {
    return rp == RP_AF ? word(z80->f, z80->a) : pair(z80, rp);
}

template <class Z>
static inline void set_pair_value(Z *z80, operand_t rp, uint16_t v) {
    if (rp == RP_AF) {
        z80->f = static_cast<uint8_t>(v);
        z80->a = static_cast<uint8_t>(v >> 8);
    } else {
        pair(z80, rp) = v;
    }
}

template <class Z>
static inline bool condition(const Z *z80, operand_t cc) {
    switch (cc) {
    case CC_NZ: return !(z80->f & FLAG_Z);
    case CC_Z: return z80->f & FLAG_Z;
    case CC_NC: return !(z80->f & FLAG_C);
    case CC_C: return z80->f & FLAG_C;
    case CC_PO: return !(z80->f & FLAG_PV);
    case CC_PE: return z80->f & FLAG_PV;
    case CC_P: return !(z80->f & FLAG_S);
    default: return z80->f & FLAG_S;  // CC_M
    }
}

template <class Z>
static inline void alu8(Z *z80, operand_t op, uint8_t v) {
    switch (op) {
    case ALU_ADD: z80_add(z80, v); break;
    case ALU_ADC: z80_adc(z80, v); break;
    case ALU_SUB: z80_sub(z80, v); break;
    case ALU_SBC: z80_sbc(z80, v); break;
    case ALU_AND: z80_and(z80, v); break;
    case ALU_XOR: z80_xor(z80, v); break;
    case ALU_OR: z80_or(z80, v); break;
    default: z80_compare(z80, v); break;  // ALU_CP
    }
}

template <class Z>
static inline uint8_t rot(Z *z80, operand_t op, uint8_t v) {
    switch (op) {
    case ROT_RLC: return z80_rlc(z80, v);
    case ROT_RRC: return z80_rrc(z80, v);
    case ROT_RL: return z80_rl(z80, v);
    case ROT_RR: return z80_rr(z80, v);
    case ROT_SLA: return z80_sla(z80, v);
    case ROT_SRA: return z80_sra(z80, v);
    case ROT_SLL: return z80_sll(z80, v);
    default: return z80_srl(z80, v);  // ROT_SRL
    }
}

/*---------------------------------------------------------------------------
  Memory words and the stack: low byte first, addresses wrap
---------------------------------------------------------------------------*/

static inline uint16_t read_word(const uint8_t *mem, uint16_t address) {
    const uint8_t lo = mem_read(mem, address);
    return word(lo, mem_read(mem, static_cast<uint16_t>(address + 1)));
}

static inline void write_word(uint8_t *mem, uint16_t address, uint16_t value) {
    mem_write(mem, address, static_cast<uint8_t>(value));
    mem_write(mem, static_cast<uint16_t>(address + 1), static_cast<uint8_t>(value >> 8));
}

// sp points at the most recently pushed byte; the high byte goes in first.
template <class Z>
static inline void push(Z *z80, uint8_t *mem, uint16_t value) {
    mem_write(mem, --z80->sp, static_cast<uint8_t>(value >> 8));
    mem_write(mem, --z80->sp, static_cast<uint8_t>(value));
}

template <class Z>
static inline uint16_t pop(Z *z80, const uint8_t *mem) {
    const uint8_t lo = mem_read(mem, z80->sp++);
    return word(lo, mem_read(mem, z80->sp++));
}

// pc is the address of the instruction being run.  Every handler returns
// the address of the next one and leaves z80->pc alone, so that pc goes
// from one instruction to the next in a host register instead of through
// memory.  The sum is not cut to 16 bits here: only an instruction at the
// very top of memory carries past 0xFFFF (or, jumping back, below 0), and
// the fetch's slow path for the top of memory takes the low 16 bits.
static inline unsigned advance(unsigned pc, unsigned length) { return pc + length; }

// Relative jumps count from the first byte of the instruction.
static inline unsigned jump_relative(unsigned pc, uint8_t d) {
    return pc + 2 + static_cast<unsigned>(static_cast<int8_t>(d));
}

// The register file as the threaded pages work on it: F is a copy that
// stays in a host register from one instruction to the next for a whole
// run, every other register is the register file's own field.  (Nearly
// every instruction reads F and writes it back; through memory, each waits
// for the store of the one before.)  The copy goes back into the file
// (write_back) before anything outside the pages can look at it: before an
// arm called through its table (and is taken back after it), an I/O port,
// a stop, and at the end of the run.
struct hot_regs_t {
    z80_t *file;
    uint8_t f;
    uint16_t &pc, &sp;
    uint8_t &i, &r, &iff1, &iff2;
    uint8_t &a;
    uint16_t &bc, &de, &hl, &ix, &iy;
    uint8_t &b, &c, &d, &e, &h, &l, &ixh, &ixl, &iyh, &iyl;
    uint16_t &af_alt, &bc_alt, &de_alt, &hl_alt;

    explicit hot_regs_t(z80_t *z80)
        : file(z80), f(z80->f), pc(z80->pc), sp(z80->sp), i(z80->i), r(z80->r), iff1(z80->iff1),
          iff2(z80->iff2), a(z80->a), bc(z80->bc), de(z80->de), hl(z80->hl), ix(z80->ix),
          iy(z80->iy), b(z80->b), c(z80->c), d(z80->d), e(z80->e), h(z80->h), l(z80->l),
          ixh(z80->ixh), ixl(z80->ixl), iyh(z80->iyh), iyl(z80->iyl), af_alt(z80->af_alt),
          bc_alt(z80->bc_alt), de_alt(z80->de_alt), hl_alt(z80->hl_alt) {}
};

static inline void write_back(z80_t *) {}
static inline void write_back(hot_regs_t *hot) { hot->file->f = hot->f; }
static inline void take_back(hot_regs_t *hot) { hot->f = hot->file->f; }

// Where the run in progress tells its caller how many of its instructions
// are not finished yet (see z80_run).
static unsigned *run_left;

// Before anything outside the processor can look at the register file (an
// I/O port, a stop), z80->pc is made to name the instruction being run, as
// it would if pc lived there all the time, and the run's count of
// instructions not yet finished (this one included) is put where its caller
// finds it, as it would be if the count lived there.  left is that count,
// which the handlers get for this alone.
template <class Z>
static inline void show_pc(Z *z80, uint16_t pc, unsigned left) {
    z80->pc = pc;
    *run_left = left;
    write_back(z80);
}

static inline void exchange(uint16_t &a, uint16_t &b) {
    const uint16_t t = a;
    a = b;
    b = t;
}

/*===========================================================================
  Unprefixed arm.  Every opcode is a case; the cases are disjoint.
===========================================================================*/

// The accumulator rotates leave S, Z and P/V alone.
template <class Z>
static void rotate_a(Z *z80, unsigned y) {
    const uint8_t a = z80->a;
    uint8_t r;
    bool out;
    switch (y) {
    case 0: r = static_cast<uint8_t>((a << 1) | (a >> 7)); out = a & 0x80; break;      // RLCA
    case 1: r = static_cast<uint8_t>((a >> 1) | (a << 7)); out = a & 0x01; break;      // RRCA
    case 2: r = static_cast<uint8_t>((a << 1) | carry(z80)); out = a & 0x80; break;    // RLA
    default: r = static_cast<uint8_t>((a >> 1) | (carry(z80) << 7)); out = a & 0x01; break;  // RRA
    }
    z80->a = r;
    set_flags(z80, FLAG_H | FLAG_N | FLAG_C, flag_if(out, FLAG_C));
}

template <class Z>
static void daa(Z *z80) {
    const uint8_t a = z80->a;
    const unsigned lo = a & 0x0F, hi = a >> 4;
    const bool c = z80->f & FLAG_C, h = z80->f & FLAG_H, n = z80->f & FLAG_N;
    uint8_t correction;
    bool new_c;
    if (c) {
        correction = (lo > 9 || h) ? 0x66 : 0x60;
        new_c = true;
    } else if (lo > 9) {
        new_c = hi >= 9;
        correction = new_c ? 0x66 : 0x06;
    } else if (hi > 9) {
        correction = h ? 0x66 : 0x60;
        new_c = true;
    } else {
        correction = h ? 0x06 : 0x00;
        new_c = false;
    }
    const bool new_h = n ? (h && lo <= 5) : (lo > 9);
    if (n) {
        z80_sub(z80, correction);
    } else {
        z80_add(z80, correction);
    }
    set_flags(z80, FLAG_PV | FLAG_C | FLAG_H,
              (flags_szp(z80->a) & FLAG_PV) | flag_if(new_c, FLAG_C) | flag_if(new_h, FLAG_H));
}

template <unsigned OP, class Z>
static Z80_HANDLER unsigned exec_main(Z *z80, uint8_t *__restrict mem, window_t w, unsigned pc,
                                     unsigned left) {
    constexpr unsigned x = op_x(OP), y = op_y(OP), z = op_z(OP), p = op_p(OP), q = op_q(OP);
    const uint8_t n = w.byte[1];
    const uint16_t nn = word(w.byte[1], w.byte[2]);

    if constexpr (x == 0 && z == 0 && y == 0) {            // NOP
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 0 && y == 1) {     // EX AF,AF'
        const uint16_t af = pair_value(z80, RP_AF);
        set_pair_value(z80, RP_AF, z80->af_alt);
        z80->af_alt = af;
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 0 && y == 2) {     // DJNZ d
        z80->b--;
        return z80->b != 0 ? jump_relative(pc, n) : advance(pc, 2);
    } else if constexpr (x == 0 && z == 0 && y == 3) {     // JR d
        return jump_relative(pc, n);
    } else if constexpr (x == 0 && z == 0) {               // JR cc,d
        return condition(z80, dt_cc[y - 4]) ? jump_relative(pc, n) : advance(pc, 2);
    } else if constexpr (x == 0 && z == 1 && q == 0) {     // LD rp,nn
        pair(z80, dt_rp[p]) = nn;
        return advance(pc, 3);
    } else if constexpr (x == 0 && z == 1 && q == 1) {     // ADD HL,rp
        z80_add_16(z80, z80->hl, pair(z80, dt_rp[p]));
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 2 && q == 0 && p == 0) {  // LD (BC),A
        mem_write(mem, z80->bc, z80->a);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 2 && q == 0 && p == 1) {  // LD (DE),A
        mem_write(mem, z80->de, z80->a);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 2 && q == 0 && p == 2) {  // LD (nn),HL
        write_word(mem, nn, z80->hl);
        return advance(pc, 3);
    } else if constexpr (x == 0 && z == 2 && q == 0 && p == 3) {  // LD (nn),A
        mem_write(mem, nn, z80->a);
        return advance(pc, 3);
    } else if constexpr (x == 0 && z == 2 && q == 1 && p == 0) {  // LD A,(BC)
        z80->a = mem_read(mem, z80->bc);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 2 && q == 1 && p == 1) {  // LD A,(DE)
        z80->a = mem_read(mem, z80->de);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 2 && q == 1 && p == 2) {  // LD HL,(nn)
        z80->hl = read_word(mem, nn);
        return advance(pc, 3);
    } else if constexpr (x == 0 && z == 2 && q == 1 && p == 3) {  // LD A,(nn)
        z80->a = mem_read(mem, nn);
        return advance(pc, 3);
    } else if constexpr (x == 0 && z == 3 && q == 0) {     // INC rp
        pair(z80, dt_rp[p])++;
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 3 && q == 1) {     // DEC rp
        pair(z80, dt_rp[p])--;
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 4) {               // INC r
        set_r(z80, mem, dt_r[y], 0, z80_inc(z80, get_r(z80, mem, dt_r[y], 0)));
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 5) {               // DEC r
        set_r(z80, mem, dt_r[y], 0, z80_dec(z80, get_r(z80, mem, dt_r[y], 0)));
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 6) {               // LD r,n
        set_r(z80, mem, dt_r[y], 0, n);
        return advance(pc, 2);
    } else if constexpr (x == 0 && z == 7 && y <= 3) {     // RLCA RRCA RLA RRA
        rotate_a(z80, y);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 7 && y == 4) {     // DAA
        daa(z80);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 7 && y == 5) {     // CPL
        z80->a = static_cast<uint8_t>(~z80->a);
        set_flags(z80, FLAG_H | FLAG_N, FLAG_H | FLAG_N);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 7 && y == 6) {     // SCF
        set_flags(z80, FLAG_H | FLAG_N | FLAG_C, FLAG_C);
        return advance(pc, 1);
    } else if constexpr (x == 0 && z == 7 && y == 7) {     // CCF
        set_flags(z80, FLAG_H | FLAG_N | FLAG_C, carry(z80) ? FLAG_H : FLAG_C);
        return advance(pc, 1);
    } else if constexpr (x == 1 && z == 6 && y == 6) {     // HALT
        show_pc(z80, pc, left);
        panic("Unimplemented HALT\n");
    } else if constexpr (x == 1) {                         // LD r,r'
        set_r(z80, mem, dt_r[y], 0, get_r(z80, mem, dt_r[z], 0));
        return advance(pc, 1);
    } else if constexpr (x == 2) {                         // ALU A,r
        alu8(z80, dt_alu[y], get_r(z80, mem, dt_r[z], 0));
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 0) {               // RET cc
        return condition(z80, dt_cc[y]) ? pop(z80, mem) : advance(pc, 1);
    } else if constexpr (x == 3 && z == 1 && q == 0) {     // POP rp
        set_pair_value(z80, dt_rpaf[p], pop(z80, mem));
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 1 && p == 0) {     // RET
        return pop(z80, mem);
    } else if constexpr (x == 3 && z == 1 && p == 1) {     // EXX
        exchange(z80->bc, z80->bc_alt);
        exchange(z80->de, z80->de_alt);
        exchange(z80->hl, z80->hl_alt);
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 1 && p == 2) {     // JP (HL)
        return z80->hl;
    } else if constexpr (x == 3 && z == 1 && p == 3) {     // LD SP,HL
        z80->sp = z80->hl;
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 2) {               // JP cc,nn
        return condition(z80, dt_cc[y]) ? nn : advance(pc, 3);
    } else if constexpr (x == 3 && z == 3 && y == 0) {     // JP nn
        return nn;
    } else if constexpr (x == 3 && z == 3 && y == 2) {     // OUT (n),A
        show_pc(z80, pc, left);
        io_write(n, z80->a, z80->a, mem);
        return advance(pc, 2);
    } else if constexpr (x == 3 && z == 3 && y == 3) {     // IN A,(n)
        show_pc(z80, pc, left);
        z80->a = io_read(n, z80->a);
        return advance(pc, 2);
    } else if constexpr (x == 3 && z == 3 && y == 4) {     // EX (SP),HL
        const uint16_t t = read_word(mem, z80->sp);
        write_word(mem, z80->sp, z80->hl);
        z80->hl = t;
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 3 && y == 5) {     // EX DE,HL
        exchange(z80->de, z80->hl);
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 3 && y == 6) {     // DI
        z80->iff1 = z80->iff2 = 0;
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 3 && y == 7) {     // EI
        z80->iff1 = z80->iff2 = 1;
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 4) {               // CALL cc,nn
        if (condition(z80, dt_cc[y])) {
            push(z80, mem, static_cast<uint16_t>(pc + 3));
            return nn;
        } else {
            return advance(pc, 3);
        }
    } else if constexpr (x == 3 && z == 5 && q == 0) {     // PUSH rp
        push(z80, mem, pair_value(z80, dt_rpaf[p]));
        return advance(pc, 1);
    } else if constexpr (x == 3 && z == 5 && p == 0) {     // CALL nn
        push(z80, mem, static_cast<uint16_t>(pc + 3));
        return nn;
    } else if constexpr (x == 3 && z == 6) {               // ALU A,n
        alu8(z80, dt_alu[y], n);
        return advance(pc, 2);
    } else if constexpr (x == 3 && z == 7) {               // RST y*8: a one-byte CALL
        push(z80, mem, static_cast<uint16_t>(pc + 1));
        return y * 8;
    } else {
        // What is left are the prefixes, which never reach this arm.
        // The prefixes' slots hold main_slot's handlers instead.
        static_assert(OP == 0xCB || OP == 0xDD || OP == 0xED || OP == 0xFD,
                      "every unprefixed opcode is a case");
        return pc;
    }
}

/*===========================================================================
  CB arm: every opcode is emulated; the operand is dt_r[z]
===========================================================================*/

template <unsigned OP, class Z>
static Z80_HANDLER unsigned exec_cb(Z *z80, uint8_t *__restrict mem, unsigned pc) {
    constexpr unsigned x = op_x(OP), y = op_y(OP), z = op_z(OP);
    constexpr operand_t r = dt_r[z];

    if constexpr (x == 0) {                                // rot[y] r
        set_r(z80, mem, r, 0, rot(z80, dt_rot[y], get_r(z80, mem, r, 0)));
    } else if constexpr (x == 1) {                         // BIT y,r
        z80_bit(z80, get_r(z80, mem, r, 0), y);
    } else if constexpr (x == 2) {                         // RES y,r
        set_r(z80, mem, r, 0, reset_bit(get_r(z80, mem, r, 0), y));
    } else {                                               // SET y,r
        set_r(z80, mem, r, 0, set_bit(get_r(z80, mem, r, 0), y));
    }
    return advance(pc, 2);
}

/*===========================================================================
  ED arm: tested in order, first match; everything else stops
===========================================================================*/

// The code of an interrupt mode in the IM stop; 0 when im_stop_codes has
// none for it.
static constexpr uint8_t im_stop_code(operand_t mode) {
    for (const auto &entry : im_stop_codes) {
        if (entry.mode == mode) return entry.code;
    }
    return 0;
}

[[noreturn]] static void block_io_stop(operand_t op) {
    switch (op) {
    case BLI_INI: panic("Unimplemented INI\n");
    case BLI_IND: panic("Unimplemented IND\n");
    case BLI_INIR: panic("Unimplemented INIR\n");
    case BLI_INDR: panic("Unimplemented INDR\n");
    case BLI_OUTI: panic("Unimplemented OUTI\n");
    case BLI_OUTD: panic("Unimplemented OUTD\n");
    case BLI_OTIR: panic("Unimplemented OTIR\n");
    default: panic("Unimplemented OTDR\n");
    }
}

// One element per call; a repeating instruction that has to go on leaves pc
// on its ED byte so that the next call runs it again.
static inline unsigned block(z80_t *z80, uint8_t *mem, unsigned pc, unsigned left, operand_t op) {
    switch (op) {
    case BLI_LDI: z80_ldi(z80, mem); return advance(pc, 2);
    case BLI_LDD: z80_ldd(z80, mem); return advance(pc, 2);
    case BLI_CPI: z80_cpi(z80, mem); return advance(pc, 2);
    case BLI_CPD: z80_cpd(z80, mem); return advance(pc, 2);
    case BLI_LDIR:
    case BLI_LDDR:
        if (op == BLI_LDIR) z80_ldi(z80, mem); else z80_ldd(z80, mem);
        return (z80->f & FLAG_PV) ? pc : advance(pc, 2);
    case BLI_CPIR:
    case BLI_CPDR:
        if (op == BLI_CPIR) z80_cpi(z80, mem); else z80_cpd(z80, mem);
        return (z80->f & FLAG_PV) && !(z80->f & FLAG_Z) ? pc : advance(pc, 2);
    default: show_pc(z80, pc, left); block_io_stop(op);
    }
}

template <unsigned OP>
static unsigned exec_ed(z80_t *z80, uint8_t *__restrict mem, window_t w, unsigned pc,
                          unsigned left) {
    constexpr unsigned x = op_x(OP), y = op_y(OP), z = op_z(OP), p = op_p(OP), q = op_q(OP);
    const uint16_t nn = word(w.byte[2], w.byte[3]);

    if constexpr (x == 1 && z == 1 && y != 6) {            // OUT (C),r
        show_pc(z80, pc, left);
        io_write(z80->c, z80->b, get_r(z80, mem, dt_r[y], 0), mem);
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 2 && q == 0) {     // SBC HL,rp
        z80_sbc_16(z80, z80->hl, pair(z80, dt_rp[p]));
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 2 && q == 1) {     // ADC HL,rp
        z80_adc_16(z80, z80->hl, pair(z80, dt_rp[p]));
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 3 && q == 0) {     // LD (nn),rp
        write_word(mem, nn, pair(z80, dt_rp[p]));
        return advance(pc, 4);
    } else if constexpr (x == 1 && z == 3 && q == 1) {     // LD rp,(nn)
        pair(z80, dt_rp[p]) = read_word(mem, nn);
        return advance(pc, 4);
    } else if constexpr (x == 1 && z == 4) {               // NEG
        const uint8_t a = z80->a;
        z80->a = 0;
        z80_sub(z80, a);
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 6) {               // IM
        constexpr uint8_t code = im_stop_code(dt_im[y]);
        static_assert(code != 0, "every mode of dt_im has its code in im_stop_codes");
        show_pc(z80, pc, left);
        panic("Unimplemented IM (%02x)\n", static_cast<unsigned>(code));
    } else if constexpr (x == 1 && z == 7 && y == 0) {     // LD I,A
        z80->i = z80->a;
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 7 && y == 1) {     // LD R,A
        z80->r = z80->a;
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 7 && y == 2) {     // LD A,I
        z80->a = z80->i;
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 7 && y == 3) {     // LD A,R
        z80->a = z80->r;
        return advance(pc, 2);
    } else if constexpr (x == 1 && z == 7 && (y == 4 || y == 5)) {  // RRD, RLD
        const uint8_t m = mem_read(mem, z80->hl), a = z80->a;
        uint8_t written;
        if constexpr (y == 4) {
            z80->a = static_cast<uint8_t>((a & 0xF0) | (m & 0x0F));
            written = static_cast<uint8_t>(((a & 0x0F) << 4) | (m >> 4));
        } else {
            z80->a = static_cast<uint8_t>((a & 0xF0) | (m >> 4));
            written = static_cast<uint8_t>(((m & 0x0F) << 4) | (a & 0x0F));
        }
        mem_write(mem, z80->hl, written);
        set_flags(z80, FLAG_S | FLAG_Z | FLAG_H | FLAG_PV | FLAG_N,
                  flags_szp(z80->a));
        return advance(pc, 2);
    } else if constexpr (x == 2 && z <= 3 && y >= 4) {     // block group
        return block(z80, mem, pc, left, dt_bli[y - 4][z]);
    } else {
        show_pc(z80, pc, left);
        panic("Unhandled ED opcode: %02x [x=%d z=%d (y=%d | q=%d p=%d)]\n", OP, x, z, y, q, p);
    }
}

/*===========================================================================
  DD and FD arms: IX or IY in place of HL, tested in order, first match
===========================================================================*/

template <bool IY, unsigned OP>
static unsigned exec_index(z80_t *z80, uint8_t *__restrict mem, window_t w, unsigned pc,
                          unsigned left) {
    constexpr unsigned x = op_x(OP), y = op_y(OP), z = op_z(OP), p = op_p(OP), q = op_q(OP);
    constexpr const operand_t *rt = IY ? dt_riy : dt_rix;
    constexpr const operand_t *rpt = IY ? dt_rpiy : dt_rpix;
    constexpr operand_t XY_IND = rt[6];
    uint16_t &xy = IY ? z80->iy : z80->ix;
    const uint8_t d = w.byte[2];
    const uint16_t nn = word(w.byte[2], w.byte[3]);

    if constexpr (x == 0 && z == 1 && q == 0 && p == 2) {  // LD XY,nn
        xy = nn;
        return advance(pc, 4);
    } else if constexpr (x == 0 && z == 1 && q == 1) {     // ADD XY,rp
        z80_add_16(z80, xy, pair(z80, rpt[p]));
        return advance(pc, 2);
    } else if constexpr (x == 0 && z == 2 && y == 4) {     // LD (nn),XY
        write_word(mem, nn, xy);
        return advance(pc, 4);
    } else if constexpr (x == 0 && z == 2 && y == 5) {     // LD XY,(nn)
        xy = read_word(mem, nn);
        return advance(pc, 4);
    } else if constexpr (x == 0 && z == 3 && y == 4) {     // INC XY
        xy++;
        return advance(pc, 2);
    } else if constexpr (x == 0 && z == 3 && y == 5) {     // DEC XY
        xy--;
        return advance(pc, 2);
    } else if constexpr (x == 0 && (z == 4 || z == 5) && (y == 4 || y == 5 || y == 6)) {
        // INC/DEC XYH, XYL, (XY+d)
        constexpr operand_t r = rt[y];
        const uint8_t v = get_r(z80, mem, r, d);
        set_r(z80, mem, r, d, z == 4 ? z80_inc(z80, v) : z80_dec(z80, v));
        return advance(pc, y == 6 ? 3 : 2);
    } else if constexpr (x == 0 && z == 6 && (y == 4 || y == 5)) {  // LD XYH,n  LD XYL,n
        set_r(z80, mem, rt[y], 0, w.byte[2]);
        return advance(pc, 3);
    } else if constexpr (x == 0 && z == 6 && y == 6) {     // LD (XY+d),n
        set_r(z80, mem, XY_IND, d, w.byte[3]);
        return advance(pc, 4);
    } else if constexpr (x == 1 && z != 6) {               // LD r,r'
        // Storing to (XY+d) takes the plain H and L, not the index halves.
        constexpr operand_t src = (y == 6) ? dt_r[z] : rt[z];
        set_r(z80, mem, rt[y], d, get_r(z80, mem, src, d));
        return advance(pc, y == 6 ? 3 : 2);
    } else if constexpr (x == 1 && z == 6 && y == 6) {     // HALT under a prefix
        show_pc(z80, pc, left);
        panic("Unimplemented HALT\n");
    } else if constexpr (x == 1 && z == 6) {               // LD r,(XY+d): plain H and L
        set_r(z80, mem, dt_r[y], 0, get_r(z80, mem, XY_IND, d));
        return advance(pc, 3);
    } else if constexpr (x == 2) {                         // ALU A,r
        alu8(z80, dt_alu[y], get_r(z80, mem, rt[z], d));
        return advance(pc, z == 6 ? 3 : 2);
    } else if constexpr (x == 3 && z == 1 && y == 4) {     // POP XY
        xy = pop(z80, mem);
        return advance(pc, 2);
    } else if constexpr (x == 3 && z == 1 && y == 5) {     // JP (XY)
        return xy;
    } else if constexpr (x == 3 && z == 1 && y == 7) {     // LD SP,XY
        z80->sp = xy;
        return advance(pc, 2);
    } else if constexpr (x == 3 && z == 3 && y == 4) {     // EX (SP),XY
        const uint16_t t = read_word(mem, z80->sp);
        write_word(mem, z80->sp, xy);
        xy = t;
        return advance(pc, 2);
    } else if constexpr (x == 3 && z == 5 && y == 4) {     // PUSH XY
        push(z80, mem, xy);
        return advance(pc, 2);
    } else if constexpr (IY) {
        show_pc(z80, pc, left);
        panic("Unhandled FD opcode: %02x [x=%d z=%d (y=%d | q=%d p=%d)]\n", OP, x, z, y, q, p);
    } else {
        show_pc(z80, pc, left);
        panic("Unhandled DD opcode: %02x [x=%d z=%d (y=%d | q=%d p=%d)]\n", OP, x, z, y, q, p);
    }
}

/*===========================================================================
  DD CB and FD CB arms: the operand is (XY+d), the opcode is byte 3
===========================================================================*/

template <bool IY, unsigned OP>
static unsigned exec_index_cb(z80_t *z80, uint8_t *__restrict mem, window_t w, unsigned pc,
                          unsigned left) {
    constexpr unsigned x = op_x(OP), y = op_y(OP), z = op_z(OP);
    constexpr operand_t XY_IND = IY ? R_IY_IND : R_IX_IND;
    const uint8_t d = w.byte[2];

    if constexpr (x == 0 && z == 6) {                      // rot[y] (XY+d)
        set_r(z80, mem, XY_IND, d, rot(z80, dt_rot[y], get_r(z80, mem, XY_IND, d)));
    } else if constexpr (x == 1) {                         // BIT y,(XY+d), any z
        z80_bit(z80, get_r(z80, mem, XY_IND, d), y);
    } else if constexpr (x == 2 && z == 6) {               // RES y,(XY+d)
        set_r(z80, mem, XY_IND, d, reset_bit(get_r(z80, mem, XY_IND, d), y));
    } else if constexpr (x == 3 && z == 6) {               // SET y,(XY+d)
        set_r(z80, mem, XY_IND, d, set_bit(get_r(z80, mem, XY_IND, d), y));
    } else if constexpr (IY) {
        show_pc(z80, pc, left);
        panic("Unhandled FDCB opcode: %02x [x=%d z=%d y=%d]\n", OP, x, z, y);
    } else {
        show_pc(z80, pc, left);
        panic("Unhandled DDCB opcode: %02x [x=%d z=%d y=%d]\n", OP, x, z, y);
    }
    return advance(pc, 4);
}

/*===========================================================================
  The arms that are called rather than threaded (ED, DD, FD, DD CB, FD CB):
  each instantiated for all 256 values of its opcode, one indexed call
===========================================================================*/

using handler_t = unsigned (*)(z80_t *, uint8_t *__restrict, window_t, unsigned pc, unsigned left);
using arm_t = std::array<handler_t, 256>;

template <size_t... OP>
static constexpr arm_t make_ed(std::index_sequence<OP...>) { return {{&exec_ed<OP>...}}; }
template <bool IY, size_t... OP>
static constexpr arm_t make_index(std::index_sequence<OP...>) { return {{&exec_index<IY, OP>...}}; }
template <bool IY, size_t... OP>
static constexpr arm_t make_index_cb(std::index_sequence<OP...>) {
    return {{&exec_index_cb<IY, OP>...}};
}

static constexpr auto all_opcodes = std::make_index_sequence<256>{};
static constexpr arm_t arm_ed = make_ed(all_opcodes);
static constexpr arm_t arm_dd = make_index<false>(all_opcodes);
static constexpr arm_t arm_fd = make_index<true>(all_opcodes);
static constexpr arm_t arm_ddcb = make_index_cb<false>(all_opcodes);
static constexpr arm_t arm_fdcb = make_index_cb<true>(all_opcodes);

// Prefixes do not chain: the arm decodes whatever follows as its own opcode.
// An index prefix followed by CB is the DD CB / FD CB arm, whose opcode is
// byte 3.
// An arm called through its table works on the register file itself.
static inline unsigned call_arm(handler_t arm, hot_regs_t *z80, uint8_t *__restrict mem, window_t w,
                                unsigned pc, unsigned left) {
    write_back(z80);
    pc = arm(z80->file, mem, w, pc, left);
    take_back(z80);
    return pc;
}

// What the slot of an unprefixed opcode byte runs: its instruction, or the
// arm of its prefix.  (The CB slot jumps into the threaded CB page instead,
// see z80_run; its instance here is never reached.)
template <unsigned OP>
static Z80_HANDLER unsigned main_slot(hot_regs_t *z80, uint8_t *__restrict mem, window_t w,
                                      unsigned pc, unsigned left) {
    if constexpr (OP == 0xED) {
        return call_arm(arm_ed[w.byte[1]], z80, mem, w, pc, left);
    } else if constexpr (OP == 0xDD || OP == 0xFD) {
        constexpr bool IY = OP == 0xFD;
        if (w.byte[1] == 0xCB) {
            return call_arm((IY ? arm_fdcb : arm_ddcb)[w.byte[3]], z80, mem, w, pc, left);
        }
        return call_arm((IY ? arm_fd : arm_dd)[w.byte[1]], z80, mem, w, pc, left);
    } else {
        return exec_main<OP>(z80, mem, w, pc, left);
    }
}

/*===========================================================================
  The threaded pages.  Every opcode byte, as two hexadecimal digits, so that
  one list names each slot's label, its opcode constant and its place in
  the label table alike.
===========================================================================*/

#define Z80_PAGE_ROW(M, h)                                                     \
    M(h, 0) M(h, 1) M(h, 2) M(h, 3) M(h, 4) M(h, 5) M(h, 6) M(h, 7)            \
    M(h, 8) M(h, 9) M(h, A) M(h, B) M(h, C) M(h, D) M(h, E) M(h, F)
#define Z80_PAGE(M)                                                            \
    Z80_PAGE_ROW(M, 0) Z80_PAGE_ROW(M, 1) Z80_PAGE_ROW(M, 2) Z80_PAGE_ROW(M, 3) \
    Z80_PAGE_ROW(M, 4) Z80_PAGE_ROW(M, 5) Z80_PAGE_ROW(M, 6) Z80_PAGE_ROW(M, 7) \
    Z80_PAGE_ROW(M, 8) Z80_PAGE_ROW(M, 9) Z80_PAGE_ROW(M, A) Z80_PAGE_ROW(M, B) \
    Z80_PAGE_ROW(M, C) Z80_PAGE_ROW(M, D) Z80_PAGE_ROW(M, E) Z80_PAGE_ROW(M, F)
#define Z80_OPCODE(h, l) 0x##h##l

// The list must give the opcodes in order, or a label table built from it
// would send a byte to another byte's slot.
#define Z80_OPCODE_ITEM(h, l) Z80_OPCODE(h, l),
static constexpr unsigned page_order[256] = {Z80_PAGE(Z80_OPCODE_ITEM)};
static constexpr bool page_in_order() {
    for (unsigned k = 0; k < 256; k++) {
        if (page_order[k] != k) return false;
    }
    return true;
}
static_assert(page_in_order(), "Z80_PAGE lists the 256 opcodes in order");

/*===========================================================================
  Interface
===========================================================================*/

void z80_init(z80_t *z80) { std::memset(z80, 0, sizeof *z80); }

// The window at pc where it runs past the top of memory, or at an address
// that a handler let run past 0xFFFF (or below 0): the address is its low
// 16 bits, which is what comes back.
static unsigned fetch_wrapped(const uint8_t *mem, unsigned pc, window_t *w) {
    pc &= 0xFFFF;
    for (unsigned k = 0; k < sizeof w->byte; k++) {
        w->byte[k] = mem_read(mem, static_cast<uint16_t>(pc + k));
    }
    return pc;
}

unsigned z80_run(z80_t *z80, uint8_t *__restrict mem, unsigned pc, unsigned *count) {
    unsigned left = *count;
    if (left == 0) {
        return pc;
    }
    run_left = count;
    hot_regs_t hot(z80);
    window_t w;

// One host load where the window does not wrap past 0xFFFF.
#define Z80_FETCH()                                                            \
    do {                                                                       \
        if (__builtin_expect(pc <= MEM_SIZE - sizeof w.byte, 1)) {             \
            std::memcpy(w.byte, mem + pc, sizeof w.byte);                      \
        } else {                                                               \
            pc = fetch_wrapped(mem, pc, &w);                                   \
        }                                                                      \
    } while (0)
// The end of every slot: count the instruction, and unless it was the
// run's last, fetch the next and go straight to its slot.
#define Z80_NEXT()                                                             \
    do {                                                                       \
        if (__builtin_expect(--left == 0, 0)) goto done;                       \
        Z80_FETCH();                                                           \
        Z80_JUMP_MAIN();                                                       \
    } while (0)
#define Z80_MAIN_SLOT(h, l)                                                    \
    Z80_MAIN_LABEL(h, l) :                                                     \
    if (Z80_OPCODE(h, l) == 0xCB) Z80_JUMP_CB();                               \
    pc = main_slot<Z80_OPCODE(h, l)>(&hot, mem, w, pc, left);                   \
    Z80_NEXT();
#define Z80_CB_SLOT(h, l)                                                      \
    Z80_CB_LABEL(h, l) :                                                       \
    pc = exec_cb<Z80_OPCODE(h, l)>(&hot, mem, pc);                              \
    Z80_NEXT();

#if Z80_THREADED
#define Z80_MAIN_LABEL(h, l) main_##h##l
#define Z80_CB_LABEL(h, l) cb_##h##l
#define Z80_MAIN_ADDRESS(h, l) &&main_##h##l,
#define Z80_CB_ADDRESS(h, l) &&cb_##h##l,
#define Z80_JUMP_MAIN() goto *main_page[w.byte[0]]
#define Z80_JUMP_CB() goto *cb_page[w.byte[1]]
    static const void *const main_page[256] = {Z80_PAGE(Z80_MAIN_ADDRESS)};
    static const void *const cb_page[256] = {Z80_PAGE(Z80_CB_ADDRESS)};
    Z80_FETCH();
    Z80_JUMP_MAIN();
    Z80_PAGE(Z80_MAIN_SLOT)
    Z80_PAGE(Z80_CB_SLOT)
#else
#define Z80_MAIN_LABEL(h, l) case Z80_OPCODE(h, l)
#define Z80_CB_LABEL(h, l) case Z80_OPCODE(h, l)
#define Z80_JUMP_MAIN() goto main_page
#define Z80_JUMP_CB() goto cb_page
    Z80_FETCH();
main_page:
    switch (w.byte[0]) { Z80_PAGE(Z80_MAIN_SLOT) }
cb_page:
    switch (w.byte[1]) { Z80_PAGE(Z80_CB_SLOT) }
#endif
done:
    write_back(&hot);
    *count = 0;
    return pc;
}

unsigned z80_execute_at(z80_t *z80, uint8_t *__restrict mem, unsigned pc) {
    unsigned one = 1;
    return z80_run(z80, mem, pc, &one);
}
