// The command line as users meet it: usage text, statuses and the start-up
// error messages, byte for byte, with nothing on standard output.
#include "machine_guest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

using namespace machine_guest;

namespace {

const char OPTIONS_HEAD[] =
    "Options:\n"
    "  -a IMAGE   Load disk IMAGE in drive A\n"
    "  -b IMAGE   Load disk IMAGE in drive B\n"
    "  -c IMAGE   Load disk IMAGE in drive C\n"
    "  -d IMAGE   Load disk IMAGE in drive D\n"
    "  -m FILE    Load CP/M 2.2 binary from FILE instead of 'cpm22.bin'\n"
    "  -s FILE    Load CBIOS binary from FILE instead of 'cbios.bin'\n";
const char OPTIONS_TAIL[] =
    "\n"
    "Using uppercase (-A, -B, -C or -D) will cause changes to the disk\n"
    "to be written back to the file instead of just being temporary.\n"
    "Instead of options, a disk image for drive A can be specified directly.\n"
    "\n";

std::string usage(const std::string &program) {
    return "Usage: " + program + " <options | image>\n" + OPTIONS_HEAD + OPTIONS_TAIL;
}

std::string fast_usage(const std::string &program) {
    return "Usage: " + program + " <options | image>\n" + OPTIONS_HEAD +
           "  -n COUNT   Stop after COUNT instructions\n"
           "  -q         Leave out the figures line at the end\n" +
           OPTIONS_TAIL;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}


}  // namespace

// -h: the usage text alone, status 0, also after other options (whose -m
// and -s do not show in the text, and whose images are never written).
TEST(MachineCli, HelpText) {
    machine_dir m(b({0x76}));
    write_file(m.dir.file("disk.img"), std::string(1000, 'q'));
    struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"alone", {"-h"}},
        {"after options", {"-A", m.dir.file("disk.img"), "-m", "other.bin", "-s", "x.bin", "-h"}},
        {"grouped with another letter", {"-hm", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {cpmbox_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage(cpmbox_bin()));
        EXPECT_EQ(read_file(m.dir.file("disk.img")), std::string(1000, 'q'));
    }
}

// An unknown letter or a missing argument: the parser's own diagnostic, then
// the usage text, status 1.
TEST(MachineCli, BadOptions) {
    struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"unknown letter", {"-x"}},
        {"unknown letter after a good option", {"-m", "a.bin", "-Z"}},
        {"-a without its argument", {"-a"}},
        {"-D without its argument", {"-D"}},
        {"-m without its argument", {"-m"}},
        {"-s without its argument", {"-s"}},
        {"-n is not a cpmbox option", {"-n", "5"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {cpmbox_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ends_with(r.err, usage(cpmbox_bin()))) << r.err;
        EXPECT_GT(r.err.size(), usage(cpmbox_bin()).size());  // the diagnostic came first
    }
}

