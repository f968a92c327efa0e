// cpmbox as a tool: the system images found from any directory, installed
// with `cmake --install` or `make install` into a prefix and run from there,
// the manual page, and `make run` left with Ctrl-C.
#include "cpm_harness.h"
#include "machine_guest.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>

using namespace cpm_test;
using machine_guest::b;
using machine_guest::bytes;
using machine_guest::print;

namespace {

const char BANNER[] = "64K CP/M 2.2 (cpmbox BIOS 1.0)";

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path) { tool({"/bin/mkdir", "-p", path}); }

void copy_program(const std::string &from, const std::string &to) {
    write_file(to, read_file(from));
    ASSERT_EQ(chmod(to.c_str(), 0755), 0);
}

std::string real_path(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

// The programs the build made for the demo disk (HELLO.COM, ...).
std::set<std::string> demo_programs() { return dir_names(std::string(BUILD_DIR) + "/programs"); }

// Whether this machine has the images installed where the programs were
// built to look last; then "found nowhere" cannot be shown here.
bool images_installed_here(const char *name) {
    return exists(std::string(CPMBOX_INSTALLED_DATADIR) + "/" + name);
}

// The pid of a process running program (symbolic links resolved) among the
// descendants of root, or -1.
pid_t find_descendant(pid_t root, const std::string &program) {
    std::string want = real_path(program);
    std::map<pid_t, pid_t> parent;
    std::vector<pid_t> candidates;
    for (const std::string &name : dir_names("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = (pid_t)atoi(name.c_str());
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid;
        if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        parent[pid] = ppid;
        if (real_path("/proc/" + name + "/exe") == want) candidates.push_back(pid);
    }
    for (pid_t c : candidates) {
        for (pid_t p = c; p > 1 && parent.count(p); p = parent[p]) {
            if (parent[p] == root) return c;
        }
    }
    return -1;
}

}  // namespace

// Without -m and -s each image is taken from the first place that has it:
// the current directory, beside the program (links resolved), the data
// directory next to the program's bin directory.  cpmbox-fast looks the
// same way.
TEST(SystemImages, LookupOrder) {
    temp_dir t;
    const std::string bin = t.file("prefix/bin"), share = t.file("prefix/share/cpmbox"),
                      work = t.file("work"), links = t.file("links");
    for (const auto &d : {bin, share, work, links}) make_dirs(d);
    copy_program(cpmbox_bin(), bin + "/cpmbox");
    copy_program(cpmbox_fast_bin(), bin + "/cpmbox-fast");
    ASSERT_EQ(symlink((bin + "/cpmbox").c_str(), (links + "/cpmbox").c_str()), 0);
    const bytes halt = b({0x76});
    struct {
        const char *name;
        std::string file;  // written before the run ("" for none)
        bytes content;
        std::string program, cwd;
        std::string out, err;
        bool needs_clean_datadir;
    } steps[] = {
        {"found nowhere", "", "", bin + "/cpmbox", work, "", "Error: Failed to load CP/M 2.2 binary!\n",
         true},
        {"system image in the data directory", share + "/cpm22.bin", "", bin + "/cpmbox", work, "",
         "Error: Failed to load CBIOS binary!\n", true},
        {"both in the data directory", share + "/cbios.bin", print("share") + halt, bin + "/cpmbox",
         work, "share", TEST_PROGRAM_END, false},
        {"beside the program before the data directory", bin + "/cbios.bin", print("beside") + halt,
         bin + "/cpmbox", work, "beside", TEST_PROGRAM_END, false},
        {"the current directory first", work + "/cbios.bin", print("cwd") + halt, bin + "/cpmbox", work,
         "cwd", TEST_PROGRAM_END, false},
        {"cpmbox-fast too", "", "", bin + "/cpmbox-fast", work, "cwd", TEST_PROGRAM_END, false},
        {"through a symbolic link: beside the real program", "", "", links + "/cpmbox", links,
         "beside", TEST_PROGRAM_END, false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.file.empty()) write_file(s.file, s.content);
        if (s.needs_clean_datadir &&
            (images_installed_here("cpm22.bin") || images_installed_here("cbios.bin"))) {
            continue;  // this machine has an installed copy, which would be found
        }
        auto r = run_process({s.program}, "", 30000, s.cwd);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err.substr(0, s.err.size()), s.err) << r.err;
    }
}

// The programs of the build, started from a directory without the images,
// boot our system from the images built beside them.
TEST(SystemImages, BuildProgramsBootFromAnotherDirectory) {
    temp_dir work;
    for (const char *program : {cpmbox_bin(), cpmbox_fast_bin()}) {
        SCOPED_TRACE(program);
        pty_session s({program}, work.path());
        ASSERT_TRUE(s.wait_for(BANNER)) << s.output();
        ASSERT_TRUE(s.wait_for("A>")) << s.output();
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit());
        EXPECT_EQ(s.exit_status(), 0);
    }
    EXPECT_TRUE(dir_names(work.path()).empty());
}

