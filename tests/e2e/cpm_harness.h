// What the end-to-end tests of our CP/M system share: disks made and read
// back with cpmtools, a batch run of the real emulator with the keys on
// standard input, and a session in a real pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "demo_files.h"
#include "process.h"
#include "pty_session.h"

namespace cpm_test {

const char FORMAT[] = "ibm-3740";
const int RECORD = 128;

inline process_result tool(const std::vector<std::string> &argv) {
    process_result r = run_process(argv, "", 60000);
    EXPECT_EQ(r.exit_status, 0) << argv[0] << " " << (argv.size() > 1 ? argv.back() : "") << ": "
                                << r.err;
    return r;
}

// A file for a disk: "U:NAME.TYP" and its bytes.
struct cpm_file {
    std::string name;
    std::string bytes;
};

// A fresh ibm-3740 image made by mkfs.cpm, the files put on with cpmcp.
inline void make_disk(const temp_dir &dir, const std::string &image,
                      const std::vector<cpm_file> &files) {
    tool({"/usr/bin/mkfs.cpm", "-f", FORMAT, image});
    std::string host = dir.file("to-disk.tmp");
    for (const auto &f : files) {
        write_file(host, f.bytes);
        tool({"/usr/bin/cpmcp", "-f", FORMAT, image, host, f.name});
    }
    std::remove(host.c_str());
}

// Every file on the image as "U:NAME.TYP" (or "U:NAME"), upper case.
inline std::set<std::string> disk_files(const std::string &image) {
    std::set<std::string> names;
    std::istringstream in(tool({"/usr/bin/cpmls", "-f", FORMAT, image}).out);
    std::string line, user = "0:";
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.back() == ':') {
            user = line;
            continue;
        }
        std::transform(line.begin(), line.end(), line.begin(), ::toupper);
        names.insert(user + line);
    }
    return names;
}

inline std::string disk_read(const temp_dir &dir, const std::string &image,
                             const std::string &name) {
    std::string host = dir.file("from-disk.tmp");
    std::remove(host.c_str());
    tool({"/usr/bin/cpmcp", "-f", FORMAT, image, name, host});
    std::string bytes = read_file(host);
    std::remove(host.c_str());
    return bytes;
}

// A test program (tests/guest/com) as the build assembled it.
inline std::string com(const std::string &name) { return read_file(test_guest_file(name)); }

// The record pattern the test programs write and check: byte i of record
// r is (r + i) mod 256, except byte 1, the high byte of r.
inline std::string pattern(int first, int count) {
    std::string out;
    for (int r = first; r < first + count; r++)
        for (int i = 0; i < RECORD; i++) out += (char)(i == 1 ? r >> 8 : (r + i) & 0xFF);
    return out;
}

inline std::string record(const std::string &bytes, int r) {
    return bytes.size() >= (size_t)(r + 1) * RECORD ? bytes.substr((size_t)r * RECORD, RECORD) : "";
}

// Byte offset in an ibm-3740 image of record n after the two system
// tracks, through the skew-6 sector table. The numbers are written out here
// rather than taken from the machine map, so they check it.
inline long image_record(int n) {
    static const int xlt[26] = {1, 7,  13, 19, 25, 5, 11, 17, 23, 3,  9,  15, 21,
                                2, 8,  14, 20, 26, 6, 12, 18, 24, 4,  10, 16, 22};
    int track = 2 + n / 26, sector = xlt[n % 26];
    return ((long)track * 26 + sector - 1) * RECORD;
}

// $$$.SUB as SUBMIT writes it: one command per record (length, text, 0),
// the last command in the first record.
inline std::string submit_file(const std::vector<std::string> &commands) {
    std::string out;
    for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
        std::string record(RECORD, '\0');
        record[0] = (char)it->size();
        record.replace(1, it->size(), *it);
        out += record;
    }
    return out;
}

// The demo disk as the build makes it, from the build's own list of files,
// made afresh in dir: the build's own demo.img belongs to whoever ran it and
// may hold their changes.
inline std::string demo_disk(const temp_dir &dir) {
    std::string image = dir.file("demo.img");
    std::vector<std::string> argv = {"/bin/sh", std::string(SOURCE_DIR) + "/scripts/make-demo-disk",
                                     "-m", MACHINE_MAP_SH, image};
    argv.insert(argv.end(), std::begin(DEMO_DISK_FILES), std::end(DEMO_DISK_FILES));
    tool(argv);
    return image;
}

