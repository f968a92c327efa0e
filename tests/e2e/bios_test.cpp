// The BIOS (cbios.bin) driven through its jump table by small system images
// of our own, run in the real cpmbox-fast: each image calls BIOS entries,
// prints what they return in hex and ends with HALT.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace {

const char SIGN_ON[] = "64K CP/M 2.2 (cpmbox BIOS 1.0)";
// The ibm-3740 geometry written out here, not taken from the machine map
// that the BIOS is assembled with, so that these tests check the map too.
const int SECTOR = 128;
const int DISK_BYTES = 77 * 26 * SECTOR;

// Far more than any of the images needs; a runaway image stops here instead
// of hanging the test.
const char INSTRUCTION_LIMIT[] = "5000000";

process_result run_system(const std::string &image, const std::vector<std::string> &disks = {},
                          const std::string &input = "") {
    std::vector<std::string> argv = {cpmbox_fast_bin(), "-n", INSTRUCTION_LIMIT,
                                     "-s", guest_file("cbios.bin"),
                                     "-m", test_guest_file(image)};
    argv.insert(argv.end(), disks.begin(), disks.end());
    return run_process(argv, input, 120000);
}

// The image ran to its final HALT (and not into the instruction limit or
// some other fatal message).
void expect_finished(const process_result &r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(TEST_PROGRAM_END), std::string::npos) << r.err;
}

std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = out.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < out.size()) lines.push_back(out.substr(start));
            return lines;
        }
        lines.push_back(out.substr(start, end - start));
        start = end + 2;
    }
}

unsigned hex_value(const std::string &text) { return (unsigned)std::stoul(text, nullptr, 16); }

std::vector<unsigned> hex_bytes(const std::string &text) {
    std::vector<unsigned> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(hex_value(text.substr(i, 2)));
    return bytes;
}

std::vector<unsigned> hex_words(const std::string &text) {
    std::vector<unsigned> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(hex_value(word));
    return words;
}

std::string require_prefix(const std::string &line, const std::string &prefix) {
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << line;
    return line.size() >= prefix.size() ? line.substr(prefix.size()) : "";
}

unsigned word_at(const std::vector<unsigned> &bytes, size_t offset) {
    return bytes.at(offset) | bytes.at(offset + 1) << 8;
}

std::string disk_of(char fill) { return std::string(DISK_BYTES, fill); }

size_t offset_of(int track, int sector) { return (size_t)(26 * track + sector - 1) * SECTOR; }

const unsigned SKEW6[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21,
                            2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};

// Cold start: the sign-on, page zero, the stack BOOT hands over, the
// character devices, how deep each entry digs into the caller's stack, and
// IX, IY and the alternate set surviving calls of every entry.
TEST(Bios, BootPageZeroAndCharacterDevices) {
    process_result r = run_system("bios_boot.bin", {}, "\xC1zqw");
    expect_finished(r);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;

    EXPECT_EQ(lines[0], SIGN_ON);

    // C = 0 and a stack of the BIOS's own, high enough for a few pushes
    // without leaving the BIOS area.
    std::string regs = require_prefix(lines[1], "C=00 SP=");
    unsigned sp = hex_value(regs);
    EXPECT_GT(sp, 0xFA40u) << regs;

    EXPECT_EQ(lines[2], "P0=C303FA0000C306EC");  // JP WBOOT, IOBYTE 0, A: user 0, JP BDOS

    // 0xC1 arrives with bit 7 cleared; LIST and PUNCH wrote nothing.
    EXPECT_EQ(lines[3], "CONIN=41 CONST=FF CONIN=7A READER=1A LISTST=FF");

    // CONST CONIN CONOUT LIST PUNCH READER HOME SELDSK SETTRK SETSEC SETDMA
    // READ LISTST SECTRAN; CONOUT wrote its '*' in passing.
    std::string depth = require_prefix(lines[4], "DEPTH=");
    ASSERT_EQ(depth.find('*'), depth.find_last_of('*'));
    ASSERT_NE(depth.find('*'), std::string::npos);
    depth.erase(depth.find('*'), 1);
    std::vector<unsigned> used = hex_words(depth);
    ASSERT_EQ(used.size(), 14u) << depth;
    for (unsigned bytes : used) {
        EXPECT_GE(bytes, 2u) << depth;  // the call's own return address
        EXPECT_LE(bytes, 8u) << depth;
    }

    // '.' is the CONOUT made while the registers were loaded.
    EXPECT_EQ(lines[5], ".REGS=1122 3344 5566 7788 99AA BBC5");
}

struct region {
    const char *what;
    unsigned start, size;
};

