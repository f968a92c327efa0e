// Host folders as drives, through the real program: what a folder puts on
// the drive, what it refuses, and what the guest's SAVE, REN, ERA, PIP,
// STAT and FILES leave in the folder, during the run and at exit.
#include "cpm_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

using namespace cpm_test;

namespace {

// A folder's contents: relative path -> bytes; a subfolder is "NAME/" -> "",
// a symbolic link "NAME" -> "-> TARGET".
using tree_t = std::map<std::string, std::string>;

void read_tree_into(const std::string &root, const std::string &rel, tree_t *out) {
    for (const std::string &name : dir_names(root + "/" + rel)) {
        std::string path = root + "/" + rel + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            (*out)[rel + name] = "-> " + std::string(target, n > 0 ? (size_t)n : 0);
        } else if (S_ISDIR(st.st_mode)) {
            (*out)[rel + name + "/"] = "";
            read_tree_into(root, rel + name + "/", out);
        } else {
            (*out)[rel + name] = read_file(path);
        }
    }
}

tree_t read_tree(const std::string &root) {
    tree_t t;
    read_tree_into(root, "", &t);
    return t;
}

void make_tree(const std::string &root, const tree_t &t) {
    for (const auto &[rel, bytes] : t) {
        std::string path = root + "/" + rel;
        if (rel.back() == '/') {
            mkdir(path.c_str(), 0777);
        } else if (bytes.compare(0, 3, "-> ") == 0) {
            ASSERT_EQ(symlink(bytes.substr(3).c_str(), path.c_str()), 0) << path;
        } else {
            write_file(path, bytes);
        }
    }
}

// Differences shown by name, so a failure says which file is wrong.
void expect_tree(const tree_t &actual, const tree_t &expected) {
    for (const auto &[rel, bytes] : expected) {
        auto it = actual.find(rel);
        if (it == actual.end()) {
            ADD_FAILURE() << "missing: " << rel;
        } else if (it->second != bytes) {
            ADD_FAILURE() << "differs: " << rel << " (" << it->second.size() << " bytes, expected "
                          << bytes.size() << ")";
        }
    }
    for (const auto &[rel, bytes] : actual) {
        if (!expected.count(rel)) ADD_FAILURE() << "not expected: " << rel << " (" << bytes.size() << " bytes)";
    }
}

std::string padded(std::string bytes) {
    while (bytes.size() % RECORD) bytes += '\x1A';
    return bytes;
}

// A program that returns at once to the command processor, leaving its
// 256 bytes in the TPA for SAVE.
std::string fill_com() {
    std::string s(256, '\0');
    s[0] = (char)0xC9;
    for (int k = 1; k < 256; k++) s[k] = (char)(k * 3 + 1);
    return s;
}

const std::string HELLO = "hello\r\nworld\r\n\x1a";  // not a whole record

// The usual folder: PIP and STAT with a few files of our own.
tree_t base_folder() {
    return {{"pip.com", read_file(guest_file("programs/PIP.COM"))},
            {"stat.com", read_file(guest_file("programs/STAT.COM"))},
            {"fill.com", fill_com()},
            {"Data.bin", pattern(0, 3)},
            {"Hello.txt", HELLO}};
}

// cpmbox-fast with the script on standard input; the end of the script
// ends the run (status 0).
process_result run_script(const std::vector<std::string> &drives, const std::string &script,
                          const std::string &cwd = "") {
    std::vector<std::string> options = {"-n", "2000000000"};
    options.insert(options.end(), drives.begin(), drives.end());
    return run_process(system_argv(cpmbox_fast_bin(), options), script, 120000, cwd);
}

// What cpmbox-fast prints after its run on standard error: its figures.
std::string without_figures(const std::string &err) {
    size_t at = err.rfind(" instructions in ");
    if (at == std::string::npos) return err;
    size_t line = err.rfind('\n', at);
    return err.substr(0, line == std::string::npos ? 0 : line + 1);
}

}  // namespace

