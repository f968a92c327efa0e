// Instructions of each arm run on a fresh register file and memory: the
// registers, memory, pc and sp they leave behind.

#include "z80_harness.h"

namespace {

/*---------------------------------------------------------------------------
  Fetch and pc: the window and every address wrap at 64 KiB.
---------------------------------------------------------------------------*/

TEST(Z80Unprefixed, NopAtTopOfMemoryWrapsPc) {
    machine m;
    m.code(0xFFFF, {0x00});
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0000);
}

TEST(Z80Unprefixed, ThreeByteInstructionAcrossTheTop) {
    machine m;
    m.code(0xFFFE, {0x21, 0x34, 0x12});  // LD HL,0x1234: 0x12 lands at 0x0000
    EXPECT_EQ(m.mem[0x0000], 0x12);
    m.step();
    EXPECT_EQ(m.cpu.hl, 0x1234);
    EXPECT_EQ(m.cpu.pc, 0x0001);
}

TEST(Z80Unprefixed, ResetStateIsAllZero) {
    machine m;
    z80_t zero;
    std::memset(&zero, 0, sizeof zero);
    m.cpu.af = 0x1234;
    m.cpu.ix = 0xFFFF;
    m.cpu.r = 9;
    z80_init(&m.cpu);
    EXPECT_TRUE(same_registers(m.cpu, zero));
}

TEST(Z80Unprefixed, RegisterPairsShareStorageWithTheirBytes) {
    machine m;
    m.cpu.a = 0x12;
    m.cpu.f = 0x34;
    EXPECT_EQ(m.cpu.af, 0x1234);
    m.cpu.hl = 0xFA00;
    EXPECT_EQ(m.cpu.h, 0xFA);
    EXPECT_EQ(m.cpu.l, 0x00);
    m.cpu.iy = 0xBEEF;
    EXPECT_EQ(m.cpu.iyh, 0xBE);
    EXPECT_EQ(m.cpu.iyl, 0xEF);
}

/*---------------------------------------------------------------------------
  Loads and 16-bit arithmetic
---------------------------------------------------------------------------*/

TEST(Z80Unprefixed, LoadsOfPairsAndAccumulator) {
    machine m;
    m.code({0x01, 0x01, 0x02,    // LD BC,0x0201
            0x11, 0x03, 0x04,    // LD DE,0x0403
            0x31, 0x05, 0x06,    // LD SP,0x0605
            0x3E, 0x77,          // LD A,0x77
            0x02,                // LD (BC),A
            0x12,                // LD (DE),A
            0x32, 0x00, 0x50,    // LD (0x5000),A
            0x3E, 0x00,          // LD A,0
            0x0A});              // LD A,(BC)
    m.step(9);
    EXPECT_EQ(m.cpu.bc, 0x0201);
    EXPECT_EQ(m.cpu.de, 0x0403);
    EXPECT_EQ(m.cpu.sp, 0x0605);
    EXPECT_EQ(m.mem[0x0201], 0x77);
    EXPECT_EQ(m.mem[0x0403], 0x77);
    EXPECT_EQ(m.mem[0x5000], 0x77);
    EXPECT_EQ(m.cpu.a, 0x77);
    EXPECT_EQ(m.cpu.pc, 0x0100 + 19);
    m.mem[0x0403] = 0x99;
    m.mem[0x5001] = 0x98;
    m.code({0x1A, 0x3A, 0x01, 0x50});  // LD A,(DE); LD A,(0x5001)
    m.step();
    EXPECT_EQ(m.cpu.a, 0x99);
    m.step();
    EXPECT_EQ(m.cpu.a, 0x98);
    EXPECT_EQ(m.cpu.f, 0x00);
}

TEST(Z80Unprefixed, WordLoadsWrapAtTheTop) {
    machine m;
    m.cpu.hl = 0xABCD;
    m.code({0x22, 0xFF, 0xFF});  // LD (0xFFFF),HL
    m.step();
    EXPECT_EQ(m.mem[0xFFFF], 0xCD);
    EXPECT_EQ(m.mem[0x0000], 0xAB);
    m.cpu.hl = 0;
    m.code({0x2A, 0xFF, 0xFF});  // LD HL,(0xFFFF)
    m.step();
    EXPECT_EQ(m.cpu.hl, 0xABCD);
}

TEST(Z80Unprefixed, SixteenBitIncrementAndDecrementWrapWithoutFlags) {
    machine m;
    m.cpu.bc = 0xFFFF;
    m.cpu.f = 0xA5;
    m.code({0x03, 0x3B});  // INC BC; DEC SP
    m.step(2);
    EXPECT_EQ(m.cpu.bc, 0x0000);
    EXPECT_EQ(m.cpu.sp, 0xFFFF);
    EXPECT_EQ(m.cpu.f, 0xA5);
}

TEST(Z80Unprefixed, AddHlToItselfDoubles) {
    machine m;
    m.cpu.hl = 0x4321;
    m.code({0x29});
    m.step();
    EXPECT_EQ(m.cpu.hl, 0x8642);
}

TEST(Z80Unprefixed, IncrementOfMemoryByteReadsOnceWritesOnce) {
    machine m;
    m.cpu.hl = 0x3000;
    m.mem[0x3000] = 0xFF;
    m.code({0x34});  // INC (HL)
    m.step();
    EXPECT_EQ(m.mem[0x3000], 0x00);
    EXPECT_EQ(m.cpu.f, fl("ZH"));
    EXPECT_EQ(m.cpu.hl, 0x3000);
}

TEST(Z80Unprefixed, LoadRegisterFromMemoryThroughOldHl) {
    machine m;
    m.cpu.hl = 0x3000;
    m.mem[0x3000] = 0x42;
    m.code({0x66, 0x6E});  // LD H,(HL); LD L,(HL) at the new hl
    m.step();
    EXPECT_EQ(m.cpu.hl, 0x4200);
    m.mem[0x4200] = 0x17;
    m.step();
    EXPECT_EQ(m.cpu.hl, 0x4217);
}

TEST(Z80Unprefixed, LoadsBetweenEveryRegisterPair) {
    // LD r,r' for every source and destination among B C D E H L A
    const int regs[] = {0, 1, 2, 3, 4, 5, 7};
    for (int dst : regs) {
        for (int src : regs) {
            machine m;
            m.cpu.bc = 0x1122;
            m.cpu.de = 0x3344;
            m.cpu.hl = 0x5566;
            m.cpu.a = 0x77;
            z80_t want = m.cpu;
            uint8_t *want_regs[8] = {&want.b, &want.c, &want.d, &want.e, &want.h, &want.l, nullptr, &want.a};
            *want_regs[dst] = *want_regs[src];
            want.pc = 0x0101;
            m.code({static_cast<uint8_t>(0x40 | (dst << 3) | src)});
            m.step();
            EXPECT_TRUE(same_registers(m.cpu, want)) << "dst " << dst << " src " << src;
        }
    }
}