// Every start-up failure with its message and status 1.  A file that opens
// but cannot be read (a directory) fails like a missing one.
TEST(MachineCli, StartupErrors) {
    machine_dir m(b({0x76}));
    std::string img = m.dir.file("ok.img"), missing = m.dir.file("missing.img");
    write_file(img, std::string(500, 'i'));
    const std::string &sys = m.sys, &bios = m.bios, &dir = m.dir.path();
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"-a missing", {"-a", missing}, "Error: Failed to load disk image: " + missing + "\n"},
        {"-C missing after a good drive", {"-b", img, "-C", missing},
         "Error: Failed to load disk image: " + missing + "\n"},
        {"image argument after options", {"-m", sys, "-s", bios, "-a", img, missing},
         "Error: Failed to load disk image: " + missing + "\n"},
        {"drive checked before the system images", {"-m", missing, "-B", missing},
         "Error: Failed to load disk image: " + missing + "\n"},
        {"-m missing", {"-m", missing, "-s", bios}, "Error: Failed to load CP/M 2.2 binary!\n"},
        {"-m is a directory", {"-m", dir, "-s", bios}, "Error: Failed to load CP/M 2.2 binary!\n"},
        {"-s missing", {"-m", sys, "-s", missing}, "Error: Failed to load CBIOS binary!\n"},
        {"-s is a directory", {"-m", sys, "-s", dir}, "Error: Failed to load CBIOS binary!\n"},
        {"the last -m counts", {"-m", missing, "-m", sys, "-s", bios}, TEST_PROGRAM_END},
        {"the last -s counts", {"-m", sys, "-s", bios, "-s", missing},
         "Error: Failed to load CBIOS binary!\n"},
        {"-- ends the options", {"-m", sys, "-s", bios, "--", "-a"},
         "Error: Failed to load disk image: -a\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {cpmbox_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv, "", 30000, m.dir.path());
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Without -m and -s the images are "cpm22.bin" and "cbios.bin" in the
// current directory (here for a copy of the program with nothing beside it,
// where nothing else is found).
TEST(MachineCli, DefaultImageNames) {
    temp_dir dir, alone;
    std::string program = alone.file("cpmbox");
    write_file(program, read_file(cpmbox_bin()));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    struct stat st;
    bool installed = stat(CPMBOX_INSTALLED_DATADIR "/cpm22.bin", &st) == 0 ||
                     stat(CPMBOX_INSTALLED_DATADIR "/cbios.bin", &st) == 0;
    process_result r;
    if (!installed) {  // an installed copy on this machine would be found
        r = run_process({program}, "", 30000, dir.path());
        EXPECT_EQ(r.err, "Error: Failed to load CP/M 2.2 binary!\n");
        write_file(dir.file("cpm22.bin"), "");
        r = run_process({program}, "", 30000, dir.path());
        EXPECT_EQ(r.err, "Error: Failed to load CBIOS binary!\n");
    }
    write_file(dir.file("cpm22.bin"), "");
    write_file(dir.file("cbios.bin"), b({0x76}));
    r = run_process({program}, "", 30000, dir.path());
    EXPECT_EQ(r.err, TEST_PROGRAM_END);
    EXPECT_EQ(r.exit_status, 1);
}

// cpmbox-fast: the same command line plus -n and -q, and one figures line
// once the guest has run.
TEST(MachineFast, CommandLineAndFigures) {
    machine_dir m(print("go") + spin_bios());
    auto r = run_process({cpmbox_fast_bin(), "-h"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, fast_usage(cpmbox_fast_bin()));

    r = run_process(m.argv(cpmbox_fast_bin(), {"-n", "1000"}));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "go");
    EXPECT_EQ(r.err.rfind("1000 instructions in ", 0), 0u) << r.err;
    EXPECT_TRUE(ends_with(r.err, " M/s)\n")) << r.err;

    r = run_process(m.argv(cpmbox_fast_bin(), {"-n", "0"}));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("0 instructions in ", 0), 0u) << r.err;

    for (const char *bad : {"x", "-1", "12k", ""}) {
        r = run_process(m.argv(cpmbox_fast_bin(), {"-n", bad}));
        EXPECT_EQ(r.exit_status, 1) << bad;
        EXPECT_EQ(r.err, std::string("Error: Invalid instruction count: ") + bad + "\n");
    }

    // A fatal stop: its message, then the figures.
    machine_dir halt(print("h") + b({0x76}));
    r = run_process(halt.argv(cpmbox_fast_bin()));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind(std::string(TEST_PROGRAM_END) + "2 instructions in ", 0), 0u) << r.err;

    // Start-up errors are the same as cpmbox's.
    r = run_process({cpmbox_fast_bin(), "-m", m.dir.file("nope")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Failed to load CP/M 2.2 binary!\n");
}

// cpmbox-fast ends every run in which the guest ran, whichever way, with
// exactly one figures line "%llu instructions in %.3f s (%.1f M/s)\n" after
// whatever else it wrote; -h, a refusal at start-up and -q have none.
TEST(MachineFast, FiguresLineAfterEveryRun) {
    machine_dir spin(spin_bios("s")), halt(print("h") + b({0x76})), echo(echo_bios());
    std::string missing = spin.dir.file("missing");
    const std::regex figures(R"(([0-9]+) instructions in [0-9]+\.[0-9]{3} s \([0-9]+\.[0-9] M/s\)\n)");
    struct {
        const char *name;
        std::vector<std::string> argv;
        int status;
        std::string before;  // what standard error holds ahead of the line
        const char *count;   // nullptr: no figures line
    } cases[] = {
        {"-h", {cpmbox_fast_bin(), "-h"}, 0, fast_usage(cpmbox_fast_bin()), nullptr},
        {"-h after -q", {cpmbox_fast_bin(), "-q", "-h"}, 0, fast_usage(cpmbox_fast_bin()), nullptr},
        {"bad count", spin.argv(cpmbox_fast_bin(), {"-n", "z"}), 1,
         "Error: Invalid instruction count: z\n", nullptr},
        {"disk image", spin.argv(cpmbox_fast_bin(), {"-a", missing}), 1,
         "Error: Failed to load disk image: " + missing + "\n", nullptr},
        {"BIOS image", {cpmbox_fast_bin(), "-m", spin.sys, "-s", missing}, 1,
         "Error: Failed to load CBIOS binary!\n", nullptr},
        {"count reached", spin.argv(cpmbox_fast_bin(), {"-n", "12345"}), 0, "", "12345"},
        {"fatal stop", halt.argv(cpmbox_fast_bin()), 1, TEST_PROGRAM_END, "2"},
        {"-q, count reached", spin.argv(cpmbox_fast_bin(), {"-q", "-n", "12345"}), 0, "", nullptr},
        {"-q, fatal stop", halt.argv(cpmbox_fast_bin(), {"-q"}), 1, TEST_PROGRAM_END, nullptr},
        {"-q, end of the script", echo.argv(cpmbox_fast_bin(), {"-q"}), 0, "\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_process(c.argv);
        EXPECT_EQ(r.exit_status, c.status);
        if (!c.count) {
            EXPECT_EQ(r.err, c.before);
            continue;
        }
        ASSERT_EQ(r.err.compare(0, c.before.size(), c.before), 0) << r.err;
        std::string line = r.err.substr(c.before.size());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, figures)) << line;
        EXPECT_EQ(match[1].str(), c.count);
    }
}