// Our system's command line: program (cpmbox, or cpmbox-fast) with the
// system and BIOS the build made, then the other options.
inline std::vector<std::string> system_argv(const std::string &program,
                                            const std::vector<std::string> &rest,
                                            const std::string &system = guest_file("cpm22.bin")) {
    std::vector<std::string> a = {program, "-m", system, "-s", guest_file("cbios.bin")};
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

struct run_result {
    process_result proc;
    std::string after;  // everything on the screen after the first command's echo
};

// Boots our system with the drives given and keys on standard input.  The
// first line of keys is the command; its echo (the line and a CR) ends the
// part of the screen that `after` leaves out.
inline run_result run_cpm(const std::vector<std::string> &drives, const std::string &keys,
                          long limit = 200000000) {
    std::vector<std::string> options = {"-n", std::to_string(limit)};
    options.insert(options.end(), drives.begin(), drives.end());
    run_result r;
    r.proc = run_process(system_argv(cpmbox_fast_bin(), options), keys, 120000);
    std::string command = keys.substr(0, keys.find('\r') + 1);
    size_t at = r.proc.out.find("A>" + command);
    if (at == std::string::npos) {
        ADD_FAILURE() << "command not echoed:\n" << r.proc.out;
        return r;
    }
    r.after = r.proc.out.substr(at + 2 + command.size());
    return r;
}

// The program ran to its end (TEST_PROGRAM_END).
inline void expect_halt(const run_result &r) {
    EXPECT_EQ(r.proc.exit_status, 1) << r.proc.out;
    EXPECT_EQ(without_drive_warnings(r.proc.err).substr(0, sizeof TEST_PROGRAM_END - 1),
              TEST_PROGRAM_END)
        << r.proc.err;
}

// Our system booted in a pseudo-terminal with the given drive options, run
// from the build directory like `make run` does.
class cpm_session {
  public:
    explicit cpm_session(const std::vector<std::string> &drives, bool paced = false,
                         const std::string &system = guest_file("cpm22.bin"))
        : term_(system_argv(paced ? cpmbox_bin() : cpmbox_fast_bin(), drives, system), "", 0, 24, 80, true) {}

    // text as the guest writes it: keys come from a terminal, but the output
    // goes to a pipe, where it is the guest terminal's byte stream (on a
    // terminal it would be the drawing of its screen), so a line feed stays
    // a line feed.
    bool wait_for(const std::string &text, int timeout_ms = 20000) {
        bool ok = term_.wait_for(text, timeout_ms);
        if (!ok) ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen();
        return ok;
    }

    bool boot() { return wait_for("A>"); }

    // Types line and RETURN; gives what the system printed after the echo of
    // the line, up to and including the text `until` (normally the next
    // prompt, with the CR LF before it).  Control characters other than a
    // tab echo as ^X.
    std::string command(const std::string &line, const std::string &until = "\nA>") {
        size_t from = term_.output().size();
        term_.send(line + "\r");
        wait_for(until);
        std::string out = term_.output().substr(from);
        std::string echo;
        for (char c : line) {
            if ((unsigned char)c < 0x20 && c != '\t') {
                echo += '^';
                c = (char)(c + 0x40);
            }
            echo += c;
        }
        echo += "\r";
        if (out.compare(0, echo.size(), echo) != 0) {
            ADD_FAILURE() << "line \"" << line << "\" not echoed: " << out;
            return out;
        }
        out.erase(0, echo.size());
        if (from_first_output_)
            while (out.compare(0, 2, "\r\n") == 0) out.erase(0, 2);
        return out;
    }

    // From now on the replies of `command` leave out the empty lines before
    // their first output, for programs that may or may not start on a new
    // line after the command processor's own.
    void from_first_output() { from_first_output_ = true; }

    void send(const std::string &keys) { term_.send(keys); }
    // The session's terminal, for signals and waits of its own.
    pty_session &terminal() { return term_; }
    std::string screen() const { return term_.output(); }

    // Ctrl-C, as a user leaves; status 0, and every write is in the images.
    void quit() {
        term_.send("\x03");
        ASSERT_TRUE(term_.wait_exit(20000));
        EXPECT_EQ(term_.exit_status(), 0);
    }

  private:
    pty_session term_;
    bool from_first_output_ = false;
};

// A command that fails: the token, '?', then the prompt after an empty line.
inline std::string error_reply(const std::string &token, const std::string &prompt = "A>") {
    return "\r\n" + token + "?\r\n\r\n" + prompt;
}

// One line typed at the prompt and the whole screen reply it must give.
struct command_case {
    const char *line;
    std::string reply;
};

// Types each line in turn into the running session and checks its reply.
inline void expect_replies(cpm_session &s, const std::vector<command_case> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(s.command(c.line), c.reply);
    }
}

}  // namespace cpm_test
