// The command processor as a user meets it: our system image and BIOS in the
// real emulator, keys typed into a pseudo-terminal, disks made and read back
// with cpmtools. Each test builds its own disks in its own directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpm_harness.h"
#include "process.h"
#include "pty_session.h"

using namespace cpm_test;

namespace {

// Z80 bytes for tiny programs.
std::string code(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += (char)b;
    return out;
}
const std::string JP_0 = code({0xC3, 0x00, 0x00});  // warm boot

std::string com_file(const std::string &name) { return read_file(test_guest_file(name)); }
const std::string &args_com() {
    static const std::string bytes = com_file("CCP_ARGS.COM");
    return bytes;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// FCB bytes drive, name, type, EX S1 S2 RC as hex.
std::string fcb_hex(int drive, const std::string &name8, const std::string &type3) {
    return hex(std::string(1, (char)drive) + name8 + type3 + std::string(4, '\0'));
}

}  // namespace

// Booting the real, paced program: the BIOS hands over to the CCP, which
// prompts with the drive letter; an empty disk has no files.
TEST(Ccp, BootsToPromptInRealTime) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {});
    cpm_session s({"-A", a}, true);
    ASSERT_TRUE(s.boot());
    EXPECT_NE(s.screen().find("\r\nA>"), std::string::npos) << s.screen();
    EXPECT_EQ(s.command("DIR"), "\r\nNO FILE\r\nA>");
    EXPECT_EQ(s.command(""), "\r\nA>");
    EXPECT_EQ(s.command("   "), "\r\nA>");
    s.quit();
}

// DIR: four entries a line, each " NAME     TYP" behind "A:" or " :", in
// directory order; system files and other users' files stay hidden;
// wildcards, a drive prefix, a blank type, and NO FILE; a second argument
// is a command error showing it.
TEST(Ccp, DirListsFilesFourToALine) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a,
              {{"0:HELLO.COM", "x"},
               {"0:X", "x"},
               {"0:README.TXT", "x"},
               {"0:DATA.BIN", "x"},
               {"0:SECRET.SYS", "x"},
               {"0:TOOLS.COM", "x"},
               {"1:OTHER.TXT", "x"}});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, a, "s", "0:secret.sys"});
    make_disk(dir, b, {{"0:ONLY.TXT", "x"}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    expect_replies(s, {
        {"DIR",
         "\r\nA: HELLO    COM : X            : README   TXT : DATA     BIN"
         "\r\nA: TOOLS    COM\r\nA>"},
        {"dir", "\r\nA: HELLO    COM : X            : README   TXT : DATA     BIN"
                "\r\nA: TOOLS    COM\r\nA>"},
        {"DIR *.*", "\r\nA: HELLO    COM : X            : README   TXT : DATA     BIN"
                    "\r\nA: TOOLS    COM\r\nA>"},
        {"DIR *.COM", "\r\nA: HELLO    COM : TOOLS    COM\r\nA>"},
        {"DIR X", "\r\nA: X           \r\nA>"},
        {"dir h*.?o?", "\r\nA: HELLO    COM\r\nA>"},
        {"DIR ????.*", "\r\nA: X            : DATA     BIN\r\nA>"},
        {"DIR *.SYS", "\r\nA>"},  // only a hidden file matches: nothing shown
        {"DIR *.XYZ", "\r\nNO FILE\r\nA>"},
        {"DIR OTHER.TXT", "\r\nNO FILE\r\nA>"},
        {"DIR B:", "\r\nB: ONLY     TXT\r\nA>"},
        {"DIR B:*.TXT", "\r\nB: ONLY     TXT\r\nA>"},
        {"DIR B:*.COM", "\r\nNO FILE\r\nA>"},
        // one argument at most: the extra one is the error
        {"DIR A:X B:", error_reply("B:")},
        {"DIR *.COM *.TXT", error_reply("*.TXT")},
        {"DIR B: ", "\r\nB: ONLY     TXT\r\nA>"},
    });

    s.quit();
}

// DIR prints a line's last name the way CP/M 2.2 does, so a listing
// compares with CP/M's byte for byte: in the fourth column only, a name
// whose type starts with a blank ends at its own first blank, with nothing
// after it. Other columns, and a last name with a type, are padded in full;
// the column is counted over the names shown, not the hidden ones, and an
// R/O bit on the type does not make it a non-blank.
TEST(Ccp, DirEndsALineWithAnUntypedName) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:A", "x"}, {"0:B", "x"}, {"0:C", "x"}, {"0:D", "x"}});
    make_disk(dir, b,
              {{"0:X.TXT", "x"},
               {"0:Y", "x"},
               {"0:Z.COM", "x"},
               {"0:LONGNAME", "x"},
               {"0:E", "x"},
               {"0:F.DAT", "x"},
               {"0:G", "x"},
               {"0:H.T", "x"},
               {"0:P", "x"},
               {"0:HIDDEN", "x"},
               {"0:Q", "x"},
               {"0:R", "x"},
               {"0:RO", "x"},
               {"0:S", "x"}});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, b, "s", "0:hidden"});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, b, "r", "0:ro"});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    expect_replies(s, {
        {"DIR", "\r\nA: A            : B            : C            : D\r\nA>"},
        {"DIR B:",
         "\r\nB: X        TXT : Y            : Z        COM : LONGNAME"
         "\r\nB: E            : F        DAT : G            : H        T  "
         "\r\nB: P            : Q            : R            : RO"
         "\r\nB: S           \r\nA>"},
        {"DIR B:?", "\r\nB: Y            : E            : G            : P"
                    "\r\nB: Q            : R            : S           \r\nA>"},
        {"DIR B:*.TXT", "\r\nB: X        TXT\r\nA>"},
        {"DIR B:????????.",
         "\r\nB: Y            : LONGNAME     : E            : G"
         "\r\nB: P            : Q            : R            : RO"
         "\r\nB: S           \r\nA>"},
    });
    s.quit();
}

