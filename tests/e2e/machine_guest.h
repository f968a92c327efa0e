// Tiny BIOS images for the machine tests, written out as Z80 bytes so the
// tests need nothing but the emulator itself.  Each runs from 0xFA00.
#pragma once

#include "process.h"

#include <cstdint>
#include <string>
#include <vector>

namespace machine_guest {

using bytes = std::string;

inline bytes b(std::initializer_list<int> list) {
    bytes out;
    for (int v : list) {
        out.push_back((char)(uint8_t)v);
    }
    return out;
}

// LD A,n ; OUT (port),A
inline bytes out_imm(int port, int value) { return b({0x3E, value, 0xD3, port}); }

// Prints text through the console port.
inline bytes print(const std::string &text) {
    bytes out;
    for (char c : text) {
        out += out_imm(0x01, (uint8_t)c);
    }
    return out;
}

// Prints marker, then echoes every key back for ever: IN A,(1); OUT (1),A; JR.
inline bytes echo_bios(const std::string &marker = ">") {
    return print(marker) + b({0xDB, 0x01, 0xD3, 0x01, 0x18, 0xFA});
}

// Prints ">", then every key as two hex digits and a space, for ever; with
// halt_key, that key ends the run on HALT instead (a fatal stop).
inline bytes hex_echo_bios(int halt_key = -1) {
    bytes head = print(">");
    bytes check = halt_key < 0 ? "" : b({0xFE, halt_key, 0x20, 0x01, 0x76});  // CP n; JR NZ,+1; HALT
    int loop = (int)(20 + check.size());
    uint16_t nibble = (uint16_t)(0xFA00 + head.size() + loop);
    int lo = nibble & 0xFF, hi = nibble >> 8;
    // loop: IN A,(1); [check]; LD B,A; RRCA x4; CALL nibble; LD A,B; CALL nibble;
    //       LD A,' '; OUT (1),A; JR loop
    // nibble: AND 0Fh; ADD A,90h; DAA; ADC A,40h; DAA; OUT (1),A; RET
    return head + b({0xDB, 0x01}) + check +
           b({0x47, 0x0F, 0x0F, 0x0F, 0x0F, 0xCD, lo, hi, 0x78, 0xCD, lo, hi, 0x3E, 0x20, 0xD3, 0x01,
              0x18, 256 - loop, 0xE6, 0x0F, 0xC6, 0x90, 0x27, 0xCE, 0x40, 0x27, 0xD3, 0x01, 0xC9});
}

// Runs flat out for ever: JR $.
inline bytes spin_bios(const std::string &marker = "") { return print(marker) + b({0x18, 0xFE}); }

// Selects drive/track/sector and the transfer address 0x8000.
inline bytes select(int drive, int track, int sector) {
    return out_imm(0x10, drive) + out_imm(0x11, track) + out_imm(0x12, sector) +
           out_imm(0x13, 0x00) + out_imm(0x14, 0x80);
}

// Prints the disk status as a digit: IN A,(15h); ADD A,'0'; OUT (1),A.
inline bytes print_status() { return b({0xDB, 0x15, 0xC6, 0x30, 0xD3, 0x01}); }

// Reads one sector to 0x8000, prints the status digit, then the 128 bytes,
// for each (drive, track, sector) in turn, then stops on HALT.
struct sector_ref {
    int drive, track, sector;
};
inline bytes dump_bios(const std::vector<sector_ref> &sectors) {
    bytes out;
    for (const auto &s : sectors) {
        out += select(s.drive, s.track, s.sector) + out_imm(0x15, 1) + print_status();
        // LD HL,8000h; LD B,128; loop: LD A,(HL); OUT (1),A; INC HL; DJNZ loop
        out += b({0x21, 0x00, 0x80, 0x06, 0x80, 0x7E, 0xD3, 0x01, 0x23, 0x10, 0xFA});
    }
    return out + b({0x76});
}

// Fills 0x8000.. with value, writes it to the sector, prints the status
// digit and "W", then either stops on HALT or waits in a key-echo loop.
inline bytes write_bios(int drive, int track, int sector, int value, bool then_echo = false) {
    // LD HL,8000h; LD B,128; loop: LD (HL),n; INC HL; DJNZ loop
    bytes out = b({0x21, 0x00, 0x80, 0x06, 0x80, 0x36, value, 0x23, 0x10, 0xFB});
    out += select(drive, track, sector) + out_imm(0x15, 2) + print_status() + print("W");
    return out + (then_echo ? b({0xDB, 0x01, 0xD3, 0x01, 0x18, 0xFA}) : b({0x76}));
}

// The size of one disk image and the offset of a sector in it.
constexpr size_t DISK_BYTES = 256256;
inline size_t sector_offset(int track, int sector) { return (size_t)(26 * track + sector - 1) * 128; }

// A directory holding an empty system image "sys.bin" and the BIOS "bios.bin".
struct machine_dir {
    temp_dir dir;
    std::string sys = dir.file("sys.bin");
    std::string bios = dir.file("bios.bin");
    explicit machine_dir(const bytes &bios_code, const bytes &system = "") {
        write_file(sys, system);
        write_file(bios, bios_code);
    }
    std::vector<std::string> argv(const char *program, std::vector<std::string> rest = {}) const {
        std::vector<std::string> a = {program, "-m", sys, "-s", bios};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
};

}  // namespace machine_guest
