// Our CP/M system as real CP/M 2.2 software uses it: test programs of our
// own (tests/guest/com/compat_*.s) that behave the way copy tools, editors,
// language runtimes and directory utilities do, on disks made with
// cpmtools, through the real emulator; the disks are read back with
// cpmtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cpm_harness.h"
#include "process.h"

using namespace cpm_test;

namespace {

// The record counts of the directory entries of user:name (11 characters,
// blank padded) in an ibm-3740 image, in extent order.
std::vector<int> extents(const std::string &image, int user, const std::string &name) {
    std::string bytes = read_file(image);
    std::vector<std::pair<int, int>> found;
    for (int rec = 0; rec < 16; rec++)
        for (int e = 0; e < 4; e++) {
            size_t at = (size_t)image_record(rec) + 32 * e;
            if (at + 32 > bytes.size() || bytes[at] != (char)user) continue;
            std::string entry_name;
            for (int i = 1; i <= 11; i++) entry_name += (char)(bytes[at + i] & 0x7F);
            if (entry_name == name)
                found.push_back({(unsigned char)bytes[at + 12], (unsigned char)bytes[at + 15]});
        }
    std::sort(found.begin(), found.end());
    std::vector<int> rcs;
    for (auto &f : found) rcs.push_back(f.second);
    return rcs;
}

}  // namespace

// Programs that go round the BDOS or lean on the memory map: the BIOS
// called through word(0001) (console entries the way Turbo Pascal uses
// them, and HOME, which must select track 0 whatever BC holds, before a
// read of the system track), no key waiting for functions 6 and 11; the
// stack at word(0006) for file calls; IX, IY and the alternate registers
// kept by BIOS and BDOS; the CCP area and the stack overwritten, then JP 0
// back to a working prompt; function 14 with a drive of 0FFh.
TEST(Compat, BiosEntriesStackAtTopAndWarmBoot) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:CSYS.COM", com("COMPAT_SYS.COM")}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    s.send("CSYS 1\r");
    ASSERT_TRUE(s.wait_for("BIOS "));
    s.send("k");
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_NE(s.screen().find("CSYS 1\r\r\nDIRIO=00 CONST=00 BIOS CONST=FF CONIN=6B SELDSK=+ READ=00 "
                              "UNLIKE=00 REGS 123456781111222233334455\r\n"
                              "\r\nA>"),
              std::string::npos)
        << s.screen();
    EXPECT_EQ(s.command("CSYS 2"),
              "\r\nMAKE=01 WRITE=00 WRITEZF=00 CLOSE=01 OPEN=01 READ=00 BYTE5=7B SIZE=02 REN=00 "
              "ERA=00 REGS 123456781111222233334455\r\n\r\nA>");
    EXPECT_EQ(s.command("CSYS 3"), "\r\nBACK CDISK=00 CCP=C3\r\n\r\nA>");
    // drive 0FFh is no drive either, though the BDOS uses that value for
    // "none selected" inside
    EXPECT_EQ(s.command("CSYS 5", "Select"), "\r\n\r\nBdos Err On @: Select");
    s.send("x");
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(s.command("CSYS 3"), "\r\nBACK CDISK=00 CCP=C3\r\n\r\nA>");
    s.quit();
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:CSYS.COM"}));
}

// Console edges: TAB expansion from every kind of column (odd, after BS,
// after CR) through functions 9 and 2; function 10 with room for one
// character, where the line ends without RETURN, and for 255.
TEST(Compat, ConsoleTabsAndLineLengths) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:CSYS.COM", com("COMPAT_SYS.COM")}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    s.send("CSYS 6\r");
    ASSERT_TRUE(s.wait_for("!\r\n"));
    s.send("q");
    ASSERT_TRUE(s.wait_for("]\r\n"));
    std::string long_line(254, '-');
    s.send(long_line + "z");
    ASSERT_TRUE(s.wait_for("\nA>"));
    std::string screen = s.screen();
    EXPECT_NE(screen.find("CSYS 6\r\r\n"
                          "a       b       cde     fghijkl mnopqrs 12345678        .\r\n"
                          "1234567 |x      |\b\b #\r        !\r\n"
                          "q\r[LEN=01 FIRST=71 LAST=71 GUARD=55]\r\n" +
                          long_line + "z\r[LEN=FF FIRST=2D LAST=7A GUARD=55]\r\n"),
              std::string::npos)
        << screen;
    s.quit();
}