// TYPE: the text from a new line up to ^Z or the end of the file, across
// records, tabs expanded to columns of 8; a missing, ambiguous or absent
// name is a command error showing that name.
TEST(Ccp, TypeShowsTextUpToEndMark) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    std::string big;
    for (int i = 0; big.size() < 20 * RECORD; i++) big += "line " + std::to_string(i) + " of a longer text\r\n";
    big.resize(20 * RECORD - 2);
    big += "\r\n";  // whole records, no ^Z
    make_disk(dir, a, {{"0:T.TXT", "one\ttwo\r\nab\tc\r\n\x1aNOT SHOWN"}, {"0:BIG.TXT", big}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(s.command("TYPE T.TXT"), "\r\none     two\r\nab      c\r\n\r\nA>");
    EXPECT_EQ(s.command("type big.txt"), "\r\n" + big + "\r\nA>");
    EXPECT_EQ(s.command("TYPE NOSUCH.TXT"), error_reply("NOSUCH.TXT"));
    EXPECT_EQ(s.command("TYPE *.TXT"), error_reply("*.TXT"));
    EXPECT_EQ(s.command("TYPE"), error_reply("TYPE"));
    s.quit();
}

// ERA: single names and wildcards, NO FILE, and the question for all
// names, which only a Y answers; only the current user's files go. The
// image read back afterwards shows exactly what went.
TEST(Ccp, EraDeletesOnTheImage) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a,
              {{"0:A.TXT", "a"},
               {"0:B.TXT", "b"},
               {"0:C.DAT", "c"},
               {"0:D.DAT", "d"},
               {"0:KEEP.COM", "k"},
               {"1:OTHER.TXT", "o"}});
    {
        cpm_session s({"-A", a});
        ASSERT_TRUE(s.boot());
        EXPECT_EQ(s.command("ERA A.TXT"), "\r\nA>");
        EXPECT_EQ(s.command("era *.dat"), "\r\nA>");
        EXPECT_EQ(s.command("ERA NONE.X"), "\r\nNO FILE\r\nA>");
        EXPECT_EQ(s.command("ERA OTHER.TXT"), "\r\nNO FILE\r\nA>");
        EXPECT_EQ(s.command("ERA"), error_reply("ERA"));
        EXPECT_EQ(s.command("ERA *.*", "ALL (Y/N)?"), "\r\nALL (Y/N)?");
        EXPECT_EQ(s.command("N"), "\r\nA>");
        EXPECT_EQ(s.command("ERA ????????.???", "ALL (Y/N)?"), "\r\nALL (Y/N)?");
        EXPECT_EQ(s.command(""), "\r\nA>");
        s.quit();
    }
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:B.TXT", "0:KEEP.COM", "1:OTHER.TXT"}));
    {
        cpm_session s({"-A", a});
        ASSERT_TRUE(s.boot());
        EXPECT_EQ(s.command("ERA *.*", "ALL (Y/N)?"), "\r\nALL (Y/N)?");
        EXPECT_EQ(s.command("y"), "\r\nA>");
        EXPECT_EQ(s.command("DIR"), "\r\nNO FILE\r\nA>");
        s.quit();
    }
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"1:OTHER.TXT"}));
}

