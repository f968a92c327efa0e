// Every class of instruction the machine does not emulate stops with its own
// message, and stops before anything is changed: registers and memory are
// exactly as they were.

#include "z80_harness.h"

namespace {

struct stop_case {
    std::vector<uint8_t> code;
    const char *message;
};

const stop_case stop_cases[] = {
    // unprefixed
    {{0x76}, "Unimplemented HALT\n"},
    // ED: IM prints the code of its mode (2d to 30), not the mode
    {{0xED, 0x46}, "Unimplemented IM (2d)\n"},
    {{0xED, 0x4E}, "Unimplemented IM (2e)\n"},
    {{0xED, 0x56}, "Unimplemented IM (2f)\n"},
    {{0xED, 0x5E}, "Unimplemented IM (30)\n"},
    {{0xED, 0x66}, "Unimplemented IM (2d)\n"},
    {{0xED, 0x6E}, "Unimplemented IM (2e)\n"},
    {{0xED, 0x76}, "Unimplemented IM (2f)\n"},
    {{0xED, 0x7E}, "Unimplemented IM (30)\n"},
    // ED: block input and output
    {{0xED, 0xA2}, "Unimplemented INI\n"},
    {{0xED, 0xAA}, "Unimplemented IND\n"},
    {{0xED, 0xB2}, "Unimplemented INIR\n"},
    {{0xED, 0xBA}, "Unimplemented INDR\n"},
    {{0xED, 0xA3}, "Unimplemented OUTI\n"},
    {{0xED, 0xAB}, "Unimplemented OUTD\n"},
    {{0xED, 0xB3}, "Unimplemented OTIR\n"},
    {{0xED, 0xBB}, "Unimplemented OTDR\n"},
    // ED catch-all: opcode, x, z, then y, q, p
    {{0xED, 0x71}, "Unhandled ED opcode: 71 [x=1 z=1 (y=6 | q=0 p=3)]\n"},  // OUT (C),0
    {{0xED, 0x78}, "Unhandled ED opcode: 78 [x=1 z=0 (y=7 | q=1 p=3)]\n"},  // IN A,(C)
    {{0xED, 0x70}, "Unhandled ED opcode: 70 [x=1 z=0 (y=6 | q=0 p=3)]\n"},
    {{0xED, 0x40}, "Unhandled ED opcode: 40 [x=1 z=0 (y=0 | q=0 p=0)]\n"},
    {{0xED, 0x45}, "Unhandled ED opcode: 45 [x=1 z=5 (y=0 | q=0 p=0)]\n"},  // RETN
    {{0xED, 0x4D}, "Unhandled ED opcode: 4d [x=1 z=5 (y=1 | q=1 p=0)]\n"},  // RETI
    {{0xED, 0x77}, "Unhandled ED opcode: 77 [x=1 z=7 (y=6 | q=0 p=3)]\n"},
    {{0xED, 0x7F}, "Unhandled ED opcode: 7f [x=1 z=7 (y=7 | q=1 p=3)]\n"},
    {{0xED, 0x00}, "Unhandled ED opcode: 00 [x=0 z=0 (y=0 | q=0 p=0)]\n"},
    {{0xED, 0x3F}, "Unhandled ED opcode: 3f [x=0 z=7 (y=7 | q=1 p=3)]\n"},
    {{0xED, 0x80}, "Unhandled ED opcode: 80 [x=2 z=0 (y=0 | q=0 p=0)]\n"},
    {{0xED, 0xA4}, "Unhandled ED opcode: a4 [x=2 z=4 (y=4 | q=0 p=2)]\n"},
    {{0xED, 0xBF}, "Unhandled ED opcode: bf [x=2 z=7 (y=7 | q=1 p=3)]\n"},
    {{0xED, 0xCB}, "Unhandled ED opcode: cb [x=3 z=3 (y=1 | q=1 p=0)]\n"},
    {{0xED, 0xED}, "Unhandled ED opcode: ed [x=3 z=5 (y=5 | q=1 p=2)]\n"},
    {{0xED, 0xFF}, "Unhandled ED opcode: ff [x=3 z=7 (y=7 | q=1 p=3)]\n"},
    // DD and FD catch-all
    // the neighbours of the index forms that run (E1 E3 E5 E9 F9)
    {{0xDD, 0xEB}, "Unhandled DD opcode: eb [x=3 z=3 (y=5 | q=1 p=2)]\n"},  // EX DE,HL
    {{0xFD, 0xD9}, "Unhandled FD opcode: d9 [x=3 z=1 (y=3 | q=1 p=1)]\n"},  // EXX
    {{0xDD, 0xC9}, "Unhandled DD opcode: c9 [x=3 z=1 (y=1 | q=1 p=0)]\n"},  // RET
    {{0xFD, 0xF1}, "Unhandled FD opcode: f1 [x=3 z=1 (y=6 | q=0 p=3)]\n"},  // POP AF
    {{0xDD, 0xFF}, "Unhandled DD opcode: ff [x=3 z=7 (y=7 | q=1 p=3)]\n"},  // RST 38h
    {{0xFD, 0xC7}, "Unhandled FD opcode: c7 [x=3 z=7 (y=0 | q=0 p=0)]\n"},  // RST 0
    {{0xDD, 0x00}, "Unhandled DD opcode: 00 [x=0 z=0 (y=0 | q=0 p=0)]\n"},
    {{0xDD, 0xDD}, "Unhandled DD opcode: dd [x=3 z=5 (y=3 | q=1 p=1)]\n"},  // prefixes do not chain
    {{0xDD, 0xFD}, "Unhandled DD opcode: fd [x=3 z=5 (y=7 | q=1 p=3)]\n"},
    {{0xDD, 0xED}, "Unhandled DD opcode: ed [x=3 z=5 (y=5 | q=1 p=2)]\n"},
    {{0xFD, 0xDD}, "Unhandled FD opcode: dd [x=3 z=5 (y=3 | q=1 p=1)]\n"},
    {{0xDD, 0x01}, "Unhandled DD opcode: 01 [x=0 z=1 (y=0 | q=0 p=0)]\n"},  // LD BC,nn
    {{0xDD, 0x27}, "Unhandled DD opcode: 27 [x=0 z=7 (y=4 | q=0 p=2)]\n"},
    {{0xDD, 0x3E}, "Unhandled DD opcode: 3e [x=0 z=6 (y=7 | q=1 p=3)]\n"},  // LD A,n
    {{0xFD, 0x3C}, "Unhandled FD opcode: 3c [x=0 z=4 (y=7 | q=1 p=3)]\n"},  // INC A
    {{0xFD, 0xC3}, "Unhandled FD opcode: c3 [x=3 z=3 (y=0 | q=0 p=0)]\n"},
    {{0xFD, 0xC1}, "Unhandled FD opcode: c1 [x=3 z=1 (y=0 | q=0 p=0)]\n"},  // POP BC
    {{0xFD, 0xFE}, "Unhandled FD opcode: fe [x=3 z=6 (y=7 | q=1 p=3)]\n"},
    // HALT under an index prefix stops like the plain HALT
    {{0xDD, 0x76}, "Unimplemented HALT\n"},
    {{0xFD, 0x76}, "Unimplemented HALT\n"},
    // DD CB and FD CB catch-all: opcode (byte 3), x, z, y
    {{0xDD, 0xCB, 0x05, 0x00}, "Unhandled DDCB opcode: 00 [x=0 z=0 y=0]\n"},
    {{0xFD, 0xCB, 0x05, 0xC7}, "Unhandled FDCB opcode: c7 [x=3 z=7 y=0]\n"},
    {{0xDD, 0xCB, 0x05, 0x87}, "Unhandled DDCB opcode: 87 [x=2 z=7 y=0]\n"},
    {{0xDD, 0xCB, 0xFF, 0x3F}, "Unhandled DDCB opcode: 3f [x=0 z=7 y=7]\n"},
    {{0xFD, 0xCB, 0x80, 0xFD}, "Unhandled FDCB opcode: fd [x=3 z=5 y=7]\n"},
};

// Distinctive values everywhere, so a stray write would show.
void fill(machine &m) {
    m.cpu.af = 0x12D7;
    m.cpu.bc = 0x3456;
    m.cpu.de = 0x789A;
    m.cpu.hl = 0x4000;
    m.cpu.ix = 0x5000;
    m.cpu.iy = 0x6000;
    m.cpu.sp = 0x8000;
    m.cpu.af_alt = 0x1111;
    m.cpu.bc_alt = 0x2222;
    m.cpu.de_alt = 0x3333;
    m.cpu.hl_alt = 0x4444;
    m.cpu.i = 0x55;
    m.cpu.r = 0x66;
    m.cpu.iff1 = m.cpu.iff2 = 1;
    for (size_t k = 0; k < m.mem.size(); k++) m.mem[k] = static_cast<uint8_t>(k * 7 + 3);
}

TEST(Z80Stops, EveryNotEmulatedInstructionStopsUntouched) {
    for (const stop_case &t : stop_cases) {
        SCOPED_TRACE(t.message);
        machine m;
        fill(m);
        m.code(0x0200, t.code);
        const z80_t regs = m.cpu;
        const auto mem = m.mem;
        EXPECT_EQ(m.stop(), t.message);
        EXPECT_TRUE(same_registers(m.cpu, regs));
        EXPECT_TRUE(m.mem == mem);
    }
}

// The same stops at the top of memory, where the window wraps.
TEST(Z80Stops, StopAcrossTheTopOfMemory) {
    machine m;
    m.cpu.iy = 0x1234;
    m.code(0xFFFE, {0xFD, 0xCB, 0x00, 0xC7});
    EXPECT_EQ(m.stop(), "Unhandled FDCB opcode: c7 [x=3 z=7 y=0]\n");
    EXPECT_EQ(m.cpu.pc, 0xFFFE);
}

// Every opcode of every page, on zeroed memory, either runs or stops with one
// of the messages of the processor or the port map.
TEST(Z80Stops, EveryOpcodeRunsOrStopsWithAKnownMessage) {
    const char *prefixes[] = {"Unimplemented ", "Unhandled ED opcode: ", "Unhandled DD opcode: ",
                              "Unhandled FD opcode: ", "Unhandled DDCB opcode: ",
                              "Unhandled FDCB opcode: ", "Unknown IO port "};
    const std::vector<std::vector<uint8_t>> pages = {{}, {0xCB}, {0xED}, {0xDD}, {0xFD}};
    for (const auto &page : pages) {
        for (unsigned op = 0; op < 256; op++) {
            if (page.empty() && op == 0xDB) continue;  // IN A,(0) would poll the console
            machine m;
            m.cpu.sp = 0x8000;
            std::vector<uint8_t> code = page;
            code.push_back(static_cast<uint8_t>(op));
            m.code(0x0200, code);
            const std::string message = panic_message([&] { m.step(); });
            if (message.empty()) continue;
            bool known = false;
            for (const char *p : prefixes) known = known || message.rfind(p, 0) == 0;
            EXPECT_TRUE(known) << message;
        }
    }
}

/*---------------------------------------------------------------------------
  IN and OUT hand the port, the upper byte and the value to the port map;
  an unknown port shows all three in its stop.
---------------------------------------------------------------------------*/

struct port_case {
    std::vector<uint8_t> code;
    uint8_t a, b, c, d;
    const char *message;
};

const port_case port_cases[] = {
    {{0xD3, 0x20}, 0x41, 0, 0, 0, "Unknown IO port write: 20 (upper: 41) (value: 41)\n"},
    {{0xDB, 0x02}, 0x33, 0, 0, 0, "Unknown IO port read: 02 (upper: 33)\n"},
    {{0xDB, 0x10}, 0x00, 0, 0, 0, "Unknown IO port read: 10 (upper: 00)\n"},
    {{0xD3, 0x00}, 0x07, 0, 0, 0, "Unknown IO port write: 00 (upper: 07) (value: 07)\n"},
    {{0xED, 0x51}, 0x00, 0x12, 0x20, 0x41, "Unknown IO port write: 20 (upper: 12) (value: 41)\n"},  // OUT (C),D
    {{0xED, 0x79}, 0x99, 0x34, 0x17, 0x00, "Unknown IO port write: 17 (upper: 34) (value: 99)\n"},  // OUT (C),A
    {{0xED, 0x49}, 0x00, 0x01, 0xFE, 0x00, "Unknown IO port write: fe (upper: 01) (value: fe)\n"},  // OUT (C),C
    {{0xD3, 0x15}, 0x03, 0, 0, 0, "Unhandled virtual disk IO: 03\n"},
};

TEST(Z80Stops, PortInstructionsReachThePortMap) {
    for (const port_case &t : port_cases) {
        SCOPED_TRACE(t.message);
        machine m;
        m.cpu.a = t.a;
        m.cpu.b = t.b;
        m.cpu.c = t.c;
        m.cpu.d = t.d;
        m.code(0x0200, t.code);
        const z80_t regs = m.cpu;
        EXPECT_EQ(m.stop(), t.message);
        EXPECT_TRUE(same_registers(m.cpu, regs));
    }
}

}  // namespace
