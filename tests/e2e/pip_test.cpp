// PIP.COM as a user meets it: the program the build assembled, on disks
// made with cpmtools, run by our system in a real pseudo-terminal, and the
// disks read back with cpmtools afterwards.
//
// The pseudo-terminal keeps the usual modes a user's terminal has: the
// machine's raw mode alone lets Ctrl-Z through to the guest (it ends
// console input and the [S]/[Q] strings), and Ctrl-C ends the session.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cpm_harness.h"
#include "process.h"

using namespace cpm_test;

namespace {

const std::string &pip_com() {
    static const std::string bytes = read_file(guest_file("programs/PIP.COM"));
    return bytes;
}

// The last record filled up with Ctrl-Z, as PIP ends a text; text_file:
// the bytes and one Ctrl-Z so ended.
std::string eof_padded(const std::string &bytes) {
    std::string out = bytes;
    while (out.size() % RECORD) out += '\x1a';
    return out;
}
std::string text_file(const std::string &text) { return eof_padded(text + "\x1a"); }

// A file as whole records, the way cpmcp leaves the last one (zero
// filled) and as PIP copies it. (cpmcp reads back its own files to the
// byte, from a count CP/M 2.2 has no field for.)
std::string records(const std::string &bytes) {
    std::string out = bytes;
    while (out.size() % RECORD) out += '\0';
    return out;
}

// Our system in a pseudo-terminal, PIP's replies taken from their first
// output: the command processor may or may not start a program on a new
// line.
class pip_session : public cpm_session {
  public:
    explicit pip_session(const std::vector<std::string> &drives) : cpm_session(drives) {
        from_first_output();
    }
};

// Bit 7 of type byte `which` (0 R/O, 1 SYS) in the first directory entry of
// user:name (11 characters, blank padded); -1 if there is none.
int attribute(const std::string &image, int user, const std::string &name, int which) {
    std::string bytes = read_file(image);
    for (int rec = 0; rec < 16; rec++)
        for (int e = 0; e < 4; e++) {
            size_t at = (size_t)image_record(rec) + 32 * e;
            if (at + 32 > bytes.size() || bytes[at] != (char)user || bytes[at + 12] != 0) continue;
            std::string entry;
            for (int i = 1; i <= 11; i++) entry += (char)(bytes[at + i] & 0x7F);
            if (entry == name) return (bytes[at + 9 + which] & 0x80) ? 1 : 0;
        }
    return -1;
}

// Bytes that are not text: every value, a Ctrl-Z early on.
std::string binary(size_t size, int seed) {
    std::string out;
    unsigned x = (unsigned)seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        out += (char)(x >> 16);
    }
    if (size > 10) out[10] = '\x1a';
    return out;
}

const std::string TEXT = "Hello\tWorld\r\nsecond line\r\n\x0cpage two\r\nSTART here\r\nmiddle\r\nEND x\r\nafter\r\n";

}  // namespace