// REN new=old: the file keeps its contents under the new name; FILE EXISTS,
// NO FILE, and command errors for wildcards, a missing '=' and two
// different drives; a drive on either side works.
TEST(Ccp, RenRenamesOnTheImage) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:OLD.TXT", "old contents"}, {"0:TAKEN.TXT", "t"}});
    make_disk(dir, b, {{"0:ON.B", "on b"}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    expect_replies(s, {
        {"REN NEW.TXT=OLD.TXT", "\r\nA>"},
        {"REN TAKEN.TXT=NEW.TXT", "\r\nFILE EXISTS\r\nA>"},
        {"REN X.TXT=GONE.TXT", "\r\nNO FILE\r\nA>"},
        {"REN *.TXT=NEW.TXT", error_reply("*.TXT=NEW.TXT")},
        {"REN X.TXT=*.TXT", error_reply("*.TXT")},
        {"REN NEW.TXT", error_reply("NEW.TXT")},
        {"REN B:X.TXT=A:NEW.TXT", error_reply("A:NEW.TXT")},
        {"REN", error_reply("REN")},
        {"ren b:moved.b=on.b", "\r\nA>"},
        {"REN A:SAME.TXT_A:NEW.TXT", "\r\nA>"},
    });
    s.quit();
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:SAME.TXT", "0:TAKEN.TXT"}));
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:MOVED.B"}));
    EXPECT_EQ(disk_read(dir, a, "0:SAME.TXT").substr(0, 12), "old contents");
}

// SAVE n: n pages from 0x0100 into a new file (an old one is replaced);
// bad numbers and names are command errors; a full disk gives NO SPACE.
TEST(Ccp, SaveWritesMemoryToAFile) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:ARGS.COM", args_com()}, {"0:COPY.COM", "an older file"}});
    make_disk(dir, b, {{"0:FILLER.DAT", std::string(240 * 1024, 'f')}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    s.command("ARGS");  // puts a known program at 0x0100
    expect_replies(s, {
        {"SAVE 1 COPY.COM", "\r\nA>"},
        {"save 2 two.com", "\r\nA>"},
        {"SAVE 0 EMPTY.DAT", "\r\nA>"},
        {"SAVE 256 X.COM", error_reply("256")},
        {"SAVE 1X X.COM", error_reply("1X")},
        {"SAVE X.COM", error_reply("X.COM")},
        {"SAVE", error_reply("SAVE")},
        {"SAVE 1", error_reply("1")},
        {"SAVE 1 *.COM", error_reply("*.COM")},
        {"SAVE 8 B:BIG.DAT", "\r\nNO SPACE\r\nA>"},
    });
    s.quit();
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:ARGS.COM", "0:COPY.COM", "0:TWO.COM", "0:EMPTY.DAT"}));
    std::string copy = disk_read(dir, a, "0:COPY.COM");
    ASSERT_EQ(copy.size(), 256u);
    // the program's first page, all but the last word, where the program
    // kept its stack pointer, if that falls within it
    size_t same = std::min<size_t>(256, args_com().size() - 2);
    EXPECT_EQ(copy.substr(0, same), args_com().substr(0, same));

    EXPECT_EQ(disk_read(dir, a, "0:TWO.COM").size(), 512u);
    EXPECT_EQ(disk_read(dir, a, "0:EMPTY.DAT").size(), 0u);
}

// USER n: DIR, SAVE and program loading see only the current user's files;
// the user goes into the high nibble of 0x0004 and survives a warm boot;
// numbers above 15 show themselves with '?', no number at all is a bare '?'.
TEST(Ccp, UserSelectsTheFileArea) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    const std::string &warm_boot = JP_0;
    make_disk(dir, a,
              {{"0:ZERO.TXT", "0"},
               {"0:ARGS.COM", args_com()},
               {"3:THREE.TXT", "3"},
               {"3:WB.COM", warm_boot},
               {"5:ARGS.COM", args_com()}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(s.command("USER 3"), "\r\nA>");
    EXPECT_EQ(s.command("DIR"), "\r\nA: THREE    TXT : WB       COM\r\nA>");
    EXPECT_EQ(s.command("ARGS"), error_reply("ARGS"));
    EXPECT_EQ(s.command("SAVE 1 MINE.DAT"), "\r\nA>");
    EXPECT_EQ(s.command("WB"), "\r\n\r\nA>");
    EXPECT_EQ(s.command("DIR *.DAT"), "\r\nA: MINE     DAT\r\nA>");
    EXPECT_EQ(s.command("USER 16"), error_reply("16"));
    EXPECT_EQ(s.command("USER 255"), error_reply("255"));
    EXPECT_EQ(s.command("USER 1000"), error_reply("1000"));
    EXPECT_EQ(s.command("USER X"), error_reply("X"));
    EXPECT_EQ(s.command("USER"), error_reply(""));  // no number: only "?"
    EXPECT_EQ(s.command("USER   "), error_reply(""));

    EXPECT_EQ(s.command("user 5"), "\r\nA>");
    std::string args = s.command("ARGS");
    EXPECT_NE(args.find("DRV=00 CDISK=50 USER=05"), std::string::npos) << args;
    EXPECT_EQ(s.command("USER 0"), "\r\nA>");
    EXPECT_EQ(s.command("DIR"), "\r\nA: ZERO     TXT : ARGS     COM\r\nA>");
    s.quit();
    EXPECT_EQ(disk_files(a).count("3:MINE.DAT"), 1u);
}

// Drive changes: "B:" selects B and changes the prompt; a program named
// with a drive is loaded from there but runs with the default drive; a
// drive letter past P: is a command error, a drive the machine lacks gives
// the BDOS Select error and a warm boot back to the old drive.
TEST(Ccp, DriveChange) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:ARGS.COM", args_com()}});
    make_disk(dir, b, {{"0:BEE.TXT", "b"}, {"2:WB.COM", JP_0}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(s.command("B:", "\nB>"), "\r\nB>");
    EXPECT_EQ(s.command("DIR", "\nB>"), "\r\nB: BEE      TXT\r\nB>");
    std::string args = s.command("A:ARGS", "\nB>");
    EXPECT_NE(args.find("DRV=01 CDISK=01 USER=00"), std::string::npos) << args;
    EXPECT_EQ(s.command("ARGS", "\nB>"), error_reply("ARGS", "B>"));
    EXPECT_EQ(s.command("USER 2", "\nB>"), "\r\nB>");
    EXPECT_EQ(s.command("WB", "\nB>"), "\r\n\r\nB>");  // 0x0004 brings B: and user 2 back
    EXPECT_EQ(s.command("DIR", "\nB>"), "\r\nB: WB       COM\r\nB>");
    EXPECT_EQ(s.command("USER 0", "\nB>"), "\r\nB>");
    EXPECT_EQ(s.command("a:"), "\r\nA>");
    EXPECT_EQ(s.command("B:NOSUCH"), error_reply("B:NOSUCH"));
    EXPECT_EQ(s.command("B: X"), error_reply("B:"));
    EXPECT_EQ(s.command("Q:"), error_reply("Q:"));
    std::string select = s.command("E:", "Select");
    EXPECT_NE(select.find("Bdos Err On E: Select"), std::string::npos) << select;
    s.send("x");
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(s.command("DIR"), "\r\nA: ARGS     COM\r\nA>");
    s.quit();
}

// What cannot be run is shown back as typed (upper case) with '?'.
TEST(Ccp, UnknownCommandIsShownWithQuestionMark) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:ARGS.COM", args_com()}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    struct {
        const char *line;
        const char *token;
    } cases[] = {
        {"NOSUCH", "NOSUCH"},
        {"nosuch with arguments", "NOSUCH"},
        {"   lead", "LEAD"},
        {"B:NOSUCH", "B:NOSUCH"},
        {"ARGS.COM", "ARGS.COM"},
        {"AR*", "AR*"},
        {"A?GS", "A?GS"},
        {"=X", "=X"},
        {"DIRECTORY", "DIRECTORY"},
        {"TYPEX", "TYPEX"},
        {"B:DIR", "B:DIR"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(s.command(c.line), error_reply(c.token));
    }
    s.quit();
}

// A program gets FCB 1 at 0x005C and FCB 2 at 0x006C from its first two
// words ('*' expanded, names cut to 8.3, drive codes), 0x7C = 0, the tail
// at 0x0080 with its leading blank and a 0 after it, the default drive,
// and a return address into the CCP that brings the prompt back.
TEST(Ccp, ProgramGetsFcbsAndTail) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:ARGS.COM", args_com()}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    const std::string blank8(8, ' '), blank3(3, ' ');
    struct {
        const char *line;
        std::string fcb1, fcb2, tail;
    } cases[] = {
        {"ARGS B:X.ZOT Y.ZAP", fcb_hex(2, "X       ", "ZOT"), fcb_hex(0, "Y       ", "ZAP"),
         " B:X.ZOT Y.ZAP"},
        {"ARGS", fcb_hex(0, blank8, blank3), fcb_hex(0, blank8, blank3), ""},
        {"args *.c?m  second.*", fcb_hex(0, "????????", "C?M"), fcb_hex(0, "SECOND  ", "???"),
         " *.C?M  SECOND.*"},
        {"ARGS LONGFILENAME.TEXT D:AB*", fcb_hex(0, "LONGFILE", "TEX"), fcb_hex(4, "AB??????", blank3),
         " LONGFILENAME.TEXT D:AB*"},
        {"ARGS NEW.TXT=OLD.TXT", fcb_hex(0, "NEW     ", "TXT"), fcb_hex(0, blank8, blank3),
         " NEW.TXT=OLD.TXT"},
        {"ARGS   C:", fcb_hex(3, blank8, blank3), fcb_hex(0, blank8, blank3), "   C:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string reply = s.command(c.line);
        size_t at = reply.find("FCB=");
        ASSERT_NE(at, std::string::npos) << reply;
        // 0x5C..0x7C: FCB 1's first 16 bytes, FCB 2's 16, and CR = 0
        EXPECT_EQ(reply.substr(at + 4, 66), c.fcb1 + c.fcb2 + "00");
        char len[3];
        snprintf(len, sizeof len, "%02X", (unsigned)c.tail.size());
        EXPECT_NE(reply.find("\r\nTAIL=" + std::string(len) + " [" + c.tail + "] AFTER=00\r\n"), std::string::npos)
            << reply;
        EXPECT_NE(reply.find("DRV=00 CDISK=00 USER=00 RET=E"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.size() - 4), "\r\nA>");
    }
    s.quit();
}

// Loading: a program of exactly the whole TPA (0x0100-0xE3FF) loads and
// runs; one record more gives BAD LOAD. A program may end with RET after
// changing drive and user through the BDOS: the CCP takes both back from
// 0x0004. One ending with JP 0 warm-boots back to the prompt. A program
// that prints nothing leaves an empty line: the CCP's CR LF before the
// jump, then the prompt's own.
TEST(Ccp, LoadingAndReturning) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    std::string fits(0xE300, '\0');
    fits[0] = '\xC9';  // RET
    std::string too_big = fits + std::string(RECORD, '\0');
    // LD E,1; LD C,14; CALL 5; LD E,7; LD C,32; CALL 5; RET
    const std::string wander = code({0x1E, 0x01, 0x0E, 0x0E, 0xCD, 0x05, 0x00, 0x1E, 0x07, 0x0E, 0x20, 0xCD, 0x05, 0x00, 0xC9});
    make_disk(dir, a,
              {{"0:FITS.COM", fits},
               {"0:TOOBIG.COM", too_big},
               {"0:WANDER.COM", wander},
               {"0:WB.COM", JP_0}});
    make_disk(dir, b, {{"7:B7.TXT", "x"}});
    cpm_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    EXPECT_EQ(s.command("FITS"), "\r\n\r\nA>");
    EXPECT_EQ(s.command("TOOBIG"), "\r\nBAD LOAD\r\nA>");
    EXPECT_EQ(s.command("WANDER"), "\r\n\r\nA>");
    EXPECT_EQ(s.command("DIR *.COM"),
              "\r\nA: FITS     COM : TOOBIG   COM : WANDER   COM : WB       COM\r\nA>");
    EXPECT_EQ(s.command("WB"), "\r\n\r\nA>");
    s.quit();
}

// A $$$.SUB written with cpmtools runs at boot, one command per prompt in
// order, each shown after the prompt; programs ending with a warm boot do
// not stop it; when it is done the file is gone and the console takes over.
TEST(Ccp, SubmitFileRunsInOrder) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a,
              {{"0:ARGS.COM", args_com()},
               {"0:WB.COM", JP_0},
               {"0:T.TXT", "typed text\r\n\x1a"},
               {"0:$$$.SUB", submit_file({"ARGS ONE", "wb", "dir *.txt", "TYPE T.TXT", "", "ARGS TWO"})}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.wait_for("A>ARGS ONE\r"));
    ASSERT_TRUE(s.wait_for("[ ONE]"));
    ASSERT_TRUE(s.wait_for("A>wb\r"));
    ASSERT_TRUE(s.wait_for("A>dir *.txt\r"));
    ASSERT_TRUE(s.wait_for("\r\nA: T        TXT"));
    ASSERT_TRUE(s.wait_for("A>TYPE T.TXT\r"));
    ASSERT_TRUE(s.wait_for("\r\ntyped text\r\n"));
    ASSERT_TRUE(s.wait_for("A>\r"));  // the empty line
    ASSERT_TRUE(s.wait_for("A>ARGS TWO\r"));
    ASSERT_TRUE(s.wait_for("[ TWO]"));
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(s.command("DIR *.SUB"), "\r\nNO FILE\r\nA>");
    s.quit();
    EXPECT_EQ(disk_files(a).count("0:$$$.SUB"), 0u);
}

// An error stops the batch: the rest of $$$.SUB is deleted.
TEST(Ccp, SubmitStopsAtAnError) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:ARGS.COM", args_com()}, {"0:$$$.SUB", submit_file({"ARGS ONE", "NOSUCH", "ARGS TWO"})}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.wait_for("A>NOSUCH\r\r\nNOSUCH?\r\n"));
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(s.command("DIR *.SUB"), "\r\nNO FILE\r\nA>");
    EXPECT_EQ(s.screen().find("ARGS TWO"), std::string::npos) << s.screen();
    s.quit();
    EXPECT_EQ(disk_files(a), (std::set<std::string>{"0:ARGS.COM"}));
}

