// Flag arithmetic, driven through real instructions.  Every row runs twice:
// once as written and once with flag bits 5 and 3 of F flipped, which must
// come out flipped and otherwise identical (nothing computes those bits).

#include "z80_harness.h"

namespace {

const uint8_t unnamed_bits[] = {0x00, 0x28};

/*---------------------------------------------------------------------------
  8-bit arithmetic and logic: each row through the immediate, register and
  (HL) forms of the instruction, so the operand paths agree with each other.
---------------------------------------------------------------------------*/

enum alu_kind { ADD, ADC, SUB, SBC, AND, XOR, OR, CP, INC, DEC };

struct alu_case {
    alu_kind kind;
    uint8_t a, v, f_in;
    uint8_t result, f_out;
};

const alu_case alu_cases[] = {
    {ADD, 0x7F, 0x01, fl(""), 0x80, fl("SHP")},   // signed overflow into bit 7
    {ADD, 0xFF, 0x01, fl(""), 0x00, fl("ZHC")},
    {ADD, 0x80, 0x80, fl(""), 0x00, fl("ZPC")},   // overflow of two negatives
    {ADD, 0x01, 0x01, fl("SZHPNC"), 0x02, fl("")},  // every named flag rewritten
    {ADC, 0x0F, 0x00, fl("C"), 0x10, fl("H")},    // carry in reaches the half carry
    {ADC, 0x7F, 0x00, fl("C"), 0x80, fl("SHP")},
    {ADC, 0xFF, 0xFF, fl("C"), 0xFF, fl("SHC")},
    {ADC, 0x01, 0x01, fl(""), 0x02, fl("")},
    {SUB, 0x80, 0x01, fl(""), 0x7F, fl("HPN")},
    {SUB, 0x00, 0x01, fl(""), 0xFF, fl("SHNC")},
    {SUB, 0x10, 0x01, fl("C"), 0x0F, fl("HN")},   // SUB ignores the carry in
    {SBC, 0x00, 0xFF, fl("C"), 0x00, fl("ZHNC")},
    {SBC, 0x80, 0x00, fl("C"), 0x7F, fl("HPN")},  // borrow alone overflows
    {SBC, 0x05, 0x05, fl(""), 0x00, fl("ZN")},
    {CP, 0x40, 0x40, fl(""), 0x40, fl("ZN")},     // A is kept
    {CP, 0x00, 0x01, fl(""), 0x00, fl("SHNC")},
    {CP, 0x00, 0x28, fl(""), 0x00, fl("SHNC")},   // operand bits 5 and 3 not copied
    {AND, 0x0F, 0xF0, fl(""), 0x00, fl("ZHP")},   // AND always sets H
    {AND, 0xFF, 0xFF, fl("NC"), 0xFF, fl("SHP")},
    {XOR, 0xFF, 0xFF, fl(""), 0x00, fl("ZP")},
    {XOR, 0x00, 0x01, fl("HNC"), 0x01, fl("")},   // odd parity
    {OR, 0x01, 0x02, fl(""), 0x03, fl("P")},
    {OR, 0x00, 0x00, fl("SHNC"), 0x00, fl("ZP")},
    {INC, 0, 0xFF, fl(""), 0x00, fl("ZH")},
    {INC, 0, 0xFF, fl("C"), 0x00, fl("ZHC")},     // C is left alone
    {INC, 0, 0x7F, fl(""), 0x80, fl("SHP")},
    {INC, 0, 0x0E, fl("N"), 0x0F, fl("")},
    {DEC, 0, 0x80, fl(""), 0x7F, fl("HPN")},
    {DEC, 0, 0x00, fl("C"), 0xFF, fl("SHNC")},
    {DEC, 0, 0x01, fl(""), 0x00, fl("ZN")},
    {DEC, 0, 0x11, fl("SZHP"), 0x10, fl("N")},
};

TEST(Z80Flags, EightBitArithmeticAndLogic) {
    for (const alu_case &t : alu_cases) {
        for (uint8_t bits : unnamed_bits) {
            for (int form = 0; form < 3; form++) {
                SCOPED_TRACE(testing::Message() << "kind " << t.kind << " a=" << int(t.a) << " v="
                                                << int(t.v) << " form " << form << " bits "
                                                << int(bits));
                machine m;
                m.cpu.a = t.a;
                m.cpu.f = t.f_in ^ bits;
                m.cpu.hl = 0x4000;
                const bool incdec = t.kind == INC || t.kind == DEC;
                const uint8_t y = static_cast<uint8_t>(t.kind << 3);
                if (incdec) {
                    const uint8_t op = t.kind == INC ? 0x04 : 0x05;
                    if (form == 0) {
                        m.cpu.a = t.v;                 // INC A / DEC A
                        m.code({static_cast<uint8_t>(op | (7 << 3))});
                    } else if (form == 1) {
                        m.cpu.b = t.v;                 // INC B / DEC B
                        m.code({op});
                    } else {
                        m.mem[0x4000] = t.v;           // INC (HL) / DEC (HL)
                        m.code({static_cast<uint8_t>(op | (6 << 3))});
                    }
                } else if (form == 0) {
                    m.code({static_cast<uint8_t>(0xC6 | y), t.v});  // ALU A,n
                } else if (form == 1) {
                    m.cpu.b = t.v;
                    m.code({static_cast<uint8_t>(0x80 | y)});       // ALU A,B
                } else {
                    m.mem[0x4000] = t.v;
                    m.code({static_cast<uint8_t>(0x86 | y)});       // ALU A,(HL)
                }
                m.step();
                uint8_t result;
                if (!incdec) result = m.cpu.a;
                else if (form == 0) result = m.cpu.a;
                else if (form == 1) result = m.cpu.b;
                else result = m.mem[0x4000];
                EXPECT_EQ(result, t.result);
                EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f_out ^ bits));
                EXPECT_EQ(m.cpu.pc, (!incdec && form == 0) ? 0x0102 : 0x0101);
            }
        }
    }
}