// The forms of a copy: to another drive keeping the name, under a new name
// on the same drive, the short forms with a drive only, concatenation of
// text (each up to its Ctrl-Z, one Ctrl-Z at the end) and of .COM files
// (whole records), [O] for binary data in a concatenation, '_' for '=',
// blanks around '=' and ','; a text longer than the memory buffer,
// verified; [B] writing out at X-OFF; a destination that is also a source.
// A single file is copied record for record, whatever it holds after a
// Ctrl-Z.
TEST(Pip, CopyForms) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    const std::string data = binary(5000, 1), prog = binary(3 * RECORD, 2);
    std::string long_text;  // twice of it is more than PIP's memory holds
    for (int i = 0; long_text.size() < 40 * 1024; i++) long_text += "line " + std::to_string(i) + "\r\n";
    make_disk(dir, a,
              {{"0:PIP.COM", pip_com()},
               {"0:T.TXT", TEXT + "\x1a" + "not text"},
               {"0:U.TXT", "more\r\n\x1a"},
               {"0:R.DAT", data},
               {"0:P.COM", prog},
               {"0:LONG.TXT", long_text + "\x1a"},
               {"0:XOFF.TXT", "ab\x13" "cd\r\n\x1a"},
               {"0:JOIN.TXT", "join\r\n\x1a"},
               {"0:KEEP.$$$", "kept"}});
    make_disk(dir, b, {});
    {
        pip_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        expect_replies(s, {
            {"PIP B:=T.TXT", "A>"},
            {"PIP B:NEW.DAT=A:R.DAT", "A>"},
            {"PIP COPY.TXT=T.TXT", "A>"},
            {"PIP B:R.DAT=A:", "A>"},
            {"PIP B:ALL.TXT=T.TXT,U.TXT", "A>"},
            {"PIP B:TWO.COM=P.COM,B:NEW.DAT[O]", "A>"},
            {"PIP B:MIX.DAT=U.TXT,P.COM", "A>"},
            {"PIP B:LEFT.TXT_U.TXT", "A>"},
            {"PIP B:SPACED.TXT = U.TXT , U.TXT", "A>"},
            {"PIP B:LONG.TXT=LONG.TXT,LONG.TXT[V]", "A>"},
            {"PIP B:XOFF.TXT=XOFF.TXT[B]", "A>"},
            {"PIP JOIN.TXT=JOIN.TXT,U.TXT", "A>"},
            {"PIP B:=KEEP.$$$", "A>"},
            {"PIP B:=KEEP.$$$", "A>"},
        });
        s.quit();
    }
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:T.TXT", "0:NEW.DAT", "0:R.DAT", "0:ALL.TXT",
                                                    "0:TWO.COM", "0:MIX.DAT", "0:LEFT.TXT",
                                                    "0:SPACED.TXT", "0:LONG.TXT", "0:XOFF.TXT",
                                                    "0:KEEP.$$$"}));
    EXPECT_EQ(disk_read(dir, b, "0:T.TXT"), records(disk_read(dir, a, "0:T.TXT")));
    EXPECT_EQ(disk_read(dir, b, "0:NEW.DAT"), records(data));
    EXPECT_EQ(disk_read(dir, b, "0:R.DAT"), records(data));
    EXPECT_EQ(disk_read(dir, a, "0:COPY.TXT"), records(disk_read(dir, a, "0:T.TXT")));
    EXPECT_EQ(disk_read(dir, b, "0:ALL.TXT"), text_file(TEXT + "more\r\n"));
    EXPECT_EQ(disk_read(dir, b, "0:TWO.COM"), prog + records(data));
    EXPECT_EQ(disk_read(dir, b, "0:MIX.DAT"), eof_padded("more\r\n" + prog));
    EXPECT_EQ(disk_read(dir, b, "0:LEFT.TXT"), records(disk_read(dir, a, "0:U.TXT")));
    EXPECT_EQ(disk_read(dir, b, "0:SPACED.TXT"), text_file("more\r\nmore\r\n"));
    EXPECT_TRUE(disk_read(dir, b, "0:LONG.TXT") == text_file(long_text + long_text));
    EXPECT_EQ(disk_read(dir, b, "0:XOFF.TXT"), text_file("abcd\r\n"));  // X-OFF: written out, not copied
    EXPECT_EQ(disk_read(dir, a, "0:JOIN.TXT"), text_file("join\r\nmore\r\n"));
    EXPECT_EQ(disk_read(dir, b, "0:KEEP.$$$"), records("kept"));  // not taken for the temporary file
}