/*---------------------------------------------------------------------------
  Control transfer
---------------------------------------------------------------------------*/

struct jump_case {
    uint16_t at;
    std::vector<uint8_t> bytes;
    uint8_t f;
    uint16_t pc_after;
};

// Relative targets count from the first byte and wrap; conditions follow F.
TEST(Z80Unprefixed, JumpTargets) {
    const jump_case cases[] = {
        {0x0100, {0x18, 0x7F}, 0, 0x0181},              // JR +127
        {0x0100, {0x18, 0x80}, 0, 0x0082},              // JR -128
        {0x0100, {0x18, 0xFE}, 0, 0x0100},              // JR to itself
        {0xFFF0, {0x18, 0x20}, 0, 0x0012},              // JR across the top
        {0x0000, {0x18, 0x80}, 0, 0xFF82},              // JR below zero
        {0x0100, {0x20, 0x10}, 0, 0x0112},              // JR NZ taken
        {0x0100, {0x20, 0x10}, FLAG_Z, 0x0102},         // JR NZ not taken
        {0x0100, {0x28, 0x10}, FLAG_Z, 0x0112},         // JR Z
        {0x0100, {0x30, 0x10}, FLAG_C, 0x0102},         // JR NC
        {0x0100, {0x38, 0x10}, FLAG_C, 0x0112},         // JR C
        {0x0100, {0xC3, 0x34, 0x12}, 0, 0x1234},        // JP nn
        {0x0100, {0xC2, 0x34, 0x12}, FLAG_Z, 0x0103},   // JP NZ
        {0x0100, {0xCA, 0x34, 0x12}, FLAG_Z, 0x1234},   // JP Z
        {0x0100, {0xD2, 0x34, 0x12}, 0, 0x1234},        // JP NC
        {0x0100, {0xDA, 0x34, 0x12}, 0, 0x0103},        // JP C
        {0x0100, {0xE2, 0x34, 0x12}, 0, 0x1234},        // JP PO
        {0x0100, {0xEA, 0x34, 0x12}, FLAG_PV, 0x1234},  // JP PE
        {0x0100, {0xF2, 0x34, 0x12}, FLAG_S, 0x0103},   // JP P
        {0x0100, {0xFA, 0x34, 0x12}, FLAG_S, 0x1234},   // JP M
        {0x0100, {0xFA, 0x34, 0x12}, 0x7F, 0x0103},     // JP M, only S counts
    };
    for (const jump_case &t : cases) {
        machine m;
        m.cpu.f = t.f;
        m.code(t.at, t.bytes);
        m.step();
        EXPECT_EQ(m.cpu.pc, t.pc_after) << "at " << t.at << " op " << int(t.bytes[0]);
        EXPECT_EQ(m.cpu.sp, 0);
    }
}

TEST(Z80Unprefixed, JumpThroughHlDoesNotReadMemory) {
    machine m;
    m.cpu.hl = 0x1234;
    m.mem[0x1234] = 0x99;
    m.code({0xE9});
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x1234);
}

TEST(Z80Unprefixed, DjnzCountsBThenTests) {
    machine m;
    m.cpu.b = 1;
    m.cpu.f = 0xFF;
    m.code({0x10, 0xFE});
    m.step();
    EXPECT_EQ(m.cpu.b, 0);
    EXPECT_EQ(m.cpu.pc, 0x0102);
    EXPECT_EQ(m.cpu.f, 0xFF);

    // With B = 0 the loop runs 256 times.
    m.cpu.pc = 0x0100;
    int calls = 0;
    do {
        m.step();
        calls++;
    } while (m.cpu.pc == 0x0100 && calls < 1000);
    EXPECT_EQ(calls, 256);
    EXPECT_EQ(m.cpu.b, 0);
}

/*---------------------------------------------------------------------------
  Stack: high byte first at sp - 1; everything wraps
---------------------------------------------------------------------------*/

TEST(Z80Unprefixed, CallAndReturnWrapAroundTheStack) {
    machine m;
    m.cpu.sp = 0x0000;
    m.code(0xFFFE, {0xCD, 0x00, 0x20});  // CALL 0x2000, return address 0x0001
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x2000);
    EXPECT_EQ(m.cpu.sp, 0xFFFE);
    EXPECT_EQ(m.mem[0xFFFF], 0x00);  // high byte of 0x0001 at sp - 1
    EXPECT_EQ(m.mem[0xFFFE], 0x01);
    m.code(0x2000, {0xC9});  // RET
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0001);
    EXPECT_EQ(m.cpu.sp, 0x0000);
}

TEST(Z80Unprefixed, PushWithSpOneStraddlesZero) {
    machine m;
    m.cpu.sp = 0x0001;
    m.cpu.bc = 0xBBCC;
    m.code(0x0200, {0xC5});
    m.step();
    EXPECT_EQ(m.mem[0x0000], 0xBB);
    EXPECT_EQ(m.mem[0xFFFF], 0xCC);
    EXPECT_EQ(m.cpu.sp, 0xFFFF);
}

TEST(Z80Unprefixed, PushAfPopBcAndBack) {
    machine m;
    m.cpu.sp = 0x8000;
    m.cpu.af = 0x12FF;  // F with bits 5 and 3 set
    m.code({0xF5, 0xC1, 0x11, 0x28, 0x00, 0xD5, 0xF1});  // PUSH AF; POP BC; LD DE,0x0028; PUSH DE; POP AF
    m.step(2);
    EXPECT_EQ(m.cpu.b, 0x12);
    EXPECT_EQ(m.cpu.c, 0xFF);
    EXPECT_EQ(m.mem[0x7FFF], 0x12);
    EXPECT_EQ(m.mem[0x7FFE], 0xFF);
    m.step(3);
    EXPECT_EQ(m.cpu.a, 0x00);
    EXPECT_EQ(m.cpu.f, 0x28);  // all eight bits as stored
    EXPECT_EQ(m.cpu.sp, 0x8000);
}

