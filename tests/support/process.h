// Runs a program the way a user or a script does: arguments, bytes on
// standard input, standard output and standard error captured separately.
// Programs started by the tests (here and in pty_session) run with LC_ALL=C
// unless a test sets another locale through env(1).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "host_files.h"
#include "temp_dir.h"

struct process_result {
    int exit_status = -1;  // the status passed to exit(), or -1 if it did not exit
    int term_signal = 0;   // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// input is written to the program's standard input, which is then closed.
// A program still running after timeout_ms is killed (timed_out is set).
process_result run_process(const std::vector<std::string> &argv, const std::string &input = "",
                           int timeout_ms = 30000, const std::string &cwd = "");

// The child's side of every runner here, right after fork: in, out and err
// become its standard input, output and error, the descriptors in also_close
// are closed, the signals start as a shell leaves them (default actions,
// nothing blocked), and argv[0] is run with argv in cwd (empty: the
// parent's). Exit status 126 if cwd cannot be entered, 127 if the program
// cannot be run.
[[noreturn]] void exec_in_child(int in, int out, int err, std::initializer_list<int> also_close,
                                const std::vector<std::string> &argv, const std::string &cwd);

// Standard error without cpmbox's warning lines about its drives ("Warning:
// Drive ...": an image that is not a whole disk, changes that are not
// saved), for the tests about something else, whose disks are short
// (mkfs.cpm writes only the tracks it formats) or written without
// write-back.
std::string without_drive_warnings(const std::string &err);

// How a test program ends: with HALT, which the machine does not implement,
// so the emulator stops there with this message on standard error and exit
// status 1. The tests take it as the sign that a program ran to its end, not
// into a timeout, the instruction limit or another fatal stop (TEST_END in
// the BIOS test images, t_end in the BDOS test library).
inline const char TEST_PROGRAM_END[] = "Unimplemented HALT\n";

// Paths of what the build made.
inline const char *cpmbox_bin() { return CPMBOX_BIN; }
inline const char *cpmbox_fast_bin() { return CPMBOX_FAST_BIN; }
inline std::string guest_file(const std::string &name) { return std::string(GUEST_DIR) + "/" + name; }
inline std::string test_guest_file(const std::string &name) {
    return std::string(TEST_GUEST_DIR) + "/" + name;
}