// PIP d:=afn copies every match under its own name and lists each one;
// SYS files only with [R], which gives the copy the SYS attribute too;
// [Gn] reads another user area into the current one; nothing matching is
// NO FILE with the pattern.
TEST(Pip, WildcardsUsersAndSystemFiles) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a,
              {{"0:PIP.COM", pip_com()},
               {"0:ONE.TXT", "one\r\n\x1a"},
               {"0:TWO.TXT", "two\r\n\x1a"},
               {"0:HIDDEN.TXT", "hidden\r\n\x1a"},
               {"0:OTHER.DAT", "other"},
               {"3:THREE.TXT", "three\r\n\x1a"},
               {"3:FOUR.TXT", "four\r\n\x1a"}});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, a, "s", "0:hidden.txt"});
    make_disk(dir, b, {});
    {
        pip_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        expect_replies(s, {
            {"PIP B:=*.TXT", "COPYING -\r\nONE.TXT\r\nTWO.TXT\r\n\r\nA>"},
            {"PIP B:=HIDDEN.TXT", "NO FILE: A:HIDDEN.TXT\r\nA>"},
            {"PIP B:=A:H*.*[R]", "COPYING -\r\nHIDDEN.TXT\r\n\r\nA>"},
            {"PIP B:=A:*.TXT[G3]", "COPYING -\r\nTHREE.TXT\r\nFOUR.TXT\r\n\r\nA>"},
            {"PIP B:4.TXT=FOUR.TXT[G3]", "A>"},
            {"PIP B:=*.XYZ", "NO FILE: A:????????.XYZ\r\nA>"},
        });
        s.quit();
    }
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:ONE.TXT", "0:TWO.TXT", "0:HIDDEN.TXT",
                                                    "0:THREE.TXT", "0:FOUR.TXT", "0:4.TXT"}));
    EXPECT_EQ(disk_read(dir, b, "0:FOUR.TXT"), records("four\r\n\x1a"));
    EXPECT_EQ(attribute(b, 0, "HIDDEN  TXT", 1), 1);
    EXPECT_EQ(attribute(b, 0, "ONE     TXT", 1), 0);
}

// The devices: CON: (and the physical CRT:) shows a text, LST:, PRN:,
// PUN: and AUX: take it (with no printer or punch file they drop it), so
// do the OUT: and INP: patch points left unpatched; RDR: gives an empty
// text at once (no reader file), NUL: forty
// zero bytes and EOF: one Ctrl-Z; CON: as a source takes what is typed up
// to Ctrl-Z, RETURN giving CR LF; a key stops the reader.  Devices that
// only read or only write are refused the other way round.
TEST(Pip, Devices) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:PIP.COM", pip_com()}, {"0:T.TXT", "line one\r\nline two\r\n\x1a"}});
    make_disk(dir, b, {});
    {
        pip_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        expect_replies(s, {
            {"PIP CON:=T.TXT", "line one\r\nline two\r\n\r\nA>"},
            {"PIP CRT:=T.TXT", "line one\r\nline two\r\n\r\nA>"},
            {"PIP LST:=T.TXT", "A>"},
            {"PIP OUT:=T.TXT", "A>"},
            {"PIP B:INP.TXT=INP:", "A>"},
            {"PIP PRN:=T.TXT", "A>"},
            {"PIP PUN:=NUL:,T.TXT,EOF:", "A>"},
            {"PIP AUX:=T.TXT", "A>"},
            {"PIP B:EMPTY.TXT=RDR:", "A>"},
            {"PIP B:AUX.TXT=AUX:", "A>"},
            {"PIP B:LEADER.DAT=NUL:,EOF:", "A>"},
            {"PIP CON:=LST:", "NOT A CHARACTER SOURCE\r\nA>"},
            {"PIP CON:=PUN:", "NOT A CHARACTER SOURCE\r\nA>"},
            {"PIP RDR:=T.TXT", "CANNOT WRITE\r\nA>"},
            {"PIP NUL:=T.TXT", "CANNOT WRITE\r\nA>"},
            {"PIP XYZ:=T.TXT", "Unrecognized Destination\r\nA>"},
        });
        s.send("PIP B:STOP.TXT=RDR:\rx");  // a key waiting: the reader stops
        ASSERT_TRUE(s.wait_for("READER STOPPING\r\nA>"));
        s.send("PIP B:TYPED.TXT=CON:\r");
        ASSERT_TRUE(s.wait_for("TYPED.TXT=CON:\r"));
        s.send("first\r");
        ASSERT_TRUE(s.wait_for("first\r\n"));
        s.send("second\r\x1a");
        ASSERT_TRUE(s.wait_for("\nA>"));
        s.quit();
    }
    EXPECT_EQ(disk_read(dir, b, "0:EMPTY.TXT"), text_file(""));
    EXPECT_EQ(disk_read(dir, b, "0:AUX.TXT"), text_file(""));
    EXPECT_EQ(disk_read(dir, b, "0:INP.TXT"), text_file(""));
    EXPECT_EQ(disk_read(dir, b, "0:STOP.TXT"), text_file(""));
    EXPECT_EQ(disk_read(dir, b, "0:LEADER.DAT"), text_file(std::string(40, '\0') + "\x1a"));
    EXPECT_EQ(disk_read(dir, b, "0:TYPED.TXT"), text_file("first\r\nsecond\r\n"));
}

