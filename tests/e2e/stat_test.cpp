// STAT.COM as a user meets it: the real program on disks made with
// cpmtools, run through our CCP and BDOS in a pseudo-terminal, its figures
// held against what cpmls and fsck.cpm say about the same image, and the
// attributes it sets read back with cpmls.  Other disk layouts come from a
// rewritten DPB (tests/guest/com/stat_dpb.s) over images that cpmtools made with a
// matching disk definition.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

#include "cpm_harness.h"
#include "process.h"

using namespace cpm_test;

namespace {

const int TRACK_BYTES = 26 * RECORD;

// A cpmtools disk format: the standard one, or one of ours defined in a
// diskdefs file in the directory the tools run in (cpmtools reads
// ./diskdefs instead of its own list when there is one).
struct disk_format {
    std::string name = FORMAT;
    std::string dir;  // where the tools run; empty for the standard format
};

process_result cpmtool(const disk_format &f, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {args[0], "-f", f.name};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    process_result r = run_process(argv, "", 60000, f.dir);
    EXPECT_EQ(r.exit_status, 0) << args[0] << ": " << r.err;
    return r;
}

// A freshly formatted image of `bytes` bytes holding the files.
void make_image(const temp_dir &dir, const disk_format &f, const std::string &image, long bytes,
                const std::vector<cpm_file> &files) {
    write_file(image, std::string((size_t)bytes, '\xE5'));
    cpmtool(f, {"/usr/bin/mkfs.cpm", image});
    std::string host = dir.file("to-disk.tmp");
    for (const auto &file : files) {
        write_file(host, file.bytes);
        cpmtool(f, {"/usr/bin/cpmcp", image, host, file.name});
    }
    std::remove(host.c_str());
}

// fsck.cpm's "N/M blocks": blocks in use (directory included) and all of them.
struct block_count {
    int used = -1, total = -1;
};
block_count fsck_blocks(const disk_format &f, const std::string &image) {
    std::string out = cpmtool(f, {"/usr/bin/fsck.cpm", "-n", image}).out;
    block_count b;
    size_t at = out.rfind(" blocks");
    size_t from = out.rfind(' ', at - 1);
    if (at == std::string::npos || from == std::string::npos ||
        sscanf(out.c_str() + from, " %d/%d", &b.used, &b.total) != 2)
        ADD_FAILURE() << "no block count in: " << out;
    return b;
}

// cpmls -D: kilobytes and records of each visible file, by "NAME.TYP".
struct listed {
    int kbytes = -1, records = -1;
};
std::map<std::string, listed> cpmls_sizes(const disk_format &f, const std::string &image) {
    std::map<std::string, listed> files;
    std::istringstream in(cpmtool(f, {"/usr/bin/cpmls", "-D", image}).out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 13 || line[8] != '.') continue;
        std::string name;
        for (char c : line.substr(0, 12))
            if (c != ' ') name += c;
        listed l;
        if (sscanf(line.c_str() + 12, " %dK %d", &l.kbytes, &l.records) == 2) files[name] = l;
    }
    return files;
}

// The mode column of `cpmls -l` ("-r--r--r--") and the attribute column
// of `cpmls -A` ("----s----") for one file.
std::string cpmls_column(const disk_format &f, const std::string &image, const std::string &opt,
                         const std::string &name) {
    std::istringstream in(cpmtool(f, {"/usr/bin/cpmls", opt, image, name}).out);
    std::string line, column;
    while (std::getline(in, line))
        if (line.size() > 10 && line.find(':') == std::string::npos) {
            std::istringstream(line) >> column;
            return column;
        }
    return "";
}

// The program as the build made it, padded to whole records so that every
// tool counts its records the same way.
std::string stat_com() {
    std::string bytes = read_file(guest_file("programs/STAT.COM"));
    bytes.resize((bytes.size() + RECORD - 1) / RECORD * RECORD, '\0');
    return bytes;
}