// A drive whose directory changed behind the BDOS turns R/O; function 13
// (then a select) or function 37 for the drive makes it writable again, as
// does function 37 after function 28, and the files made afterwards are on
// the disk.
TEST(Compat, DiskResetsAfterChangeOrWriteProtect) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:CSYS.COM", com("COMPAT_SYS.COM")}});
    make_disk(dir, b, {{"0:OLD.TXT", "old\r\n"}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    // each: the R/O vector after the change (or function 28), then make,
    // write, close and the vector after them
    EXPECT_EQ(s.command("CSYS 4"),
              "\r\nCHANGED RO=0002 MAKE=01 WRITE=00 CLOSE=01 RO=0000 "
              "CHANGED RO=0002 MAKE=02 WRITE=00 CLOSE=02 RO=0000 "
              "WRPROT RO=0002 MAKE=03 WRITE=00 CLOSE=03 RO=0000 \r\n\r\nA>");

    s.quit();
    EXPECT_EQ(disk_files(b),
              (std::set<std::string>{"0:OLD.TXT", "0:NEW1.DAT", "0:NEW2.DAT", "0:NEW3.DAT"}));
}

// Copying and updating files the way PIP, editors and language runtimes
// do: copies by FCB drive byte and across users (PIP's [G]), files of
// exactly one and two extents written and read (and the host's), an
// append after reading to the end, holes, a random write past the end
// read sequentially, two FCBs on one file, open-or-make, a close of a file
// only read on a drive set R/O, an FCB reused as the BDOS left it.
TEST(Compat, CopyAndUpdateLikeRealPrograms) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    std::string src = pattern(0, 320), usr = pattern(1000, 200);
    make_disk(dir, a,
              {{"0:CFILES.COM", com("COMPAT_FILES.COM")},
               {"0:SRC.DAT", src},
               {"3:USR.DAT", usr},
               {"0:H16.DAT", pattern(0, 128)},
               {"0:H32.DAT", pattern(0, 256)}});
    make_disk(dir, b, {});
    run_result r = run_cpm({"-A", a, "-B", b}, "CFILES\r");
    expect_halt(r);
    // results in hex, counts and record numbers in decimal; "300=00" is
    // record 300 written (or read) with result 00, + when it held its pattern
    EXPECT_EQ(r.after,
              "\r\n"
              "COPY OPEN=01 MAKE=00 RECORDS=320 SRCCLOSE=00 DSTCLOSE=02 \r\n"
              "COPY OPEN=00 MAKE=03 RECORDS=200 SRCCLOSE=00 DSTCLOSE=00 \r\n"
              "W16 MAKE=01 WRITE=00 SETRAND=128 CLOSE=01 SIZE=128\r\n"
              "W32 MAKE=02 WRITE=00 SETRAND=256 CLOSE=03 SIZE=256\r\n"
              "READ F16.DAT OPEN=01 END=01 RECORDS=128 AGAIN=01 SETRAND=128 CLOSE=00 BAD=0 \r\n"
              "READ F32.DAT OPEN=02 END=01 RECORDS=256 AGAIN=01 SETRAND=256 CLOSE=00 BAD=0 \r\n"
              "READ H16.DAT OPEN=02 END=01 RECORDS=128 AGAIN=01 SETRAND=128 CLOSE=00 BAD=0 \r\n"
              "READ H32.DAT OPEN=03 END=01 RECORDS=256 AGAIN=01 SETRAND=256 CLOSE=00 BAD=0 \r\n"
              "APPEND OPEN=01 END=01 WRITE=00 CLOSE=00 SIZE=129\r\n"
              "HOLES MAKE=01 300=00 9=00 CLOSE=01 SIZE=301 OPEN=01 READ=01 \r\n"
              "PAST OPEN=01 200=00 READ=00+ READ=01 SETRAND=201 WRITE=00 CLOSE=03 SIZE=301\r\n"
              "TWO OPEN=03 OPEN=03 END=01 RECORDS=256 BAD=0 CLOSE=00 CLOSE=00 \r\n"
              "OOM OPEN=FF MAKE=00 WRITE=00 CLOSE=00 0=00+ OPEN=00 WRITE=00 CLOSE=00 1=00+ \r\n"
              "ROCL OPEN=02 READ=00 CLOSE=00 RO=0001 RO=0000 \r\n"
              "REUSE OPEN=03 READ=00+\r\n");

    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:DST.DAT", "0:USR.DAT"}));
    EXPECT_TRUE(disk_read(dir, b, "0:DST.DAT") == src) << "B:DST.DAT differs";
    EXPECT_TRUE(disk_read(dir, b, "0:USR.DAT") == usr) << "B:USR.DAT differs";
    EXPECT_TRUE(disk_read(dir, a, "3:USR.DAT") == usr);
    // one directory entry per 16K extent, each full, none left empty
    EXPECT_EQ(extents(a, 0, "F32     DAT"), (std::vector<int>{0x80, 0x80}));
    EXPECT_EQ(extents(a, 0, "F16     DAT"), (std::vector<int>{0x80, 0x01}));
    EXPECT_TRUE(disk_read(dir, a, "0:F16.DAT") == pattern(0, 129)) << "F16.DAT differs";
    EXPECT_TRUE(disk_read(dir, a, "0:F32.DAT") == pattern(0, 256)) << "F32.DAT differs";
    EXPECT_TRUE(disk_read(dir, a, "0:NEW.DAT") == pattern(0, 2)) << "NEW.DAT differs";
    std::string hole = disk_read(dir, a, "0:HOLE.DAT");
    for (int rec : {9, 200, 201, 300})
        EXPECT_TRUE(record(hole, rec) == pattern(rec, 1)) << "HOLE.DAT record " << rec;
}

