// The BDOS as programs meet it: test programs of our own (tests/guest/com/
// bdos_*.s) on disks made with cpmtools, run through our CCP and BIOS in
// the real emulator with their keys on standard input.  Each program prints
// one line per step and stops on HALT; the disks are read back with cpmtools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpm_harness.h"
#include "process.h"

using namespace cpm_test;

namespace {

const int BLOCK = 1024;
const int DATA_BLOCKS = 241;  // 243 blocks, two of them the directory

// The mode column of `cpmls -l` for one file, e.g. "-r--r--r--".
std::string disk_mode(const std::string &image, const std::string &name) {
    std::istringstream in(tool({"/usr/bin/cpmls", "-f", FORMAT, "-l", image, name}).out);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > 10 && (line[0] == '-' || line[0] == 'd')) return line.substr(0, 10);
    return "";
}

// The size column of `cpmls -l` for one file.
long disk_size(const std::string &image, const std::string &name) {
    std::istringstream in(tool({"/usr/bin/cpmls", "-f", FORMAT, "-l", image, name}).out);
    std::string line, mode;
    long size = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (line.size() > 10 && line[0] == '-' && fields >> mode >> size) return size;
    }
    return -1;
}

int blocks(const std::string &bytes) { return (int)((bytes.size() + BLOCK - 1) / BLOCK); }

}  // namespace

// A file of three extents written and read back sequentially, random reads
// across the extents with their error codes (1 past the end, 4 no such
// extent, 6 R2 set), function 36 after a sequential read, appending with 35
// and 34; HOST.DAT made by cpmcp read back; RND.DAT written at scattered
// records, holes reading as error 1, 40 zero-filling a new block and 34 not.
// Results are in hex, counts and record numbers in decimal; "200=00+" is
// record 200 read (or written) with result 00, + when it held its pattern.
TEST(Bdos, FilesAcrossExtentsSequentialAndRandom) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    std::string host = pattern(0, 313);
    make_disk(dir, a, {{"0:HOST.DAT", host}, {"0:BFILE.COM", com("BDOS_FILE.COM")}});
    run_result r = run_cpm({"-A", a}, "BFILE\r");
    expect_halt(r);
    EXPECT_EQ(r.after,
              "\r\n"
              "MAKE=00 WRITE=00 RECORDS=300 CLOSE=02 \r\n"
              "BIG.DAT OPEN=00 END=01 RECORDS=300 BAD=0 \r\n"
              "SIZE=300\r\n"
              "RANDOM 200=00+ 5=00+ 299=00+ 128=00+ 127=00+ 256=00+\r\n"
              "SEQ READ=00+ SETRAND=257\r\n"
              "ERRORS 300=01 384=04 10=00+ R2=01,0=06\r\n"
              "APPEND 300=00 CLOSE=02 \r\n"
              "SIZE=301\r\n"
              "HOST.DAT OPEN=00 END=01 RECORDS=313 BAD=0 \r\n"
              "SIZE=313\r\n"
              "HOSTRND 312=00+ 129=00+ 313=01\r\n"
              "RND MAKE=03 1000=00 3=00 \r\n"
              "SIZE=1001\r\n"
              "HOLES 3=00+ 4=01 1000=00+ 999=01\r\n"
              "FILL 1100=00 1103=00 1200=00 1203=00 1101=00 DATA=00 1201=00 DATA=E5 CLOSE=00 \r\n"
              "SIZE=1204\r\n"
              "\r\n");

    EXPECT_EQ(disk_files(a),
              (std::set<std::string>{"0:BFILE.COM", "0:BIG.DAT", "0:HOST.DAT", "0:RND.DAT"}));
    EXPECT_TRUE(disk_read(dir, a, "0:BIG.DAT") == pattern(0, 301)) << "BIG.DAT differs";
    EXPECT_TRUE(disk_read(dir, a, "0:HOST.DAT") == host);
    std::string rnd = disk_read(dir, a, "0:RND.DAT");
    ASSERT_EQ(rnd.size(), 1204u * RECORD);
    for (int r : {3, 1000, 1100, 1103, 1200, 1203})
        EXPECT_TRUE(record(rnd, r) == pattern(r, 1)) << "record " << r;
    // 1096-1103 is the block function 40 allocated: zeros around the records
    for (int r : {1096, 1097, 1101, 1102})
        EXPECT_EQ(record(rnd, r), std::string(RECORD, '\0')) << "record " << r;
    // 1200-1207 came from function 34: the formatted disk's E5 shows through
    EXPECT_EQ(record(rnd, 1201), std::string(RECORD, '\xE5'));
}