std::string records(int n, char fill) { return std::string((size_t)n * RECORD, fill); }

// What STAT printed for one command, up to the next prompt.  STAT starts
// every line with CR LF; a line break the CCP may put before a transient is
// left out.
std::string stat(cpm_session &s, const std::string &args) {
    std::string out = s.command(args.empty() ? "STAT" : "STAT " + args);
    if (out.compare(0, 4, "\r\n\r\n") == 0) out.erase(0, 2);
    return out;
}

// The screen for STAT's lines: each after CR LF, one more CR LF, the prompt.
std::string lines(const std::vector<std::string> &text) {
    std::string out;
    for (const auto &l : text) out += "\r\n" + l;
    if (!text.empty()) out += "\r\n";
    return out + "\r\nA>";
}

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// One row of the file table: Recs, Bytes, Ext, Acc, name; Size in front
// with $S.
struct row {
    std::string name;  // "A:NAME.TYP"
    int records, kbytes, extents;
    bool ro = false, sys = false;
};
std::string table_row(const row &r, bool size) {
    std::string name = r.sys ? "(" + r.name + ")" : r.name;
    return (size ? fmt("%6d", r.records) : "") +
           fmt("%5d%6dk%5d %s %s", r.records, r.kbytes, r.extents, r.ro ? "R/O" : "R/W",
               name.c_str());
}
const char HEADING[] = " Recs  Bytes  Ext Acc";
const char HEADING_SIZE[] = "  Size Recs  Bytes  Ext Acc";

// A drive's characteristics block from its layout.
struct layout {
    long blocks;         // DSM + 1
    int block_size;      // bytes
    int extent_mask;     // EXM
    int dir_entries;     // DRM + 1
    int checked;         // CKS * 4
    int sectors, reserved;
};
std::vector<std::string> dsk_block(char drive, const layout &l) {
    return {fmt("    %c: Drive Characteristics", drive),
            fmt("%5ld: 128 Byte Record Capacity", l.blocks * l.block_size / RECORD),
            fmt("%5ld: Kilobyte Drive  Capacity", l.blocks * l.block_size / 1024),
            fmt("%5d: 32  Byte Directory Entries", l.dir_entries),
            fmt("%5d: Checked  Directory Entries", l.checked),
            fmt("%5d: Records/ Extent", (l.extent_mask + 1) * 128),
            fmt("%5d: Records/ Block", l.block_size / RECORD),
            fmt("%5d: Sectors/ Track", l.sectors),
            fmt("%5d: Reserved Tracks", l.reserved)};
}
const layout IBM_3740 = {243, 1024, 0, 64, 64, 26, 2};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A layout of our own on the same 26-sector tracks, 2 of them reserved:
// the disk definition cpmtools reads it with, and the DPB that gives our
// BDOS the same view.  DSM and the extent mask follow from the image the
// way cpmtools works them out.
struct custom_layout {
    disk_format format;
    int block_size, dir_entries, checked_records;
    long blocks = 0;  // DSM + 1, from fsck.cpm once the image is made
    int extent_mask() const { return block_size / (blocks > 256 ? 2048 : 1024) - 1; }
    // the fifteen DPB bytes in hex, as SETDPB takes them
    std::string dpb() const {
        int block_records = block_size / RECORD, shift = 0;
        while ((1 << shift) < block_records) shift++;
        int dir_blocks = (dir_entries * 32 + block_size - 1) / block_size;
        int al = (0xFFFF0000u >> dir_blocks) & 0xFFFF;
        int dsm = (int)blocks - 1, drm = dir_entries - 1;
        return fmt("1A 00 %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X 02 00", shift,
                   block_records - 1, extent_mask(), dsm & 0xFF, dsm >> 8, drm & 0xFF, drm >> 8,
                   al >> 8, al & 0xFF, checked_records & 0xFF, checked_records >> 8);
    }
    layout figures() const {
        return {blocks, block_size, extent_mask(), dir_entries, checked_records * 4, 26, 2};
    }
};