// `cmake --install --prefix P` and `make install PREFIX=P`: the programs in
// P/bin, the images, the demo programs and a fresh demo disk in
// P/share/cpmbox, the manual page for both programs, the README and NEWS;
// P/bin/cpmbox started elsewhere boots the installed demo disk.
TEST(Install, IntoAPrefixAndRunFromAnotherDirectory) {
    temp_dir t;
    const std::string prefix_cmake = t.file("cmake prefix"), prefix_make = t.file("make-prefix");
    struct {
        const char *name;
        std::vector<std::string> argv;
        std::string prefix;
    } ways[] = {
        {"cmake --install", {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix_cmake},
         prefix_cmake},
        // -o all: the build is there already; make must not reconfigure it.
        {"make install",
         {"/usr/bin/make", "--no-print-directory", "-C", SOURCE_DIR, "-o", "all", "install",
          std::string("BUILD=") + BUILD_DIR, "PREFIX=" + prefix_make},
         prefix_make},
    };
    const std::string manual = read_file(std::string(SOURCE_DIR) + "/man/cpmbox.1");
    ASSERT_FALSE(manual.empty());
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        tool(w.argv);
        const std::string p = w.prefix, data = p + "/share/cpmbox", man1 = p + "/share/man/man1";
        for (const char *program : {"cpmbox", "cpmbox-fast"}) {
            EXPECT_EQ(access((p + "/bin/" + program).c_str(), X_OK), 0) << program;
        }
        EXPECT_EQ(read_file(data + "/cpm22.bin"), read_file(guest_file("cpm22.bin")));
        EXPECT_EQ(read_file(data + "/cbios.bin"), read_file(guest_file("cbios.bin")));
        std::set<std::string> on_disk = {"0:README.TXT", "0:DEMO.SUB"};
        ASSERT_FALSE(demo_programs().empty());
        for (const std::string &com : demo_programs()) {
            EXPECT_EQ(read_file(data + "/" + com), read_file(guest_file("programs/" + com))) << com;
            on_disk.insert("0:" + com);
        }
        EXPECT_EQ(disk_files(data + "/demo.img"), on_disk);
        EXPECT_EQ(read_file(data + "/demo.img").size(), 256256u);
        for (const char *page : {"cpmbox.1.gz", "cpmbox-fast.1.gz"}) {
            EXPECT_EQ(tool({"/bin/gzip", "-dc", man1 + "/" + page}).out, manual) << page;
        }
        for (const char *doc : {"README.md", "NEWS"}) {
            const std::string text = read_file(std::string(SOURCE_DIR) + "/" + doc);
            EXPECT_FALSE(text.empty()) << doc;
            EXPECT_EQ(read_file(p + "/share/doc/cpmbox/" + doc), text) << doc;
        }
    }

    // Run as a user would: a copy of the installed demo disk, from a
    // directory of its own.
    temp_dir work;
    const std::string installed_disk = prefix_cmake + "/share/cpmbox/demo.img";
    const std::string pristine = read_file(installed_disk);
    write_file(work.file("demo.img"), pristine);
    pty_session s({prefix_cmake + "/bin/cpmbox", "-A", "demo.img"}, work.path());
    ASSERT_TRUE(s.wait_for(BANNER)) << s.output();
    ASSERT_TRUE(s.wait_for("A>")) << s.output();
    s.send("HELLO installed\r");
    ASSERT_TRUE(s.wait_for("Command tail: ' INSTALLED'")) << s.output();
    ASSERT_TRUE(s.wait_for("A>")) << s.output();
    s.send("SAVE 1 MINE.COM\r");
    ASSERT_TRUE(s.wait_for("A>")) << s.output();
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 0);
    EXPECT_EQ(disk_files(work.file("demo.img")).count("0:MINE.COM"), 1u);
    EXPECT_EQ(read_file(installed_disk), pristine);
}

// Every path below root, relative to it ("bin", "bin/cpmbox", ...).
std::set<std::string> tree(const std::string &root) {
    std::set<std::string> paths;
    std::istringstream in(tool({"/usr/bin/find", root, "-mindepth", "1"}).out);
    std::string line;
    while (std::getline(in, line)) paths.insert(line.substr(root.size() + 1));
    return paths;
}