// A key pressed while a batch command is shown stops the batch before that
// command runs. The first command waits until a key is pending, so the key
// is there when the CCP shows the second one.
TEST(Ccp, KeyAtTheEchoStopsTheBatch) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    // LD DE,msg; LD C,9; CALL 5; loop: LD C,11; CALL 5; OR A; JR Z,loop; RET; msg: "READY$"
    std::string wait_key = code({0x11, 0x11, 0x01, 0x0E, 0x09, 0xCD, 0x05, 0x00, 0x0E, 0x0B, 0xCD,
                                 0x05, 0x00, 0xB7, 0x28, 0xF8, 0xC9}) + "READY$";
    make_disk(dir, a,
              {{"0:ARGS.COM", args_com()},
               {"0:WAITKEY.COM", wait_key},
               {"0:$$$.SUB", submit_file({"WAITKEY", "ARGS TWO", "ARGS THREE"})}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.wait_for("A>WAITKEY\r\r\nREADY"));
    s.send("x");
    ASSERT_TRUE(s.wait_for("A>ARGS TWO\r"));
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(s.command("DIR *.SUB"), "\r\nNO FILE\r\nA>");
    EXPECT_EQ(s.screen().find("[ TWO]"), std::string::npos) << s.screen();
    EXPECT_EQ(s.screen().find("ARGS THREE"), std::string::npos) << s.screen();
    s.quit();
}