custom_layout define_layout(const temp_dir &dir, int tracks, int block_size, int dir_entries,
                            int checked_records) {
    write_file(dir.file("diskdefs"),
               fmt("diskdef statlayout\n  seclen 128\n  tracks %d\n  sectrk 26\n"
                   "  blocksize %d\n  maxdir %d\n  skew 6\n  boottrk 2\n  os 2.2\nend\n",
                   tracks, block_size, dir_entries));
    return {{"statlayout", dir.path()}, block_size, dir_entries, checked_records};
}

// Boots with the image in A: and SETDPB on a standard disk in B:, and
// gives drive A: the layout.
void use_layout(cpm_session &s, const custom_layout &l) {
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(s.command("B:SETDPB " + l.dpb()).find("DPB?"), std::string::npos);
}

}  // namespace

// STAT, STAT d:, STAT afn and STAT afn $S on the standard disk: the free
// space as fsck.cpm counts it, one row per file in name order (not the
// directory's) with the records and kilobytes cpmls gives, a file of
// several extents, a name with a blank type, SYS files in parentheses, R/O
// files, other users' files left out; drives B: logged in by STAT B:.
TEST(Stat, FreeSpaceAndFileTable) {
    temp_dir dir;
    disk_format std_format;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_image(dir, std_format, a, 77 * TRACK_BYTES,
               {{"0:STAT.COM", stat_com()},
                {"0:ZED.TXT", records(3, 'z')},
                {"0:BIG.DAT", records(300, 'b')},  // three extents
                {"0:PIP.COM", records(58, 'p')},
                {"0:NOTYPE", records(1, 'n')},
                {"0:AB.COM", records(9, 'a')},  // sorts before ABC.COM
                {"0:ABC.COM", records(17, 'c')},
                {"3:OTHER.TXT", records(2, 'o')}});
    make_image(dir, std_format, b, 77 * TRACK_BYTES, {{"0:ONB.TXT", records(20, 'x')}});
    std::map<std::string, listed> on_a = cpmls_sizes(std_format, a);
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, a, "s", "0:pip.com"});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, a, "r", "0:abc.com"});
    block_count fa = fsck_blocks(std_format, a), fb = fsck_blocks(std_format, b);
    ASSERT_EQ(fa.total, 243);
    std::string free_a = std::to_string(fa.total - fa.used) + "k";
    std::string free_b = std::to_string(fb.total - fb.used) + "k";

    auto file = [&](const std::string &name, int extents) {
        const listed &l = on_a[name];
        EXPECT_GT(l.records, 0) << name << " not listed by cpmls";
        return row{"A:" + name, l.records, l.kbytes, extents};
    };
    row ab = file("AB.COM", 1), abc = file("ABC.COM", 1), big = file("BIG.DAT", 3),
        notype = file("NOTYPE.", 1), pip = file("PIP.COM", 1), st = file("STAT.COM", 1),
        zed = file("ZED.TXT", 1);
    abc.ro = true;
    pip.sys = true;
    EXPECT_EQ(big.records, 300);

    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(stat(s, ""), lines({"A: R/W, Space: " + free_a}));
    EXPECT_EQ(stat(s, "*.*"),
              lines({HEADING, table_row(ab, false), table_row(abc, false), table_row(big, false),
                     table_row(notype, false), table_row(pip, false), table_row(st, false),
                     table_row(zed, false), "Bytes Remaining On A: " + free_a}));
    EXPECT_EQ(stat(s, "a*.* $S"),
              lines({HEADING_SIZE, table_row(ab, true), table_row(abc, true),
                     "Bytes Remaining On A: " + free_a}));
    EXPECT_EQ(stat(s, "????????.TXT"),
              lines({HEADING, table_row(zed, false), "Bytes Remaining On A: " + free_a}));
    EXPECT_EQ(stat(s, "OTHER.TXT"), lines({"File Not Found"}));
    EXPECT_EQ(stat(s, "B:"), lines({"Bytes Remaining On B: " + free_b}));
    EXPECT_EQ(stat(s, ""), lines({"A: R/W, Space: " + free_a, "B: R/W, Space: " + free_b}));
    EXPECT_EQ(stat(s, "b:*.txt"),
              lines({HEADING, "   20     3k    1 R/W B:ONB.TXT", "Bytes Remaining On B: " + free_b}));
    s.quit();
}