// cpack -G DEB: the package holds what `cmake --install` installs, under
// /usr, and lintian finds no error in it.
TEST(Install, DebianPackage) {
    temp_dir t;
    tool({CPACK_COMMAND, "-G", "DEB", "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake", "-B",
          t.path()});
    std::string deb;
    for (const std::string &name : dir_names(t.path())) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) deb = t.file(name);
    }
    ASSERT_FALSE(deb.empty());
    std::set<std::string> packaged;
    std::istringstream listing(tool({"/usr/bin/dpkg-deb", "-c", deb}).out);
    std::string line;
    while (std::getline(listing, line)) {
        std::string path = line.substr(line.find("./"));
        path = path.substr(0, path.find(" -> "));
        if (path.back() == '/') path.pop_back();
        if (path.compare(0, 6, "./usr/") == 0) packaged.insert(path.substr(6));
        else EXPECT_EQ(path, "./usr") << "outside /usr";
    }
    std::string prefix = t.file("prefix");
    tool({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix});
    EXPECT_EQ(packaged, tree(prefix));
    auto lint = run_process({"/usr/bin/lintian", deb}, "", 120000);
    EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

// The manual page: groff finds nothing to warn about, it has the usual
// sections, and it documents every option of the usage text and the
// start-up messages.
TEST(Manual, RendersCleanlyAndCoversTheCommandLine) {
    const std::string page = std::string(SOURCE_DIR) + "/man/cpmbox.1";
    auto check = run_process({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", page});
    EXPECT_EQ(check.exit_status, 0);
    EXPECT_EQ(check.err, "");
    // Plain text, long lines, so phrases are not broken or hyphenated.
    auto text = run_process({"/usr/bin/groff", "-man", "-Tutf8", "-P-cbou", "-rLL=250n", "-rHY=0", page});
    ASSERT_EQ(text.exit_status, 0) << text.err;
    const std::string &t = text.out;
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SYSTEM IMAGES",
                                "WRITE-BACK", "KEYS", "SCRIPTED RUNS", "CPMTOOLS", "EXIT STATUS",
                                "DIAGNOSTICS", "ENVIRONMENT", "FILES", "SEE ALSO"}) {
        EXPECT_NE(t.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
    }
    EXPECT_NE(t.find("cpmbox, cpmbox-fast - "), std::string::npos);
    // Every "  -x ARG" line of cpmbox-fast's usage text (cpmbox's plus -n).
    auto usage = run_process({cpmbox_fast_bin(), "-h"});
    std::istringstream lines(usage.err);
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "  -") != 0) continue;
        std::string option = line.substr(2, line.find("   ") - 2);  // "-a IMAGE"
        EXPECT_NE(t.find(option), std::string::npos) << option;
        options++;
    }
    EXPECT_GT(options, 0) << usage.err;
    for (const char *message :
         {"Error: Failed to load disk image: PATH", "Error: Failed to load CP/M 2.2 binary!",
          "Error: Failed to load CBIOS binary!", "Error: Invalid instruction count: COUNT"}) {
        EXPECT_NE(t.find(message), std::string::npos) << message;
    }
}

// The messages a module writes to standard error when it refuses to start
// or stops the run: the format string, adjacent literals joined, of every
// panic, refusal at start-up (refuse(message, size, ...), which each named
// refusal routine calls), fprintf(stderr, ...) and fputs in it, without the
// newline at its end.
std::vector<std::string> source_messages(const std::string &module) {
    const std::string src = read_file(std::string(SOURCE_DIR) + "/src/" + module + ".cpp");
    static const std::regex call(
        R"re((?:\bpanic\(|\b(?:\w+_)?refuse\(message,\s*size,|\bfolder_note\(d,|\bfprintf\(stderr,|\bfputs\()\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
    static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> messages;
    for (std::sregex_iterator c(src.begin(), src.end(), call), end; c != end; ++c) {
        const std::string literals = (*c)[1];
        std::string text;
        for (std::sregex_iterator l(literals.begin(), literals.end(), literal); l != end; ++l) {
            text += (*l)[1];
        }
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0) text.resize(text.size() - 2);
        // The usage text and cpmbox-fast's figures are shown whole elsewhere.
        if (text.empty() || text.compare(0, 6, "Usage:") == 0 || text[0] == '%') continue;
        messages.push_back(text);
    }
    return messages;
}

// A pattern for a message as documented: each conversion of the format
// stands for a word such as PATH or REASON; the rest is as printed.
std::regex documented(const std::string &format) {
    std::string pattern;
    for (size_t k = 0; k < format.size(); k++) {
        if (format[k] == '%') {
            while (k + 1 < format.size() && !isalpha((unsigned char)format[k + 1])) k++;
            while (k + 1 < format.size() && strchr("hlLjzt", format[k + 1])) k++;  // length
            k++;
            pattern += R"(\S+)";
        } else if (strchr(R"(\^$.|?*+()[]{}/)", format[k])) {
            pattern += std::string("\\") + format[k];
        } else {
            pattern += format[k];
        }
    }
    return std::regex(pattern);
}