TEST(Z80Unprefixed, PushAndPopEveryPair) {
    machine m;
    m.cpu.sp = 0x9000;
    m.cpu.bc = 0x0102;
    m.cpu.de = 0x0304;
    m.cpu.hl = 0x0506;
    m.cpu.af = 0x0708;
    // PUSH BC, DE, HL, AF; POP AF, HL, DE, BC in the reverse pairing:
    m.code({0xC5, 0xD5, 0xE5, 0xF5, 0xC1, 0xD1, 0xE1, 0xF1});
    m.step(4);
    EXPECT_EQ(m.cpu.sp, 0x9000 - 8);
    m.step(4);
    EXPECT_EQ(m.cpu.bc, 0x0708);
    EXPECT_EQ(m.cpu.de, 0x0506);
    EXPECT_EQ(m.cpu.hl, 0x0304);
    EXPECT_EQ(m.cpu.af, 0x0102);
    EXPECT_EQ(m.cpu.sp, 0x9000);
}

TEST(Z80Unprefixed, ConditionalCallAndReturnNotTaken) {
    machine m;
    m.cpu.sp = 0x8000;
    m.cpu.f = FLAG_Z;
    m.code({0xC4, 0x00, 0x30,   // CALL NZ,0x3000: not taken
            0xC0});             // RET NZ: not taken
    const auto before = m.mem;
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0103);
    EXPECT_TRUE(m.mem == before);
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0104);
    EXPECT_EQ(m.cpu.sp, 0x8000);
}

TEST(Z80Unprefixed, ConditionalCallAndReturnTaken) {
    machine m;
    m.cpu.sp = 0x8000;
    m.cpu.f = FLAG_C;
    m.code({0xDC, 0x00, 0x30});  // CALL C,0x3000
    m.poke(0x3000, {0xD8});      // RET C
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x3000);
    EXPECT_EQ(m.cpu.sp, 0x7FFE);
    EXPECT_EQ(m.mem[0x7FFF], 0x01);
    EXPECT_EQ(m.mem[0x7FFE], 0x03);
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0103);
    EXPECT_EQ(m.cpu.sp, 0x8000);
}

// RST n is a one-byte CALL n*8: the address after it goes on the stack, high
// byte first, and nothing else changes, F included.
TEST(Z80Unprefixed, RestartsCallTheirVector) {
    for (unsigned n = 0; n < 8; n++) {
        const uint8_t op = static_cast<uint8_t>(0xC7 | (n << 3));
        SCOPED_TRACE(int(op));
        machine m;
        m.cpu.af = 0x5AD7;
        m.cpu.bc = 0x1122;
        m.cpu.hl = 0x3344;
        m.cpu.ix = 0x5566;
        m.cpu.sp = 0x8000;
        m.code(0x1234, {op});
        z80_t expect = m.cpu;
        expect.pc = static_cast<uint16_t>(n * 8);
        expect.sp = 0x7FFE;
        m.step();
        EXPECT_TRUE(same_registers(m.cpu, expect)) << "pc " << m.cpu.pc << " sp " << m.cpu.sp;
        EXPECT_EQ(m.mem[0x7FFF], 0x12);
        EXPECT_EQ(m.mem[0x7FFE], 0x35);
    }
}

// At 0xFFFF the next address is 0x0000; with sp = 0x0001 the push straddles
// zero and overwrites the RST byte itself.
TEST(Z80Unprefixed, RestartAtTheTopWraps) {
    machine m;
    m.cpu.sp = 0x0001;
    m.mem[0x0000] = 0x99;
    m.code(0xFFFF, {0xFF});  // RST 38h
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0038);
    EXPECT_EQ(m.cpu.sp, 0xFFFF);
    EXPECT_EQ(m.mem[0x0000], 0x00);
    EXPECT_EQ(m.mem[0xFFFF], 0x00);
}

/*---------------------------------------------------------------------------
  Exchanges
---------------------------------------------------------------------------*/

TEST(Z80Unprefixed, ExchangeWithTopOfStackWraps) {
    machine m;
    m.cpu.sp = 0xFFFF;
    m.cpu.hl = 0x1234;
    m.mem[0xFFFF] = 0xCD;
    m.mem[0x0000] = 0xAB;
    m.code({0xE3});
    m.step();
    EXPECT_EQ(m.cpu.hl, 0xABCD);
    EXPECT_EQ(m.mem[0xFFFF], 0x34);
    EXPECT_EQ(m.mem[0x0000], 0x12);
    EXPECT_EQ(m.cpu.sp, 0xFFFF);
}

TEST(Z80Unprefixed, ExchangesSwapAndRestore) {
    machine m;
    m.cpu.af = 0x1111;
    m.cpu.bc = 0x2222;
    m.cpu.de = 0x3333;
    m.cpu.hl = 0x4444;
    m.cpu.af_alt = 0xAAAA;
    m.cpu.bc_alt = 0xBBBB;
    m.cpu.de_alt = 0xCCCC;
    m.cpu.hl_alt = 0xDDDD;
    m.code({0x08, 0xD9, 0xEB, 0xEB, 0xD9, 0x08});  // EX AF,AF'; EXX; EX DE,HL x2; EXX; EX AF,AF'
    z80_t start = m.cpu;
    m.step();
    EXPECT_EQ(m.cpu.af, 0xAAAA);
    EXPECT_EQ(m.cpu.af_alt, 0x1111);
    EXPECT_EQ(m.cpu.bc, 0x2222);
    m.step();
    EXPECT_EQ(m.cpu.bc, 0xBBBB);
    EXPECT_EQ(m.cpu.de, 0xCCCC);
    EXPECT_EQ(m.cpu.hl, 0xDDDD);
    EXPECT_EQ(m.cpu.hl_alt, 0x4444);
    EXPECT_EQ(m.cpu.af, 0xAAAA);  // EXX leaves AF
    m.step();
    EXPECT_EQ(m.cpu.de, 0xDDDD);
    EXPECT_EQ(m.cpu.hl, 0xCCCC);
    m.step(3);
    start.pc = 0x0106;
    EXPECT_TRUE(same_registers(m.cpu, start));
}

TEST(Z80Unprefixed, InterruptFlipFlopsAndNothingElse) {
    machine m;
    m.code({0xFB, 0x00, 0xF3});  // EI; NOP; DI
    m.step();
    EXPECT_EQ(m.cpu.iff1, 1);
    EXPECT_EQ(m.cpu.iff2, 1);
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0102);  // no interrupt arrives
    m.step();
    EXPECT_EQ(m.cpu.iff1, 0);
    EXPECT_EQ(m.cpu.iff2, 0);
}

/*---------------------------------------------------------------------------
  CB arm
---------------------------------------------------------------------------*/