// The line editor echoes only a CR at the end of the command line; the CCP
// writes CR LF just before it jumps to a transient, so the program's first
// output starts on a line of its own, typed or from a batch.
TEST(Ccp, TransientOutputStartsOnANewLine) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    // LD C,2; LD E,'X'; CALL 5; RET
    const std::string x = code({0x0E, 0x02, 0x1E, 0x58, 0xCD, 0x05, 0x00, 0xC9});
    make_disk(dir, a, {{"0:X.COM", x}, {"0:$$$.SUB", submit_file({"X"})}});
    cpm_session s({"-A", a});
    // the batch line: its echo, CR, then CR LF from the CCP
    ASSERT_TRUE(s.wait_for("A>X\r\r\nX\r\nA>"));
    EXPECT_EQ(s.command("x"), "\r\nX\r\nA>");
    EXPECT_NE(s.screen().find("\r\nA>x\r\r\nX\r\nA>"), std::string::npos) << s.screen();
    // built-ins do their own line ends: no empty line before DIR's
    EXPECT_EQ(s.command("DIR X.COM"), "\r\nA: X        COM\r\nA>");
    s.quit();
}

// The two entry points, as chaining programs use them: a command put into
// the buffer (length at +7, text at +8) runs when the program jumps to
// 0xE400; 0xE403 forgets it and prompts.
TEST(Ccp, EntryPointsForChaining) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    const std::string next = "ARGS CHAINED";
    auto chain = [&](int entry_low) {
        // LD HL,cmd; LD DE,0E407h; LD BC,n+1; LDIR; LD A,(4); LD C,A; JP 0E4xxh; cmd: n, text
        return code({0x21, 0x12, 0x01, 0x11, 0x07, 0xE4, 0x01, (int)next.size() + 1, 0x00, 0xED,
                     0xB0, 0x3A, 0x04, 0x00, 0x4F, 0xC3, entry_low, 0xE4, (int)next.size()}) +
               next;
    };
    make_disk(dir, a,
              {{"0:ARGS.COM", args_com()}, {"0:RUN.COM", chain(0x00)}, {"0:CLEAR.COM", chain(0x03)}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    std::string ran = s.command("RUN");
    EXPECT_NE(ran.find("\r\nTAIL=08 [ CHAINED] AFTER=00\r\n"), std::string::npos) << ran;
    EXPECT_EQ(s.command("CLEAR"), "\r\n\r\nA>");
    s.quit();
}

// A command placed in the buffer of the system image (length at +7, text
// at +8, as auto-start patches do) runs at boot before the first prompt.
TEST(Ccp, CommandInTheImageBufferRunsAtBoot) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a, {{"0:ARGS.COM", args_com()}});
    std::string system = read_file(guest_file("cpm22.bin"));
    const std::string command = "args auto";
    system[7] = (char)command.size();
    system.replace(8, command.size(), command);
    std::string patched = dir.file("auto.bin");
    write_file(patched, system);
    cpm_session s({"-A", a}, false, patched);
    ASSERT_TRUE(s.wait_for("[ AUTO]"));
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(s.screen().find("A>args"), std::string::npos);
    s.quit();
}

