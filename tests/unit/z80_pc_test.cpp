// z80_execute_at, the form the run loops use: pc goes in and the next pc
// comes out, and the register file's pc is written only where something
// outside the processor can look at it (an I/O port, a stop).  Everything
// else an instruction does is what z80_execute does with the same code.

#include "z80_harness.h"

namespace {

// A value no case leaves in pc, to tell a stored pc from one left alone.
constexpr uint16_t STALE_PC = 0x4321;

struct next_case {
    const char *what;
    uint16_t at;
    std::vector<uint8_t> code;
    uint16_t next;  // the low 16 bits of what comes back
};

// SP at 0x8000 holds 0x1234 for the returns; BC = 2 so LDIR goes on.
const next_case next_cases[] = {
    {"NOP", 0x0100, {0x00}, 0x0101},
    {"LD HL,nn", 0x0100, {0x21, 0x34, 0x12}, 0x0103},
    {"LD (IX+d),n", 0x0100, {0xDD, 0x36, 0x05, 0x77}, 0x0104},
    {"SLA E", 0x0100, {0xCB, 0x23}, 0x0102},
    {"RLC (IY+d)", 0x0100, {0xFD, 0xCB, 0x01, 0x06}, 0x0104},
    {"JP nn", 0x0100, {0xC3, 0x00, 0x20}, 0x2000},
    {"JR back", 0x0100, {0x18, 0xFC}, 0x00FE},
    {"JR back across 0", 0x0000, {0x18, 0xF0}, 0xFFF2},
    {"JR forward across 0xFFFF", 0xFFF0, {0x18, 0x7F}, 0x0071},
    {"CALL nn", 0x0100, {0xCD, 0x00, 0x30}, 0x3000},
    {"RST 38h", 0x0100, {0xFF}, 0x0038},
    {"RET", 0x0100, {0xC9}, 0x1234},
    {"JP (HL)", 0x0100, {0xE9}, 0x5678},
    {"JP (IX)", 0x0100, {0xDD, 0xE9}, 0x9ABC},
    {"LDIR, going on", 0x0100, {0xED, 0xB0}, 0x0100},
    {"NOP at the top of memory", 0xFFFF, {0x00}, 0x0000},
    {"LD BC,nn across the top", 0xFFFE, {0x01, 0x11, 0x22}, 0x0001},
};

void setup(machine &m) {
    m.cpu.sp = 0x8000;
    m.poke(0x8000, {0x34, 0x12});
    m.cpu.hl = 0x5678;
    m.cpu.ix = 0x9ABC;
    m.cpu.iy = 0x6000;
    m.cpu.bc = 2;
    m.cpu.de = 0x7000;
}

}  // namespace

TEST(Z80ExecuteAt, HandsBackTheNextAddressAndLeavesPcAlone) {
    for (const next_case &t : next_cases) {
        SCOPED_TRACE(t.what);
        machine via_pc, via_regs;
        for (machine *m : {&via_pc, &via_regs}) {
            setup(*m);
            m->code(t.at, t.code);
        }
        via_pc.cpu.pc = STALE_PC;
        const unsigned next = z80_execute_at(&via_pc.cpu, via_pc.mem.data(), t.at);
        EXPECT_EQ(next & 0xFFFF, t.next);
        EXPECT_EQ(via_pc.cpu.pc, STALE_PC);

        via_regs.step();
        EXPECT_EQ(via_regs.cpu.pc, t.next);
        via_regs.cpu.pc = STALE_PC;
        EXPECT_TRUE(same_registers(via_pc.cpu, via_regs.cpu));
        EXPECT_TRUE(via_pc.mem == via_regs.mem);
    }
}

// What comes back is handed in again as it is, also when it has run past
// 0xFFFF: a run of NOPs over the top of memory goes on at 0x0000.
TEST(Z80ExecuteAt, TheNextAddressGoesBackInAsItIs) {
    machine m;
    m.code(0xFFFE, {0x00, 0x00});
    m.poke(0x0000, {0x3E, 0x5A});  // LD A,5Ah
    unsigned pc = 0xFFFE;
    for (int k = 0; k < 3; k++) pc = z80_execute_at(&m.cpu, m.mem.data(), pc);
    EXPECT_EQ(pc & 0xFFFF, 0x0002u);
    EXPECT_EQ(m.cpu.a, 0x5A);
}

namespace {

struct seen_case {
    const char *what;
    std::vector<uint8_t> code;
    const char *message;
};

// Each ends in a stop, the port accesses through the port map's own stop for
// a port it does not have; the register file must name the instruction.
const seen_case seen_cases[] = {
    {"HALT", {0x76}, "Unimplemented HALT\n"},
    {"IM 1", {0xED, 0x56}, "Unimplemented IM (2f)\n"},
    {"INIR", {0xED, 0xB2}, "Unimplemented INIR\n"},
    {"ED catch-all", {0xED, 0x00}, "Unhandled ED opcode: 00 [x=0 z=0 (y=0 | q=0 p=0)]\n"},
    {"DD catch-all", {0xDD, 0x00}, "Unhandled DD opcode: 00 [x=0 z=0 (y=0 | q=0 p=0)]\n"},
    {"FD HALT", {0xFD, 0x76}, "Unimplemented HALT\n"},
    {"DD CB catch-all", {0xDD, 0xCB, 0x00, 0x00}, "Unhandled DDCB opcode: 00 [x=0 z=0 y=0]\n"},
    {"IN A,(n)", {0xDB, 0x77}, "Unknown IO port read: 77 (upper: 00)\n"},
    {"OUT (n),A", {0xD3, 0x77}, "Unknown IO port write: 77 (upper: 00) (value: 00)\n"},
    {"OUT (C),B", {0xED, 0x41}, "Unknown IO port write: 77 (upper: 00) (value: 00)\n"},
};

}  // namespace

TEST(Z80ExecuteAt, StopsAndPortsSeeTheInstructionsAddress) {
    for (const seen_case &t : seen_cases) {
        SCOPED_TRACE(t.what);
        machine m;
        m.code(0x0300, t.code);
        m.cpu.c = 0x77;
        m.cpu.pc = STALE_PC;
        const std::string message =
            panic_message([&] { z80_execute_at(&m.cpu, m.mem.data(), 0x0300); });
        EXPECT_EQ(message, t.message);
        EXPECT_EQ(m.cpu.pc, 0x0300);
    }
}
