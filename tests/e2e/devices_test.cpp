// The printer, the punch and the reader as a user meets them: the real
// programs with CPMBOX_PRINTER, CPMBOX_PUNCH and CPMBOX_READER set (or not),
// PIP, an LPRINT-like program and Ctrl-P at the prompt on disks made with
// cpmtools, the host files and commands read back afterwards, and every way
// such a run ends.
#include "cpm_harness.h"
#include "machine_guest.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace cpm_test;

namespace {

// argv run with the environment variables given ("NAME=VALUE"), after the
// shell commands in shell_prefix (such as "ulimit -f 100").
std::vector<std::string> with_env(const std::vector<std::string> &vars, const std::vector<std::string> &argv,
                                  const std::string &shell_prefix = "") {
    std::vector<std::string> out;
    if (!shell_prefix.empty()) out = {"/bin/sh", "-c", shell_prefix + "; exec \"$0\" \"$@\""};
    out.push_back("/usr/bin/env");
    out.insert(out.end(), vars.begin(), vars.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Our system under cpmbox-fast, the keys as a script, the variables set.
process_result run_with(const std::vector<std::string> &vars, const std::vector<std::string> &drives,
                        const std::string &keys, const std::string &shell_prefix = "") {
    std::vector<std::string> options = {"-n", "400000000"};
    options.insert(options.end(), drives.begin(), drives.end());
    return run_process(with_env(vars, system_argv(cpmbox_fast_bin(), options), shell_prefix), keys, 120000);
}

// Standard error without cpmbox-fast's figures line, which comes last, and
// without the drive warnings (the test disks are short, as mkfs.cpm makes
// them).
std::string messages(const process_result &r) {
    std::string err = r.err;
    size_t last = err.size() >= 2 ? err.rfind('\n', err.size() - 2) : std::string::npos;
    size_t start = last == std::string::npos ? 0 : last + 1;
    if (err.find(" instructions in ", start) != std::string::npos) err.erase(start);
    return without_drive_warnings(err);
}

const std::string &pip_com() {
    static const std::string bytes = read_file(guest_file("programs/PIP.COM"));
    return bytes;
}

// The text on the disk, up to its Ctrl-Z, and a binary file of whole
// records with every byte value in it.
const std::string TEXT = "First line\r\n\tTabbed\r\n\fNew page\r\n";
std::string binary_records() {
    std::string out;
    for (int i = 0; i < 3 * RECORD; i++) out += (char)(i * 7 + 3);
    return out;
}

// What LPRINT prints with no count; with one, n lines of 64 bytes.
const std::string LPRINT_REPORT = std::string("LPRINT REPORT\r\n\tTAB\r\n\fPAGE 2\r\n") +
                                  std::string("\x00\x80\xff\x1a", 4) + "\r\nEND\r\n";
const std::string LPRINT_LINE = "The quick brown fox jumps over the lazy dog 0123456789 ABCDEFG\r\n";
std::string lprint_lines(int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += LPRINT_LINE;
    return out;
}

// A disk with PIP, LPRINT and the two files.
std::string work_disk(const temp_dir &dir) {
    std::string image = dir.file("a.img");
    make_disk(dir, image,
              {{"0:PIP.COM", pip_com()}, {"0:LPRINT.COM", com("LPRINT.COM")},
               {"0:T.TXT", TEXT + "\x1a"}, {"0:B.BIN", binary_records()}});
    return image;
}

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// PIP LST:, LPRINT (BDOS function 5) and PIP PUN: reach their files byte for
// byte, appended to what the files held; without the variables the bytes
// are counted at exit and the variable named; a run that prints nothing
// says nothing.
TEST(Devices, PipAndLprintReachThePrinterAndThePunch) {
    temp_dir dir;
    std::string image = work_disk(dir);
    const std::string keys = "PIP LST:=T.TXT\rLPRINT\rPIP PUN:=T.TXT\rPIP PUN:=B.BIN[O]\r";
    const std::string printed = TEXT + LPRINT_REPORT, punched = TEXT + binary_records();
    std::string lst = dir.file("lst.txt"), pun = dir.file("pun.bin");
    write_file(lst, "kept\n");

    process_result kept = run_with({"CPMBOX_PRINTER=" + lst, "CPMBOX_PUNCH=" + pun}, {"-a", image}, keys);
    EXPECT_EQ(kept.exit_status, 0) << kept.err;
    EXPECT_EQ(messages(kept), "\n");  // the end of the script, nothing else
    EXPECT_TRUE(read_file(lst) == "kept\n" + printed) << read_file(lst);
    EXPECT_TRUE(read_file(pun) == punched);
    struct stat st;
    ASSERT_EQ(stat(pun.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    process_result dropped = run_with({}, {"-a", image}, keys);
    EXPECT_EQ(dropped.exit_status, 0);
    EXPECT_EQ(messages(dropped), "\n"
                                 "Warning: " + std::to_string(printed.size()) +
                                     " bytes printed by the guest were discarded; CPMBOX_PRINTER=FILE keeps them\n"
                                     "Warning: " + std::to_string(punched.size()) +
                                     " bytes punched by the guest were discarded; CPMBOX_PUNCH=FILE keeps them\n");

    process_result quiet = run_with({}, {"-a", image}, "DIR\rPIP CON:=T.TXT\r");
    EXPECT_EQ(quiet.exit_status, 0);
    EXPECT_EQ(messages(quiet), "\n");
}

// A CP/M system of the user's own (-m) on our BIOS: LIST and PUNCH through
// the jump table reach the files with every byte as it was sent, LISTST
// says ready, and READER gives the reader file's bytes and then 1Ah for
// ever; without a reader file it is at its end at once.
TEST(Devices, OwnSystemOnOurBiosUsesThem) {
    temp_dir dir;
    std::string lst = dir.file("lst"), pun = dir.file("pun"), rdr = dir.file("rdr");
    write_file(rdr, std::string("AB\x00\x80\xff", 5));
    struct {
        const char *name;
        std::vector<std::string> vars;
        std::string reader_line;
    } cases[] = {
        {"files", {"CPMBOX_PRINTER=" + lst, "CPMBOX_PUNCH=" + pun, "CPMBOX_READER=" + rdr},
         "READER=41420080FF1A1A1A"},
        {"no files", {}, "READER=1A1A1A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        process_result r = run_process(with_env(c.vars, {cpmbox_fast_bin(), "-n", "1000000", "-s",
                                                         guest_file("cbios.bin"), "-m",
                                                         test_guest_file("bios_devices.bin")}));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_TRUE(starts_with(r.err, TEST_PROGRAM_END)) << r.err;
        EXPECT_EQ(r.out, "64K CP/M 2.2 (cpmbox BIOS 1.0)\r\nLISTST=FF\r\n" + c.reader_line + "\r\n");
    }
    EXPECT_TRUE(read_file(lst) == std::string("LIST\r\n\x00\x80\xff\x1a", 10));
    EXPECT_TRUE(read_file(pun) == std::string("PUNCH\x00\xff", 7));
}

// PIP FILE=RDR: takes the reader file up to its first 1Ah, or all of it
// when it has none (the end gives one).
TEST(Devices, PipReadsTheReaderFile) {
    struct {
        const char *name;
        std::string reader, copied;
    } cases[] = {
        {"no 1Ah", "tape one\r\ntape two\r\n", "tape one\r\ntape two\r\n"},
        {"stops at 1Ah", "before\r\n\x1a" "after\r\n", "before\r\n"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string image = work_disk(dir), rdr = dir.file("tape.txt");
        write_file(rdr, c.reader);
        process_result r = run_with({"CPMBOX_READER=" + rdr}, {"-A", image}, "PIP R.TXT=RDR:\r");
        EXPECT_EQ(r.exit_status, 0) << r.err;
        std::string expected = c.copied + "\x1a";
        while (expected.size() % RECORD) expected += '\x1a';
        EXPECT_EQ(disk_read(dir, image, "0:R.TXT"), expected);
    }
}

// A printer command gets the bytes on its standard input and is waited for
// at exit, also when it comes to read them late; one that fails at its
// end, stops reading while the guest still prints, or ends well but leaves
// bytes unread, ends the run with the message and status 1.
TEST(Devices, PrinterCommands) {
    struct {
        const char *name;
        std::string command;  // OUT stands for the output file
        std::string keys;
        size_t out_size;       // of what the command wrote; the bytes are the guest's
        int status;
        std::string message;   // standard error: the "\n" of the script's end first, if it ends
    } cases[] = {
        {"cat", "|cat >OUT", "PIP LST:=T.TXT\rLPRINT\r", TEXT.size() + LPRINT_REPORT.size(), 0, "\n"},
        {"fails at the end", "|cat >OUT; exit 3", "LPRINT\r", LPRINT_REPORT.size(), 1,
         "\nError: Failed to run the printer command: |cat >OUT; exit 3 (exit status 3)\n"},
        {"stops reading while the guest prints", "|head -c 100 >OUT", "LPRINT 3000\r", 100, 1,
         "Error: Failed to write to the printer: |head -c 100 >OUT (Broken pipe)\n"},
        {"reads only after a while", "|sleep 1; cat >OUT", "PIP LST:=T.TXT\rLPRINT\r",
         TEXT.size() + LPRINT_REPORT.size(), 0, "\n"},
        {"ends well without reading", "|sleep 1 >OUT", "PIP LST:=T.TXT\r", 0, 1,
         "\nError: Failed to write to the printer: |sleep 1 >OUT (" + std::to_string(TEXT.size()) +
             " bytes left unread by the command)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string image = work_disk(dir), out = dir.file("out");
        std::string command = c.command;
        command.replace(command.find("OUT"), 3, out);
        std::string message = c.message;
        if (message.find("OUT") != std::string::npos) message.replace(message.find("OUT"), 3, out);
        process_result r = run_with({"CPMBOX_PRINTER=" + command}, {"-a", image}, c.keys);
        EXPECT_EQ(r.exit_status, c.status);
        std::string expected = c.keys[0] == 'P' ? TEXT + LPRINT_REPORT
                               : c.keys == "LPRINT\r" ? LPRINT_REPORT
                                                      : lprint_lines(3000);
        EXPECT_EQ(messages(r), message);
        std::string got = read_file(out);
        EXPECT_EQ(got.size(), c.out_size);
        EXPECT_TRUE(got == expected.substr(0, c.out_size));
    }
}

// A file system that runs out (the file-size limit of `ulimit -f`, with
// SIGXFSZ at its default; as root also a full tmpfs) ends the run with the
// message and status 1, and the write-backs still happen: the record
// RAWWRITE wrote without a close reaches the folder only then.  The printer
// file holds what fitted, the guest's bytes in order.
TEST(Devices, FullFileSystemEndsTheRunAfterTheWriteBacks) {
    struct {
        const char *name;
        bool tmpfs;
        std::string reason;
    } cases[] = {
        {"ulimit -f", false, "File too large"},
        {"full tmpfs", true, "No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string folder = dir.file("a"), fs = dir.file("fs");
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(fs.c_str(), 0777), 0);
        write_file(folder + "/lprint.com", com("LPRINT.COM"));
        write_file(folder + "/rawwrite.com", com("RAWWRITE.COM"));
        write_file(folder + "/data.bin", std::string(RECORD, 'a'));
        std::string prefix;
        if (c.tmpfs) {
            if (geteuid() != 0 || mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64k") != 0) continue;
        } else {
            prefix = "ulimit -f 100";  // blocks of 512 bytes
        }
        std::string lst = fs + "/lst.txt";
        process_result r = run_with({"CPMBOX_PRINTER=" + lst}, {"-A", folder},
                                    "RAWWRITE\rx\rLPRINT 3000\r", prefix);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(messages(r), "Error: Failed to write to the printer: " + lst + " (" + c.reason + ")\n");
        EXPECT_TRUE(read_file(folder + "/data.bin") == std::string(RECORD, 'Z'));
        std::string got = read_file(lst);
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), lprint_lines(3000).size());
        if (!c.tmpfs) {
            EXPECT_EQ(got.size(), 100u * 512);
        }
        EXPECT_TRUE(got == lprint_lines(3000).substr(0, got.size()));
        if (c.tmpfs) {
            EXPECT_EQ(umount(fs.c_str()), 0);
        }
    }
}

// Ctrl-P at the prompt echoes the console to the printer until the next
// Ctrl-P: the listing is in the file (or with the command) while the
// system waits at the prompt, before anything ends the run, and Ctrl-C
// then ends it with status 0, the command given its end of input first.
TEST(Devices, CtrlPEchoReachesThePrinterAtOnce) {
    for (bool command : {false, true}) {
        SCOPED_TRACE(command ? "command" : "file");
        temp_dir dir;
        std::string image = work_disk(dir), out = dir.file("out");
        std::string value = command ? "|cat >" + out : out;
        // The echo compared as the byte stream: keys from the terminal,
        // the output on a pipe.
        pty_session s(with_env({"CPMBOX_PRINTER=" + value}, system_argv(cpmbox_bin(), {"-a", image})), "", 0,
                      24, 80, true);
        ASSERT_TRUE(s.wait_for("A>"));
        s.send("\x10");
        s.send("DIR\r");
        ASSERT_TRUE(s.wait_for("\nA>"));
        size_t from = s.output().find("DIR\r");
        ASSERT_NE(from, std::string::npos);
        std::string echoed = s.output().substr(from);
        EXPECT_TRUE(s.pump_until([&] { return read_file(out) == echoed; }, 10000)) << read_file(out);
        s.send("\x10");  // off again
        s.send("DIR\r");
        ASSERT_TRUE(s.wait_for("\nA>"));
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit(20000));
        EXPECT_EQ(s.exit_status(), 0) << s.output();
        EXPECT_EQ(read_file(out), echoed);
    }
}

// A stop signal while the guest waits for a printer command that takes
// nothing: the way out waits for the command to take the last bytes, and a
// second signal ends every wait at once, the bytes it cut off and the
// command left running both said.
TEST(Devices, SecondStopSignalEndsTheWaitsAtTheEnd) {
    temp_dir dir;
    std::string image = work_disk(dir), pid_file = dir.file("pid");
    pty_session s(with_env({"CPMBOX_PRINTER=|echo $$ >" + pid_file + "; exec sleep 60"},
                           system_argv(cpmbox_fast_bin(), {"-a", image})));
    ASSERT_TRUE(s.wait_for("A>"));
    s.send("LPRINT 3000\r");  // more than a pipe holds
    ASSERT_TRUE(s.pump_until([&] { return read_file(pid_file).size() > 1; }, 10000));
    s.drain(200);
    s.signal(SIGTERM);
    s.drain(300);
    EXPECT_FALSE(s.exited());
    s.signal(SIGTERM);
    EXPECT_TRUE(s.wait_exit(10000));
    EXPECT_EQ(s.term_signal(), SIGTERM);
    EXPECT_NE(s.output().find("Error: Failed to write to the printer: |echo $$ >" + pid_file +
                              "; exec sleep 60 (stopped before "),
              std::string::npos)
        << s.output();
    EXPECT_NE(s.output().find("Warning: The printer command is still running; cpmbox does not wait for it"),
              std::string::npos);
    kill((pid_t)std::stol(read_file(pid_file)), SIGKILL);
}

// A guest that prints and then computes without a pause (no key wait, no
// end) has its bytes in the file within the 100 ms of guest time, under
// both programs.
TEST(Devices, PrintedBytesReachTheFileWhileTheGuestRuns) {
    using namespace machine_guest;
    bytes code;
    for (char ch : std::string("printed\r\n")) code += out_imm(0x02, (uint8_t)ch);
    machine_dir m(code + b({0x18, 0xFE}));  // then JR $ for ever
    for (const char *program : {cpmbox_bin(), cpmbox_fast_bin()}) {
        SCOPED_TRACE(program);
        std::string lst = m.dir.file(std::string("lst-") + (program == std::string(cpmbox_bin()) ? "paced" : "fast"));
        pty_session s(with_env({"CPMBOX_PRINTER=" + lst}, m.argv(program)));
        EXPECT_TRUE(s.pump_until([&] { return read_file(lst) == "printed\r\n"; }, 10000)) << read_file(lst);
        EXPECT_FALSE(s.exited());
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit(20000));
        EXPECT_EQ(s.exit_status(), 0);
    }
}

// A reader that is a FIFO: PIP waits for its writer's bytes, takes them as
// they come and ends when the writer goes; a stop signal ends a run whose
// guest waits for the reader's next byte.
TEST(Devices, ReaderFifoWaitsAndGivesWayToAStop) {
    for (bool writer_goes : {true, false}) {
        SCOPED_TRACE(writer_goes ? "writer goes" : "Ctrl-C");
        temp_dir dir;
        std::string image = work_disk(dir), fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        pty_session s(with_env({"CPMBOX_READER=" + fifo}, system_argv(cpmbox_bin(), {"-A", image})), "", 0, 24,
                      80, true);
        ASSERT_TRUE(s.wait_for("A>"));
        s.send("PIP R.TXT=RDR:\r");
        ASSERT_TRUE(s.wait_for("RDR:\r"));
        int writer = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "tape\r\n", 6), 6);
        s.drain(300);
        EXPECT_EQ(s.output().find("\nA>", s.output().find("RDR:\r")), std::string::npos);  // still reading
        if (writer_goes) {
            close(writer);
            ASSERT_TRUE(s.wait_for("\nA>"));
            s.send("\x03");
            ASSERT_TRUE(s.wait_exit(20000));
            EXPECT_EQ(s.exit_status(), 0);
            EXPECT_EQ(disk_read(dir, image, "0:R.TXT"), "tape\r\n" + std::string(RECORD - 6, '\x1a'));
        } else {
            s.send("\x03");
            ASSERT_TRUE(s.wait_exit(5000));
            EXPECT_EQ(s.exit_status(), 0);
            close(writer);
        }
    }
}