// The demo disk the build makes: its programs run, SUBMIT runs DEMO.SUB
// with a parameter, and the image written back holds what they left.
TEST(CcpDemoDisk, ProgramsRun) {
    temp_dir dir;
    std::string a = demo_disk(dir);
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    std::string hello = s.command("hello world");
    EXPECT_EQ(hello, "\r\nHello from cpmbox!\r\nCommand tail: ' WORLD'\r\n\r\nA>");
    std::string files = s.command("FILES");
    for (const char *line : {"Wrote FILES.TMP (functions 22, 21, 16): 17 records\r\n",
                             "Read it back (functions 15, 20): the same 2160 bytes of text\r\n",
                             "File size (function 35): 17 records\r\n",
                             "Renamed FILES.TMP to FILES.DAT (function 23)\r\n", "\r\n  FILES.COM",
                             "\r\n  FILES.DAT", "K on drive A:\r\n"}) {
        EXPECT_NE(files.find(line), std::string::npos) << line << "\n" << files;
    }
    std::string text = disk_read(dir, a, "0:FILES.DAT");
    EXPECT_EQ(text.substr(0, 54), "Line 01: the quick brown fox jumps over the lazy dog\r\n");
    std::string dump = s.command("DUMP HELLO.COM");
    std::string first = read_file(guest_file("programs/HELLO.COM")).substr(0, 16);
    std::string hexline = "\r\n000000:";
    for (unsigned char c : first) {
        char h[4];
        snprintf(h, sizeof h, " %02X", c);
        hexline += h;
    }
    EXPECT_EQ(dump.substr(0, hexline.size()), hexline) << dump;
    EXPECT_EQ(s.command("DUMP"), "\r\nUsage: DUMP file (one name, no wildcards)\r\n\r\nA>");
    s.send("SUBMIT DEMO YOU\r");
    ASSERT_TRUE(s.wait_for("A>HELLO YOU\r"));
    ASSERT_TRUE(s.wait_for("Command tail: ' YOU'"));
    ASSERT_TRUE(s.wait_for("A>FILES\r"));
    ASSERT_TRUE(s.wait_for("A>DIR *.DAT\r"));
    ASSERT_TRUE(s.wait_for("A>ERA FILES.DAT\r"));
    ASSERT_TRUE(s.wait_for("A>DIR\r"));
    ASSERT_TRUE(s.wait_for("\nA>"));
    s.quit();
    std::set<std::string> left = disk_files(a);
    EXPECT_EQ(left, (std::set<std::string>{"0:DEMO.SUB", "0:DUMP.COM", "0:FILES.COM", "0:HELLO.COM",
                                           "0:PIP.COM", "0:README.TXT", "0:STAT.COM",
                                           "0:SUBMIT.COM"}));
}