// What a folder puts on the drive: files in 8.3 form, upper case on the
// guest, with their bytes and the last record padded with 1Ah; subfolders
// 1 to 15 as user areas; everything else left out and named in one line
// before the guest starts; a file without write permission R/O.  A run
// that changes nothing leaves the folder exactly as it was.
TEST(FolderDrive, LoadsWhatFitsAndNamesWhatIsLeftOut) {
    struct {
        const char *name;
        tree_t folder;
        std::string script;          // run with the folder on A:, an empty image on B:
        std::set<std::string> on_b;  // what PIP B:=*.* copied, as cpmls shows it
        std::string warning;         // after "Warning: Folder DIR: left out (...): "
        std::vector<std::string> shows;  // on the screen
        std::vector<std::string> read_only;
    } cases[] = {
        {"names upper-cased, bytes padded",
         {{"pip.com", read_file(guest_file("programs/PIP.COM"))},
          {"Hello.txt", HELLO},
          {"A", "x"},
          {"12345678.123", pattern(0, 1)},
          {"Mixed.Ab", ""},
          {"$-!#.&@", "marks"}},
         "PIP B:=*.*\r",
         {"0:PIP.COM", "0:HELLO.TXT", "0:A", "0:12345678.123", "0:MIXED.AB", "0:$-!#.&@"},
         "",
         {},
         {}},
        {"user subfolders",
         {{"pip.com", read_file(guest_file("programs/PIP.COM"))},
          {"3/", ""},
          {"3/three.dat", "three"},
          {"15/", ""},
          {"15/last.txt", "last"}},
         "PIP B:=*.*\rUSER 3\rDIR\rSAVE 0 MARK\rUSER 15\rDIR\r",
         {"0:PIP.COM"},
         "",
         {"\r\nA: THREE    DAT\r\n", "\r\nA: LAST     TXT\r\n"},
         {}},
        {"left out",
         {{"pip.com", read_file(guest_file("programs/PIP.COM"))},
          {".hidden", "h"},
          {"toolongname.txt", "t"},
          {"a.b.c", "abc"},
          {"type.long", "l"},
          {"under_score", "u"},
          {"trailing.", "d"},
          {"sub/", ""},
          {"sub/in.txt", "s"},
          {"0/", ""},
          {"16/", ""},
          {"3/", ""},
          {"3/deep/", ""},
          {"3/ok.txt", "ok"},
          {"3/.dot", "d"},
          {"link.txt", "-> pip.com"}},
         "PIP B:=*.*\rUSER 3\rDIR\r",
         {"0:PIP.COM"},
         ".hidden, 0/, 16/, a.b.c, link.txt, sub/, toolongname.txt, trailing., type.long, under_score, "
         "3/.dot, 3/deep/",
         {"\r\nA: OK       TXT\r\n"},
         {}},
        {"a file without write permission is R/O",
         {{"stat.com", read_file(guest_file("programs/STAT.COM"))},
          {"locked.txt", "l"},
          {"free.txt", "f"}},
         "STAT *.TXT\r",
         {},
         "",
         {"R/W A:FREE.TXT", "R/O A:LOCKED.TXT"},
         {"locked.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string folder = dir.file("work"), image = dir.file("b.img");
        mkdir(folder.c_str(), 0777);
        make_tree(folder, c.folder);
        for (const auto &rel : c.read_only) chmod((folder + "/" + rel).c_str(), 0444);
        tool({"/usr/bin/mkfs.cpm", "-f", FORMAT, image});
        tree_t before = read_tree(folder);
        process_result r = run_script({"-A", folder, "-B", image}, c.script);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        std::string warning = c.warning.empty() ? "" :
            "Warning: Folder " + folder + ": left out (no 8.3 name, hidden, or not a file): " + c.warning + "\n";
        EXPECT_EQ(without_drive_warnings(without_figures(r.err)), warning + "\n");
        EXPECT_EQ(disk_files(image), c.on_b);
        for (const auto &[rel, bytes] : c.folder) {
            std::string name = "0:" + rel;
            std::transform(name.begin(), name.end(), name.begin(), ::toupper);
            if (c.on_b.count(name)) {
                EXPECT_EQ(disk_read(dir, image, name), padded(bytes)) << rel;
            }
        }
        for (const auto &text : c.shows) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        // SAVE 0 made an empty file in user 3 (in its folder); nothing else changed.
        tree_t after = before;
        if (c.script.find("SAVE 0 MARK") != std::string::npos) after["3/mark"] = "";
        expect_tree(read_tree(folder), after);
    }
}

// Each refusal comes before the terminal changes mode: status 1, the one
// line on standard error, nothing on the screen, the folder as it was.
TEST(FolderDrive, RefusesWhatCannotBeADrive) {
    struct {
        const char *name;
        tree_t folder;
        std::vector<std::string> options;  // "DIR" is the folder
        std::string message;               // DIR for the folder's path
    } cases[] = {
        {"two names fold to one",
         {{"Notes.txt", "1"}, {"NOTES.TXT", "2"}},
         {"-a", "DIR"},
         "Error: Folder DIR: NOTES.TXT and Notes.txt are both NOTES.TXT on the guest\n"},
        {"two names fold to one in a user area",
         {{"2/", ""}, {"2/x", "1"}, {"2/X", "2"}},
         {"-a", "DIR"},
         "Error: Folder DIR: 2/X and 2/x are both X on the guest\n"},
        {"one folder on two drives",
         {{"a", "1"}},
         {"-a", "DIR", "-B", "DIR"},
         "Error: Folder DIR (drive A:) and DIR (drive B:) are one folder; with write-back a folder can be "
         "on one drive only\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string folder = dir.file("work");
        mkdir(folder.c_str(), 0777);
        make_tree(folder, c.folder);
        tree_t before = read_tree(folder);
        std::vector<std::string> options;
        for (const auto &o : c.options) options.push_back(o == "DIR" ? folder : o);
        process_result r = run_process(system_argv(cpmbox_bin(), options), "DIR\r", 30000);
        std::string message = c.message;
        for (size_t at; (at = message.find("DIR")) != std::string::npos;) message.replace(at, 3, folder);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
        expect_tree(read_tree(folder), before);
    }
}

// A folder whose files do not all fit loads those that fit, in name order,
// and names every file left out with its size; a file bigger than a disk
// says so.  A write-back run never changes a file it left out.
TEST(FolderDrive, BigFolderLoadsWhatFits) {
    struct {
        const char *name;
        tree_t folder;
        std::string left_out;  // after "left out, no room on the disk: "
        std::string shows;     // DIR's listing holds it
    } cases[] = {
        {"one KiB too many", {{"big.dat", std::string(241 * 1024 + 1, 'x')}},
         "big.dat (242 KiB, more than a disk holds)", "NO FILE"},
        {"more than a disk in user areas",
         {{"a.dat", std::string(200 * 1024, 'a')}, {"7/", ""}, {"7/b.dat", std::string(50 * 1024, 'b')}},
         "7/b.dat (50 KiB)", "A: A        DAT"},
        {"directory entries",
         [] {
             tree_t t;
             for (int k = 0; k < 66; k++) t["f" + std::to_string(k)] = "";
             return t;
         }(),
         "f8 (0 KiB), f9 (0 KiB)", "F7"},
        {"skips what cannot fit, takes what can after it",
         {{"a.dat", std::string(150 * 1024, 'a')}, {"b.dat", std::string(100 * 1024, 'b')},
          {"c.dat", std::string(90 * 1024, 'c')}},
         "b.dat (100 KiB)", "C        DAT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string folder = dir.file("work");
        mkdir(folder.c_str(), 0777);
        make_tree(folder, c.folder);
        process_result r = run_script({"-a", folder}, "DIR\r");
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(without_figures(r.err),
                  "Warning: Folder " + folder + ": left out, no room on the disk: " + c.left_out + "\n\n");
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
    }
    // 300 files, 2 MB: what fits is loaded; the guest works on it; the
    // files left out keep their bytes, inode and times.
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    std::string tools = dir.file("tools");
    mkdir(tools.c_str(), 0777);
    make_tree(tools, {{"pip.com", read_file(guest_file("programs/PIP.COM"))}});
    tree_t t;
    for (int k = 0; k < 300; k++) {
        char name[16];
        snprintf(name, sizeof name, "f%03d.dat", k);
        t[name] = pattern(k, 56);  // 7 KiB
    }
    make_tree(folder, t);
    process_result r =
        run_script({"-A", folder, "-b", tools}, "ERA F001.DAT\rREN H.DAT=F002.DAT\rB:PIP A:G.DAT=A:F000.DAT\rDIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string err = without_figures(r.err);
    std::string expected = "Warning: Folder " + folder + ": left out, no room on the disk: ";
    tree_t left;
    int loaded = 0;
    for (const auto &[rel, bytes] : t) {
        if (err.find(rel + " (7 KiB)") != std::string::npos) {
            left[rel] = bytes;
        } else {
            loaded++;
        }
    }
    EXPECT_EQ(err.compare(0, expected.size(), expected), 0) << err;
    EXPECT_EQ(loaded + left.size(), t.size());
    EXPECT_GT(left.size(), 200u);
    EXPECT_TRUE(left.count("f299.dat"));
    EXPECT_FALSE(left.count("f000.dat"));
    tree_t now = read_tree(folder);
    for (const auto &[rel, bytes] : left) EXPECT_TRUE(now[rel] == bytes) << rel;
    EXPECT_EQ(now.count("f001.dat"), 0u);
    EXPECT_TRUE(now["h.dat"] == t["f002.dat"]);
    EXPECT_TRUE(now["g.dat"] == t["f000.dat"]);
    // A warm boot reads the folder again: its line, said at exit, names
    // every file left out however long the list is.
    temp_dir many;
    std::string wide = many.file("work");
    mkdir(wide.c_str(), 0777);
    tree_t small;
    for (int k = 0; k < 2000; k++) {
        char name[16];
        snprintf(name, sizeof name, "f%04d.dat", k);
        small[name] = "x";
    }
    make_tree(wide, small);
    r = run_script({"-A", wide}, "\x03");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string line = "Warning: Folder " + wide + ": left out at a warm boot, no room on the disk: ";
    size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err.substr(0, 300);
    size_t end = r.err.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(r.err.substr(at, end - at).find("f1999.dat (1 KiB)"), std::string::npos);
}

// A folder or a file in it that cannot be read is refused, naming it.
// Root reads everything, so this runs as nobody when the tests are root.
TEST(FolderDrive, RefusesAFolderThatCannotBeRead) {
    temp_dir dir;
    chmod(dir.path().c_str(), 0755);
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, {{"open.txt", "o"}, {"secret.txt", "s"}, {"5/", ""}});
    chmod((folder + "/secret.txt").c_str(), 0200);
    chmod(folder.c_str(), 0777);
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    auto run = [&](const std::vector<std::string> &options) {
        std::vector<std::string> argv = prefix;
        for (const auto &a : system_argv(cpmbox_bin(), options)) argv.push_back(a);
        return run_process(argv, "", 30000);
    };
    process_result r = run({"-a", folder});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Cannot read folder: " + folder + " (secret.txt: Permission denied)\n");
    EXPECT_EQ(r.out, "");
    chmod((folder + "/secret.txt").c_str(), 0644);
    chmod((folder + "/5").c_str(), 0);
    r = run({"-a", folder});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: Cannot read folder: " + folder + " (5: Permission denied)\n");
    EXPECT_EQ(r.out, "");
    // The folder itself, for reading and for write-back.
    chmod((folder + "/5").c_str(), 0755);
    chmod(folder.c_str(), 0);
    for (const char *option : {"-a", "-A"}) {
        r = run({option, folder});
        EXPECT_EQ(r.exit_status, 1) << option;
        EXPECT_EQ(r.err, "Error: Cannot read folder: " + folder + " (Permission denied)\n") << option;
        EXPECT_EQ(r.out, "") << option;
    }
    chmod(folder.c_str(), 0777);
}

// What the guest does to its files is in the folder as soon as the
// directory is written: each command's result, byte for byte, while the
// program still runs, and the same after Ctrl-C.  Loaded files keep their
// host names (also when the guest writes a name anew), new ones are lower
// case, a user's files go to its subfolder.
TEST(FolderDrive, GuestChangesReachTheFolder) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    // FILES.DAT as FILES leaves it on an image, for comparison.
    std::string image = dir.file("files.img");
    make_disk(dir, image, {{"0:FILES.COM", read_file(guest_file("programs/FILES.COM"))}});
    run_cpm({"-A", image}, "FILES\r");
    std::string files_dat = disk_read(dir, image, "0:FILES.DAT");
    ASSERT_GT(files_dat.size(), (size_t)RECORD);
    write_file(folder + "/files.com", read_file(guest_file("programs/FILES.COM")));

    const std::string fill = fill_com(), pip = read_file(guest_file("programs/PIP.COM"));
    tree_t t = read_tree(folder);
    struct step {
        const char *line;
        std::function<void(tree_t &)> change;
    } steps[] = {
        {"FILL", [](tree_t &) {}},
        {"SAVE 1 NEW.COM", [&](tree_t &t) { t["new.com"] = fill; }},
        {"PIP NEW.COM=NEW.COM,FILL.COM", [&](tree_t &t) { t["new.com"] = fill + fill; }},
        {"PIP DATA.BIN=FILL.COM", [&](tree_t &t) { t["Data.bin"] = fill; }},
        {"REN GREET.TXT=HELLO.TXT",
         [&](tree_t &t) {
             t.erase("Hello.txt");
             t["greet.txt"] = HELLO;
         }},
        {"PIP COPY.TXT=GREET.TXT", [&](tree_t &t) { t["copy.txt"] = padded(HELLO); }},
        {"ERA NEW.COM", [&](tree_t &t) { t.erase("new.com"); }},
        {"SAVE 0 EMPTY", [&](tree_t &t) { t["empty"] = ""; }},
        {"FILL", [](tree_t &) {}},
        {"USER 4", [](tree_t &) {}},
        {"SAVE 1 FOUR.COM",
         [&](tree_t &t) {
             t["4/"] = "";
             t["4/four.com"] = fill;
         }},
        {"REN 4TH.COM=FOUR.COM",
         [&](tree_t &t) {
             t.erase("4/four.com");
             t["4/4th.com"] = fill;
         }},
        {"USER 0", [](tree_t &) {}},
        {"FILES", [&](tree_t &t) { t["files.dat"] = files_dat; }},
        {"ERA *.TXT",
         [&](tree_t &t) {
             t.erase("greet.txt");
             t.erase("copy.txt");
         }},
    };
    cpm_session s({"-A", folder});
    ASSERT_TRUE(s.boot());
    for (const auto &st : steps) {
        SCOPED_TRACE(st.line);
        s.command(st.line);
        st.change(t);
        expect_tree(read_tree(folder), t);
    }
    s.quit();
    expect_tree(read_tree(folder), t);
}

// STAT's $R/O and $R/W are the host file's write permission.
TEST(FolderDrive, ReadOnlyAttributeIsWritePermission) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    chmod((folder + "/Data.bin").c_str(), 0444);
    auto mode = [&](const std::string &rel) {
        struct stat st;
        return stat((folder + "/" + rel).c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    };
    int hello_mode = mode("Hello.txt");
    cpm_session s({"-A", folder});
    ASSERT_TRUE(s.boot());
    s.command("STAT HELLO.TXT $R/O");
    EXPECT_EQ(mode("Hello.txt"), hello_mode & ~0222);
    s.command("STAT DATA.BIN $R/W");
    EXPECT_EQ(mode("Data.bin"), 0644);
    s.quit();
    EXPECT_EQ(read_file(folder + "/Hello.txt"), HELLO);  // the bytes stay as they were
    EXPECT_EQ(read_file(folder + "/Data.bin"), pattern(0, 3));
}

// A file with other hard links keeps its mode whichever way STAT goes,
// and the exit line names the attribute the guest asked for.
TEST(FolderDrive, ReadOnlyLeavesAHardLinkedFileAndSaysWhich) {
    struct {
        const char *command;
        mode_t mode;
        const char *line;
    } cases[] = {
        {"STAT X.TXT $R/O\r", 0644, "write permission is left as it was, not R/O"},
        {"STAT X.TXT $R/W\r", 0444, "write permission is left as it was, not R/W"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        temp_dir dir;
        std::string folder = dir.file("work");
        mkdir(folder.c_str(), 0777);
        make_tree(folder, {{"stat.com", read_file(guest_file("programs/STAT.COM"))}, {"x.txt", "x\r\n\x1a"}});
        chmod((folder + "/x.txt").c_str(), c.mode);
        ASSERT_EQ(link((folder + "/x.txt").c_str(), dir.file("elsewhere").c_str()), 0);
        process_result r = run_script({"-A", folder}, c.command);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        struct stat st;
        ASSERT_EQ(stat(dir.file("elsewhere").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

namespace {

// Each entry's inode, mode and modification time, the folder's own too.
std::map<std::string, std::string> identities(const std::string &root, const tree_t &t) {
    std::map<std::string, std::string> out;
    std::vector<std::string> paths = {""};
    for (const auto &[rel, bytes] : t) paths.push_back(rel);
    for (const auto &rel : paths) {
        struct stat st;
        lstat((root + "/" + rel).c_str(), &st);
        out[rel] = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                   std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

}  // namespace

// With -a the guest's changes stay on the drive: the folder, its files and
// their times are never touched, whatever the guest does, and the end of
// the run says the changes are not saved.
TEST(FolderDrive, ReadOnlyFolderNeverChanges) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    tree_t start = base_folder();
    start["files.com"] = read_file(guest_file("programs/FILES.COM"));
    start["3/"] = "";
    start["3/three.txt"] = "3";
    make_tree(folder, start);
    tree_t before = read_tree(folder);
    auto ids = identities(folder, before);
    process_result r = run_script({"-a", folder},
                                  "FILL\rSAVE 1 NEW.COM\rPIP DATA.BIN=FILL.COM\rREN GREET.TXT=HELLO.TXT\r"
                                  "ERA FILL.COM\rFILES\rSTAT *.* $R/O\rUSER 3\rSAVE 1 X\rERA THREE.TXT\r"
                                  "USER 0\rDIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(without_figures(r.err), "\nWarning: Drive A: the guest's changes are not saved in " +
                                          folder + " (no write-back); give it with -A to keep "
                                                   "changes next time\n");
    // The guest saw its changes.
    EXPECT_NE(r.out.find("NEW      COM"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FILES    DAT"), std::string::npos) << r.out;
    expect_tree(read_tree(folder), before);
    EXPECT_EQ(identities(folder, before), ids);
}

// A host file that another program changed while cpmbox ran is never
// overwritten or removed: the guest's version goes beside it, named at
// exit, and is where the guest's later changes go.
TEST(FolderDrive, HostChangesAreKept) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    make_tree(folder, {{"keep.txt", "keep"}, {"mode.txt", "mode"}});
    const std::string fill = fill_com();
    cpm_session s({"-A", folder});
    ASSERT_TRUE(s.boot());
    // Changed on the host, then the guest writes its own version over it.
    write_file(folder + "/Data.bin", "host's data");
    s.command("PIP DATA.BIN=FILL.COM");
    EXPECT_EQ(read_file(folder + "/Data.bin"), "host's data");
    EXPECT_EQ(read_file(folder + "/Data.bin.cpmbox"), fill);
    // PIP ends with a warm boot, after which the drive holds the host's
    // version: the guest now works on that one.
    EXPECT_NE(s.command("TYPE DATA.BIN").find("host's data"), std::string::npos);
    s.command("PIP DATA.BIN=HELLO.TXT");
    EXPECT_EQ(read_file(folder + "/Data.bin"), padded(HELLO));
    EXPECT_EQ(read_file(folder + "/Data.bin.cpmbox"), fill);
    // Changed on the host, then erased by the guest.
    write_file(folder + "/keep.txt", "the host's keep");
    s.command("ERA KEEP.TXT");
    EXPECT_EQ(read_file(folder + "/keep.txt"), "the host's keep");
    // Changed on the host, then given R/O by the guest.
    write_file(folder + "/mode.txt", "the host's mode");
    s.command("STAT MODE.TXT $R/O");
    EXPECT_EQ(read_file(folder + "/mode.txt"), "the host's mode");
    EXPECT_EQ(read_file(folder + "/mode.txt.cpmbox"), padded("mode"));
    // Removed on the host, then erased by the guest: nothing to say.
    write_file(folder + "/gone.txt", "gone");
    s.command("FILES");  // a warm boot: the drive has it now
    unlink((folder + "/gone.txt").c_str());
    s.command("ERA GONE.TXT");
    // A name taken on the host while cpmbox ran.
    write_file(folder + "/late.txt", "late");
    s.command("PIP LATE.TXT=HELLO.TXT");
    EXPECT_EQ(read_file(folder + "/late.txt"), "late");
    EXPECT_EQ(read_file(folder + "/late.txt.cpmbox"), padded(HELLO));
    s.quit();
    std::string w = "Warning: Folder " + folder + ": ";
    for (const std::string &line : {
             w + "Data.bin was changed by another program; the guest erased it, but it is kept",
             w + "Data.bin is taken on the host; the guest's DATA.BIN is saved as Data.bin.cpmbox",
             w + "keep.txt was changed by another program; the guest erased it, but it is kept",
             w + "mode.txt was changed by another program; the guest's version is saved as mode.txt.cpmbox",
             w + "late.txt is taken on the host; the guest's LATE.TXT is saved as late.txt.cpmbox"}) {
        // Each a line of its own, after the terminal is back in line mode
        // (which puts a CR before each LF).
        EXPECT_NE(s.screen().find(line + "\r\n"), std::string::npos) << line << "\n" << s.screen();
    }
    EXPECT_EQ(s.screen().find("gone.txt"), std::string::npos) << s.screen();
    struct stat st;
    ASSERT_EQ(stat((folder + "/mode.txt.cpmbox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

// One writer per folder: a second cpmbox asking for write-back is refused;
// one that only reads may start.
TEST(FolderDrive, SecondWriterIsRefused) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    cpm_session first({"-A", folder});
    ASSERT_TRUE(first.boot());
    for (const char *option : {"-A", "-C"}) {
        process_result r = run_process(system_argv(cpmbox_bin(), {option, folder}), "", 30000);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Error: Folder in use by another cpmbox: " + folder + "\n");
        EXPECT_EQ(r.out, "");
    }
    process_result reader = run_script({"-a", folder}, "DIR\r");
    EXPECT_EQ(reader.exit_status, 0) << reader.err;
    EXPECT_NE(reader.out.find("HELLO    TXT"), std::string::npos);
    first.quit();
    process_result after = run_script({"-A", folder}, "DIR\r");
    EXPECT_EQ(after.exit_status, 0) << after.err;
}

// A user subfolder is part of its folder's drive: a second cpmbox that asks
// for write-back on it, or on the folder around it, is refused whichever
// starts first, and one cpmbox refuses to have both on its drives.
TEST(FolderDrive, UserSubfolderOfAWriterIsRefused) {
    temp_dir dir;
    std::string folder = dir.file("work"), three = folder + "/3";
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    mkdir(three.c_str(), 0777);
    write_file(three + "/three.txt", "three");
    const struct {
        const char *name;
        std::string first, second;
    } cases[] = {
        {"the folder's writer first", folder, three},
        {"the subfolder's writer first", three, folder},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cpm_session first({"-A", c.first});
        ASSERT_TRUE(first.boot());
        process_result r = run_process(system_argv(cpmbox_bin(), {"-A", c.second}), "", 30000);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, "Error: Folder in use by another cpmbox: " + three + "\n");
        EXPECT_EQ(r.out, "");
        first.quit();
    }
    for (const auto &drives : {std::vector<std::string>{"-A", folder, "-B", three},
                               std::vector<std::string>{"-a", three, "-B", folder}}) {
        process_result r = run_process(system_argv(cpmbox_bin(), drives), "", 30000);
        EXPECT_EQ(r.exit_status, 1);
        std::string sub_drive = drives[0] == "-A" ? "B" : "A", top_drive = sub_drive == "B" ? "A" : "B";
        EXPECT_EQ(r.err, "Error: Folder " + three + " (drive " + sub_drive + ":) is user 3 of " + folder +
                             " (drive " + top_drive + ":); with write-back a folder can be on one drive only\n");
        EXPECT_EQ(r.out, "");
    }
    // Read-only on both drives is no second writer.
    process_result reader = run_script({"-a", folder, "-b", three}, "DIR B:\r");
    EXPECT_EQ(reader.exit_status, 0) << reader.err;
    EXPECT_NE(reader.out.find("THREE    TXT"), std::string::npos) << reader.out;
}

// A symbolic link in the folder is never written through: a link to a file
// outside is left out and a guest file of its name goes beside it; a user
// folder that is a link to a folder outside (or a file) keeps that user's
// files on the drive, named at exit, and the run goes on.
TEST(FolderDrive, SymbolicLinksAreNeverWrittenThrough) {
    temp_dir dir;
    std::string folder = dir.file("work"), outside = dir.file("outside");
    mkdir(folder.c_str(), 0777);
    mkdir(outside.c_str(), 0777);
    write_file(outside + "/target.txt", "outside");
    make_tree(folder, base_folder());
    make_tree(folder, {{"link.txt", "-> " + outside + "/target.txt"}, {"7", "-> " + outside}});
    process_result r = run_script({"-A", folder}, "PIP LINK.TXT=HELLO.TXT\rERA LINK.TXT\rPIP LINK.TXT=DATA.BIN\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(outside + "/target.txt"), "outside");
    EXPECT_EQ(read_file(folder + "/link.txt.cpmbox"), pattern(0, 3));
    EXPECT_EQ(without_figures(r.err),
              "Warning: Folder " + folder + ": left out (no 8.3 name, hidden, or not a file): 7, link.txt\n\n"
              "Warning: Folder " + folder + ": link.txt is taken on the host; the guest's LINK.TXT is saved as "
              "link.txt.cpmbox (2 times)\n");
    r = run_script({"-A", folder}, "FILL\rUSER 7\rSAVE 1 SEVEN.COM\rUSER 0\rSAVE 1 AFTER.COM\rUSER 7\rDIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("A: SEVEN    COM"), std::string::npos) << r.out;
    EXPECT_NE(without_figures(r.err).find("Warning: Folder " + folder + ": the guest's SEVEN.COM (user 7) is not "
                                          "saved: 7 is not a folder\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(folder + "/after.com"), fill_com());  // the run went on
    EXPECT_EQ(dir_names(outside), (std::set<std::string>{"target.txt"}));
    EXPECT_EQ(read_file(outside + "/target.txt"), "outside");
    // A file where user 3's folder would go: loaded as a user 0 file, and
    // user 3's files stay on the drive.
    write_file(folder + "/3", "three");
    r = run_script({"-A", folder}, "FILL\rUSER 3\rSAVE 1 THREE.COM\rDIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(folder + "/3"), "three");
    EXPECT_NE(r.err.find("the guest's THREE.COM (user 3) is not saved: 3 is not a folder\n"), std::string::npos)
        << r.err;
}

// A user 0 file named like a user subfolder ("1") would leave that user's
// files no folder to go to: it is not saved, said at exit, and the user's
// files are.
TEST(FolderDrive, AUserFolderNameIsNoUserZeroFile) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    process_result r = run_script({"-A", folder}, "FILL\rSAVE 1 1\rUSER 1\rSAVE 1 ONE.COM\rDIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    tree_t expected = base_folder();
    expected["1/"] = "";
    expected["1/one.com"] = fill_com();
    expect_tree(read_tree(folder), expected);
    EXPECT_NE(without_figures(r.err).find("Warning: Folder " + folder +
                                          ": the guest's 1 (user 0) is not saved: no host file can have its name\n"),
              std::string::npos)
        << r.err;
}

// A file of user 16 to 31 (function 32 allows them) has no subfolder to go
// to: it is named at exit, not dropped without a word.
TEST(FolderDrive, AHighUserFileIsNamedAtExit) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, {{"highuser.com", read_file(test_guest_file("HIGHUSER.COM"))}});
    process_result r = run_script({"-A", folder}, "HIGHUSER\rDIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_tree(read_tree(folder), {{"highuser.com", read_file(test_guest_file("HIGHUSER.COM"))}});
    EXPECT_EQ(without_figures(r.err), "\nWarning: Folder " + folder +
                                          ": the guest's HIGH.DAT (user 20) is not saved: no host file can have "
                                          "its name\n");
}

// A folder drive beside image drives: PIP copies both ways, the image
// holds what cpmtools reads back and the folder what the guest copied.
TEST(FolderDrive, PipBetweenFolderAndImages) {
    temp_dir dir;
    std::string folder = dir.file("work"), b = dir.file("b.img"), c = dir.file("c.img");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    make_disk(dir, b, {{"0:ON-B.DAT", pattern(5, 20)}, {"0:NOTE.TXT", "note\r\n\x1a"}});
    tool({"/usr/bin/mkfs.cpm", "-f", FORMAT, c});
    process_result r = run_script({"-A", folder, "-B", b, "-C", c},
                                  "PIP B:=*.COM\rPIP A:=B:ON-B.DAT\rPIP A:=B:NOTE.TXT\rPIP C:=A:DATA.BIN\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    tree_t t = base_folder();
    t["on-b.dat"] = pattern(5, 20);
    // The whole record as cpmcp left it on the image; cpmcp reads back the
    // text only, up to its ^Z.
    tree_t now = read_tree(folder);
    EXPECT_EQ(now["note.txt"].size(), (size_t)RECORD);
    EXPECT_EQ(now["note.txt"].substr(0, 7), "note\r\n\x1a");
    EXPECT_EQ(disk_read(dir, b, "0:NOTE.TXT"), "note\r\n\x1a");
    t["note.txt"] = now["note.txt"];
    expect_tree(now, t);
    EXPECT_EQ(disk_files(b), (std::set<std::string>{"0:ON-B.DAT", "0:NOTE.TXT", "0:PIP.COM", "0:STAT.COM",
                                                    "0:FILL.COM"}));
    EXPECT_EQ(disk_read(dir, b, "0:FILL.COM"), fill_com());
    EXPECT_EQ(disk_read(dir, b, "0:PIP.COM"), padded(read_file(guest_file("programs/PIP.COM"))));
    EXPECT_EQ(disk_read(dir, c, "0:DATA.BIN"), pattern(0, 3));
}

// kill -9 in the middle of heavy writing leaves every host file whole: the
// files the guest copies hold the source or a part of it that a directory
// write had made theirs (whole 16 KiB extents), never a torn write; the
// temporary files left behind go when the folder is next written back.
TEST(FolderDrive, KillDuringWritesLeavesEveryFileWhole) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    const std::string big = pattern(0, 480);  // 60 KiB: three copies fit
    std::string batch;
    for (int k = 0; k < 30; k++) batch += "PIP COPY.DAT=BIG.DAT\r\nPIP AGAIN.DAT=COPY.DAT\r\nERA COPY.DAT\r\n";
    batch += "\x1a";
    const tree_t fixed = {{"pip.com", read_file(guest_file("programs/PIP.COM"))},
                          {"submit.com", read_file(guest_file("programs/SUBMIT.COM"))},
                          {"heavy.sub", batch},
                          {"big.dat", big}};
    make_tree(folder, fixed);
    std::set<size_t> sizes_seen;
    for (int delay_ms : {100, 200, 300, 450, 600, 800, 1000, 1300}) {
        SCOPED_TRACE(delay_ms);
        {
            cpm_session s({"-A", folder});
            ASSERT_TRUE(s.boot());
            s.send("SUBMIT HEAVY\r");
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            s.terminal().signal(SIGKILL);
            ASSERT_TRUE(s.terminal().wait_exit());
            EXPECT_EQ(s.terminal().term_signal(), SIGKILL);
        }
        for (const auto &[rel, bytes] : read_tree(folder)) {
            SCOPED_TRACE(rel);
            if (rel[0] == '.') {
                EXPECT_EQ(rel.compare(0, 8, ".cpmbox-"), 0);
            } else if (fixed.count(rel)) {
                EXPECT_TRUE(bytes == fixed.at(rel));
            } else if (rel == "$$$.sub") {
                EXPECT_EQ(bytes.size() % RECORD, 0u);  // SUBMIT's own, record by record
            } else {
                EXPECT_TRUE(rel == "copy.dat" || rel == "again.dat" || rel == "copy.$$$" || rel == "again.$$$");
                EXPECT_TRUE(bytes.size() % 16384 == 0 || bytes.size() == big.size()) << bytes.size();
                EXPECT_TRUE(bytes == big.substr(0, bytes.size()));
                sizes_seen.insert(bytes.size());
            }
        }
    }
    // The kills came while the guest was copying.
    EXPECT_FALSE(sizes_seen.empty());
    process_result r = run_script({"-A", folder}, "DIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const auto &name : dir_names(folder)) EXPECT_NE(name[0], '.') << name;
}

// The README's Makefile rule: make runs a SUBMIT batch through cpmbox-fast
// on a folder and finds FILES' result in it, as FILES writes it on an
// image; SUBMIT's $$$.SUB comes and goes.
TEST(FolderDrive, MakefileRuleRunsABatchOnAFolder) {
    temp_dir dir;
    std::string work = dir.file("work");
    mkdir(work.c_str(), 0777);
    for (const char *program : {"FILES.COM", "STAT.COM", "SUBMIT.COM"})
        write_file(work + "/" + program, read_file(guest_file(std::string("programs/") + program)));
    write_file(work + "/BUILD.SUB", "FILES\r\nSTAT *.*\r\n");
    write_file(dir.file("Makefile"),
               "work/files.dat: work/BUILD.SUB\n"
               "\tprintf 'SUBMIT BUILD\\n' | cpmbox-fast -A ./work > build.log\n");
    std::string bin = cpmbox_fast_bin();
    bin = bin.substr(0, bin.rfind('/'));
    process_result r = run_process({"/bin/sh", "-c", "PATH=\"" + bin + ":$PATH\" exec make -s work/files.dat"},
                                   "", 120000, dir.path());
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    std::string image = dir.file("files.img");
    make_disk(dir, image, {{"0:FILES.COM", read_file(guest_file("programs/FILES.COM"))}});
    run_cpm({"-A", image}, "FILES\r");
    std::string files_dat = read_file(work + "/files.dat");
    EXPECT_EQ(files_dat.size(), 2176u);
    EXPECT_TRUE(files_dat == disk_read(dir, image, "0:FILES.DAT"));
    EXPECT_EQ(dir_names(work), (std::set<std::string>{"BUILD.SUB", "FILES.COM", "STAT.COM", "SUBMIT.COM",
                                                      "files.dat"}));
    EXPECT_NE(read_file(dir.file("build.log")).find("R/W A:FILES.DAT"), std::string::npos);
}

// The BDOS renames and erases a file of several extents one directory
// record at a time.  DIRSTEP stops the guest after each directory write:
// at every stop the folder holds the file whole, under its old name or its
// new one, never a half-renamed or half-erased file; a rename stays a
// rename of the host file.
TEST(FolderDrive, RenameAndEraseAreWholeAtEveryDirectoryWrite) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    const std::string big = pattern(0, 320);  // 40 KiB: three extents
    // A1..A3 take entries 0 to 2, so BIG's extents lie in two directory
    // records.
    make_tree(folder, {{"dirstep.com", read_file(test_guest_file("DIRSTEP.COM"))},
                       {"a1.dat", "1"}, {"a2.dat", "2"}, {"a3.dat", "3"}, {"big.dat", big}});
    struct stat st;
    ASSERT_EQ(stat((folder + "/big.dat").c_str(), &st), 0);
    ino_t inode = st.st_ino;
    cpm_session s({"-A", folder});
    ASSERT_TRUE(s.boot());
    s.command("DIRSTEP");
    struct {
        const char *line;
        std::string before, after;  // the host file during and after
    } steps[] = {
        {"REN HUGE.DAT=BIG.DAT", "big.dat", "huge.dat"},
        {"ERA HUGE.DAT", "huge.dat", ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.line);
        s.send(std::string(step.line) + "\r");
        int stops = 0;
        for (;;) {
            // A new '#' after the command's echo, or the prompt after it.
            bool stopped = false, prompt = false;
            s.terminal().pump_until([&] {
                std::string sc = s.screen();
                size_t at = sc.rfind(std::string(step.line) + "\r");
                if (at == std::string::npos) return false;
                std::string after = sc.substr(at);
                stopped = (int)std::count(after.begin(), after.end(), '#') > stops;
                prompt = after.find("\nA>") != std::string::npos;
                return stopped || prompt;
            });
            if (!stopped) break;
            stops++;
            std::set<std::string> names = dir_names(folder);
            bool at_before = names.count(step.before) > 0;
            bool at_after = !step.after.empty() && names.count(step.after) > 0;
            EXPECT_TRUE(at_before != at_after || (!at_before && step.after.empty())) << stops;
            for (const auto &name : {step.before, step.after}) {
                if (!name.empty() && names.count(name)) {
                    EXPECT_TRUE(read_file(folder + "/" + name) == big) << name;
                }
            }
            s.send(" ");
        }
        EXPECT_TRUE(s.wait_for("\nA>"));
        EXPECT_GE(stops, 2);
        std::set<std::string> names = dir_names(folder);
        EXPECT_EQ(names.count(step.before), 0u);
        if (!step.after.empty()) {
            ASSERT_EQ(names.count(step.after), 1u);
            EXPECT_TRUE(read_file(folder + "/" + step.after) == big);
            ASSERT_EQ(stat((folder + "/" + step.after).c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, inode);  // renamed, not written anew
        }
    }
    s.quit();
}

// A record written in place, with no directory write after it, reaches the
// folder by the last write-back: at Ctrl-C and at a stop signal, which end
// the program on their normal ways out; kill -9 has none, and the folder
// keeps the file as it was, whole.
TEST(FolderDrive, LastWriteBackAtExit) {
    struct {
        const char *name;
        int sig;  // 0: Ctrl-C at the terminal
        bool written;
    } cases[] = {
        {"Ctrl-C", 0, true},
        {"SIGTERM", SIGTERM, true},
        {"SIGHUP", SIGHUP, true},
        {"kill -9", SIGKILL, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::string folder = dir.file("work");
        mkdir(folder.c_str(), 0777);
        make_tree(folder, {{"rawwrite.com", read_file(test_guest_file("RAWWRITE.COM"))}, {"Data.bin", pattern(0, 3)}});
        cpm_session s({"-A", folder});
        ASSERT_TRUE(s.boot());
        s.send("RAWWRITE\r");
        ASSERT_TRUE(s.wait_for("!"));
        EXPECT_TRUE(read_file(folder + "/Data.bin") == pattern(0, 3));  // no directory write yet
        if (c.sig == 0) {
            s.quit();
        } else {
            s.terminal().signal(c.sig);
            ASSERT_TRUE(s.terminal().wait_exit());
            EXPECT_EQ(s.terminal().term_signal(), c.sig);
        }
        std::string expect = c.written ? std::string(128, 'Z') + pattern(1, 2) : pattern(0, 3);
        EXPECT_TRUE(read_file(folder + "/Data.bin") == expect);
        EXPECT_EQ(dir_names(folder), (std::set<std::string>{"Data.bin", "rawwrite.com"}));
    }
}

// A file the guest closed at a whole number of extents looks, at its
// close, like one whose next extent is about to be made; once the program
// waits for a key it is in the folder, so kill -9 then keeps it.
TEST(FolderDrive, AFileClosedOnAnExtentBoundaryIsSavedWhileTheGuestWaits) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, {{"closewt.com", read_file(test_guest_file("CLOSEWT.COM"))}});
    cpm_session s({"-A", folder});
    ASSERT_TRUE(s.boot());
    s.send("CLOSEWT\r");
    ASSERT_TRUE(s.wait_for("!"));
    // The key wait comes right after the '!': give it the moment it takes.
    std::string full(16384, 'F'), got;
    for (int k = 0; k < 100 && got != full; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = read_file(folder + "/full.dat");
    }
    s.terminal().signal(SIGKILL);
    ASSERT_TRUE(s.terminal().wait_exit());
    EXPECT_TRUE(read_file(folder + "/full.dat") == full) << read_file(folder + "/full.dat").size();
}

// A last write-back that fails at exit is said, gives status 1, and does not
// keep the other folders from theirs: under a file size limit the large
// file of A: cannot be written again, the small one of B: can.
TEST(FolderDrive, FailedLastWriteBackLeavesTheOthersTheirs) {
    temp_dir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    const std::string big = pattern(0, 128);  // 16 KiB, over the limit below
    for (const auto &[folder, data] : {std::pair<std::string, std::string>{a, big}, {b, pattern(0, 3)}}) {
        mkdir(folder.c_str(), 0777);
        make_tree(folder, {{"rawwrite.com", read_file(test_guest_file("RAWWRITE.COM"))}, {"Data.bin", data}});
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\""};
    for (const auto &arg : system_argv(cpmbox_fast_bin(), {"-A", a, "-B", b})) {
        argv.push_back(arg);
    }
    pty_session s(argv);
    ASSERT_TRUE(s.wait_for("A>"));
    s.send("RAWWRITE\r");
    ASSERT_TRUE(s.wait_for("!"));
    s.send("x");
    ASSERT_TRUE(s.wait_for("A>"));
    s.send("B:\r");
    ASSERT_TRUE(s.wait_for("B>"));
    s.send("RAWWRITE\r");
    ASSERT_TRUE(s.wait_for("!"));
    s.send("\x03");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status(), 1) << s.output();
    // The write that fails is the temporary file's, which never becomes
    // Data.bin; the line names the guest's file.
    EXPECT_NE(s.output().find("Error: Failed to write back folder: " + a + " (Data.bin: write: File too large)\r\n"),
              std::string::npos)
        << s.output();
    EXPECT_TRUE(read_file(a + "/Data.bin") == big);  // as it was: never written in place
    EXPECT_TRUE(read_file(b + "/Data.bin") == std::string(128, 'Z') + pattern(1, 2));
    EXPECT_EQ(dir_names(a), (std::set<std::string>{"Data.bin", "rawwrite.com"}));
    EXPECT_EQ(dir_names(b), (std::set<std::string>{"Data.bin", "rawwrite.com"}));
}

// At a warm boot (a program's JP 0, here FILES's) the guest's changes go
// back and the folder is read again: what the host added, changed and
// removed meanwhile is what DIR and TYPE show next.  A file both sides
// changed: the host's version is on the drive, the guest's beside it as
// NAME.cpmbox.
TEST(FolderDrive, WarmBootSeesHostEdits) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, {{"files.com", read_file(guest_file("programs/FILES.COM"))},
                       {"rawwrite.com", read_file(test_guest_file("RAWWRITE.COM"))},
                       {"Data.bin", pattern(0, 3)},
                       {"edit.txt", "old\r\n\x1a"},
                       {"gone.txt", "gone\r\n\x1a"}});
    cpm_session s({"-A", folder});
    ASSERT_TRUE(s.boot());
    s.send("RAWWRITE\r");  // record 0 of DATA.BIN changed, no directory write
    ASSERT_TRUE(s.wait_for("!"));
    s.send("x");
    ASSERT_TRUE(s.wait_for("\nA>"));
    write_file(folder + "/new.txt", "new\r\n\x1a");
    write_file(folder + "/edit.txt", "edited on the host\r\n\x1a");
    write_file(folder + "/Data.bin", "host's data");
    unlink((folder + "/gone.txt").c_str());
    std::string before = s.command("DIR");
    EXPECT_NE(before.find("GONE     TXT"), std::string::npos) << before;
    EXPECT_EQ(before.find("NEW      TXT"), std::string::npos) << before;
    s.command("FILES");
    std::string after = s.command("DIR");
    EXPECT_NE(after.find("NEW      TXT"), std::string::npos) << after;
    EXPECT_EQ(after.find("GONE     TXT"), std::string::npos) << after;
    EXPECT_NE(s.command("TYPE EDIT.TXT").find("edited on the host"), std::string::npos);
    EXPECT_NE(s.command("TYPE DATA.BIN").find("host's data"), std::string::npos);
    EXPECT_EQ(read_file(folder + "/Data.bin"), "host's data");
    EXPECT_TRUE(read_file(folder + "/Data.bin.cpmbox") == std::string(128, 'Z') + pattern(1, 2));
    // The guest works on the new state, and its changes reach the folder.
    s.command("ERA NEW.TXT");
    EXPECT_EQ(dir_names(folder).count("new.txt"), 0u);
    s.quit();
    EXPECT_NE(s.screen().find("Data.bin was changed by another program; the guest's version is saved as "
                              "Data.bin.cpmbox"),
              std::string::npos)
        << s.screen();
}

namespace {

// Every host file old or new: the folder holds exactly one of the sets
// allowed, each file with the bytes it had.
void expect_one_of(const std::string &folder, const std::vector<tree_t> &allowed, const std::string &what) {
    tree_t now = read_tree(folder);
    for (auto it = now.begin(); it != now.end();) {
        it = it->first == "$$$.sub" ? now.erase(it) : std::next(it);
    }
    for (const tree_t &t : allowed) {
        if (now == t) return;
    }
    std::string names;
    for (const auto &[rel, bytes] : now) names += " " + rel + "(" + std::to_string(bytes.size()) + ")";
    ADD_FAILURE() << what << ": the folder holds" << names;
}

}  // namespace

// A run that ends in the middle of a REN or ERA of a file of two extents,
// at every 100th instruction of the command: the host file is old or new,
// never torn (it used to be saved with its first 16 KiB zero).
TEST(FolderDrive, EndMidRenameOrEraseLeavesEveryFileOldOrNew) {
    const std::string big = pattern(7, 160);  // 20 KiB
    struct {
        const char *script;
        std::vector<tree_t> allowed;
    } cases[] = {
        {"REN NEW.DAT=BIG.DAT\n", {{{"big.dat", big}}, {{"new.dat", big}}}},
        {"ERA BIG.DAT\n", {{{"big.dat", big}}, {}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        temp_dir dir;
        std::string folder = dir.file("work");
        mkdir(folder.c_str(), 0777);
        write_file(folder + "/big.dat", big);
        process_result whole =
            run_process(system_argv(cpmbox_fast_bin(), {"-n", "2000000000", "-A", folder}), c.script, 30000);
        ASSERT_EQ(whole.exit_status, 0) << whole.err;
        long total = std::stol(whole.err.substr(whole.err.rfind('\n', whole.err.size() - 2) + 1));
        expect_one_of(folder, {c.allowed.back()}, "the whole run");
        int cut_short = 0;
        for (long n = total / 3; n <= total; n += 100) {
            std::filesystem::remove_all(folder);
            mkdir(folder.c_str(), 0777);
            write_file(folder + "/big.dat", big);
            process_result r =
                run_process(system_argv(cpmbox_fast_bin(), {"-n", std::to_string(n), "-A", folder}), c.script, 30000);
            EXPECT_EQ(r.exit_status, 0) << n << r.err;
            expect_one_of(folder, c.allowed, "-n " + std::to_string(n));
            cut_short += r.err.find("directory entries are not whole") != std::string::npos;
        }
        EXPECT_GT(cut_short, 0);  // some ends came in the middle, and said so
    }
}

// Stop signals at random moments of a loop of renames of a file of three
// extents: the file is whole under one of its names.
TEST(FolderDrive, StopSignalsMidRenameLeaveTheFileWhole) {
    const std::string big = pattern(3, 320);  // 40 KiB
    std::string batch;
    for (int k = 0; k < 40; k++) batch += "REN B.DAT=A.DAT\r\nREN A.DAT=B.DAT\r\n";
    batch += "\x1a";
    srand(26);
    for (int run = 0; run < 12; run++) {
        int sig = run % 2 ? SIGINT : SIGTERM;
        int delay_ms = 20 + rand() % 400;
        SCOPED_TRACE(std::to_string(sig) + " after " + std::to_string(delay_ms) + " ms");
        temp_dir dir;
        std::string folder = dir.file("work");
        mkdir(folder.c_str(), 0777);
        const tree_t fixed = {{"submit.com", read_file(guest_file("programs/SUBMIT.COM"))}, {"loop.sub", batch}};
        make_tree(folder, fixed);
        write_file(folder + "/a.dat", big);
        {
            cpm_session s({"-A", folder});
            ASSERT_TRUE(s.boot());
            s.send("SUBMIT LOOP\r");
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            s.terminal().signal(sig);
            ASSERT_TRUE(s.terminal().wait_exit());
        }
        tree_t a = fixed, b = fixed;
        a["a.dat"] = big;
        b["b.dat"] = big;
        expect_one_of(folder, {a, b}, "after the signal");
    }
}

// Under umask 022 a private file stays private when the guest saves over
// it: SAVE (erase, then a new file) and PIP (NAME.$$$, erase, rename).
TEST(FolderDrive, ASavedFileKeepsItsMode) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, base_folder());
    write_file(folder + "/keys.com", "secret");
    write_file(folder + "/new.txt", "new\r\n\x1a");
    chmod((folder + "/keys.com").c_str(), 0600);
    std::vector<std::string> argv = {"/bin/sh", "-c", "umask 022 && exec \"$0\" \"$@\""};
    for (const auto &arg : system_argv(cpmbox_fast_bin(), {"-n", "2000000000", "-A", folder})) argv.push_back(arg);
    auto mode = [&] {
        struct stat st;
        return stat((folder + "/keys.com").c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    };
    for (const char *script : {"FILL\rSAVE 1 KEYS.COM\r", "PIP KEYS.COM=NEW.TXT\r", "FILL\rSAVE 1 KEYS.COM\r"}) {
        SCOPED_TRACE(script);
        process_result r = run_process(argv, script, 60000);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(read_file(folder + "/keys.com"), "secret");
        EXPECT_EQ(mode(), 0600);
        write_file(folder + "/keys.com", "secret");
    }
    // A new file gets the umask's mode.
    process_result r = run_process(argv, "FILL\rSAVE 1 FRESH.COM\r", 60000);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((folder + "/fresh.com").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Host text files with LF line ends reach the guest as CP/M text (CR LF,
// a 1Ah end) and go back with LF when the guest saves them still text; a
// program reading its source record by record (TEXTCHK, as an assembler
// does) sees the same lines from an LF and from a CR LF file.  Everything
// else keeps its bytes: a PIP round trip through another drive gives back
// each host file byte for byte.
TEST(FolderDrive, HostTextFilesAreCpmText) {
    const std::string lf = "\tORG 100H\nSTART:\tRET\n\f\tEND\n";
    const std::string crlf = padded("\tORG 100H\r\nSTART:\tRET\r\n\f\tEND\r\n\x1a");
    std::string stray = padded("\tORG 100H\nSTART:\tRET\x01\n");
    stray.back() = 'x';  // no 1Ah: not text on the guest side either
    const tree_t start = {{"textchk.com", read_file(test_guest_file("TEXTCHK.COM"))},
                          {"pip.com", read_file(guest_file("programs/PIP.COM"))},
                          {"lf.asm", lf},
                          {"crlf.asm", crlf},
                          {"stray.asm", stray},
                          {"bin.dat", pattern(1, 4)}};
    temp_dir dir;
    std::string folder = dir.file("work"), image = dir.file("b.img");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, start);
    make_disk(dir, image, {{"0:RAW.ASM", lf}});
    std::string script = "TEXTCHK LF.ASM\rTEXTCHK CRLF.ASM\rTEXTCHK STRAY.ASM\rTEXTCHK B:RAW.ASM\r";
    for (const char *name : {"LF.ASM", "CRLF.ASM", "STRAY.ASM", "BIN.DAT"}) {
        script += std::string("PIP B:") + name + "=A:" + name + "\rPIP A:" + name + "=B:" + name + "\r";
    }
    process_result r = run_script({"-A", folder, "-B", image}, script);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("Folder"), std::string::npos) << r.err;  // (the short image has its size line)
    auto answer = [&](const std::string &command) {
        size_t at = r.out.find(command + "\r");
        return at == std::string::npos ? "" : r.out.substr(at + command.size() + 1, r.out.find("\nA>", at) - at - command.size() - 1);
    };
    EXPECT_NE(answer("TEXTCHK LF.ASM").find("LINES 0003 OK"), std::string::npos) << r.out;
    EXPECT_NE(answer("TEXTCHK CRLF.ASM").find("LINES 0003 OK"), std::string::npos) << r.out;
    EXPECT_NE(answer("TEXTCHK STRAY.ASM").find("BAD LF"), std::string::npos) << r.out;  // kept as it is
    EXPECT_NE(answer("TEXTCHK B:RAW.ASM").find("BAD LF"), std::string::npos) << r.out;  // what it was without
    // On the other drive: the CP/M form, the last record filled with 1Ah.
    EXPECT_EQ(disk_read(dir, image, "0:LF.ASM"), padded("\tORG 100H\r\nSTART:\tRET\r\n\f\tEND\r\n\x1a"));
    expect_tree(read_tree(folder), start);
    // The guest edits the text: still LF, no 1Ah tail on the host.
    r = run_script({"-A", folder, "-B", image}, "PIP LF.ASM=CRLF.ASM\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(folder + "/lf.asm"), lf);
    // ... and once it is no longer text, its bytes as they are.
    r = run_script({"-A", folder, "-B", image}, "PIP LF.ASM=STRAY.ASM\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(folder + "/lf.asm"), stray);
}

// $SYS (and the other attributes but R/O) survive a second run, in the
// host file's extended attribute user.cpmbox.attr; where the file system
// has none, the exit line says so.  Run it with TMPDIR on another file
// system (tmpfs) to try that one.
TEST(FolderDrive, AttributesSurviveASecondRun) {
    temp_dir dir;
    std::string folder = dir.file("work");
    mkdir(folder.c_str(), 0777);
    make_tree(folder, {{"stat.com", read_file(guest_file("programs/STAT.COM"))}, {"t.txt", "t\r\n\x1a"}});
    std::string probe = dir.file("probe");
    write_file(probe, "");
    bool kept = setxattr(probe.c_str(), "user.cpmbox.probe", "1", 1, 0) == 0;
    process_result r = run_script({"-A", folder}, "STAT T.TXT $SYS\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    r = run_script({"-A", folder}, "STAT *.* $S\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (kept) {
        EXPECT_NE(r.out.find("(A:T.TXT)"), std::string::npos) << r.out;
        char value[64];
        ssize_t n = getxattr((folder + "/t.txt").c_str(), "user.cpmbox.attr", value, sizeof value);
        EXPECT_EQ(std::string(value, n > 0 ? (size_t)n : 0), "SYS");
    } else {
        EXPECT_NE(r.err.find("the attributes of t.txt (SYS) are not kept"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(folder + "/t.txt"), "t\r\n\x1a");  // the bytes as they were
    // Back to $DIR: the extended attribute goes.
    r = run_script({"-A", folder}, "STAT T.TXT $DIR\r");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    char value[64];
    EXPECT_LT(getxattr((folder + "/t.txt").c_str(), "user.cpmbox.attr", value, sizeof value), 0);
}
