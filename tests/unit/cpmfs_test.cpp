// The file system of our disk format against cpmtools' ibm-3740: disks we
// build are what cpmtools reads (and fsck.cpm finds nothing wrong with),
// disks cpmtools builds are what we read; and what a directory written by
// anything at all reads as.
#include "cpmfs.h"
#include "host_files.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct shell_result {
    int status;
    std::string out;
};

shell_result shell(const std::string &command) {
    shell_result r{-1, ""};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
    r.status = pclose(p);
    return r;
}

cpmfs_file_t file(uint8_t user, const char *name11, const std::string &bytes, uint16_t attributes = 0) {
    cpmfs_file_t f;
    f.user = user;
    memcpy(f.name, name11, CPMFS_NAME);
    f.bytes.assign(bytes.begin(), bytes.end());
    f.attributes = attributes;
    return f;
}

std::string bytes_of(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; k++) s[k] = (char)(k * 7 + seed + k / 251);
    return s;
}

std::string padded(std::string s) {
    while (s.size() % CPMFS_RECORD) s += '\x1A';
    return s;
}

std::string empty_disk() { return std::string(CPMFS_DISK_SIZE, (char)0xE5); }

}  // namespace

// Disks we build: cpmls lists every file in its user area, cpmcp gives
// back each file's bytes (its last record padded with 1Ah), fsck.cpm has
// nothing to say, and cpmls -l shows R/O where we set it.
TEST(Cpmfs, BuiltDisksAreWhatCpmtoolsReads) {
    struct {
        const char *name;
        std::vector<cpmfs_file_t> files;
    } cases[] = {
        {"sizes around records, blocks and extents",
         {file(0, "EMPTY      ", ""), file(0, "ONE     BIN", bytes_of(1, 1)),
          file(0, "RECORD  BIN", bytes_of(128, 2)), file(0, "BLOCK   BIN", bytes_of(1025, 3)),
          file(0, "EXTENT  BIN", bytes_of(16384, 4)), file(0, "EXTENT1 BIN", bytes_of(16385, 5)),
          file(0, "BIG     BIN", bytes_of(100000, 6))}},
        {"user areas",
         {file(0, "A       TXT", "zero"), file(3, "A       TXT", "three"), file(15, "LAST    $$$", "15")}},
        // (cpmcp cannot read the last blocks of the disk, not even from a
        // disk it wrote itself: "Bad parameter".)
        {"a nearly full disk", {file(0, "FULL    DAT", bytes_of(236 * 1024, 7)), file(0, "LAST    DAT", "z")}},
        {"a full directory",
         [] {
             std::vector<cpmfs_file_t> v;
             for (int k = 0; k < 64; k++) {
                 char name[12];
                 snprintf(name, sizeof name, "F%-7dDAT", k);
                 v.push_back(file((uint8_t)(k % 16), name, bytes_of((size_t)k * 97, k)));
             }
             return v;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string disk = empty_disk();
        ASSERT_EQ(cpmfs_build(c.files, (uint8_t *)&disk[0]), 0);
        std::string image = dir.file("disk.img");
        write_file(image, disk);
        shell_result fsck = shell("fsck.cpm -f ibm-3740 -n '" + image + "'");
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        for (const auto &f : c.files) {
            char shown[16];
            cpmfs_show_name(f.name, shown, sizeof shown);
            std::string out = dir.file("out");
            std::remove(out.c_str());
            shell_result cp = shell("cpmcp -f ibm-3740 '" + image + "' '" + std::to_string(f.user) + ":" + shown +
                                    "' '" + out + "'");
            ASSERT_EQ(cp.status, 0) << shown << ": " << cp.out;
            // cpmcp leaves out the 1Ah padding of the last record.
            EXPECT_EQ(padded(read_file(out)), padded(std::string(f.bytes.begin(), f.bytes.end()))) << shown;
        }
        std::vector<cpmfs_file_t> back = cpmfs_read((const uint8_t *)disk.data());
        ASSERT_EQ(back.size(), c.files.size());
    }
    // R/O and SYS through the attribute bits.
    temp_dir dir;
    std::string disk = empty_disk();
    ASSERT_EQ(cpmfs_build({file(0, "LOCKED  TXT", "l", CPMFS_READ_ONLY), file(0, "FREE    TXT", "f")},
                          (uint8_t *)&disk[0]),
              0);
    write_file(dir.file("d.img"), disk);
    shell_result ls = shell("cpmls -f ibm-3740 -l '" + dir.file("d.img") + "'");
    EXPECT_NE(ls.out.find("r--"), std::string::npos) << ls.out;
    auto back = cpmfs_read((const uint8_t *)disk.data());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].attributes, 0);  // FREE.TXT
    EXPECT_EQ(back[1].attributes, CPMFS_READ_ONLY);
}