/*---------------------------------------------------------------------------
  16-bit arithmetic: ADD HL,BC; ADC HL,BC; SBC HL,BC
---------------------------------------------------------------------------*/

enum wide_kind { ADD16, ADC16, SBC16 };

struct wide_case {
    wide_kind kind;
    uint16_t hl, v;
    uint8_t f_in;
    uint16_t result;
    uint8_t f_out;
};

const wide_case wide_cases[] = {
    {ADD16, 0x0FFF, 0x0001, fl(""), 0x1000, fl("H")},
    {ADD16, 0x0FFF, 0x0001, fl("SZPN"), 0x1000, fl("SZHP")},  // S, Z, P/V kept; N cleared
    {ADD16, 0xFFFF, 0x0001, fl(""), 0x0000, fl("HC")},        // Z not set on a zero result
    {ADD16, 0x8000, 0x8000, fl("H"), 0x0000, fl("C")},
    {ADD16, 0x1234, 0x1111, fl("C"), 0x2345, fl("")},         // no carry in
    {ADC16, 0x7FFF, 0x0000, fl("C"), 0x8000, fl("SHP")},
    {ADC16, 0xFFFF, 0x0000, fl("C"), 0x0000, fl("ZHC")},
    {ADC16, 0x8000, 0x8000, fl(""), 0x0000, fl("ZPC")},
    {ADC16, 0x0FFF, 0x0000, fl("C"), 0x1000, fl("H")},        // half carry sees the carry in
    {ADC16, 0x0001, 0x0001, fl("SZHPN"), 0x0002, fl("")},
    {SBC16, 0x0000, 0x0001, fl(""), 0xFFFF, fl("SHNC")},
    {SBC16, 0x8000, 0x0001, fl(""), 0x7FFF, fl("HPN")},
    {SBC16, 0x1000, 0x0000, fl("C"), 0x0FFF, fl("HN")},
    {SBC16, 0x0000, 0x0000, fl("C"), 0xFFFF, fl("SHNC")},
    {SBC16, 0x1234, 0x1234, fl(""), 0x0000, fl("ZN")},
    {SBC16, 0x7FFF, 0xFFFF, fl(""), 0x8000, fl("SPNC")},      // positive minus negative overflows
};

TEST(Z80Flags, SixteenBitArithmetic) {
    for (const wide_case &t : wide_cases) {
        for (uint8_t bits : unnamed_bits) {
            SCOPED_TRACE(testing::Message() << "kind " << t.kind << " hl=" << t.hl << " v=" << t.v
                                            << " bits " << int(bits));
            machine m;
            m.cpu.hl = t.hl;
            m.cpu.bc = t.v;
            m.cpu.f = t.f_in ^ bits;
            if (t.kind == ADD16) m.code({0x09});
            else if (t.kind == ADC16) m.code({0xED, 0x4A});
            else m.code({0xED, 0x42});
            m.step();
            EXPECT_EQ(m.cpu.hl, t.result);
            EXPECT_EQ(m.cpu.bc, t.v);
            EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f_out ^ bits));
            EXPECT_EQ(m.cpu.pc, t.kind == ADD16 ? 0x0101 : 0x0102);
        }
    }
}