TEST(Z80Cb, OperandsInMemoryAndRegisters) {
    machine m;
    m.cpu.hl = 0x3000;
    m.mem[0x3000] = 0x80;
    m.code({0xCB, 0x06});  // RLC (HL)
    m.step();
    EXPECT_EQ(m.mem[0x3000], 0x01);
    EXPECT_EQ(m.cpu.f & FLAG_C, FLAG_C);
    EXPECT_EQ(m.cpu.hl, 0x3000);
    EXPECT_EQ(m.cpu.pc, 0x0102);

    m.mem[0x3000] = 0xFF;
    m.cpu.f = 0x00;
    m.code({0xCB, 0x86, 0xCB, 0xFE});  // RES 0,(HL); SET 7,(HL)
    m.step();
    EXPECT_EQ(m.mem[0x3000], 0xFE);
    m.mem[0x3000] = 0x00;
    m.step();
    EXPECT_EQ(m.mem[0x3000], 0x80);
    EXPECT_EQ(m.cpu.f, 0x00);
}

TEST(Z80Cb, SetAndResetLeaveFlags) {
    machine m;
    m.cpu.f = fl("SP");
    m.code({0xCB, 0xC7, 0xCB, 0x9F});  // SET 0,A; RES 3,A
    m.step();
    EXPECT_EQ(m.cpu.a, 0x01);
    m.cpu.a = 0xFF;
    m.step();
    EXPECT_EQ(m.cpu.a, 0xF7);
    EXPECT_EQ(m.cpu.f, fl("SP"));
}

TEST(Z80Cb, BitOnRegisterAndMemory) {
    machine m;
    m.cpu.h = 0x80;
    m.cpu.f = fl("ZC");
    m.code({0xCB, 0x7C});  // BIT 7,H
    m.step();
    EXPECT_EQ(m.cpu.f, fl("HC"));
    m.cpu.hl = 0x3000;
    m.mem[0x3000] = 0xFE;
    m.code({0xCB, 0x46});  // BIT 0,(HL)
    m.step();
    EXPECT_EQ(m.cpu.f, fl("ZHC"));
    EXPECT_EQ(m.mem[0x3000], 0xFE);
}

TEST(Z80Cb, EveryOperandOfTheCbPage) {
    // SRL r for r = B C D E H L (HL) A: each touches only its own operand
    for (int z = 0; z < 8; z++) {
        machine m;
        m.cpu.bc = 0x0204;
        m.cpu.de = 0x0810;
        m.cpu.hl = 0x4000;
        m.cpu.a = 0x80;
        m.mem[0x4000] = 0x22;
        z80_t want = m.cpu;
        uint8_t want_mem = 0x22;
        uint8_t *regs[8] = {&want.b, &want.c, &want.d, &want.e, &want.h, &want.l, &want_mem, &want.a};
        *regs[z] = static_cast<uint8_t>(*regs[z] >> 1);
        m.code({0xCB, static_cast<uint8_t>(0x38 | z)});
        m.step();
        want.pc = 0x0102;
        want.f = m.cpu.f;
        EXPECT_TRUE(same_registers(m.cpu, want)) << "z " << z;
        EXPECT_EQ(m.mem[0x4000], want_mem) << "z " << z;
    }
}

TEST(Z80Cb, OpcodeByteAcrossTheTop) {
    machine m;
    m.cpu.a = 0x00;
    m.code(0xFFFF, {0xCB, 0x37});  // SLL A with its second byte at 0x0000
    m.step();
    EXPECT_EQ(m.cpu.a, 0x01);
    EXPECT_EQ(m.cpu.pc, 0x0001);
}

/*---------------------------------------------------------------------------
  ED arm
---------------------------------------------------------------------------*/

// One element per call; pc stays on the ED byte until the count runs out.
TEST(Z80Ed, LdirMovesOneBytePerCall) {
    machine m;
    m.cpu.hl = 0x4000;
    m.cpu.de = 0x5000;
    m.cpu.bc = 3;
    m.poke(0x4000, {0x11, 0x22, 0x33, 0x44});
    m.code(0x0200, {0xED, 0xB0});
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0200);
    EXPECT_EQ(m.cpu.bc, 2);
    EXPECT_EQ(m.mem[0x5000], 0x11);
    EXPECT_EQ(m.mem[0x5001], 0x00);
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0200);
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0202);
    EXPECT_EQ(m.cpu.bc, 0);
    EXPECT_EQ(m.cpu.f & FLAG_PV, 0);
    EXPECT_EQ(m.cpu.hl, 0x4003);
    EXPECT_EQ(m.cpu.de, 0x5003);
    EXPECT_EQ(m.mem[0x5002], 0x33);
    EXPECT_EQ(m.mem[0x5003], 0x00);
}

TEST(Z80Ed, LdirWithCountOneAndZero) {
    machine m;
    m.cpu.hl = 0x4000;
    m.cpu.de = 0x5000;
    m.cpu.bc = 1;
    m.code(0x0200, {0xED, 0xB0});
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0202);

    // BC = 0 wraps to 0xFFFF and the instruction moves 65536 bytes.
    machine big;
    big.cpu.hl = 0x0000;
    big.cpu.de = 0x0000;
    big.cpu.bc = 0;
    big.code(0x0200, {0xED, 0xB0});
    long calls = 0;
    do {
        big.step();
        calls++;
    } while (big.cpu.pc == 0x0200 && calls < 100000);
    EXPECT_EQ(calls, 65536);
    EXPECT_EQ(big.cpu.bc, 0);
}

TEST(Z80Ed, LddrMovesDownwards) {
    machine m;
    m.cpu.hl = 0x4002;
    m.cpu.de = 0x4003;  // overlapping: shifts the block up by one
    m.cpu.bc = 3;
    m.poke(0x4000, {0x11, 0x22, 0x33});
    m.code(0x0200, {0xED, 0xB8});
    m.step(3);
    EXPECT_EQ(m.cpu.pc, 0x0202);
    EXPECT_EQ(m.mem[0x4001], 0x11);
    EXPECT_EQ(m.mem[0x4002], 0x22);
    EXPECT_EQ(m.mem[0x4003], 0x33);
    EXPECT_EQ(m.cpu.hl, 0x3FFF);
}

TEST(Z80Ed, CpirStopsOnMatchOrAtCountZero) {
    machine m;
    m.poke(0x4000, {0x01, 0x02, 0x03, 0x04});
    m.cpu.hl = 0x4000;
    m.cpu.bc = 4;
    m.cpu.a = 0x02;
    m.code(0x0200, {0xED, 0xB1});
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0200);
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0202);  // match with BC still 2
    EXPECT_EQ(m.cpu.bc, 2);
    EXPECT_EQ(m.cpu.hl, 0x4002);
    EXPECT_EQ(m.cpu.f & (FLAG_Z | FLAG_PV), FLAG_Z | FLAG_PV);

    m.cpu.hl = 0x4000;
    m.cpu.bc = 3;
    m.cpu.a = 0x09;  // not there
    m.code(0x0200, {0xED, 0xB1});
    m.step(2);
    EXPECT_EQ(m.cpu.pc, 0x0200);
    m.step();
    EXPECT_EQ(m.cpu.pc, 0x0202);
    EXPECT_EQ(m.cpu.bc, 0);
    EXPECT_EQ(m.cpu.f & (FLAG_Z | FLAG_PV), 0);
}

