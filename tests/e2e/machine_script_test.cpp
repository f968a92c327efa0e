// The program run from a host script: standard input a pipe or a file, the
// guest's screen to standard output.  Each line of the script reaches the
// guest only once it waits for input, and the end of the script ends the
// program with status 0.
#include "cpm_harness.h"
#include "machine_guest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace cpm_test;

namespace {

// The program with its standard input a pipe holding the script, or the
// file holding it.
process_result run_script(const std::vector<std::string> &argv, const std::string &script,
                          bool from_file, const temp_dir &dir) {
    if (!from_file) {
        return run_process(argv, script, 120000, dir.path());
    }
    std::string file = dir.file("script.txt");
    write_file(file, script);
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", file};
    sh.insert(sh.end(), argv.begin(), argv.end());
    return run_process(sh, "", 120000, dir.path());
}

// The instruction count from cpmbox-fast's figures line.
long long instructions(const process_result &r) {
    size_t at = r.err.find(" instructions in ");
    size_t from = r.err.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    return at == std::string::npos ? -1 : std::stoll(r.err.substr(from, at - from));
}

// Each piece appears, whole, after the one before it.
void expect_in_order(const std::string &out, const std::vector<std::string> &pieces) {
    size_t at = 0;
    for (const auto &p : pieces) {
        size_t found = out.find(p, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing, or out of order:\n" << p << "\n--- in ---\n" << out;
            return;
        }
        at = found + p.size();
    }
}

// What DUMP prints for the bytes of a file: offset, 16 bytes in hex, the
// same as text.
std::string dump_lines(const std::string &bytes) {
    std::string out;
    for (size_t off = 0; off < bytes.size(); off += 16) {
        char line[16];
        snprintf(line, sizeof line, "%06X:", (unsigned)off);
        out += line;
        for (size_t k = off; k < off + 16; k++) {
            snprintf(line, sizeof line, " %02X", (unsigned char)bytes[k]);
            out += line;
        }
        out += "  ";
        for (size_t k = off; k < off + 16; k++) {
            unsigned char c = (unsigned char)bytes[k];
            out += c < ' ' || c >= 0x7F ? '.' : (char)c;
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace

// A session's worth of commands from a pipe and from a file, under both
// programs: DIR, TYPE of a file of eight records, DUMP (which asks for a key
// between its lines to stop early), a SUBMIT batch, a last command.  Each
// runs to its end with nothing lost, in order, and the program ends with
// status 0 right after the last one.
TEST(ScriptedRun, CommandsRunToCompletion) {
    struct {
        const char *name;
        const char *program;
        bool from_file;
    } cases[] = {
        {"cpmbox-fast, pipe", cpmbox_fast_bin(), false},
        {"cpmbox-fast, file", cpmbox_fast_bin(), true},
        {"cpmbox, pipe", cpmbox_bin(), false},
        {"cpmbox, file", cpmbox_bin(), true},
    };
    std::string text = read_file(std::string(SOURCE_DIR) + "/guest/demo/README.TXT");
    std::string readme;
    for (char c : text) {
        readme += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string image = demo_disk(dir);
        std::string on_disk = disk_read(dir, image, "0:README.TXT");
        ASSERT_GT(on_disk.size(), (size_t)4 * RECORD);
        // cpmcp gives the text without the end of its last record
        size_t records = (on_disk.size() + RECORD - 1) / RECORD;
        char last_offset[16];
        snprintf(last_offset, sizeof last_offset, "%06X:", (unsigned)(records * RECORD - 16));
        std::string last_line = last_offset;
        process_result r = run_script(system_argv(c.program, {"-A", image}),
                                      "DIR\r"
                                      "TYPE README.TXT\r"
                                      "DUMP README.TXT\r"
                                      "SUBMIT DEMO WORLD\r"
                                      "HELLO AFTER\n",
                                      c.from_file, dir);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err.substr(0, 1), "\n");
        expect_in_order(
            r.out,
            {"64K CP/M 2.2 (cpmbox BIOS 1.0)\r\n\r\nA>DIR\r",
             "A: DUMP     COM : FILES    COM : HELLO    COM : PIP      COM\r\n"
             "A: STAT     COM : SUBMIT   COM : README   TXT : DEMO     SUB\r\nA>TYPE README.TXT\r",
             readme + "\r\nA>DUMP README.TXT\r", dump_lines(on_disk.substr(0, on_disk.size() / 16 * 16)),
             "\r\nA>SUBMIT DEMO WORLD\r",
             "A>HELLO WORLD\r", "Command tail: ' WORLD'\r\n\r\nA>FILES\r",
             "Wrote FILES.TMP (functions 22, 21, 16): 17 records\r\n",
             "Try TYPE FILES.DAT or DUMP FILES.DAT\r\n\r\nA>DIR *.DAT\r",
             "A: FILES    DAT\r\nA>ERA FILES.DAT\r", "A>DIR\r",
             "A: STAT     COM : SUBMIT   COM : README   TXT : DEMO     SUB", "A>HELLO AFTER\r"});
        // DUMP: every record's eight lines, to the last
        size_t from = r.out.find("A>DUMP README.TXT\r\r\n"), to = r.out.find("\r\n\r\nA>SUBMIT");
        ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
        std::string dump = r.out.substr(from + 20, to + 2 - (from + 20));
        EXPECT_EQ((size_t)std::count(dump.begin(), dump.end(), '\n'), records * 8);
        EXPECT_EQ(dump.substr(dump.size() - 75, 7), last_line) << dump;
        std::string last = "Hello from cpmbox!\r\nCommand tail: ' AFTER'\r\n\r\nA>";
        ASSERT_GE(r.out.size(), last.size());
        EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
        EXPECT_EQ(r.out.find("?\r\n"), std::string::npos) << r.out;  // no command went wrong
        EXPECT_EQ(disk_files(image).count("0:FILES.DAT"), 0u);       // the batch's ERA ran
        if (std::string(c.program) == cpmbox_fast_bin()) {
            EXPECT_GT(instructions(r), 0);
            EXPECT_LT(instructions(r), 5000000) << r.err;  // no spinning at the end
        }
    }
}

// With nothing on standard input the program ends at the first prompt, at
// once, under both programs; a guest that waits by polling the key status
// ends as soon.
TEST(ScriptedRun, EmptyInputEndsAtOnce) {
    using namespace machine_guest;
    // loop: IN A,(0); OR A; JR Z,loop; IN A,(1); OUT (1),A; JR loop
    machine_dir polling(print(">") +
                        b({0xDB, 0x00, 0xB7, 0x28, 0xFB, 0xDB, 0x01, 0xD3, 0x01, 0x18, 0xF7}));
    struct {
        const char *name;
        std::vector<std::string> argv;
        std::string script, out;
    } cases[] = {
        {"our system", system_argv(cpmbox_fast_bin(), {}), "",
         "64K CP/M 2.2 (cpmbox BIOS 1.0)\r\n\r\nA>"},
        {"our system, paced", system_argv(cpmbox_bin(), {}), "",
         "64K CP/M 2.2 (cpmbox BIOS 1.0)\r\n\r\nA>"},
        {"a guest polling the status", polling.argv(cpmbox_fast_bin()), "", ">"},
        {"a guest polling the status, paced", polling.argv(cpmbox_bin()), "", ">"},
        {"a guest polling the status, two lines", polling.argv(cpmbox_fast_bin()), "ab\rcd",
         ">ab\rcd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        process_result r;
        if (c.script.empty()) {
            std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$@\" </dev/null", "sh"};
            sh.insert(sh.end(), c.argv.begin(), c.argv.end());
            r = run_process(sh, "", 60000, dir.path());
        } else {
            r = run_script(c.argv, c.script, false, dir);
        }
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.argv[0] == cpmbox_fast_bin()) {
            EXPECT_GT(instructions(r), 0);
            EXPECT_LT(instructions(r), 100000) << r.err;
        }
    }
}