// The text options, each on the same text shown on the console: case,
// line numbers (plain and N2 with tabs), tab expansion, the column limit,
// form feeds removed and page ejects, zero parity, start and quit strings
// (copied themselves), and echo of a copy to a file.
TEST(Pip, TextOptions) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    std::string high = "p\xe1rity\r\n";  // 'a' with bit 7 set
    make_disk(dir, a, {{"0:PIP.COM", pip_com()}, {"0:T.TXT", TEXT + "\x1a"}, {"0:H.TXT", high + "\x1a"}});
    make_disk(dir, b, {});
    const std::string FF_SHOWN = "\x1b[C";  // the terminal's cursor right for 0Ch
    {
        pip_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        expect_replies(s, {
            {"PIP CON:=T.TXT[U]", "HELLO   WORLD\r\nSECOND LINE\r\n" + FF_SHOWN +
                                      "PAGE TWO\r\nSTART HERE\r\nMIDDLE\r\nEND X\r\nAFTER\r\n\r\nA>"},
            {"PIP CON:=T.TXT[L N]", "     1: hello   world\r\n     2: second line\r\n     3: " + FF_SHOWN +
                                        "page two\r\n     4: start here\r\n     5: middle\r\n"
                                        "     6: end x\r\n     7: after\r\n\r\nA>"},
            {"PIP CON:=T.TXT[N2 T4 QSTART\x1a]", "000001  Hello   World\r\n000002  second line\r\n000003  " +
                                                    FF_SHOWN + "page two\r\n000004  START\r\nA>"},
            {"PIP CON:=T.TXT[T3 D7 SEND\x1a]", "END x\r\nafter\r\n\r\nA>"},
            {"PIP CON:=T.TXT[D4]", "Hell    \r\nseco\r\n" + FF_SHOWN + "page\r\nSTAR\r\nmidd\r\nEND \r\nafte\r\n\r\nA>"},
            {"PIP CON:=T.TXT[F P3 SSTART\x1a QEND\x1a]",
             FF_SHOWN + "START here\r\nmiddle\r\nEND\r\nA>"},
            {"PIP CON:=H.TXT[Z]", "parity\r\n\r\nA>"},
            {"PIP CON:=T.TXT[QNOWHERE\x1a]", "Hello   World\r\nsecond line\r\n" + FF_SHOWN +
                                                 "page two\r\nSTART here\r\nmiddle\r\nEND x\r\nafter\r\n"
                                                 "\r\nQUIT NOT FOUND\r\nA>"},
            {"PIP B:=T.TXT[SNOWHERE\x1a]", "START NOT FOUND\r\nA>"},
            {"PIP B:E.TXT=T.TXT[E QSTART\x1a]", "Hello   World\r\nsecond line\r\n" + FF_SHOWN + "page two\r\nSTART\r\nA>"},
            {"PIP B:P.TXT=T.TXT[T8 D3 P2 F]", "A>"},
        });
        s.quit();
    }
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:E.TXT", "0:P.TXT"}));
    EXPECT_EQ(disk_read(dir, b, "0:E.TXT"), text_file("Hello\tWorld\r\nsecond line\r\n\x0cpage two\r\nSTART"));
    EXPECT_EQ(disk_read(dir, b, "0:P.TXT"),
              text_file("\x0cHel\r\nsec\r\n\x0cpag\r\nSTA\r\n\x0cmid\r\nEND\r\n\x0c" "aft\r\n"));
}