// Search first/next with wildcards, with DR = '?' (free entries too) and in
// other user areas (kept as five bits: 18 is not 2); rename; delete with
// wildcards and across extents, freeing every block in the allocation
// vector; attributes set and cleared; DMA address and function 13; login
// and R/O vectors; drive B: by FCB.
TEST(Bdos, DirectorySearchRenameDeleteAttributes) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    std::string big = pattern(0, 312) + std::string(64, 'x');
    std::string prog = com("BDOS_DIR.COM");
    make_disk(dir, a,
              {{"0:A.TXT", "file a\r\n"},
               {"0:B.TXT", "file b\r\n"},
               {"0:C.DOC", "file c\r\n"},
               {"0:LONG.TXT", "long\r\n"},
               {"1:U1.TXT", "user 1\r\n"},
               {"2:U2.TXT", "user 2\r\n"},
               {"0:BIG.DAT", big},
               {"0:BDIR.COM", prog}});
    make_disk(dir, b, {{"0:ONB.TXT", "on b\r\n"}});
    run_result r = run_cpm({"-A", a, "-B", b}, "BDIR\r");
    expect_halt(r);
    // blocks in use before the deletes: four small files, two in other
    // users, BIG.DAT, the program; X.TXT and B.TXT are gone by then
    int used = 4 + 2 + blocks(big) + blocks(prog) - 2;
    std::string free1 = std::to_string(DATA_BLOCKS - used);
    std::string free2 = std::to_string(DATA_BLOCKS - used + blocks(big));
    // user:NAME.TYP per entry found, /extent when not 0; FREE= counts free
    // entries (DR = '?'); vectors in hex
    EXPECT_EQ(r.after,
              "\r\n"
              "TXT 00:A.TXT 00:B.TXT 00:LONG.TXT \r\n"
              "ALL 00:A.TXT 00:B.TXT 00:C.DOC 00:LONG.TXT 01:U1.TXT 02:U2.TXT 00:BIG.DAT "
              "00:BIG.DAT/01 00:BIG.DAT/02 00:BDIR.COM FREE=54 \r\n"
              "USER1 USER=01 01:U1.TXT \r\n"
              "USER2 \r\n"
              "02:U2.TXT \r\n"
              "REN A.TXT=00 AGAIN=FF \r\n"
              "TXT 00:X.TXT 00:B.TXT 00:LONG.TXT \r\n"
              "ERA ?.TXT=00 AGAIN=FF \r\n"
              "TXT 00:LONG.TXT \r\n"
              "FREE BEFORE=" + free1 + " ERA=00 AFTER=" + free2 + " \r\n"
              "ATTR SYS=00 RO=00 T1T2T3=C4CF43 RW=00 T1T2T3=44CF43 ERA=00 \r\n"
              "LEFT 00:LONG.TXT 00:BDIR.COM \r\n"
              "DMA SET=LONG.TXT RESET=LONG.TXT \r\n"
              "VEC LOGIN=0001 00:ONB.TXT \r\n"
              "VEC LOGIN=0003 RO=0001 RESET=00 RO=0000 LOGIN=0002 DISK=00 \r\n");

    EXPECT_EQ(disk_files(a),
              (std::set<std::string>{"0:BDIR.COM", "0:LONG.TXT", "1:U1.TXT", "2:U2.TXT"}));
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:ONB.TXT"}));
    EXPECT_EQ(disk_read(dir, a, "1:U1.TXT").substr(0, 8), "user 1\r\n");
}