// Our SUBMIT: parameters $1..$9 (missing ones empty), $$ for $, a default
// type of SUB, and a batch that the CCP runs line by line.
TEST(CcpDemoDisk, SubmitReplacesParameters) {
    temp_dir dir;
    std::string a = dir.file("a.img");
    make_disk(dir, a,
              {{"0:SUBMIT.COM", read_file(guest_file("programs/SUBMIT.COM"))},
               {"0:ARGS.COM", args_com()},
               {"0:JOB.SUB", "ARGS $1 $2 [$3]\r\n\r\ndir $4\r\nARGS $$1\r\n\x1a"}});
    cpm_session s({"-A", a});
    ASSERT_TRUE(s.boot());
    s.send("SUBMIT JOB FIRST SECOND\r");
    ASSERT_TRUE(s.wait_for("A>ARGS FIRST SECOND []\r"));
    ASSERT_TRUE(s.wait_for("A>dir \r"));
    ASSERT_TRUE(s.wait_for("A: SUBMIT   COM : ARGS     COM : JOB      SUB"));
    ASSERT_TRUE(s.wait_for("A>ARGS $1\r"));
    ASSERT_TRUE(s.wait_for("[ $1]"));
    ASSERT_TRUE(s.wait_for("\nA>"));
    EXPECT_EQ(s.command("SUBMIT NOSUCH"), "\r\nNO SUB FILE\r\n\r\nA>");
    s.quit();
    EXPECT_EQ(disk_files(a).count("0:$$$.SUB"), 0u);
}