// Intel HEX: [H] checks every record and writes each with CR LF, dropping
// what is between records; [I] leaves out the :00 records; a bad checksum
// or a record over 128 bytes asks what to do (RETURN drops that record,
// Ctrl-Z gives up), a bad digit and a missing end record are named with
// the file.
TEST(Pip, IntelHexCheck) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    const std::string good = ":03000000010203F7\r\nnoise:0100030004F8\r\n:00000001FF\r\n";
    make_disk(dir, a,
              {{"0:PIP.COM", pip_com()},
               {"0:G.HEX", good + "\x1a"},
               {"0:SUM.HEX", ":03000000010203F8\r\n:0100030004F8\r\n:00000001FF\r\n\x1a"},
               {"0:DIGIT.HEX", ":0300000001020XF7\r\n\x1a"},
               {"0:SHORT.HEX", ":03000000010203F7\r\n\x1a"},
               {"0:LONG.HEX", ":8100000000\r\n\x1a"}});
    make_disk(dir, b, {});
    {
        pip_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        expect_replies(s, {
            {"PIP B:G.HEX=G.HEX[H]", "A>"},
            {"PIP B:TWO.HEX=G.HEX[I],G.HEX[H]", "A>"},
            {"PIP B:=SHORT.HEX[H]", "UNEXPECTED END OF HEX FILE: A:SHORT.HEX\r\nA>"},
        });
        EXPECT_EQ(s.command("PIP B:=SUM.HEX[H]", "CTRL-Z"),
                  "Checksum error\r\nCORRECT ERROR, TYPE RETURN OR CTRL-Z");
        s.send("\r");
        ASSERT_TRUE(s.wait_for("\nA>"));
        EXPECT_EQ(s.command("PIP B:D.HEX=DIGIT.HEX[H]", "CTRL-Z"),
                  "INVALID DIGIT: A:DIGIT.HEX\r\nCORRECT ERROR, TYPE RETURN OR CTRL-Z");
        s.send("\x1a");
        ASSERT_TRUE(s.wait_for("\nA>"));
        EXPECT_EQ(s.command("PIP B:=LONG.HEX[H]", "CTRL-Z"), "Record Too Long\r\nCORRECT ERROR, TYPE RETURN OR CTRL-Z");
        s.send("\x1a");
        ASSERT_TRUE(s.wait_for("\nA>"));
        s.quit();
    }
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:G.HEX", "0:TWO.HEX", "0:SUM.HEX"}));
    EXPECT_EQ(disk_read(dir, b, "0:G.HEX"), text_file(":03000000010203F7\r\n:0100030004F8\r\n:00000001FF\r\n"));
    EXPECT_EQ(disk_read(dir, b, "0:TWO.HEX"),
              text_file(":03000000010203F7\r\n:0100030004F8\r\n:03000000010203F7\r\n:0100030004F8\r\n"
                        ":00000001FF\r\n"));
    EXPECT_EQ(disk_read(dir, b, "0:SUM.HEX"), text_file(":0100030004F8\r\n:00000001FF\r\n"));
}