// More than the disk holds is refused, and the disk is left as it was.
TEST(Cpmfs, BuildRefusesWhatDoesNotFit) {
    struct {
        const char *name;
        std::vector<cpmfs_file_t> files;
        cpmfs_need_t need;
    } cases[] = {
        {"one block too many", {file(0, "A          ", bytes_of(241 * 1024 + 1, 0))}, {242, 16}},
        {"65 entries",
         [] {
             std::vector<cpmfs_file_t> v;
             for (int k = 0; k < 65; k++) v.push_back(file((uint8_t)(k % 16), "SAME       ", ""));
             return v;
         }(),
         {0, 65}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cpmfs_need_t need = cpmfs_need(c.files);
        EXPECT_EQ(need.blocks, c.need.blocks);
        EXPECT_EQ(need.entries, c.need.entries);
        std::string disk = empty_disk();
        EXPECT_EQ(cpmfs_build(c.files, (uint8_t *)&disk[0]), -1);
        EXPECT_EQ(disk, empty_disk());
    }
}

// Disks cpmtools builds: we read every file, in its user area, with its
// records.
TEST(Cpmfs, ReadsWhatCpmtoolsBuilds) {
    temp_dir dir;
    std::string image = dir.file("disk.img");
    ASSERT_EQ(shell("mkfs.cpm -f ibm-3740 '" + image + "'").status, 0);
    struct {
        std::string name;  // as cpmcp takes it
        uint8_t user;
        const char *name11;
        std::string bytes;
    } files[] = {
        {"0:small.txt", 0, "SMALL   TXT", "small"},
        {"0:noext", 0, "NOEXT      ", bytes_of(300, 1)},
        {"7:big.dat", 7, "BIG     DAT", bytes_of(70000, 2)},
        {"0:exact.bin", 0, "EXACT   BIN", bytes_of(32768, 3)},
    };
    for (const auto &f : files) {
        write_file(dir.file("in"), f.bytes);
        ASSERT_EQ(shell("cpmcp -f ibm-3740 '" + image + "' '" + dir.file("in") + "' " + f.name).status, 0);
    }
    std::string disk = read_file(image);
    ASSERT_LE(disk.size(), (size_t)CPMFS_DISK_SIZE);
    disk.resize(CPMFS_DISK_SIZE, (char)0xE5);  // mkfs.cpm writes up to the last track it formats
    std::vector<cpmfs_file_t> read = cpmfs_read((const uint8_t *)disk.data());
    ASSERT_EQ(read.size(), 4u);
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        bool found = false;
        for (const auto &r : read) {
            if (r.user != f.user || memcmp(r.name, f.name11, CPMFS_NAME) != 0) continue;
            found = true;
            size_t records = (f.bytes.size() + CPMFS_RECORD - 1) / CPMFS_RECORD;
            ASSERT_EQ(r.bytes.size(), records * CPMFS_RECORD);
            EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.begin() + f.bytes.size()), f.bytes);
            EXPECT_NE(r.first_block, 0);
        }
        EXPECT_TRUE(found);
    }
}

namespace {

// Where directory entry k of a disk lies (the skew table, as the BIOS has it).
size_t entry_at(int k) {
    static const int xlt[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21,
                                2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};
    int record = k / 4;
    return ((size_t)2 * 26 + xlt[record] - 1) * 128 + (size_t)(k % 4) * 32;
}

size_t block_at(int block) {
    static const int xlt[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21,
                                2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};
    int record = block * 8;
    return ((size_t)(2 + record / 26) * 26 + xlt[record % 26] - 1) * 128;
}

void put_entry(std::string *disk, int k, uint8_t user, const char *name11, uint8_t ex, uint8_t s2, uint8_t rc,
               std::vector<uint8_t> blocks) {
    std::string e(32, '\0');
    e[0] = (char)user;
    memcpy(&e[1], name11, 11);
    e[12] = (char)ex;
    e[14] = (char)s2;
    e[15] = (char)rc;
    for (size_t b = 0; b < blocks.size(); b++) e[16 + b] = (char)blocks[b];
    disk->replace(entry_at(k), 32, e);
}

}  // namespace