// The demo disk script makes the image once and then leaves it alone, so a
// rebuild keeps the user's changes; -f makes a fresh one. The image size is
// the ibm-3740 one written out, a check of the machine map it comes from.
TEST(CcpDemoDisk, ScriptKeepsAnExistingImage) {
    temp_dir dir;
    std::string script = std::string(SOURCE_DIR) + "/scripts/make-demo-disk";
    std::string image = dir.file("demo.img");
    std::string note = dir.file("NOTE.TXT");
    write_file(note, "a note\n");
    tool({"/bin/sh", script, "-m", MACHINE_MAP_SH, image, note});
    EXPECT_EQ(disk_files(image), (std::set<std::string>{"0:NOTE.TXT"}));
    EXPECT_EQ(read_file(image).size(), 256256u);
    EXPECT_EQ(disk_read(dir, image, "0:NOTE.TXT").substr(0, 9), "a note\r\n\x1a");
    tool({"/usr/bin/cpmrm", "-f", FORMAT, image, "0:NOTE.TXT"});
    tool({"/bin/sh", script, "-m", MACHINE_MAP_SH, image, note});
    EXPECT_TRUE(disk_files(image).empty());
    tool({"/bin/sh", script, "-f", "-m", MACHINE_MAP_SH, image, note});
    EXPECT_EQ(disk_files(image), (std::set<std::string>{"0:NOTE.TXT"}));
}