TEST(Z80Ed, CpdrSearchesDownwards) {
    machine m;
    m.poke(0x4000, {0x07, 0x02, 0x03});
    m.cpu.hl = 0x4002;
    m.cpu.bc = 3;
    m.cpu.a = 0x07;
    m.cpu.f = FLAG_C;
    m.code(0x0200, {0xED, 0xB9});
    m.step(3);
    EXPECT_EQ(m.cpu.pc, 0x0202);
    EXPECT_EQ(m.cpu.hl, 0x3FFF);
    EXPECT_EQ(m.cpu.bc, 0);
    EXPECT_EQ(m.cpu.f, fl("ZNC"));  // matched on the last element; carry kept
}

TEST(Z80Ed, WordLoadsThroughMemory) {
    machine m;
    m.cpu.hl = 0xABCD;
    m.code({0xED, 0x63, 0xFF, 0xFF});  // LD (0xFFFF),HL
    m.step();
    EXPECT_EQ(m.mem[0xFFFF], 0xCD);
    EXPECT_EQ(m.mem[0x0000], 0xAB);
    EXPECT_EQ(m.cpu.pc, 0x0104);
    m.poke(0x5000, {0x34, 0x12});
    m.code({0xED, 0x7B, 0x00, 0x50,    // LD SP,(0x5000)
            0xED, 0x4B, 0xFF, 0xFF,    // LD BC,(0xFFFF)
            0xED, 0x53, 0x10, 0x50});  // LD (0x5010),DE
    m.cpu.de = 0x5678;
    m.step(3);
    EXPECT_EQ(m.cpu.sp, 0x1234);
    EXPECT_EQ(m.cpu.bc, 0xABCD);
    EXPECT_EQ(m.mem[0x5010], 0x78);
    EXPECT_EQ(m.mem[0x5011], 0x56);
}

TEST(Z80Ed, SubtractHlFromItself) {
    machine m;
    m.cpu.hl = 0x1234;
    m.cpu.f = FLAG_C;
    m.code({0xED, 0x62, 0xED, 0x62});  // SBC HL,HL twice
    m.step();
    EXPECT_EQ(m.cpu.hl, 0xFFFF);
    EXPECT_EQ(m.cpu.f, fl("SHNC"));
    m.cpu.f = 0;
    m.step();
    EXPECT_EQ(m.cpu.hl, 0x0000);
    EXPECT_EQ(m.cpu.f, fl("ZN"));
}

TEST(Z80Ed, NegateAllEncodings) {
    struct neg_case { uint8_t a, result, f; };
    const neg_case cases[] = {
        {0x00, 0x00, fl("ZN")},
        {0x80, 0x80, fl("SPNC")},
        {0x01, 0xFF, fl("SHNC")},
        {0x10, 0xF0, fl("SNC")},
    };
    for (uint8_t op : {0x44, 0x4C, 0x54, 0x5C, 0x64, 0x6C, 0x74, 0x7C}) {
        for (const neg_case &t : cases) {
            machine m;
            m.cpu.a = t.a;
            m.code({0xED, op});
            m.step();
            EXPECT_EQ(m.cpu.a, t.result) << "op " << int(op);
            EXPECT_EQ(flag_names(m.cpu.f), flag_names(t.f)) << "op " << int(op) << " a " << int(t.a);
            EXPECT_EQ(m.cpu.pc, 0x0102);
        }
    }
}

TEST(Z80Ed, InterruptAndRefreshRegistersAreJustStorage) {
    machine m;
    m.cpu.f = 0xD7;
    m.code({0xED, 0x5F});  // LD A,R after reset
    m.step();
    EXPECT_EQ(m.cpu.a, 0);
    EXPECT_EQ(m.cpu.f, 0xD7);

    m.cpu.a = 0x5A;
    m.code({0xED, 0x4F, 0x00, 0x00, 0x00, 0x3E, 0x00, 0xED, 0x5F});  // LD R,A; NOPs; LD A,0; LD A,R
    m.step(6);
    EXPECT_EQ(m.cpu.a, 0x5A);
    EXPECT_EQ(m.cpu.r, 0x5A);
    EXPECT_EQ(m.cpu.f, 0xD7);

    m.cpu.a = 0x3C;
    m.code({0xED, 0x47, 0x3E, 0x00, 0xED, 0x57});  // LD I,A; LD A,0; LD A,I
    m.step(3);
    EXPECT_EQ(m.cpu.i, 0x3C);
    EXPECT_EQ(m.cpu.a, 0x3C);
    EXPECT_EQ(m.cpu.f, 0xD7);
}

TEST(Z80Ed, NibbleRotates) {
    machine m;
    m.cpu.a = 0x84;
    m.cpu.hl = 0x3000;
    m.mem[0x3000] = 0x20;
    m.cpu.f = fl("ZHPNC");
    m.code({0xED, 0x67});  // RRD
    m.step();
    EXPECT_EQ(m.cpu.a, 0x80);
    EXPECT_EQ(m.mem[0x3000], 0x42);
    EXPECT_EQ(m.cpu.f, fl("SC"));

    m.cpu.a = 0x12;
    m.mem[0x3000] = 0x34;
    m.cpu.f = 0;
    m.code({0xED, 0x6F});  // RLD
    m.step();
    EXPECT_EQ(m.cpu.a, 0x13);
    EXPECT_EQ(m.mem[0x3000], 0x42);
    EXPECT_EQ(m.cpu.f, fl(""));  // 0x13 has three bits set

    m.cpu.a = 0x00;
    m.mem[0x3000] = 0x05;
    m.code({0xED, 0x6F});  // RLD moving a zero nibble into A
    m.step();
    EXPECT_EQ(m.cpu.a, 0x00);
    EXPECT_EQ(m.mem[0x3000], 0x50);
    EXPECT_EQ(m.cpu.f, fl("ZP"));
}

/*---------------------------------------------------------------------------
  DD and FD arms
---------------------------------------------------------------------------*/