// Whatever a guest writes into the directory reads as files of bounded
// size: free entries and users above 15 are no files, an RC over 80h is a
// full extent, a block outside the data area is a hole of zeros, the first
// entry of an extent counts, a hole at the end is no part of the file.
// Holes take no bytes: only the records blocks hold are read.
TEST(Cpmfs, ReadsAnyDirectory) {
    std::string disk = empty_disk();
    for (int b = 2; b < 10; b++) disk.replace(block_at(b), 128, std::string(128, (char)('0' + b)));
    put_entry(&disk, 0, 0x20, "LABEL      ", 0, 0, 0, {});             // a CP/M 3 label
    put_entry(&disk, 1, 16, "USER16     ", 0, 0, 1, {2});
    put_entry(&disk, 2, 0, "BIGRC      ", 0, 0, 0xFF, {3});             // RC beyond 80h
    put_entry(&disk, 3, 0, "HOLE       ", 0, 0, 9, {250, 4});          // block 250 is off the disk
    put_entry(&disk, 4, 0, "TWICE      ", 0, 0, 1, {5});
    put_entry(&disk, 5, 0, "TWICE      ", 0, 0, 1, {6});                // the same extent again
    put_entry(&disk, 6, 1, "TAIL       ", 0, 0, 0x80, {7});             // 8 records held, 128 claimed
    put_entry(&disk, 7, 2, "FAR        ", 1, 0xF0, 1, {8});             // S2's high bits are not extents
    std::vector<cpmfs_file_t> files = cpmfs_read((const uint8_t *)disk.data());
    std::vector<std::pair<std::string, size_t>> got;
    for (const auto &f : files) got.push_back({std::to_string(f.user) + ":" + std::string(f.name, 11), (size_t)f.records * 128});
    std::vector<std::pair<std::string, size_t>> expected = {
        {"0:BIGRC      ", 8 * 128},   // the records its one block holds
        {"0:HOLE       ", 9 * 128},
        {"0:TWICE      ", 128},
        {"1:TAIL       ", 8 * 128},
        {"2:FAR        ", 129 * 128},  // extent 1: a hole of 128 records, then one
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(files[1].held, (std::vector<uint32_t>{8}));
    EXPECT_EQ(std::string(files[1].bytes.begin(), files[1].bytes.end()), std::string(128, '4'));
    EXPECT_EQ(files[4].held, (std::vector<uint32_t>{128}));
    EXPECT_EQ(files[4].bytes.size(), 128u);
    EXPECT_EQ(files[4].extents, (std::vector<uint16_t>{1}));
    EXPECT_FALSE(cpmfs_dense(files[1]));
    EXPECT_TRUE(cpmfs_dense(files[2]));
    EXPECT_EQ(std::string(files[2].bytes.begin(), files[2].bytes.end()), std::string(128, '5'));
    EXPECT_EQ(files[4].first_block, 8);
}

// Host names: which fold to a CP/M name, and the host name each CP/M name
// gets when the guest makes it.
TEST(Cpmfs, NamesBetweenHostAndGuest) {
    struct {
        const char *host;
        const char *cpm;  // nullptr: no CP/M name
    } to_cpm[] = {
        {"hello.txt", "HELLO   TXT"}, {"A", "A          "},     {"12345678.123", "12345678123"},
        {"Mixed.Ab", "MIXED   AB "}, {"$$$.SUB", "$$$     SUB"}, {"a-b!#.&@", "A-B!#   &@ "},
        {"123456789", nullptr},       {"a.1234", nullptr},       {".hidden", nullptr},
        {"a.b.c", nullptr},           {"trailing.", nullptr},    {"", nullptr},
        {"has space", nullptr},       {"under_s", nullptr},      {"a*b", nullptr},
        {"semi;", nullptr},           {"eq=.x", nullptr},        {"caf\xc3\xa9", nullptr},
    };
    for (const auto &c : to_cpm) {
        SCOPED_TRACE(c.host);
        char name[CPMFS_NAME];
        bool ok = cpmfs_name_from_host(c.host, name);
        EXPECT_EQ(ok, c.cpm != nullptr);
        if (ok && c.cpm) {
            EXPECT_EQ(std::string(name, CPMFS_NAME), c.cpm);
        }
    }
    struct {
        const char *cpm;
        const char *host;  // nullptr: not a name the folder can hold
    } to_host[] = {
        {"HELLO   TXT", "hello.txt"}, {"A          ", "a"},   {"$$$     SUB", "$$$.sub"},
        {"12345678123", "12345678.123"}, {"        TXT", nullptr}, {"A B     TXT", nullptr},
        {"lower   TXT", nullptr},     {"A/B     TXT", nullptr}, {"A\x01      TXT", nullptr},
        {"A.B        ", nullptr},     {"A       T X", nullptr},
    };
    for (const auto &c : to_host) {
        SCOPED_TRACE(c.cpm);
        char host[16];
        bool ok = cpmfs_host_name(c.cpm, host, sizeof host);
        EXPECT_EQ(ok, c.host != nullptr);
        if (ok && c.host) {
            EXPECT_STREQ(host, c.host);
        }
    }
}

// The directory is records 0 to 15 after the system tracks: these physical
// sectors of track 2 and no others.
TEST(Cpmfs, DirectorySectors) {
    std::vector<int> sectors;
    for (int t = 0; t < 77; t++)
        for (int s = 1; s <= 26; s++)
            if (cpmfs_directory_sector((uint8_t)t, (uint8_t)s)) sectors.push_back(t * 100 + s);
    EXPECT_EQ(sectors, (std::vector<int>{201, 202, 203, 205, 207, 208, 209, 211, 213, 214, 215, 217, 219, 221,
                                         223, 225}));
}

// The text rule both ways: which host files are LF text, and which guest
// files still are CP/M text on their way back.
TEST(Cpmfs, TextFilesBothWays) {
    auto v = [](const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    struct {
        const char *host;  // as the host has it
        bool text;
        const char *guest;  // the CP/M form, when text
    } in[] = {
        {"a\nb\n", true, "a\r\nb\r\n\x1a"},
        {"tab\tand form feed\f\n", true, "tab\tand form feed\f\r\n\x1a"},
        {"no end of line\nlast", true, "no end of line\r\nlast\x1a"},
        {"\n", true, "\r\n\x1a"},
        {"", false, ""},
        {"no line feed", false, ""},
        {"a CR\r\n", false, ""},
        {"a stray byte \x01\n", false, ""},
        {"a ^Z \x1a\n", false, ""},
        {"high \xe9\n", false, ""},
    };
    for (const auto &c : in) {
        SCOPED_TRACE(c.host);
        std::vector<uint8_t> out = v("untouched");
        EXPECT_EQ(cpmfs_text_from_host(v(c.host), &out), c.text);
        EXPECT_EQ(out, v(c.text ? c.guest : "untouched"));
    }
    auto record = [](std::string s, char fill) {
        while (s.size() % 128) s += fill;
        return s;
    };
    struct {
        std::string guest;
        bool text;
        std::string host;
    } back[] = {
        {record("a\r\nb\r\n\x1a", '\x1a'), true, "a\nb\n"},
        {record("a\r\nb\r\n\x1a", 'x'), true, "a\nb\n"},  // after the ^Z: ignored
        {std::string(126, 'x') + "\r\n" + record("\x1a", '\x1a'), true, std::string(126, 'x') + "\n"},  // the ^Z in a record of its own
        {record("a\nb\r\n\x1a", '\x1a'), false, ""},      // a lone LF
        {record("a\rb\r\n\x1a", '\x1a'), false, ""},      // a lone CR
        {record("a\r\n\x01\r\n\x1a", '\x1a'), false, ""}, // a stray byte
        {record("a\r\nb\r\n", ' '), false, ""},           // no ^Z
        {record("a\r\n\x1a", '\x1a') + record("more", '\x1a'), false, ""},  // records after the ^Z
    };
    for (const auto &c : back) {
        SCOPED_TRACE(c.guest.substr(0, 12));
        std::vector<uint8_t> out = v("untouched");
        EXPECT_EQ(cpmfs_text_to_host(v(c.guest), &out), c.text);
        EXPECT_EQ(out, v(c.text ? c.host : "untouched"));
    }
}