// Guest output that cannot be written ends the run instead of passing for
// success: a full disk (here /dev/full) or a pipe whose reader went while
// SIGPIPE is ignored give status 1 and the message naming the error; a
// reader that goes with SIGPIPE as usual ends it by that signal, as it
// ends any other program of a pipeline.  The guest prints for ever and
// never waits for a key, so nothing else would end it.
TEST(MachineOutput, WriteErrorsEndTheRun) {
    // loop: LD A,'x'; OUT (1),A; JR loop
    machine_dir m(b({0x3E, 'x', 0xD3, 0x01, 0x18, 0xFA}));
    struct {
        const char *name;
        const char *shell;    // runs "$@" (the program and its arguments)
        int status;           // of the shell, -1 when not looked at
        const char *message;  // standard error first
        const char *tail;     // and last (the shell's report of the status)
    } cases[] = {
        {"a full disk", "exec \"$@\" >/dev/full", 1,
         "Error: Failed to write the console output: No space left on device\n", ""},
        {"a closed pipe", "(\"$@\"; echo \"status $?\" >&2) | head -c 10 >/dev/null", -1, "",
         "status 141\n"},
        {"a closed pipe, SIGPIPE ignored",
         "trap '' PIPE; (\"$@\"; echo \"status $?\" >&2) | head -c 10 >/dev/null", -1,
         "Error: Failed to write the console output: Broken pipe\n", "status 1\n"},
    };
    for (const char *program : {cpmbox_bin(), cpmbox_fast_bin()}) {
        bool fast = program == std::string(cpmbox_fast_bin());
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(program) + ", " + c.name);
            std::vector<std::string> argv = {"/bin/sh", "-c", c.shell, "sh"};
            for (const std::string &a : m.argv(program)) {
                argv.push_back(a);
            }
            auto r = run_process(argv, "", 20000);
            ASSERT_FALSE(r.timed_out);
            if (c.status >= 0) {
                EXPECT_EQ(r.exit_status, c.status);
            }
            if (!fast) {
                EXPECT_EQ(r.err, std::string(c.message) + c.tail);
                continue;
            }
            // cpmbox-fast's figures line comes between the two.
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
            EXPECT_TRUE(ends_with(r.err, c.tail)) << r.err;
            EXPECT_NE(r.err.find(" instructions in "), std::string::npos) << r.err;
        }
    }
}

// A standard descriptor the caller left closed (`>&-`, `<&-`, `2>&-`) is not
// taken over by the disk image opened next: the guest's output and
// cpmbox's own lines never land in a write-back image, and its bytes never
// come in as keys.  A closed output is an output that cannot be written, so
// it ends the run as a full disk does; a closed input is an empty script.
// The guest writes nothing, so the image stays as it was.
TEST(MachineOutput, ClosedStandardDescriptorsAreNoFile) {
    machine_dir m(echo_bios("out"));
    const std::string image = m.dir.file("disk.img");
    const std::string loaded(DISK_BYTES, 'q');
    write_file(image, loaded);
    struct {
        const char *name;
        const char *shell;  // runs "$@" (the program and its arguments)
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {"output closed", "exec \"$@\" </dev/null >&-", 1, "",
         "Error: Failed to write the console output: Bad file descriptor\n"},
        {"input closed", "exec \"$@\" <&-", 0, "out", "\n"},
        {"error output closed", "exec \"$@\" </dev/null 2>&-", 0, "out", ""},
        {"all three closed", "exec \"$@\" <&- >&- 2>&-", 1, "", ""},
    };
    for (const char *program : {cpmbox_bin(), cpmbox_fast_bin()}) {
        bool fast = program == std::string(cpmbox_fast_bin());
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(program) + ", " + c.name);
            write_file(image, loaded);
            std::vector<std::string> argv = {"/bin/sh", "-c", c.shell, "sh"};
            for (const std::string &a : m.argv(program, {"-A", image})) {
                argv.push_back(a);
            }
            auto r = run_process(argv, "", 20000);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_status, c.status) << r.err;
            // (what would have been keys can be a whole disk)
            EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes: " << r.out.substr(0, 40);
            // cpmbox-fast adds its figures line where standard error is open.
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            if (!fast) {
                EXPECT_EQ(r.err, c.err);
            }
            EXPECT_TRUE(read_file(image) == loaded) << "the image holds what the guest never wrote";
        }
    }
}