// PIP alone prompts with '*' for one command a line until an empty line;
// lower case is taken as upper case except in [S]/[Q] strings; an error
// is shown and the prompt comes back. A command line stays on the screen:
// what the copy shows on the console, or what is typed into CON:, starts
// on the next line.
TEST(Pip, InteractivePrompt) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:PIP.COM", pip_com()}, {"0:T.TXT", "Upper\r\nlower\r\nEnd\r\n\x1a"}});
    make_disk(dir, b, {});
    {
        pip_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        EXPECT_EQ(s.command("PIP", "*"), "*");
        EXPECT_EQ(s.command("b:=t.txt", "*"), "*");
        EXPECT_EQ(s.command("con:=t.txt[slow\x1a]", "*"), "lower\r\nEnd\r\n\r\n*");
        EXPECT_EQ(s.command("con:=t.txt[sLOW\x1a]", "*"), "START NOT FOUND\r\n*");
        EXPECT_EQ(s.command("b:x.txt=t.txt[x]", "*"), "ERROR: BAD PARAMETER\r\n*");
        EXPECT_EQ(s.command("con:=t.txt", "*"), "Upper\r\nlower\r\nEnd\r\n\r\n*");
        s.send("b:typed.txt=con:\r");
        ASSERT_TRUE(s.wait_for("con:\r"));
        s.send("typed\r\x1a");
        ASSERT_TRUE(s.wait_for("typed\r\n\r\n*"));
        EXPECT_EQ(s.command(""), "A>");
        s.quit();
        for (const char *shown : {"*con:=t.txt\r\r\nUpper\r\n", "*b:typed.txt=con:\r\r\ntyped\r\n"})
            EXPECT_NE(s.screen().find(shown), std::string::npos) << shown << " not in:\n" << s.screen();
    }
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:T.TXT", "0:TYPED.TXT"}));
    EXPECT_EQ(disk_read(dir, b, "0:TYPED.TXT"), text_file("typed\r\n"));
}

// Malformed commands change nothing and say why.
TEST(Pip, CommandErrors) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    make_disk(dir, a, {{"0:PIP.COM", pip_com()}, {"0:T.TXT", "t\r\n\x1a"}, {"0:U.TXT", "u\r\n\x1a"}});
    make_disk(dir, b, {});
    pip_session s({"-A", a, "-B", b});
    ASSERT_TRUE(s.boot());
    expect_replies(s, {
        {"PIP T.TXT", "INVALID FORMAT\r\nA>"},
        {"PIP A:=T.TXT", "INVALID FORMAT\r\nA>"},          // onto itself
        {"PIP X.TXT=A:", "INVALID FORMAT\r\nA>"},          // the same
        {"PIP B:*.TXT=T.TXT", "INVALID FORMAT\r\nA>"},
        {"PIP X.TXT=*.TXT", "INVALID FORMAT\r\nA>"},
        {"PIP B:=*.TXT,U.TXT", "INVALID FORMAT\r\nA>"},
        {"PIP B:=T.TXT,U.TXT", "INVALID FORMAT\r\nA>"},
        {"PIP B:=CON:", "INVALID FORMAT\r\nA>"},
        {"PIP B:X.TXT=Q:T.TXT", "INVALID FORMAT\r\nA>"},
        {"PIP B:X.TXT=T.TXT U.TXT", "INVALID SEPARATOR\r\nA>"},
        {"PIP B:X.TXT=T.TXT[K]", "ERROR: BAD PARAMETER\r\nA>"},
        {"PIP B:X.TXT=T.TXT[D]", "ERROR: BAD PARAMETER\r\nA>"},
        {"PIP B:X.TXT=T.TXT[T300]", "ERROR: BAD PARAMETER\r\nA>"},
        {"PIP B:X.TXT=T.TXT[V", "ERROR: BAD PARAMETER\r\nA>"},
        {"PIP B:X.TXT=T.TXT[G16]", "INVALID USER NUMBER\r\nA>"},
        {"PIP B:X.TXT=NONE.TXT", "NO FILE: A:NONE.TXT\r\nA>"},
    });
    s.quit();
    EXPECT_TRUE(disk_files(b).empty());
}