// $R/O, $R/W, $SYS and $DIR change every matching file of the current
// user, one line per change, and keep the other attribute bits; cpmls sees
// the result on the image.  Several indicators in one command; the wrong
// word, a bad delimiter and no match change nothing.
TEST(Stat, SetsAttributes) {
    temp_dir dir;
    disk_format std_format;
    std::string a = dir.file("a.img");
    make_image(dir, std_format, a, 77 * TRACK_BYTES,
               {{"0:STAT.COM", stat_com()},
                {"0:ONE.COM", records(200, '1')},  // two extents, both change
                {"0:TWO.COM", records(1, '2')},
                {"0:DATA.TXT", records(1, 'd')},
                {"1:ONE.COM", records(1, 'u')}});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, a, "1", "0:two.com"});  // F1', kept
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(stat(s, "*.COM $R/O"),
              lines({"A:ONE.COM set to R/O", "A:STAT.COM set to R/O", "A:TWO.COM set to R/O"}));
    EXPECT_EQ(stat(s, "T*.COM $SYS $R/W"), lines({"A:TWO.COM set to SYS", "A:TWO.COM set to R/W"}));
    EXPECT_EQ(stat(s, "DATA.TXT $SYS"), lines({"A:DATA.TXT set to SYS"}));
    EXPECT_EQ(stat(s, "DATA.TXT $DIR"), lines({"A:DATA.TXT set to DIR"}));
    int stat_records = (int)(stat_com().size() / RECORD);
    EXPECT_EQ(stat(s, "*.COM $S"),
              lines({HEADING_SIZE, "   200  200    25k    2 R/O A:ONE.COM",
                     fmt("%6d%5d     4k    1 R/O A:STAT.COM", stat_records, stat_records),
                     "     1    1     1k    1 R/W (A:TWO.COM)",
                     "Bytes Remaining On A: " +
                         std::to_string(241 - 25 - 4 - 1 - 1 - 1) + "k"}));
    EXPECT_EQ(stat(s, "*.COM $X"), lines({"Invalid File Indicator"}));
    EXPECT_EQ(stat(s, "*.COM $SYSTEM"), lines({"Invalid File Indicator"}));
    EXPECT_EQ(stat(s, "*.COM, $R/W"), lines({"Bad Delimiter"}));
    EXPECT_EQ(stat(s, "*.BAK $R/O"), lines({"File Not Found"}));
    // the BDOS refuses to erase what STAT made R/O
    s.command("ERA ONE.COM", "Bdos Err On A: File R/O");
    s.send("\r");
    ASSERT_TRUE(s.wait_for("\nA>"));
    s.quit();

    EXPECT_EQ(cpmls_column(std_format, a, "-l", "0:one.com").substr(0, 3), "-r-");
    EXPECT_EQ(cpmls_column(std_format, a, "-l", "0:stat.com").substr(0, 3), "-r-");
    EXPECT_EQ(cpmls_column(std_format, a, "-l", "0:two.com").substr(0, 3), "-rw");
    EXPECT_EQ(cpmls_column(std_format, a, "-A", "0:two.com"), "1---s----");
    EXPECT_EQ(cpmls_column(std_format, a, "-A", "0:data.txt"), "---------");
    EXPECT_EQ(cpmls_column(std_format, a, "-l", "1:one.com").substr(0, 3), "-rw");
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:STAT.COM", "0:ONE.COM", "0:TWO.COM",
                                                    "0:DATA.TXT", "1:ONE.COM"}));
}