/*---------------------------------------------------------------------------
  Rotates and shifts of the CB page: each row on register B, on (HL) and on
  (IX+d), which all share one routine per kind.
---------------------------------------------------------------------------*/

enum rot_kind { RLC, RRC, RL, RR, SLA, SRA, SLL, SRL };

struct rot_case {
    rot_kind kind;
    uint8_t v, f_in;
    uint8_t result, f_out;
};

const rot_case rot_cases[] = {
    {RLC, 0x80, fl(""), 0x01, fl("C")},
    {RLC, 0x00, fl(""), 0x00, fl("ZP")},
    {RLC, 0x01, fl("HNC"), 0x02, fl("")},      // H and N cleared
    {RRC, 0x01, fl(""), 0x80, fl("SC")},
    {RL, 0x80, fl(""), 0x00, fl("ZPC")},
    {RL, 0x00, fl("C"), 0x01, fl("")},         // the old carry enters bit 0
    {RR, 0x01, fl("C"), 0x80, fl("SC")},
    {RR, 0x01, fl(""), 0x00, fl("ZPC")},
    {SLA, 0x81, fl(""), 0x02, fl("C")},
    {SLA, 0x40, fl("C"), 0x80, fl("S")},       // no carry in
    {SRA, 0x81, fl(""), 0xC0, fl("SPC")},      // bit 7 stays
    {SRA, 0x01, fl(""), 0x00, fl("ZPC")},
    {SLL, 0x00, fl(""), 0x01, fl("")},         // 1 enters bit 0: never zero
    {SLL, 0x80, fl(""), 0x01, fl("C")},
    {SRL, 0x01, fl(""), 0x00, fl("ZPC")},
    {SRL, 0x80, fl("S"), 0x40, fl("")},
};

TEST(Z80Flags, RotatesAndShifts) {
    for (const rot_case &t : rot_cases) {
        for (uint8_t bits : unnamed_bits) {
            for (int form = 0; form < 3; form++) {
                SCOPED_TRACE(testing::Message() << "kind " << t.kind << " v=" << int(t.v) << " form "
                                                << form << " bits " << int(bits));
                machine m;
                m.cpu.f = t.f_in ^ bits;
                m.cpu.hl = 0x4000;
                m.cpu.ix = 0x5000;
                const uint8_t op = static_cast<uint8_t>(t.kind << 3);
                uint8_t *where;
                if (form == 0) {
                    m.cpu.b = t.v;
                    where = &m.cpu.b;
                    m.code({0xCB, op});
                } else if (form == 1) {
                    where = &m.mem[0x4000];
                    *where = t.v;
                    m.code({0xCB, static_cast<uint8_t>(op | 6)});
                } else {
                    where = &m.mem[0x4FFF];
                    *where = t.v;
                    m.code({0xDD, 0xCB, 0xFF, static_cast<uint8_t>(op | 6)});
                }
                m.step();
                EXPECT_EQ(*where, t.result);
                EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f_out ^ bits));
                EXPECT_EQ(m.cpu.pc, form == 2 ? 0x0104 : 0x0102);
            }
        }
    }
}

/*---------------------------------------------------------------------------
  BIT: only Z, H and N change; S and P/V are not derived from the bit.
---------------------------------------------------------------------------*/

struct bit_case {
    unsigned bit;
    uint8_t v, f_in, f_out;
};

const bit_case bit_cases[] = {
    {7, 0x80, fl(""), fl("H")},
    {0, 0xFE, fl(""), fl("ZH")},
    {3, 0x00, 0xFF, 0xFD},                  // everything kept but N
    {5, 0x20, fl("SPC"), fl("SHPC")},
    {7, 0x00, fl("N"), fl("ZH")},           // S stays clear although bit 7 was tested
    {2, 0xFB, fl("S"), fl("SZH")},
};

TEST(Z80Flags, BitTest) {
    for (const bit_case &t : bit_cases) {
        for (uint8_t bits : unnamed_bits) {
            for (int form = 0; form < 3; form++) {
                SCOPED_TRACE(testing::Message() << "bit " << t.bit << " v=" << int(t.v) << " form "
                                                << form);
                machine m;
                m.cpu.f = t.f_in ^ bits;
                m.cpu.hl = 0x4000;
                m.cpu.iy = 0x5000;
                const uint8_t op = static_cast<uint8_t>(0x40 | (t.bit << 3));
                if (form == 0) {
                    m.cpu.e = t.v;
                    m.code({0xCB, static_cast<uint8_t>(op | 3)});  // BIT n,E
                } else if (form == 1) {
                    m.mem[0x4000] = t.v;
                    m.code({0xCB, static_cast<uint8_t>(op | 6)});  // BIT n,(HL)
                } else {
                    m.mem[0x5010] = t.v;
                    m.code({0xFD, 0xCB, 0x10, static_cast<uint8_t>(op | 6)});
                }
                const auto before = m.mem;
                m.step();
                EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f_out ^ bits));
                EXPECT_TRUE(m.mem == before);  // the operand is only read
            }
        }
    }
}