// A copy goes to NAME.$$$ first: when the disk or the directory fills up,
// or a key stops it, the old destination is still there, unchanged, no
// $$$ file is left, and a batch stops at the failed PIP. An R/O
// destination is replaced only on a Y answer or with [W].
TEST(Pip, FailedCopyKeepsTheOldDestination) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img"), c = dir.file("c.img");
    const std::string big = binary(20 * 1024, 3), old = "the old contents\r\n\x1a";
    make_disk(dir, a,
              {{"0:PIP.COM", pip_com()},
               {"0:BIG.DAT", big},
               {"0:NEW.TXT", "new\r\n\x1a"},
               {"0:$$$.SUB", submit_file({"PIP B:OLD.DAT=BIG.DAT", "DIR B:"})}});
    // B: the old file and about 10K free
    make_disk(dir, b, {{"0:OLD.DAT", old}, {"0:FILLER.DAT", std::string(230 * 1024, 'f')}});
    // C: the old file and all directory entries but one used
    std::vector<cpm_file> many = {{"0:OLD.DAT", old}};
    for (int i = 1; i < 63; i++) many.push_back({"0:F" + std::to_string(i) + ".DAT", "x"});
    make_disk(dir, c, many);
    make_disk(dir, dir.file("ro.img"), {{"0:RO.TXT", old}, {"0:RO2.TXT", old}});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, dir.file("ro.img"), "r", "0:ro.txt"});
    tool({"/usr/bin/cpmchattr", "-f", FORMAT, dir.file("ro.img"), "r", "0:ro2.txt"});
    {
        pip_session s({"-A", a, "-B", b, "-C", c, "-D", dir.file("ro.img")});
        ASSERT_TRUE(s.wait_for("A>PIP B:OLD.DAT=BIG.DAT\r"));
        ASSERT_TRUE(s.wait_for("DISK WRITE ERROR: B:OLD.DAT\r\nA>"));
        EXPECT_EQ(s.command("DIR *.SUB"), "NO FILE\r\nA>");
        EXPECT_EQ(s.screen().find("DIR B:"), std::string::npos) << s.screen();
        // 20K needs a second directory entry, then none is left to begin
        EXPECT_EQ(s.command("PIP C:OLD.DAT=BIG.DAT"), "NO DIRECTORY SPACE: C:OLD.DAT\r\nA>");
        EXPECT_EQ(s.command("PIP C:=NEW.TXT"), "A>");
        EXPECT_EQ(s.command("PIP C:OLD.DAT=NEW.TXT"), "NO DIRECTORY SPACE: C:OLD.DAT\r\nA>");
        s.send("PIP B:OLD.DAT=BIG.DAT[V]\rx");  // a key waiting as the copy starts
        ASSERT_TRUE(s.wait_for("ABORTED\r\nA>"));
        EXPECT_EQ(s.command("PIP D:RO.TXT=NEW.TXT", "(Y/N)?"), "DESTINATION IS R/O, DELETE (Y/N)?");
        s.send("n");
        ASSERT_TRUE(s.wait_for("n\r\n** NOT DELETED **\r\nA>"));
        EXPECT_EQ(s.command("PIP D:RO2.TXT=NEW.TXT", "(Y/N)?"), "DESTINATION IS R/O, DELETE (Y/N)?");
        s.send("y");
        ASSERT_TRUE(s.wait_for("y\r\nA>"));
        EXPECT_EQ(s.command("PIP D:RO.TXT=NEW.TXT[W]"), "A>");
        s.quit();
    }
    EXPECT_EQ(disk_read(dir, b, "0:OLD.DAT"), old);  // the entry cpmcp wrote, untouched
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:OLD.DAT", "0:FILLER.DAT"}));
    EXPECT_EQ(disk_read(dir, c, "0:OLD.DAT"), old);
    EXPECT_EQ(disk_files(c).size(), 64u);  // 62 + OLD.DAT + NEW.TXT: no $$$ file left
    std::string ro = dir.file("ro.img");
    EXPECT_EQ(disk_files(ro), (std::set<std::string>{"0:RO.TXT", "0:RO2.TXT"}));
    EXPECT_EQ(disk_read(dir, ro, "0:RO.TXT"), records("new\r\n\x1a"));
    EXPECT_EQ(disk_read(dir, ro, "0:RO2.TXT"), records("new\r\n\x1a"));
    EXPECT_EQ(attribute(ro, 0, "RO2     TXT", 0), 0);
}