std::string one_line(const std::string &text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// Every message the program can end with at start-up or while running is
// quoted, as printed, in the manual page, and those of start-up, the disk
// images and the console in the README too.
TEST(Manual, QuotesEveryMessageOfTheProgram) {
    const std::string page = std::string(SOURCE_DIR) + "/man/cpmbox.1";
    auto text = run_process({"/usr/bin/groff", "-man", "-Tutf8", "-P-cbou", "-rLL=250n", "-rHY=0", page});
    ASSERT_EQ(text.exit_status, 0) << text.err;
    const std::string manual = one_line(text.out);
    const std::string readme = one_line(read_file(std::string(SOURCE_DIR) + "/README.md"));
    struct {
        const char *name;
        const std::string &text;
        std::vector<const char *> modules;
    } docs[] = {
        {"manual page", manual, {"main", "disk", "image", "io", "console", "folder"}},
        {"README", readme, {"main", "disk", "image", "console", "folder"}},
    };
    for (const auto &doc : docs) {
        for (const char *module : doc.modules) {
            std::vector<std::string> messages = source_messages(module);
            EXPECT_FALSE(messages.empty()) << module;
            for (const std::string &message : messages) {
                EXPECT_TRUE(std::regex_search(doc.text, documented(message)))
                    << doc.name << " lacks \"" << message << "\" (src/" << module << ".cpp)";
            }
        }
    }
}

// The quick start's `make run`: Ctrl-C ends it with status 0 and make has
// nothing to complain about; a stop from outside does not leave the
// emulator behind, stopped, without its terminal.
TEST(MakeRun, CtrlCEndsWithStatusZero) {
    temp_dir build;
    ASSERT_EQ(symlink(cpmbox_bin(), build.file("cpmbox").c_str()), 0);
    write_file(build.file("demo.img"), read_file(std::string(BUILD_DIR) + "/dist/demo.img"));
    for (bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "stopped and continued first" : "Ctrl-C at once");
        // -o all: run the recipe only, on the prepared directory.
        pty_session s({"/usr/bin/make", "--no-print-directory", "-C", SOURCE_DIR, "-o", "all", "run",
                       "BUILD=" + build.path()});
        ASSERT_TRUE(s.wait_for("A>")) << s.output();
        pid_t emulator = find_descendant(s.pid(), cpmbox_bin());
        ASSERT_GT(emulator, 0);
        if (stop_first) {
            ASSERT_EQ(kill(emulator, SIGSTOP), 0);
            s.send("DIR\r");
            ASSERT_TRUE(s.wait_for("DEMO     SUB")) << s.output();
            ASSERT_TRUE(s.wait_for("A>")) << s.output();
        }
        s.send("\x03");
        ASSERT_TRUE(s.wait_exit()) << s.output();
        EXPECT_EQ(s.exit_status(), 0) << s.output();
        EXPECT_EQ(s.term_signal(), 0);
        EXPECT_EQ(s.output().find("make"), std::string::npos) << s.output();
        EXPECT_EQ(s.output().find("Stopped"), std::string::npos) << s.output();
        EXPECT_TRUE(s.lflag(ICANON) && s.lflag(ECHO));
        EXPECT_NE(kill(emulator, 0), 0);  // not left behind
    }
}

// `make run INTR='^]'`: that key ends the emulator (status 0, make quiet),
// Ctrl-C is CP/M's own (at the prompt it warm-boots, a new A>), and the
// terminal gets its own interrupt key back afterwards.
TEST(MakeRun, AnotherInterruptKeyForCtrlCInCpm) {
    temp_dir build;
    ASSERT_EQ(symlink(cpmbox_bin(), build.file("cpmbox").c_str()), 0);
    write_file(build.file("demo.img"), read_file(std::string(BUILD_DIR) + "/dist/demo.img"));
    pty_session s({"/usr/bin/make", "--no-print-directory", "-C", SOURCE_DIR, "-o", "all", "run",
                   "BUILD=" + build.path(), "INTR=^]"});
    ASSERT_TRUE(s.wait_for("A>")) << s.output();
    EXPECT_EQ(s.modes().c_cc[VINTR], 0x1D);
    s.send("\x03");
    ASSERT_TRUE(s.wait_for("A>")) << s.output();
    s.send("\x1d");
    ASSERT_TRUE(s.wait_exit()) << s.output();
    EXPECT_EQ(s.exit_status(), 0) << s.output();
    EXPECT_EQ(s.output().find("make"), std::string::npos) << s.output();
    EXPECT_EQ(s.modes().c_cc[VINTR], 0x03);
    EXPECT_TRUE(s.lflag(ICANON) && s.lflag(ECHO));
}