/*---------------------------------------------------------------------------
  Block steps (single, non-repeating forms): pointers, count and flags.
---------------------------------------------------------------------------*/

struct block_case {
    uint8_t op;  // ED op
    uint16_t hl, de, bc;
    uint8_t a, byte, f_in;
    uint16_t hl_out, de_out, bc_out;
    uint8_t f_out;
};

const block_case block_cases[] = {
    // LDI/LDD: H, N cleared; P/V says whether BC is still non-zero
    {0xA0, 0x4000, 0x6000, 0x0001, 0, 0x55, fl(""), 0x4001, 0x6001, 0x0000, fl("")},
    {0xA0, 0x4000, 0x6000, 0x0000, 0, 0x55, fl(""), 0x4001, 0x6001, 0xFFFF, fl("P")},
    {0xA0, 0x4000, 0x6000, 0x0001, 0, 0x55, 0xFF, 0x4001, 0x6001, 0x0000, 0xE9},
    {0xA0, 0x4000, 0x6000, 0x0002, 0, 0x55, 0xFF, 0x4001, 0x6001, 0x0001, 0xED},
    {0xA0, 0xFFFF, 0xFFFF, 0x0005, 0, 0x55, fl(""), 0x0000, 0x0000, 0x0004, fl("P")},
    {0xA8, 0x0000, 0x0000, 0x0005, 0, 0x55, fl(""), 0xFFFF, 0xFFFF, 0x0004, fl("P")},
    {0xA8, 0x4000, 0x6000, 0x0001, 0, 0x55, 0xFF, 0x3FFF, 0x5FFF, 0x0000, 0xE9},
    // CPI/CPD: S, Z, H of A - byte; P/V from BC; N set; C kept
    {0xA1, 0x4000, 0x6000, 0x0001, 0x55, 0x55, fl("C"), 0x4001, 0x6000, 0x0000, fl("ZNC")},
    {0xA1, 0x4000, 0x6000, 0x0002, 0x00, 0x01, fl(""), 0x4001, 0x6000, 0x0001, fl("SHPN")},
    {0xA9, 0x0000, 0x6000, 0x0000, 0x80, 0x7F, fl(""), 0xFFFF, 0x6000, 0xFFFF, fl("HPN")},
    {0xA9, 0x4000, 0x6000, 0x0003, 0x10, 0x20, fl("ZC"), 0x3FFF, 0x6000, 0x0002, fl("SPNC")},
};

TEST(Z80Flags, BlockSteps) {
    for (const block_case &t : block_cases) {
        for (uint8_t bits : unnamed_bits) {
            SCOPED_TRACE(testing::Message() << "op " << int(t.op) << " hl=" << t.hl << " bc=" << t.bc);
            machine m;
            m.cpu.hl = t.hl;
            m.cpu.de = t.de;
            m.cpu.bc = t.bc;
            m.cpu.a = t.a;
            m.cpu.f = t.f_in ^ bits;
            m.mem[t.hl] = t.byte;
            m.code(0x0200, {0xED, t.op});
            m.step();
            EXPECT_EQ(m.cpu.hl, t.hl_out);
            EXPECT_EQ(m.cpu.de, t.de_out);
            EXPECT_EQ(m.cpu.bc, t.bc_out);
            EXPECT_EQ(m.cpu.a, t.a);
            EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f_out ^ bits));
            EXPECT_EQ(m.cpu.pc, 0x0202);
            const bool moves = t.op == 0xA0 || t.op == 0xA8;
            EXPECT_EQ(m.mem[t.de], moves ? t.byte : 0);
        }
    }
}

/*---------------------------------------------------------------------------
  DAA, after the addition or subtraction whose result it adjusts.
---------------------------------------------------------------------------*/

struct daa_case {
    uint8_t op;  // C6 ADD A,n or D6 SUB n
    uint8_t a, v;
    uint8_t result, f_out;
};