// STAT d:=R/O holds until the warm boot that follows the BDOS's R/O error;
// the disk keeps its file.  Anything but R/O after the = is refused.
TEST(Stat, DriveReadOnlyUntilWarmBoot) {
    temp_dir dir;
    disk_format std_format;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_image(dir, std_format, a, 77 * TRACK_BYTES, {{"0:STAT.COM", stat_com()}});
    make_image(dir, std_format, b, 77 * TRACK_BYTES, {{"0:KEEP.TXT", records(1, 'k')}});
    block_count fa = fsck_blocks(std_format, a);
    std::string free_a = std::to_string(fa.total - fa.used) + "k";
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(stat(s, "B:=RO"), lines({"Invalid Disk Assignment"}));
    EXPECT_EQ(stat(s, "B:=R/W"), lines({"Invalid Disk Assignment"}));
    EXPECT_EQ(stat(s, ""), lines({"A: R/W, Space: " + free_a, "B: R/W, Space: 240k"}));
    EXPECT_EQ(stat(s, "B:=R/O"), lines({}));
    EXPECT_EQ(stat(s, ""), lines({"A: R/W, Space: " + free_a, "B: R/O, Space: 240k"}));
    EXPECT_NE(s.command("ERA B:KEEP.TXT", "Bdos Err On B: R/O").find("Bdos Err On B: R/O"),
              std::string::npos);
    s.send("\r");
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(stat(s, ""), lines({"A: R/W, Space: " + free_a}));
    s.quit();
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:KEEP.TXT"}));
}