// The BDOS error messages, each followed by a warm boot after any key
// (File R/O for a file the host made read-only and for one made read-only
// by function 30, R/O, Select by function 14 and by FCB); ^S then ^C in
// output warm boots too; a program that overwrote the CCP area still has a
// working BDOS and ends with function 0; Bad Sector goes on after a key.
// Nothing of a refused operation reaches the disk.
TEST(Bdos, ErrorMessagesAndRecovery) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a,
              {{"0:RO.TXT", "read only\r\n"},
               {"0:W.TXT", "writable\r\n"},
               {"0:BERR.COM", com("BDOS_ERR.COM")}});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, a, "r", "0:RO.TXT"});
    // one key answers each message, the rest of its line is the next
    // command; after function 0, ^C at the prompt warm boots once more
    run_result r = run_cpm({"-A", a},
                           "BERR 1\rxBERR 2\rxBERR 3\rxBERR 4\rxBERR 5\rxBERR 6\rx"
                           "BERR 0\rxBERR 8\rg\x13\x03"
                           "BERR 9\r\x03" "BERR 7\r  ");
    expect_halt(r);
    EXPECT_EQ(r.after,
              "\r\nOPEN=00 \r\nBdos Err On A: File R/O\r\nA>BERR 2\r"
              "\r\nATTR=00 \r\nBdos Err On A: File R/O\r\nA>BERR 3\r"
              "\r\n\r\nBdos Err On A: File R/O\r\nA>BERR 4\r"
              "\r\n\r\nBdos Err On A: R/O\r\nA>BERR 5\r"
              "\r\n\r\nBdos Err On F: Select\r\nA>BERR 6\r"
              "\r\n\r\nBdos Err On G: Select\r\nA>BERR 0\r"
              "\r\nRO=0000 RO=0001 \r\nBdos Err On A: R/O\r\nA>BERR 8\r"
              "\r\ng\r\nA>BERR 9\r"
              "\r\nMAKE=03 WRITE=00 CLOSE=03 \r\nA>\r\nA>BERR 7\r"
              "\r\nMAKE=00 WRITES=00000000000000000000\r\nBdos Err On A: Bad Sector00"
              "\r\nBdos Err On A: Bad Sector00 BACK OPEN=00 \r\n");
    EXPECT_EQ(disk_files(a),
              (std::set<std::string>{"0:BERR.COM", "0:NEW.DAT", "0:RO.TXT", "0:W.TXT"}));
    EXPECT_EQ(disk_read(dir, a, "0:RO.TXT").substr(0, 11), "read only\r\n");
    EXPECT_EQ(disk_mode(a, "0:RO.TXT")[2], '-');
    EXPECT_EQ(disk_mode(a, "0:W.TXT")[2], '-');  // function 30 did set T1'
    EXPECT_EQ(disk_read(dir, a, "0:NEW.DAT").size(), (size_t)RECORD);
}

// ^C as the answer to Bad Sector ends the program by warm boot.
TEST(Bdos, BadSectorControlCWarmBoots) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:BERR.COM", com("BDOS_ERR.COM")}});
    run_result r = run_cpm({"-a", a}, "BERR 7\r\x03", 5000000);
    EXPECT_EQ(r.proc.exit_status, 0) << r.proc.err;
    const std::string expected =
        "\r\nMAKE=00 WRITES=00000000000000000000\r\nBdos Err On A: Bad Sector\r\nA>";
    EXPECT_EQ(r.after.substr(0, expected.size()), expected);
}