// The tables CP/M reads: a DPH per drive and none for drive 4, one DPB with
// the ibm-3740 parameters, the skew-6 table behind SECTRAN, SECTRAN without a
// table.  The buffers the BDOS owns must neither overlap each other, the
// tables or the cold-start stack, nor anything the BIOS needs: after they are
// filled with 0xAA the tables read the same and a sector transfer still works.
TEST(Bios, DiskTablesAndBuffers) {
    process_result r = run_system("bios_tables.bin");
    expect_finished(r);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u + 1 + 8 + 1 + 8 + 1) << r.out;
    EXPECT_EQ(lines[0], SIGN_ON);
    unsigned sp = hex_value(require_prefix(lines[1], "SP="));

    std::vector<std::string> block(lines.begin() + 2, lines.begin() + 10);
    std::vector<std::string> again(lines.begin() + 11, lines.begin() + 19);
    EXPECT_EQ(lines[10], "FILLED");
    EXPECT_EQ(block, again);
    EXPECT_EQ(lines[19], "SYS=00 SAME");

    std::vector<region> regions = {{"boot stack", sp - 16, 16}};
    unsigned xlt = 0, dirbuf = 0, dpb = 0;
    for (int d = 0; d < 4; d++) {
        std::string prefix = "D" + std::to_string(d) + "=";
        std::string rest = require_prefix(block[d], prefix);
        ASSERT_EQ(rest.size(), 4u + 1 + 32) << block[d];
        ASSERT_EQ(rest[4], ':');
        unsigned dph = hex_value(rest.substr(0, 4));
        std::vector<unsigned> bytes = hex_bytes(rest.substr(5));
        EXPECT_EQ(word_at(bytes, 2), 0u);
        EXPECT_EQ(word_at(bytes, 4), 0u);
        EXPECT_EQ(word_at(bytes, 6), 0u);
        if (d == 0) {
            xlt = word_at(bytes, 0);
            dirbuf = word_at(bytes, 8);
            dpb = word_at(bytes, 10);
        }
        EXPECT_EQ(word_at(bytes, 0), xlt) << "drives share the translate table";
        EXPECT_EQ(word_at(bytes, 8), dirbuf) << "drives share the directory buffer";
        EXPECT_EQ(word_at(bytes, 10), dpb) << "drives share the DPB";
        regions.push_back({"DPH", dph, 16});
        regions.push_back({"CSV", word_at(bytes, 12), 16});
        regions.push_back({"ALV", word_at(bytes, 14), 31});
    }
    regions.push_back({"XLT", xlt, 26});
    regions.push_back({"DIRBUF", dirbuf, 128});
    regions.push_back({"DPB", dpb, 15});
    for (size_t i = 0; i < regions.size(); i++) {
        const region &a = regions[i];
        EXPECT_GE(a.start, 0xFA33u) << a.what << " inside the jump table or below the BIOS";
        EXPECT_LE(a.start + a.size, 0x10000u) << a.what << " runs past 0xFFFF";
        for (size_t j = i + 1; j < regions.size(); j++) {
            const region &b = regions[j];
            EXPECT_TRUE(a.start + a.size <= b.start || b.start + b.size <= a.start)
                << a.what << " " << std::hex << a.start << " overlaps " << b.what << " " << b.start;
        }
    }

    EXPECT_EQ(block[4], "D4=0000");
    EXPECT_EQ(block[5], "DPB=1A00030700F2003F00C00010000200");

    std::vector<unsigned> physical = hex_words(require_prefix(block[6], "XLT="));
    ASSERT_EQ(physical.size(), 26u);
    for (int i = 0; i < 26; i++) EXPECT_EQ(physical[i], SKEW6[i]) << "logical " << i;

    EXPECT_EQ(block[7], "NOXLT=1234 0019");
}