const daa_case daa_cases[] = {
    {0xC6, 0x15, 0x27, 0x42, fl("HP")},     // 15 + 27 = 42
    {0xC6, 0x99, 0x01, 0x00, fl("ZHPC")},   // 99 + 1 = 100
    {0xC6, 0x09, 0x01, 0x10, fl("H")},
    {0xC6, 0x90, 0x90, 0x80, fl("SC")},     // carry out of the addition
    {0xC6, 0x08, 0x08, 0x16, fl("")},       // half carry out of the addition
    {0xC6, 0x12, 0x34, 0x46, fl("")},       // nothing to adjust
    {0xD6, 0x10, 0x01, 0x09, fl("PN")},     // 10 - 1 = 9
    {0xD6, 0x00, 0x01, 0x99, fl("SPNC")},   // 0 - 1 = 99 borrow 1
    {0xD6, 0x20, 0x01, 0x19, fl("N")},
    {0xD6, 0x47, 0x12, 0x35, fl("PN")},
};

TEST(Z80Flags, DecimalAdjust) {
    for (const daa_case &t : daa_cases) {
        for (uint8_t bits : unnamed_bits) {
            SCOPED_TRACE(testing::Message() << "op " << int(t.op) << " a=" << int(t.a) << " v=" << int(t.v));
            machine m;
            m.cpu.a = t.a;
            m.cpu.f = bits;
            m.code({t.op, t.v, 0x27});
            m.step(2);
            EXPECT_EQ(m.cpu.a, t.result);
            EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f_out ^ bits));
            EXPECT_EQ(m.cpu.pc, 0x0103);
        }
    }
}

/*---------------------------------------------------------------------------
  Accumulator rotates, CPL, SCF, CCF: S, Z and P/V are never touched.
---------------------------------------------------------------------------*/

struct acc_case {
    uint8_t op;
    uint8_t a, f_in;
    uint8_t result, f_out;
};

const acc_case acc_cases[] = {
    {0x07, 0x81, fl(""), 0x03, fl("C")},          // RLCA
    {0x07, 0x81, fl("SZHPN"), 0x03, fl("SZPC")},
    {0x0F, 0x01, fl(""), 0x80, fl("C")},          // RRCA
    {0x0F, 0x02, fl("C"), 0x01, fl("")},
    {0x17, 0x80, fl(""), 0x00, fl("C")},          // RLA: Z not set on zero
    {0x17, 0x00, fl("C"), 0x01, fl("")},
    {0x1F, 0x01, fl("Z"), 0x00, fl("ZC")},        // RRA: Z keeps its old value
    {0x1F, 0x00, fl("C"), 0x80, fl("")},
    {0x2F, 0x5A, fl("SZ"), 0xA5, fl("SZHN")},     // CPL
    {0x2F, 0xFF, fl("PC"), 0x00, fl("HPNC")},
    {0x37, 0x12, fl("HN"), 0x12, fl("C")},        // SCF
    {0x37, 0x12, fl("SZPC"), 0x12, fl("SZPC")},
    {0x3F, 0x34, fl("C"), 0x34, fl("H")},         // CCF: H takes the old carry
    {0x3F, 0x34, fl("HN"), 0x34, fl("C")},
    {0x3F, 0x34, fl("SZPNC"), 0x34, fl("SZHP")},
};

TEST(Z80Flags, AccumulatorOperations) {
    for (const acc_case &t : acc_cases) {
        for (uint8_t bits : unnamed_bits) {
            SCOPED_TRACE(testing::Message() << "op " << int(t.op) << " a=" << int(t.a));
            machine m;
            m.cpu.a = t.a;
            m.cpu.f = t.f_in ^ bits;
            m.code({t.op});
            m.step();
            EXPECT_EQ(m.cpu.a, t.result);
            EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f_out ^ bits));
            EXPECT_EQ(m.cpu.pc, 0x0101);
        }
    }
}

// A CCF then SCF pair: the carry toggles and comes back, H follows.
TEST(Z80Flags, CcfThenScf) {
    machine m;
    m.cpu.f = fl("C");
    m.code({0x3F, 0x37});
    m.step();
    EXPECT_EQ(flag_names(m.cpu.f), flag_names(fl("H")));
    m.step();
    EXPECT_EQ(flag_names(m.cpu.f), flag_names(fl("C")));
}

/*---------------------------------------------------------------------------
  Parity, seen through XOR with 0 (P/V = parity of A), for every byte.
---------------------------------------------------------------------------*/

TEST(Z80Flags, ParityOfEveryByte) {
    for (unsigned v = 0; v < 256; v++) {
        machine m;
        m.cpu.a = static_cast<uint8_t>(v);
        m.code({0xEE, 0x00});  // XOR 0
        m.step();
        const bool even = __builtin_popcount(v) % 2 == 0;
        EXPECT_EQ((m.cpu.f & FLAG_PV) != 0, even) << "value " << v;
    }
}

}  // namespace