// Line editing in function 10 (BS, ^X, ^U, ^R, TAB, control characters
// shown as ^x, ^E, ^P, ^C inside a line, a full buffer ending the line
// without CR, the CR echoed without LF), console input and its echo,
// status 01 with a key waiting, direct I/O, the ^S pause swallowing the key
// after it, TAB expansion and the column, IOBYTE and reader; out-of-range
// functions; a caller whose stack pointer is (0006); IX, IY and the
// alternate registers unchanged after all of it.
TEST(Bdos, ConsoleFunctionsAndConventions) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:BCON.COM", com("BDOS_CON.COM")}});
    run_result r = run_cpm({"-a", a},
                           "BCON\r"
                           "abc\x08" "d\r"           // BS
                           "xyz\x18hi\r"             // ^X
                           "xy\x15hi\r"              // ^U
                           "ab\x12" "c\r"            // ^R
                           "a\tb\r"                  // TAB
                           "a\tb\x08\x08\r"          // BS over b, then over the TAB
                           "\x01\x1az\r"             // control characters
                           "x\x01\x08\r"             // BS over ^A
                           "ab\x05" "cd\r"           // ^E
                           "\x10" "ab\x10\r"         // ^P twice
                           "a\x03\r"                 // ^C not at the start
                           "\x08\x08ok\r"            // BS on an empty line
                           "abcdef\r"                // size 3, then the rest
                           "q\x01\t"                 // function 1
                           "k"                       // function 6
                           "\x13ZK");                // ^S, the key that resumes, K
    expect_halt(r);
    // "12=22220000": function 12 returned A, L, B, H = 22, 22, 00, 00;
    // "> " lines are the echo of function 10, then [count:bytes read]
    EXPECT_EQ(r.after,
              "\r\nFN ALBH 12=22220000 41=00000000 38=00000000 39=00000000 255=00000000\r\n"
              " LOW STACK \r\n"
              "ab      c|\r\n"
              "        |axy      |\r\n"
              "IO IOBYTE=95 READER=1A \r\n"
              "> abc\b \bd\r[03:616264]\r\n"
              "> xyz\b \b\b \b\b \bhi\r[02:6869]\r\n"
              "> xy#\r\n  hi\r[02:6869]\r\n"
              "> ab#\r\n  abc\r[03:616263]\r\n"
              "> a     b\r[03:610962]\r\n"
              "> a     b\b \b\b \b\b \b\b \b\b \b\b \b\r[01:61]\r\n"
              "> ^A^Zz\r[03:011A7A]\r\n"
              "> x^A\b \b\b \b\r[01:78]\r\n"
              "> ab\r\ncd\r[04:61626364]\r\n"
              "> ab\r[02:6162]\r\n"
              "> a^C\r[02:6103]\r\n"
              "> ok\r[02:6F6B]\r\n"
              "> abc\r[03:616263]\r\n"
              "> def\r[03:646566]\r\n"
              "IN q=71 =01     =09 \r\n"
              "ST ALBH 11=01010000 DIRIO=6B PAUSEK CONIN=4B\r\n"
              "REGS 123456781111222233334455\r\n");
}

// A directory with no free entry: a new extent cannot be made (sequential
// write 1, random write 5, make 0FFh) while writes inside the extent go on;
// then a disk with no free block: write 2, and a random write into a new
// extent 2 without leaving an empty entry behind.
TEST(Bdos, DirectoryFullAndDiskFull) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    std::string prog = com("BDOS_FULL.COM");
    make_disk(dir, a, {{"0:BFULL.COM", prog}});
    run_result r = run_cpm({"-A", a}, "BFULL\r");
    expect_halt(r);
    int free_blocks = DATA_BLOCKS - blocks(prog) - 16;
    std::string records = std::to_string(free_blocks * 8);
    // results in hex, counts and record numbers in decimal ("300=05": record
    // 300 written with result 05)
    EXPECT_EQ(r.after,
              "\r\n"
              "BIG MAKE=01 WRITE=00 RECORDS=128 \r\n"
              "MAKE LAST=FF FILES=62 \r\n"
              "NODIR 128=01 300=05 5=00 CLOSE=01 \r\n"
              "ERA ERA=00 FREE=" + std::to_string(free_blocks) + " \r\n"
              "FULL MAKE=02 WRITE=02 RECORDS=" + records + " FREE=0 4096=02 CLOSE=00 \r\n"
              "SIZE R2=00 R0R1=" + records + " \r\n");

    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:BFULL.COM", "0:BIG.DAT", "0:FULL.DAT"}));
    std::string big = disk_read(dir, a, "0:BIG.DAT");
    ASSERT_EQ(big.size(), 128u * RECORD);
    EXPECT_EQ(disk_size(a, "0:FULL.DAT"), (long)free_blocks * BLOCK);
    // cpmtools 2.23 cannot read track 76, where the last blocks are, so the
    // records are looked for in the image itself: FULL.DAT has the last
    // free_blocks blocks, up to 242, in order (19 to 242 with a 1K program),
    // record r holding r in its first two bytes.
    std::string image = read_file(a);
    for (int rec : {0, 1, 1000, free_blocks * 8 - 1}) {
        long at = image_record((243 - free_blocks + rec / 8) * 8 + rec % 8);
        ASSERT_LT(at + 1, (long)image.size());
        EXPECT_EQ((unsigned char)image[at], rec & 0xFF) << rec;
        EXPECT_EQ((unsigned char)image[at + 1], rec >> 8) << rec;
    }
}