// Sector transfers on drive B with write-back: the bytes land in the host
// file at (26 track + sector - 1) * 128 and nowhere else, read back the
// same, drive A stays a different disk, a failed SELDSK leaves the drive
// selected, and requests outside the geometry fail with 1 instead of
// touching some other sector (a 16-bit track or sector is not cut to 8 bits).
TEST(Bios, SectorWriteAndReadOnDriveB) {
    temp_dir dir;
    std::string image = dir.file("b.img");
    write_file(image, disk_of('\x3C'));

    process_result r = run_system("bios_rw.bin", {"-B", image});
    expect_finished(r);
    EXPECT_EQ(r.out, std::string(SIGN_ON) +
                         "\r\n"
                         "W=00\r\n"
                         "R=00 SAME\r\n"
                         "A=00 E5\r\n"
                         "B4=0000 R=00 SAME\r\n"
                         "LAST=00 R=00 SAME\r\n"
                         "BAD=01 01 01 01 01\r\n"
                         "WBAD=01 01\r\n");

    std::string pattern_a, pattern_b;
    for (int i = 0; i < SECTOR; i++) {
        pattern_a += (char)(0x11 + 7 * i);
        pattern_b += (char)(0xFF - i);
    }
    // Only the two sectors written change in the file; the system copy that
    // start-up put on the drive's system tracks stays in memory.
    std::string expected = disk_of('\x3C');
    expected.replace(offset_of(5, 9), SECTOR, pattern_a);
    expected.replace(offset_of(76, 26), SECTOR, pattern_b);

    std::string disk = read_file(image);
    ASSERT_EQ(disk.size(), (size_t)DISK_BYTES);
    for (size_t s = 0; s < (size_t)DISK_BYTES; s += SECTOR) {
        EXPECT_EQ(disk.substr(s, SECTOR), expected.substr(s, SECTOR))
            << "track " << s / SECTOR / 26 << " sector " << s / SECTOR % 26 + 1;
    }
}

// Warm start reloads the whole 0x1600 bytes from drive A's system tracks
// (garbled CCP area, BDOS area and last bytes all come back), rewrites both
// page-zero jumps, keeps IOBYTE and the drive/user byte, resets the DMA to
// 0x0080, and passes the drive/user byte in C, with a drive that does not
// exist replaced by A.
TEST(Bios, WarmStartReloadsSystem) {
    process_result r = run_system("bios_wboot.bin");
    expect_finished(r);
    EXPECT_EQ(r.out, std::string(SIGN_ON) +
                         "\r\n"
                         "BOOT C=00\r\n"
                         "WBOOT C=31 P0=C303FA9531C306EC PAT=ok ZERO=ok MARK=WBOOT-MARKER-OK!\r\n"
                         "DMA=00 E5 E5 00\r\n"
                         "WBOOT C=20 P0=C303FA9527C306EC PAT=ok ZERO=ok MARK=WBOOT-MARKER-OK!\r\n");
}

process_result run_tool(const std::vector<std::string> &argv) {
    process_result r = run_process(argv, "", 60000);
    EXPECT_EQ(r.exit_status, 0) << argv[0] << ": " << r.err;
    return r;
}

// A disk made by cpmtools reads through the BIOS's translate table: the
// directory entry cpmcp wrote is found, and the file's 30 records (blocks 2
// to 5, crossing from track 2 to track 3) come out in order.
TEST(Bios, ReadsFileWrittenByCpmtools) {
    temp_dir dir;
    std::string image = dir.file("a.img");
    std::string text;
    for (int rec = 0; rec < 30; rec++) {
        std::string line = "record " + std::to_string(rec) + " ";
        while (line.size() < SECTOR - 2) line += (char)('A' + (line.size() + rec) % 26);
        text += line + "\r\n";
    }
    write_file(dir.file("hello.txt"), text);
    run_tool({"/usr/bin/mkfs.cpm", "-f", "ibm-3740", image});
    run_tool({"/usr/bin/cpmcp", "-f", "ibm-3740", image, dir.file("hello.txt"), "0:hello.txt"});

    process_result r = run_system("bios_dir.bin", {"-a", image});
    expect_finished(r);
    EXPECT_EQ(r.out, std::string(SIGN_ON) + "\r\nFOUND 00 HELLO   TXT RC=1E\r\n" + text + "\r\nEND\r\n");
}

// The other direction: a file laid out with BIOS writes alone (directory
// sector and 16 data records, through the translate table) is what cpmtools
// finds on the written-back image.
TEST(Bios, WritesFileThatCpmtoolsReads) {
    temp_dir dir;
    std::string image = dir.file("a.img");
    run_tool({"/usr/bin/mkfs.cpm", "-f", "ibm-3740", image});

    process_result r = run_system("bios_mkfile.bin", {"-A", image});
    expect_finished(r);
    EXPECT_EQ(r.out, std::string(SIGN_ON) +
                         "\r\nW=0000 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\r\nEND\r\n");

    process_result ls = run_tool({"/usr/bin/cpmls", "-f", "ibm-3740", image});
    EXPECT_NE(ls.out.find("biosout.txt"), std::string::npos) << ls.out;
    run_tool({"/usr/bin/cpmcp", "-f", "ibm-3740", image, "0:biosout.txt", dir.file("out.txt")});
    std::string expected;
    for (int rec = 0; rec < 16; rec++) expected += std::string(SECTOR, (char)('a' + rec));
    EXPECT_EQ(read_file(dir.file("out.txt")), expected);
}

}  // namespace