TEST(Z80Index, IndexedAddressTakesSignedDisplacementAndWraps) {
    machine m;
    m.cpu.ix = 0x4000;
    m.code({0xDD, 0x36, 0x80, 0x5A});  // LD (IX-128),0x5A
    m.step();
    EXPECT_EQ(m.mem[0x3F80], 0x5A);
    EXPECT_EQ(m.cpu.pc, 0x0104);

    m.cpu.ix = 0xFFF0;
    m.code({0xDD, 0x36, 0x20, 0xA5});  // LD (IX+32),0xA5 -> 0x0010
    m.step();
    EXPECT_EQ(m.mem[0x0010], 0xA5);

    m.cpu.iy = 0x0005;
    m.code({0xFD, 0x36, 0xF0, 0x77});  // LD (IY-16),0x77 -> 0xFFF5
    m.step();
    EXPECT_EQ(m.mem[0xFFF5], 0x77);
}

TEST(Z80Index, PlainHAndLAgainstTheIndexedOperand) {
    machine m;
    m.cpu.ix = 0x4000;
    m.cpu.hl = 0x1234;
    m.code({0xDD, 0x74, 0x01,    // LD (IX+1),H
            0xDD, 0x75, 0x02,    // LD (IX+2),L
            0xDD, 0x66, 0x03});  // LD H,(IX+3)
    m.mem[0x4003] = 0x99;
    m.step(3);
    EXPECT_EQ(m.mem[0x4001], 0x12);
    EXPECT_EQ(m.mem[0x4002], 0x34);
    EXPECT_EQ(m.cpu.h, 0x99);
    EXPECT_EQ(m.cpu.ix, 0x4000);
    EXPECT_EQ(m.cpu.pc, 0x0109);
}

TEST(Z80Index, LoadsWithIndexHalves) {
    machine m;
    m.cpu.ix = 0xA1B2;
    m.cpu.bc = 0x0C0D;
    m.code({0xDD, 0x44,          // LD B,IXH
            0xDD, 0x65,          // LD IXH,IXL
            0xDD, 0x7D,          // LD A,IXL
            0xDD, 0x41,          // LD B,C (plain)
            0xFD, 0x26, 0x77,    // LD IYH,0x77
            0xFD, 0x2E, 0x88});  // LD IYL,0x88
    m.step();
    EXPECT_EQ(m.cpu.b, 0xA1);
    m.step();
    EXPECT_EQ(m.cpu.ix, 0xB2B2);
    m.step();
    EXPECT_EQ(m.cpu.a, 0xB2);
    m.step();
    EXPECT_EQ(m.cpu.b, 0x0D);
    m.step(2);
    EXPECT_EQ(m.cpu.iy, 0x7788);
    EXPECT_EQ(m.cpu.ix, 0xB2B2);
    EXPECT_EQ(m.cpu.hl, 0);
    EXPECT_EQ(m.cpu.pc, 0x0100 + 14);
}

TEST(Z80Index, ArithmeticOperands) {
    machine m;
    m.cpu.ix = 0x4000;
    m.cpu.b = 0x01;
    m.mem[0x3FFF] = 0x10;
    m.code({0xDD, 0x84,          // ADD A,IXH
            0xDD, 0x80,          // ADD A,B
            0xDD, 0x86, 0xFF,    // ADD A,(IX-1)
            0xDD, 0xBD});        // CP IXL
    m.step();
    EXPECT_EQ(m.cpu.a, 0x40);
    EXPECT_EQ(m.cpu.pc, 0x0102);
    m.step();
    EXPECT_EQ(m.cpu.a, 0x41);
    m.step();
    EXPECT_EQ(m.cpu.a, 0x51);
    EXPECT_EQ(m.cpu.pc, 0x0107);
    m.step();
    EXPECT_EQ(m.cpu.a, 0x51);
    EXPECT_EQ(m.cpu.f & (FLAG_N | FLAG_Z), FLAG_N);
}

TEST(Z80Index, SixteenBitOperations) {
    machine m;
    m.cpu.ix = 0x8000;
    m.code({0xDD, 0x29});  // ADD IX,IX
    m.step();
    EXPECT_EQ(m.cpu.ix, 0x0000);
    EXPECT_EQ(m.cpu.f & FLAG_C, FLAG_C);
    EXPECT_EQ(m.cpu.hl, 0);

    m.cpu.ix = 0xFFFF;
    m.cpu.f = 0x55;
    m.code({0xDD, 0x23});  // INC IX
    m.step();
    EXPECT_EQ(m.cpu.ix, 0x0000);
    EXPECT_EQ(m.cpu.f, 0x55);

    m.cpu.iy = 0x1000;
    m.cpu.sp = 0x0234;
    m.code({0xFD, 0x39, 0xFD, 0x2B});  // ADD IY,SP; DEC IY
    m.step(2);
    EXPECT_EQ(m.cpu.iy, 0x1233);

    m.code({0xFD, 0x21, 0x34, 0x12,    // LD IY,0x1234
            0xFD, 0x22, 0xFF, 0xFF,    // LD (0xFFFF),IY
            0xDD, 0x2A, 0xFF, 0xFF});  // LD IX,(0xFFFF)
    m.cpu.ix = 0x5555;
    m.step();
    EXPECT_EQ(m.cpu.iy, 0x1234);
    EXPECT_EQ(m.cpu.ix, 0x5555);
    m.step();
    EXPECT_EQ(m.mem[0xFFFF], 0x34);
    EXPECT_EQ(m.mem[0x0000], 0x12);
    m.step();
    EXPECT_EQ(m.cpu.ix, 0x1234);
    EXPECT_EQ(m.cpu.pc, 0x010C);
}

TEST(Z80Index, PushIxPopIyCopies) {
    machine m;
    m.cpu.sp = 0x8000;
    m.cpu.ix = 0xBEEF;
    m.code({0xDD, 0xE5, 0xFD, 0xE1});
    m.step();
    EXPECT_EQ(m.mem[0x7FFF], 0xBE);
    EXPECT_EQ(m.mem[0x7FFE], 0xEF);
    m.step();
    EXPECT_EQ(m.cpu.iy, 0xBEEF);
    EXPECT_EQ(m.cpu.sp, 0x8000);
    EXPECT_EQ(m.cpu.pc, 0x0104);
}

