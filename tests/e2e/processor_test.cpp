// The processor as the real programs run it: a BIOS image of a few Z80
// bytes written to a file, an empty system image, and what comes out on
// standard output, standard error and in the exit status.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

using bytes = std::vector<int>;

std::string image(const bytes &code) {
    std::string s;
    for (int v : code) s.push_back(static_cast<char>(v & 0xFF));
    return s;
}

bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// LD A,c; OUT (1),A for each character.
bytes print(const std::string &text) {
    bytes out;
    for (unsigned char c : text) out = out + bytes{0x3E, c, 0xD3, 0x01};
    return out;
}

struct run_result {
    process_result r;
    std::string message;  // standard error without cpmbox-fast's figures line
};

// Runs the BIOS at 0xFA00 with an empty system image.
run_result run_bios(const char *program, const bytes &bios) {
    temp_dir dir;
    write_file(dir.file("bios.bin"), image(bios));
    write_file(dir.file("empty.bin"), "");
    run_result out;
    out.r = run_process({program, "-s", dir.file("bios.bin"), "-m", dir.file("empty.bin")}, "", 30000,
                        dir.path());
    out.message = out.r.err;
    const size_t figures = out.message.find(" instructions in ");
    if (std::string(program) == cpmbox_fast_bin() && figures != std::string::npos) {
        const size_t line = out.message.rfind('\n', figures);
        out.message.erase(line == std::string::npos ? 0 : line + 1);
    }
    return out;
}

const char *const programs[] = {cpmbox_bin(), cpmbox_fast_bin()};

// Under both programs the BIOS prints text and ends at a HALT.
void expect_text_then_halt(const bytes &bios, const std::string &text) {
    for (const char *program : programs) {
        SCOPED_TRACE(program);
        const run_result out = run_bios(program, bios);
        EXPECT_EQ(out.r.out, text);
        EXPECT_EQ(out.message, TEST_PROGRAM_END);
        EXPECT_EQ(out.r.exit_status, 1);
    }
}

// A loop over a zero-terminated string: LD HL; LD A,(HL); OR A; JR Z; OUT;
// INC HL; JR back, then HALT.
TEST(ProcessorBinary, BiosPrintsStringThroughConsolePort) {
    const std::string text = "Hello from the Z80.";
    bytes bios = {0x21, 0x0D, 0xFA,  // FA00 LD HL,FA0D
                  0x7E,              // FA03 LD A,(HL)
                  0xB7,              // FA04 OR A
                  0x28, 0x05,        // FA05 JR Z,FA0C
                  0xD3, 0x01,        // FA07 OUT (1),A
                  0x23,              // FA09 INC HL
                  0x18, 0xF7,        // FA0A JR FA03
                  0x76};             // FA0C HALT
    for (unsigned char c : text) bios.push_back(c);  // FA0D
    bios.push_back(0);
    expect_text_then_halt(bios, text);
}

// Decimal output of 1234 by repeated 16-bit subtraction: CALL/RET, SBC HL,DE,
// ADD HL,DE, INC, OR and JR NC together.
TEST(ProcessorBinary, BiosComputesAndPrintsANumber) {
    const bytes bios = {
        0x31, 0x00, 0xF0,   // FA00 LD SP,F000
        0x21, 0xD2, 0x04,   // FA03 LD HL,1234
        0x11, 0x10, 0x27,   // FA06 LD DE,10000
        0xCD, 0x24, 0xFA,   // FA09 CALL digit
        0x11, 0xE8, 0x03,   // FA0C LD DE,1000
        0xCD, 0x24, 0xFA,   // FA0F CALL digit
        0x11, 0x64, 0x00,   // FA12 LD DE,100
        0xCD, 0x24, 0xFA,   // FA15 CALL digit
        0x11, 0x0A, 0x00,   // FA18 LD DE,10
        0xCD, 0x24, 0xFA,   // FA1B CALL digit
        0x7D,               // FA1E LD A,L
        0xC6, 0x30,         // FA1F ADD A,'0'
        0xD3, 0x01,         // FA21 OUT (1),A
        0x76,               // FA23 HALT
        0x3E, 0x2F,         // FA24 digit: LD A,'0'-1
        0x3C,               // FA26 INC A
        0xB7,               // FA27 OR A
        0xED, 0x52,         // FA28 SBC HL,DE
        0x30, 0xFA,         // FA2A JR NC,FA26
        0x19,               // FA2C ADD HL,DE
        0xD3, 0x01,         // FA2D OUT (1),A
        0xC9,               // FA2F RET
    };
    expect_text_then_halt(bios, "01234");
}

// Puts code at offset from 0xFA00 in the image; the gap is HALTs, so a
// jump that goes astray stops at once.
void place(bytes &image, size_t offset, const bytes &code) {
    if (image.size() < offset + code.size()) image.resize(offset + code.size(), 0x76);
    for (size_t k = 0; k < code.size(); k++) image[offset + k] = code[k];
}