// STAT DSK: for every logged-in drive, an empty line between the blocks,
// and STAT d:DSK: for one: the standard format's figures.
TEST(Stat, DriveCharacteristics) {
    temp_dir dir;
    disk_format std_format;
    std::string a = dir.file("a.img");
    make_image(dir, std_format, a, 77 * TRACK_BYTES, {{"0:STAT.COM", stat_com()}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(stat(s, "DSK:"), lines(dsk_block('A', IBM_3740)));
    EXPECT_EQ(stat(s, "C:DSK:"), lines(dsk_block('C', IBM_3740)));
    EXPECT_EQ(stat(s, "DSK:"), lines(dsk_block('A', IBM_3740) + std::vector<std::string>{""} +
                                     dsk_block('C', IBM_3740)));
    EXPECT_EQ(stat(s, "DSK: X"), lines({"Bad Delimiter"}));
    s.quit();
}

// Layouts other than our own, each from a DPB the BDOS is handed: every
// figure of STAT DSK:, the file table and the free space must follow it
// and agree with cpmtools reading the image with the same layout.
//   2K blocks, one-byte block numbers, EXM 1: one entry holds two extents
//   16K blocks, two-byte block numbers (DSM 526), EXM 7: eight extents to
//     an entry, more records on the drive than 16 bits count; the image
//     is longer than our drive, which sees its first 77 tracks (where
//     cpmcp put the files).  Its 66-byte allocation vector runs on into
//     those of drives B: and C:, which stay logged out after the warm boot
//     that follows the new DPB; our BIOS shares one DPB between its drives,
//     so nothing here touches them again.
struct other_layout {
    const char *title;
    int block_size;
    int tracks;
};
void PrintTo(const other_layout &l, std::ostream *os) { *os << l.title; }
class StatLayout : public ::testing::TestWithParam<other_layout> {};

TEST_P(StatLayout, FiguresFollowTheDpb) {
    const other_layout &g = GetParam();
    temp_dir dir;
    custom_layout l = define_layout(dir, g.tracks, g.block_size, 64, 16);
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    const int big_records = 1250;
    make_image(dir, l.format, a, (long)g.tracks * TRACK_BYTES,
               {{"0:STAT.COM", stat_com()},
                {"0:BIG.BIN", records(big_records, 'b')},
                {"0:SMALL.TXT", records(1, 's')}});
    disk_format std_format;
    make_image(dir, std_format, b, 77 * TRACK_BYTES, {{"0:SETDPB.COM", com("STAT_DPB.COM")}});
    block_count f = fsck_blocks(l.format, a);
    l.blocks = f.total;

    std::map<std::string, listed> sizes = cpmls_sizes(l.format, a);
    int entry_records = (l.extent_mask() + 1) * 128;
    auto file = [&](const std::string &name) {
        const listed &n = sizes[name];
        EXPECT_GT(n.records, 0) << name << " not listed by cpmls";
        return row{"A:" + name, n.records, n.kbytes, (n.records + entry_records - 1) / entry_records};
    };
    row big = file("BIG.BIN"), small = file("SMALL.TXT"), st = file("STAT.COM");
    EXPECT_EQ(big.records, big_records);
    // every directory entry fsck.cpm counts is one of the rows' extents
    std::string out = cpmtool(l.format, {"/usr/bin/fsck.cpm", "-n", a}).out;
    EXPECT_NE(out.find(fmt(" %d/64 files", big.extents + small.extents + st.extents)),
              std::string::npos)
        << out;
    std::string free_k = std::to_string((l.blocks - f.used) * g.block_size / 1024) + "k";

    cpm_session s({"-A", a, "-B", b});
    use_layout(s, l);
    EXPECT_EQ(stat(s, "DSK:"), lines(dsk_block('A', l.figures())));
    EXPECT_EQ(stat(s, "*.* $S"),
              lines({HEADING_SIZE, table_row(big, true), table_row(small, true),
                     table_row(st, true), "Bytes Remaining On A: " + free_k}));
    EXPECT_EQ(stat(s, ""), lines({"A: R/W, Space: " + free_k}));
    EXPECT_EQ(stat(s, "BIG.BIN $R/O"), lines({"A:BIG.BIN set to R/O"}));
    s.quit();
    EXPECT_EQ(cpmls_column(l.format, a, "-l", "0:big.bin").substr(0, 3), "-r-");
    EXPECT_EQ(cpmls_column(l.format, a, "-l", "0:small.txt").substr(0, 3), "-rw");
}

INSTANTIATE_TEST_SUITE_P(Stat, StatLayout,
                         ::testing::Values(other_layout{"Blocks2KExtentMask1", 2048, 77},
                                           other_layout{"Blocks16KTwoByteNumbers", 16384, 2600}),
                         [](const ::testing::TestParamInfo<other_layout> &i) {
                             return std::string(i.param.title);
                         });

// A directory of 1024 entries (sixteen 2K blocks, none of it checked, as
// on a fixed disk) holding 600 empty files in shuffled order: more than
// STAT's table of 512 gives "** TOO MANY FILES **"; 100 of them are listed
// in name order.
TEST(Stat, TooManyFilesAndALongSortedList) {
    temp_dir dir;
    custom_layout l = define_layout(dir, 77, 2048, 1024, 0);
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_image(dir, l.format, a, 77 * TRACK_BYTES, {{"0:STAT.COM", stat_com()}});
    std::string files = dir.file("files");
    mkdir(files.c_str(), 0755);
    std::vector<std::string> cp = {"/usr/bin/cpmcp", a};
    for (int i = 0; i < 600; i++) {
        std::string host = fmt("%s/F%03d.DAT", files.c_str(), 100 + i * 257 % 600);
        write_file(host, "");
        cp.push_back(host);
    }
    cp.push_back("0:");
    cpmtool(l.format, cp);
    disk_format std_format;
    make_image(dir, std_format, b, 77 * TRACK_BYTES, {{"0:SETDPB.COM", com("STAT_DPB.COM")}});
    block_count f = fsck_blocks(l.format, a);
    l.blocks = f.total;
    std::string free_k = std::to_string((l.blocks - f.used) * 2) + "k";

    std::vector<std::string> list = {HEADING};
    for (int i = 300; i < 400; i++) list.push_back(fmt("    0     0k    1 R/W A:F%d.DAT", i));
    list.push_back("Bytes Remaining On A: " + free_k);
    cpm_session s({"-A", a, "-B", b});
    use_layout(s, l);
    EXPECT_EQ(stat(s, "DSK:"), lines(dsk_block('A', l.figures())));
    EXPECT_EQ(stat(s, "*.*"), lines({"** TOO MANY FILES **"}));
    EXPECT_EQ(stat(s, "F3*.*"), lines(list));
    s.quit();
}

// STAT USR: (the current user, every user owning files on the drive), on
// another drive too; STAT VAL:; STAT DEV: and assignments of the IOBYTE,
// several at once; a wrong name or delimiter leaves the IOBYTE as it was.
TEST(Stat, UsersValuesAndDevices) {
    temp_dir dir;
    disk_format std_format;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_image(dir, std_format, a, 77 * TRACK_BYTES,
               {{"0:STAT.COM", stat_com()},
                {"3:X.TXT", records(1, 'x')},
                {"15:Y.TXT", records(1, 'y')},
                {"3:Z.TXT", records(1, 'z')}});
    make_image(dir, std_format, b, 77 * TRACK_BYTES, {{"7:W.TXT", records(1, 'w')}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(stat(s, "USR:"), lines({"Active User : 0", "Active Files: 0 3 15"}));
    EXPECT_EQ(stat(s, "B:USR:"), lines({"Active User : 0", "Active Files: 7"}));
    EXPECT_EQ(stat(s, "C:USR:"), lines({"Active User : 0", "Active Files:"}));
    EXPECT_EQ(stat(s, "VAL:"), lines({"Temp R/O Disk:  d:=R/O",
                                      "Set Indicator:  d:filename.typ $R/O $R/W $SYS $DIR",
                                      "Disk Status  :  DSK: d:DSK:", "User Status  :  USR:",
                                      "Iobyte Assign:", "CON: = TTY:  CRT:  BAT:  UC1:",
                                      "RDR: = TTY:  PTR:  UR1:  UR2:",
                                      "PUN: = TTY:  PTP:  UP1:  UP2:",
                                      "LST: = TTY:  CRT:  LPT:  UL1:"}));
    const std::vector<std::string> all_tty = {"CON: = TTY:", "RDR: = TTY:", "PUN: = TTY:",
                                              "LST: = TTY:"};
    EXPECT_EQ(stat(s, "DEV:"), lines(all_tty));
    EXPECT_EQ(stat(s, "CON:=CRT: LST:=LPT:"), lines({"Bad Delimiter"}));
    EXPECT_EQ(stat(s, "CON:=CRT:,LST:=PTP:"), lines({"Invalid Assignment"}));
    EXPECT_EQ(stat(s, "TTY:=CON:"), lines({"Invalid Assignment"}));
    EXPECT_EQ(stat(s, "CON:"), lines({"Invalid Assignment"}));
    EXPECT_EQ(stat(s, "DEV:"), lines(all_tty));
    EXPECT_EQ(stat(s, "CON:=CRT:, RDR: = UR1: ,PUN:=UP2:,LST:=UL1:"), lines({}));
    EXPECT_EQ(stat(s, "DEV:"),
              lines({"CON: = CRT:", "RDR: = UR1:", "PUN: = UP2:", "LST: = UL1:"}));
    EXPECT_EQ(stat(s, "CON:=BAT:"), lines({}));
    EXPECT_EQ(stat(s, "DEV:"),
              lines({"CON: = BAT:", "RDR: = UR1:", "PUN: = UP2:", "LST: = UL1:"}));
    s.quit();
}