// [V] on a disk that does not keep what it is given: BADWRITE has every
// record but the directory's written with its first byte inverted until the
// next warm boot. The copy is VERIFY ERROR, no X.$$$ is left and the old
// destination is still there; the warm boot that ends PIP ends BADWRITE too,
// and the same copy to another disk then replaces its X.TXT.
TEST(Pip, VerifyErrorKeepsTheOldDestination) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img"), c = dir.file("c.img");
    const std::string old = "the old contents\r\n\x1a";
    make_disk(dir, a,
              {{"0:PIP.COM", pip_com()}, {"0:BADWRITE.COM", com("BADWRITE.COM")}, {"0:X.TXT", TEXT + "\x1a"}});
    make_disk(dir, b, {{"0:X.TXT", old}});
    make_disk(dir, c, {{"0:X.TXT", old}});
    {
        pip_session s({"-A", a, "-B", b, "-C", c});
        ASSERT_TRUE(s.boot());
        expect_replies(s, {
            {"BADWRITE", "A>"},
            {"PIP B:X.TXT=A:X.TXT[V]", "VERIFY ERROR: B:X.TXT\r\nA>"},
            {"PIP C:X.TXT=A:X.TXT[V]", "A>"},
        });
        s.quit();
    }
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:X.TXT"}));
    EXPECT_EQ(disk_read(dir, b, "0:X.TXT"), old);
    EXPECT_EQ(disk_read(dir, c, "0:X.TXT"), records(TEXT + "\x1a"));
}

// A whole disk of files, as full as cpmtools can fill it, copied to an
// empty disk with PIP B:=A:*.*[V]: every file read back with cpmtools is
// byte for byte the original, record counts included.
TEST(Pip, WholeDiskCopyVerified) {
    temp_dir dir;
    std::string a = dir.file("a.img"), b = dir.file("b.img");
    std::vector<cpm_file> files = {{"0:PIP.COM", pip_com()},
                                   {"0:EMPTY.DAT", ""},
                                   {"0:ONE.DAT", binary(RECORD, 10)},
                                   {"0:EXTENT.DAT", binary(16 * 1024, 11)},
                                   {"0:PAST.DAT", binary(16 * 1024 + RECORD, 12)},
                                   {"0:TEXT.TXT", TEXT + "\x1a"}};
    size_t used = 0;
    for (const auto &f : files) used += (f.bytes.size() + 1023) / 1024;
    // the rest of the 241K that cpmtools reaches (all but 3 blocks): one
    // file larger than PIP's memory buffer, then files of up to 40K
    for (int i = 0; used < 238; i++) {
        size_t k = std::min<size_t>(i == 0 ? 70 : 40, 238 - used);
        files.push_back({"0:FILL" + std::to_string(i) + ".BIN", binary(k * 1024 - (i % 3) * RECORD, 20 + i)});
        used += k;
    }
    make_disk(dir, a, files);
    make_disk(dir, b, {});
    {
        pip_session s({"-A", a, "-B", b});
        ASSERT_TRUE(s.boot());
        std::string reply = s.command("PIP B:=A:*.*[V]");
        EXPECT_EQ(reply.substr(0, 9), "COPYING -") << reply;
        EXPECT_EQ(reply.find("ERROR"), std::string::npos) << reply;
        s.quit();
    }
    EXPECT_EQ(disk_files(b), disk_files(a));
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(disk_read(dir, b, f.name) == records(disk_read(dir, a, f.name)));
    }
}