TEST(Z80Index, IncrementAndDecrement) {
    machine m;
    m.cpu.iy = 0x2000;
    m.mem[0x2005] = 0x7F;
    m.cpu.ix = 0x00FF;
    m.code({0xFD, 0x34, 0x05,    // INC (IY+5)
            0xDD, 0x2C,          // INC IXL
            0xDD, 0x25,          // DEC IXH
            0xFD, 0x35, 0x05});  // DEC (IY+5)
    m.step();
    EXPECT_EQ(m.mem[0x2005], 0x80);
    EXPECT_EQ(m.cpu.f, fl("SHP"));
    EXPECT_EQ(m.cpu.pc, 0x0103);
    m.step();
    EXPECT_EQ(m.cpu.ix, 0x0000);  // IXL wraps alone, IXH untouched
    EXPECT_EQ(m.cpu.f, fl("ZH"));
    m.step();
    EXPECT_EQ(m.cpu.ix, 0xFF00);
    m.step();
    EXPECT_EQ(m.mem[0x2005], 0x7F);
    EXPECT_EQ(m.cpu.pc, 0x010A);
}

// The index register a prefix names, and the one it leaves alone.
struct index_prefix {
    uint8_t prefix;
    uint16_t z80_t::*xy;
    uint16_t z80_t::*other;
};
const index_prefix index_prefixes[] = {{0xDD, &z80_t::ix, &z80_t::iy}, {0xFD, &z80_t::iy, &z80_t::ix}};

// JP (XY), LD SP,XY and EX (SP),XY do what their HL forms do, with the index
// register in place of HL: F, HL and the other index register stay.
TEST(Z80Index, JumpStackPointerAndExchangeThroughXY) {
    for (const index_prefix &t : index_prefixes) {
        SCOPED_TRACE(int(t.prefix));
        machine m;
        m.cpu.af = 0x12D7;
        m.cpu.hl = 0x4444;
        m.cpu.*t.other = 0x5555;
        m.cpu.sp = 0xFFFF;
        m.cpu.*t.xy = 0x1234;
        m.mem[0x1234] = 0x99;

        m.code({t.prefix, 0xE9});  // JP (XY): to the register's value, no memory read
        z80_t expect = m.cpu;
        expect.pc = 0x1234;
        m.step();
        EXPECT_TRUE(same_registers(m.cpu, expect));

        m.code({t.prefix, 0xF9});  // LD SP,XY
        expect = m.cpu;
        expect.sp = 0x1234;
        expect.pc = 0x0102;
        m.step();
        EXPECT_TRUE(same_registers(m.cpu, expect));

        m.cpu.sp = 0xFFFF;  // EX (SP),XY with the word across the top
        m.mem[0xFFFF] = 0xCD;
        m.mem[0x0000] = 0xAB;
        m.code({t.prefix, 0xE3});
        expect = m.cpu;
        expect.*t.xy = 0xABCD;
        expect.pc = 0x0102;
        m.step();
        EXPECT_TRUE(same_registers(m.cpu, expect));
        EXPECT_EQ(m.mem[0xFFFF], 0x34);
        EXPECT_EQ(m.mem[0x0000], 0x12);
    }
}

/*---------------------------------------------------------------------------
  Programs shaped like the CP/M software that uses these instructions
---------------------------------------------------------------------------*/

// A program that leaves with RST 0 goes through the jump at 0x0000 to the
// BIOS's warm boot, with its work done and the return address pushed.
TEST(Z80Programs, RestartZeroWarmBoots) {
    machine m;
    m.poke(0x0000, {0xC3, 0x03, 0xFA});  // JP 0FA03h: the warm boot entry
    m.poke(0xFA03, {0x3E, 0x57,          // LD A,'W'
                    0x32, 0x00, 0x80,    // LD (8000h),A
                    0x76});              // HALT
    m.code({0x31, 0x00, 0x90,            // LD SP,9000h
            0x3E, 0x2A,                  // LD A,2Ah
            0x32, 0x01, 0x80,            // LD (8001h),A: the program's last work
            0xC7});                      // RST 0
    m.cpu.f = 0xA5;
    EXPECT_EQ(m.run(), "Unimplemented HALT\n");
    EXPECT_EQ(m.cpu.pc, 0xFA08);
    EXPECT_EQ(m.mem[0x8001], 0x2A);
    EXPECT_EQ(m.mem[0x8000], 'W');
    EXPECT_EQ(m.cpu.sp, 0x8FFE);
    EXPECT_EQ(m.mem[0x8FFF], 0x01);
    EXPECT_EQ(m.mem[0x8FFE], 0x09);
    EXPECT_EQ(m.cpu.f, 0xA5);
}

// A runtime's dispatch: the routine's address comes from a table, goes
// through the stack into the index register, and JP (XY) reaches it.
TEST(Z80Programs, DispatchThroughATableWithJumpXY) {
    for (const index_prefix &t : index_prefixes) {
        SCOPED_TRACE(int(t.prefix));
        const uint8_t pp = t.prefix;
        machine m;
        m.cpu.*t.other = 0x5555;
        m.code({0x31, 0x00, 0x90,         // LD SP,9000h
                0x3E, 0x02,               // LD A,2
                0xCD, 0x00, 0x02,         // CALL dispatch
                0x32, 0x00, 0x80,         // LD (8000h),A
                0x3E, 0x00,               // LD A,0
                0xCD, 0x00, 0x02,         // CALL dispatch
                0x32, 0x01, 0x80,         // LD (8001h),A
                0x76});                   // HALT
        m.poke(0x0200, {0x87,             // dispatch: ADD A,A
                        0x5F,             // LD E,A
                        0x16, 0x00,       // LD D,0
                        0x21, 0x00, 0x03, // LD HL,table
                        0x19,             // ADD HL,DE
                        0x5E,             // LD E,(HL)
                        0x23,             // INC HL
                        0x56,             // LD D,(HL)
                        0xD5,             // PUSH DE
                        pp, 0xE1,         // POP XY
                        pp, 0xE9});       // JP (XY)
        m.poke(0x0300, {0x00, 0x04, 0x10, 0x04, 0x20, 0x04});  // table: 0400h 0410h 0420h
        m.poke(0x0400, {0x3E, 0x0A, 0xC9});                    // LD A,10; RET
        m.poke(0x0410, {0x3E, 0x0B, 0xC9});                    // LD A,11; RET
        m.poke(0x0420, {0x3E, 0x0C, 0xC9});                    // LD A,12; RET
        EXPECT_EQ(m.run(), "Unimplemented HALT\n");
        EXPECT_EQ(m.cpu.pc, 0x0113);
        EXPECT_EQ(m.mem[0x8000], 0x0C);
        EXPECT_EQ(m.mem[0x8001], 0x0A);
        EXPECT_EQ(m.cpu.*t.xy, 0x0400);
        EXPECT_EQ(m.cpu.*t.other, 0x5555);
        EXPECT_EQ(m.cpu.sp, 0x9000);
    }
}