// The layout comes from the DPB alone: with the BIOS's DPB rewritten at run
// time to 2K blocks, a file of 300 records goes through one directory entry
// per two extents (EXM = 1), or with two-byte block numbers (DSM = 256);
// open gives RC 80h for an extent its entry goes past, random access
// reaches every extent, an extent sharing an entry reads as a hole (1)
// where one with no entry gives 4.
TEST(Bdos, OtherDiskLayoutsFromTheDpb) {
    std::string prog = com("BDOS_GEOM.COM");
    // the program's own two 1K blocks read as 2K blocks 2 and 3 (layout A)
    // or as one block number 0302h, past the end (layout B)
    ASSERT_EQ(blocks(prog), 2);
    // "130=00+": record 130 read with result 00 and its pattern; W700 a write
    struct layout {
        const char *name, *dir, *random, *free;
    } layouts[] = {
        {"A", " 01/80 ", " 130=00+ 299=00+ 0=00+ 256=00+ 300=01 512=04 W700=00 600=01 700=00+ 130=00+",
         "118"},
        {"B", " 00/80 ", " 130=00+ 299=00+ 0=00+ 256=00+ 300=01 512=04 W700=00 600=04 700=00+ 130=00+",
         "256"},
    };
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.name);
        temp_dir dir;
        std::string a = dir.file("a.img");
        make_disk(dir, a, {{"0:BGEOM.COM", prog}});
        run_result r = run_cpm({"-a", a}, std::string("BGEOM ") + l.name + "\r");
        expect_halt(r);
        std::string last_entry = l.name[0] == 'A' ? "02" : "03";
        EXPECT_EQ(r.after, std::string("\r\nFREE=") + l.free + "\r\n" +
                               "MAKE=01 WRITE=00 RECORDS=300 CLOSE=" + last_entry + " \r\n" +
                               "DIR EX/RC 00/0B" + l.dir + "\r\n" +
                               "READ OPEN=01 RC=80 END=01 RECORDS=300 BAD=0 \r\n" +
                               "RANDOM" + l.random + "\r\n" +
                               "SIZE=701 CLOSE=00 \r\n" +
                               "ERA=00 FREE=" + l.free + "\r\n\r\n");
    }
}

// Open and make set S2 to 0 before they look, whatever the caller left
// there, and no function compares S1: HI-TECH C's driver opens its next
// pass with S1 = S2 = RC = 1Ah; a file made from such an FCB must not carry
// S2 = 1Ah into its directory entry, where cpmtools would take it for a
// file of 13 MB.
TEST(Bdos, OpenMakeAndSearchIgnoreGarbageInS1AndS2) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:X.DAT", "x\r\n"}, {"0:BS2.COM", com("BDOS_S2.COM")}});
    make_disk(dir, b, {{"0:$EXEC.COM", std::string(RECORD, '\xC9')}});
    run_result r = run_cpm({"-A", a, "-B", b}, "BS2\r");
    expect_halt(r);
    EXPECT_EQ(r.after,
              "\r\n"
              "HITECH OPEN=00 READ=00 DATA=C9 \r\n"
              "SEARCH FIRST=00 \r\n"
              "MAKE MAKE=02 WRITE=00 CLOSE=02 \r\n"
              "REOPEN OPEN=02 READ=00 + NONE=FF \r\n");
    EXPECT_EQ(disk_size(a, "0:NEW.DAT"), (long)RECORD);  // not 13 MB
    EXPECT_TRUE(disk_read(dir, a, "0:NEW.DAT") == pattern(0, 1));
    // the entry itself, in the image: EX, S1, S2 0 and one record
    std::string image = read_file(a);
    bool found = false;
    for (int rec = 0; rec < 16 && !found; rec++) {
        for (int e = 0; e < 4; e++) {
            std::string entry = image.substr(image_record(rec) + e * 32, 32);
            if (entry.compare(0, 12, std::string("\0NEW     DAT", 12)) != 0) continue;
            found = true;
            EXPECT_EQ(entry.substr(12, 4), std::string("\0\0\0\x01", 4));
        }
    }
    EXPECT_TRUE(found) << "no directory entry for NEW.DAT";
}