// The directory as directory sorters and unerase tools use it: a DR = '?'
// search returns all 64 entries, free ones included; a deleted file keeps
// its name, extents and blocks behind E5h, so writing the user byte back
// through the BIOS and logging the drive in again restores it; other BDOS
// calls between search first and next (console output, or even an open or
// a disk reset) do not derail or crash the scan.
TEST(Compat, DirectoryToolsSearchAndUnerase) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    std::string x = pattern(0, 300);
    make_disk(dir, a,
              {{"0:CDIRS.COM", com("COMPAT_DIRS.COM")},
               {"0:A.TXT", "a\r\n"},
               {"2:B.TXT", "b\r\n"},
               {"0:X.DAT", x},
               {"0:C.TXT", "c\r\n"}});
    run_result r = run_cpm({"-A", a}, "CDIRS\r");
    expect_halt(r);
    // user:NAME.TYP of each entry in use; ENTRY/EX/BLOCK: the directory
    // entry (decimal), its extent and first block of each deleted X.DAT
    // entry; "/+": the search ended within the directory
    EXPECT_EQ(r.after,
              "\r\n"
              "ALL 00:CDIRS.COM 00:A.TXT 02:B.TXT 00:X.DAT 00:X.DAT 00:X.DAT 00:C.TXT "
              "ENTRIES=64 FREE=57 \r\n"
              "ERA ERA=00 ENTRY/EX/BLOCK 3/00/06 4/01/16 5/02/26 FOUND=03 \r\n"
              "UNERA WRITE=00 WRITE=00 WRITE=00 OPEN=03 END=01 RECORDS=300 BAD=0 SIZE=300 \r\n"
              "LIST CDIRS.COM . A.TXT . X.DAT . C.TXT . END=FF \r\n"
              "OPEN FIRST=00 LAST=FF/+ FIRST=00 NEXT=FF NEXT=FF \r\n");

    EXPECT_TRUE(disk_read(dir, a, "0:X.DAT") == x) << "X.DAT differs";
}

// Built-in commands with drive prefixes and at the ends of their ranges: a
// command line of the full 127 characters (input ends by itself there)
// gives the longest tail, 126 characters with the 0 after it in 0xFF; ERA
// of B: files by pattern and all of them after the question; TYPE and SAVE
// 0 on B:; USER 15, where SAVE and DIR work and a warm boot keeps it, and
// back to 0.
TEST(Compat, BuiltinsWithDrivesAndLimits) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    std::string args = com("CCP_ARGS.COM");
    make_disk(dir, a, {{"0:X.COM", args}, {"15:WB.COM", std::string("\xC3\x00\x00", 3)}});
    make_disk(dir, b,
              {{"0:ONE.TXT", "one\r\n"},
               {"0:TWO.TXT", "two\r\n\x1a"},
               {"0:KEEP.DAT", "k"},
               {"0:LAST.DAT", "l"}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    std::string tail = " ";
    while (tail.size() < 126) tail += (char)('A' + tail.size() % 26);
    s.send("x" + tail);  // no RETURN: the line is full
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_NE(s.screen().find("\r\nTAIL=7E [" + tail + "] AFTER=00\r\n"), std::string::npos) << s.screen();
    expect_replies(s, {
        {"TYPE B:TWO.TXT", "\r\ntwo\r\n\r\nA>"},
        {"era b:*.txt", "\r\nA>"},
        {"DIR B:", "\r\nB: KEEP     DAT : LAST     DAT\r\nA>"},
        {"SAVE 0 B:EMPTY", "\r\nA>"},
        {"ERA B:*.TXT", "\r\nNO FILE\r\nA>"},
        {"USER 15", "\r\nA>"},
        {"SAVE 1 B:MINE", "\r\nA>"},
        {"WB", "\r\n\r\nA>"},
        {"DIR B:", "\r\nB: MINE        \r\nA>"},
        {"DIR", "\r\nA: WB       COM\r\nA>"},
        {"USER 0", "\r\nA>"},
        {"DIR B:", "\r\nB: EMPTY        : KEEP     DAT : LAST     DAT\r\nA>"},
    });
    EXPECT_EQ(s.command("ERA B:*.*", "ALL (Y/N)?"), "\r\nALL (Y/N)?");
    EXPECT_EQ(s.command("Y"), "\r\nA>");
    EXPECT_EQ(s.command("DIR B:"), "\r\nNO FILE\r\nA>");
    s.quit();
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"15:MINE"}));
}