// A compiled program's own stack: LD SP,XY switches to it and back, and a
// routine takes the byte after its CALL with EX (SP),XY, returning past it
// with the caller's index register as it was.
TEST(Z80Programs, StackSwitchAndInlineArgumentThroughXY) {
    for (const index_prefix &t : index_prefixes) {
        SCOPED_TRACE(int(t.prefix));
        const uint8_t pp = t.prefix;
        machine m;
        m.cpu.*t.other = 0x5555;
        m.code({0x31, 0x00, 0x90,         // LD SP,9000h
                0x21, 0x00, 0x80,         // LD HL,8000h
                0x22, 0x10, 0x80,         // LD (8010h),HL: the output pointer
                0xED, 0x73, 0xF0, 0x80,   // LD (80F0h),SP: the caller's stack
                pp, 0x21, 0x00, 0xA0,     // LD XY,0A000h
                pp, 0xF9,                 // LD SP,XY: the private stack
                0xCD, 0x00, 0x02,         // CALL put
                'A',                      //   its argument
                0xCD, 0x00, 0x02,         // CALL put
                'B',                      //   its argument
                pp, 0x2A, 0xF0, 0x80,     // LD XY,(80F0h)
                pp, 0xF9,                 // LD SP,XY: back on the caller's stack
                0x76});                   // HALT
        m.poke(0x0200, {pp, 0xE3,         // put: EX (SP),XY: XY -> the argument
                        pp, 0x7E, 0x00,   // LD A,(XY+0)
                        pp, 0x23,         // INC XY
                        pp, 0xE3,         // EX (SP),XY: return past it
                        0x2A, 0x10, 0x80, // LD HL,(8010h)
                        0x77,             // LD (HL),A
                        0x23,             // INC HL
                        0x22, 0x10, 0x80, // LD (8010h),HL
                        0xC9});           // RET
        EXPECT_EQ(m.run(), "Unimplemented HALT\n");
        EXPECT_EQ(m.cpu.pc, 0x0121);
        EXPECT_EQ(m.mem[0x8000], 'A');
        EXPECT_EQ(m.mem[0x8001], 'B');
        EXPECT_EQ(m.cpu.sp, 0x9000);
        EXPECT_EQ(m.cpu.*t.xy, 0x9000);
        EXPECT_EQ(m.cpu.*t.other, 0x5555);
        // The calls used the private stack, never the caller's.
        EXPECT_EQ(m.mem[0x9FFF], 0x01);
        EXPECT_EQ(m.mem[0x9FFE], 0x1B);
        EXPECT_EQ(m.mem[0x8FFF], 0x00);
        EXPECT_EQ(m.mem[0x8FFE], 0x00);
    }
}

// A debugger's breakpoint: RST 38h in place of an instruction reaches the
// debugger through the jump at 0x0038; it sees the registers and where the
// program stopped, and returns to the instruction after the breakpoint.
TEST(Z80Programs, BreakpointThroughRestart38hReturnsToTheCaller) {
    machine m;
    m.poke(0x0038, {0xC3, 0x00, 0x03});  // JP debugger
    m.code({0x31, 0x00, 0x90,            // LD SP,9000h
            0x11, 0x00, 0x80,            // LD DE,8000h
            0x06, 0x03,                  // LD B,3
            0xAF,                        // XOR A
            0x3C,                        // loop: INC A
            0xFF,                        // RST 38h: the breakpoint
            0x10, 0xFC,                  // DJNZ loop
            0x76});                      // HALT
    m.poke(0x0300, {0x12,                // debugger: LD (DE),A
                    0x13,                // INC DE
                    0xE1,                // POP HL: where the program stopped
                    0xE5,                // PUSH HL
                    0x22, 0x10, 0x80,    // LD (8010h),HL
                    0xC9});              // RET: go on
    EXPECT_EQ(m.run(), "Unimplemented HALT\n");
    EXPECT_EQ(m.cpu.pc, 0x010D);
    EXPECT_EQ(m.mem[0x8000], 1);
    EXPECT_EQ(m.mem[0x8001], 2);
    EXPECT_EQ(m.mem[0x8002], 3);
    EXPECT_EQ(m.mem[0x8010], 0x0B);
    EXPECT_EQ(m.mem[0x8011], 0x01);
    EXPECT_EQ(m.cpu.b, 0);
    EXPECT_EQ(m.cpu.sp, 0x9000);
}

/*---------------------------------------------------------------------------
  DD CB and FD CB arms: only F and the indexed byte change
---------------------------------------------------------------------------*/

TEST(Z80IndexCb, OperationsOnTheIndexedByte) {
    machine m;
    m.cpu.ix = 0x4000;
    m.cpu.iy = 0x0005;
    m.cpu.af = 0x1100;
    m.cpu.bc = 0x2233;
    m.mem[0x4005] = 0xFE;
    m.mem[0x3FFE] = 0x81;
    m.mem[0xFFF5] = 0x03;
    m.code({0xDD, 0xCB, 0x05, 0x46,    // BIT 0,(IX+5)
            0xDD, 0xCB, 0x05, 0x40,    // BIT 0,(IX+5), z = 0 form
            0xDD, 0xCB, 0xFE, 0x06,    // RLC (IX-2)
            0xFD, 0xCB, 0xF0, 0x3E,    // SRL (IY-16)
            0xFD, 0xCB, 0xF0, 0xC6,    // SET 0,(IY-16)
            0xFD, 0xCB, 0xF0, 0x86});  // RES 0,(IY-16)
    z80_t regs = m.cpu;
    m.step();
    EXPECT_EQ(m.cpu.f, fl("ZH"));
    EXPECT_EQ(m.mem[0x4005], 0xFE);
    EXPECT_EQ(m.cpu.pc, 0x0104);
    m.cpu.f = 0;
    m.step();
    EXPECT_EQ(m.cpu.f, fl("ZH"));
    m.step();
    EXPECT_EQ(m.mem[0x3FFE], 0x03);
    EXPECT_EQ(m.cpu.f, fl("PC"));
    m.step();
    EXPECT_EQ(m.mem[0xFFF5], 0x01);
    EXPECT_EQ(m.cpu.f, fl("C"));
    m.step();
    EXPECT_EQ(m.mem[0xFFF5], 0x01);
    m.mem[0xFFF5] = 0x02;
    m.step();
    EXPECT_EQ(m.mem[0xFFF5], 0x02);
    EXPECT_EQ(m.cpu.f, fl("C"));
    regs.pc = 0x0118;
    regs.f = m.cpu.f;
    EXPECT_TRUE(same_registers(m.cpu, regs));
}

}  // namespace