// The restarts and the index-register jumps as programs use them: a
// breakpoint through RST 38h that returns, a jump through IY, a private stack
// set with LD SP,IX, an inline argument taken with EX (SP),IX, and the way
// out through RST 0 and the jump at 0x0000.
TEST(ProcessorBinary, RestartsAndIndexJumpsRun) {
    bytes bios = {0x31, 0x00, 0xF0,        // FA00 LD SP,F000h
                  0x3E, 0xC3,              // FA03 LD A,0C3h (JP)
                  0x32, 0x00, 0x00,        // FA05 LD (0000h),A
                  0x32, 0x38, 0x00,        // FA08 LD (0038h),A
                  0x21, 0x80, 0xFA,        // FA0B LD HL,boot
                  0x22, 0x01, 0x00,        // FA0E LD (0001h),HL
                  0x21, 0x90, 0xFA,        // FA11 LD HL,breakpoint
                  0x22, 0x39, 0x00};       // FA14 LD (0039h),HL
    bios = bios + print("a") +             // FA17
           bytes{0xFF,                     // FA1B RST 38h
                 0xFD, 0x21, 0xA0, 0xFA,   // FA1C LD IY,FAA0h
                 0xFD, 0xE9};              // FA20 JP (IY)
    place(bios, 0x80, print("e") + bytes{0x76});  // FA80 boot: HALT
    place(bios, 0x90, print("b") + bytes{0xC9});  // FA90 breakpoint: RET
    place(bios, 0xA0, print("c") +                // FAA0
                          bytes{0xDD, 0x21, 0x00, 0xE0,  // FAA4 LD IX,E000h
                                0xDD, 0xF9,              // FAA8 LD SP,IX
                                0xCD, 0xB0, 0xFA,        // FAAA CALL put
                                'd',                     // FAAD its argument
                                0xC7});                  // FAAE RST 0
    place(bios, 0xB0, {0xDD, 0xE3,                // FAB0 put: EX (SP),IX
                       0xDD, 0x7E, 0x00,          // LD A,(IX+0)
                       0xD3, 0x01,                // OUT (1),A
                       0xDD, 0x23,                // INC IX
                       0xDD, 0xE3,                // EX (SP),IX
                       0xC9});                    // RET
    expect_text_then_halt(bios, "abcde");
}

// Every kind of stop ends the program with its message on standard error
// and status 1; what the BIOS printed before is all there is on standard
// output.
struct stop_case {
    const char *name;
    bytes code;
    const char *message;
};

const stop_case stop_cases[] = {
    {"HALT", {0x76}, "Unimplemented HALT\n"},
    {"IM 1", {0xED, 0x56}, "Unimplemented IM (2f)\n"},
    {"IM 2", {0xED, 0x5E}, "Unimplemented IM (30)\n"},
    {"INI", {0xED, 0xA2}, "Unimplemented INI\n"},
    {"OTIR", {0xED, 0xB3}, "Unimplemented OTIR\n"},
    {"unknown port read", {0x3E, 0x12, 0xDB, 0x20}, "Unknown IO port read: 20 (upper: 12)\n"},
    {"unknown port write", {0x3E, 0x41, 0xD3, 0x20}, "Unknown IO port write: 20 (upper: 41) (value: 41)\n"},
    {"OUT (C),r to an unknown port",
     {0x01, 0x99, 0x12, 0x16, 0x41, 0xED, 0x51},  // LD BC,1299h; LD D,41h; OUT (C),D
     "Unknown IO port write: 99 (upper: 12) (value: 41)\n"},
    {"disk command 3", {0x3E, 0x03, 0xD3, 0x15}, "Unhandled virtual disk IO: 03\n"},
    {"ED 71", {0xED, 0x71}, "Unhandled ED opcode: 71 [x=1 z=1 (y=6 | q=0 p=3)]\n"},
    {"DD EB", {0xDD, 0xEB}, "Unhandled DD opcode: eb [x=3 z=3 (y=5 | q=1 p=2)]\n"},
    {"RST 38h under FD", {0xFD, 0xFF}, "Unhandled FD opcode: ff [x=3 z=7 (y=7 | q=1 p=3)]\n"},
    {"FD CB d C7", {0xFD, 0xCB, 0x05, 0xC7}, "Unhandled FDCB opcode: c7 [x=3 z=7 y=0]\n"},
    {"DD 76", {0xDD, 0x76}, "Unimplemented HALT\n"},
};

TEST(ProcessorBinary, StopsWithTheirMessages) {
    for (const stop_case &t : stop_cases) {
        for (const char *program : programs) {
            SCOPED_TRACE(std::string(t.name) + " in " + program);
            const run_result out = run_bios(program, print("ok") + t.code);
            EXPECT_EQ(out.r.out, "ok");
            EXPECT_EQ(out.message, t.message);
            EXPECT_EQ(out.r.exit_status, 1);
            EXPECT_FALSE(out.r.timed_out);
        }
    }
}

// cpmbox-fast counts the instructions it ran before a stop: the stopping
// instruction is not one of them, and each repetition of LDIR is one.
TEST(ProcessorBinary, FastRunnerCountsInstructions) {
    const bytes bios = {0x21, 0x00, 0x80,  // LD HL,8000
                        0x11, 0x00, 0x90,  // LD DE,9000
                        0x01, 0x05, 0x00,  // LD BC,5
                        0xED, 0xB0,        // LDIR: five calls
                        0x76};
    const run_result out = run_bios(cpmbox_fast_bin(), bios);
    EXPECT_EQ(out.r.exit_status, 1);
    EXPECT_EQ(out.r.err.rfind(std::string(TEST_PROGRAM_END) + "8 instructions in ", 0), 0u) << out.r.err;
}

}  // namespace