// What cannot be opened at start-up is refused before the terminal or the
// guest is touched, naming the variable's file and the reason; so is a
// printer or punch file that is a drive's disk image, by any name, which
// the appended bytes would change, or a file (there or not yet made) of a
// folder drive that is written back, which the drive may replace or remove
// with the bytes in it.
TEST(Devices, StartUpRefusals) {
    temp_dir dir;
    std::string missing = dir.file("no/such/file");
    std::string image = dir.file("disk.img"), link = dir.file("link.img");
    make_disk(dir, image, {{"0:T.TXT", TEXT + "\x1a"}});
    std::string disk = read_file(image);
    disk.resize(256256, '\xe5');  // a whole disk, which loads without a word
    write_file(image, disk);
    ASSERT_EQ(::link(image.c_str(), link.c_str()), 0);
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    mkdir((folder + "/3").c_str(), 0777);
    write_file(folder + "/print.txt", "old listing\n");
    std::string outside = dir.file("listing");
    ASSERT_EQ(::link((folder + "/print.txt").c_str(), outside.c_str()), 0);
    struct {
        std::string var, message;
        std::vector<std::string> drives;
    } cases[] = {
        {"CPMBOX_PRINTER=" + missing,
         "Error: Failed to open the printer file: " + missing + " (No such file or directory)\n", {}},
        {"CPMBOX_PUNCH=" + dir.path(), "Error: Failed to open the punch file: " + dir.path() + " (Is a directory)\n", {}},
        {"CPMBOX_READER=" + missing,
         "Error: Failed to open the reader file: " + missing + " (No such file or directory)\n", {}},
        {"CPMBOX_READER=" + dir.path(), "Error: Failed to open the reader file: " + dir.path() + " (Is a directory)\n", {}},
        {"CPMBOX_PRINTER=" + dir.file("\x1b[2J/x"),  // host text is shown, never obeyed
         "Error: Failed to open the printer file: " + dir.path() + "/\\033[2J/x (No such file or directory)\n", {}},
        {"CPMBOX_READER=|cat x",
         "Error: CPMBOX_READER takes a file, not a command: |cat x (a FIFO, or the shell's <(command), gives a "
         "command's output)\n", {}},
        {"CPMBOX_PRINTER=" + image,
         "Error: Failed to open the printer file: " + image + " (it is the disk image in drive A:)\n",
         {"-A", image}},
        {"CPMBOX_PUNCH=" + link, "Error: Failed to open the punch file: " + link + " (it is the disk image in drive B:)\n",
         {"-b", image}},
        {"CPMBOX_PRINTER=" + folder + "/print.txt",
         "Error: Failed to open the printer file: " + folder +
             "/print.txt (it is print.txt of the folder in drive A:, which is written back)\n",
         {"-A", folder}},
        {"CPMBOX_PUNCH=" + outside,
         "Error: Failed to open the punch file: " + outside +
             " (it is print.txt of the folder in drive C:, which is written back)\n",
         {"-C", folder}},
        {"CPMBOX_PRINTER=" + folder + "/3/new.lst",
         "Error: Failed to open the printer file: " + folder +
             "/3/new.lst (it would be a file of the folder in drive B:, which is written back)\n",
         {"-B", folder}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.var);
        process_result r = run_process(with_env({c.var}, system_argv(cpmbox_bin(), c.drives)));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_TRUE(read_file(image) == disk);
    EXPECT_EQ(read_file(folder + "/print.txt"), "old listing\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/3/new.lst"));  // refused before it is made
    // A folder that is only read is never written: its files may take the bytes.
    process_result r = run_process(
        with_env({"CPMBOX_PRINTER=" + folder + "/new.lst"}, system_argv(cpmbox_fast_bin(), {"-n", "100000", "-a", folder})));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(folder + "/new.lst"));
}

}  // namespace
