// Host text in the program's messages: a file name, a path or an argument
// that holds terminal controls reaches the screen escaped, through every
// kind of message that quotes one, so it can neither drive the terminal
// (title, clipboard, screen mode) nor forge a line.  Checked on a pipe,
// byte by byte, and in a real terminal (tmux on a private socket).
#include "machine_guest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace machine_guest;

namespace {

// Each kind of byte a name can hold, as given and as a message shows it.
struct host_text_kind {
    const char *name;
    std::string raw;
    std::string shown;
};

const std::vector<host_text_kind> &host_text_kinds() {
    static const std::vector<host_text_kind> kinds = {
        {"OSC title", "x\033]0;PWNED\007", "x\\033]0;PWNED\\007"},
        {"OSC 52 clipboard", "\033]52;c;aGVsbG8=\007", "\\033]52;c;aGVsbG8=\\007"},
        {"alternate screen", "\033[?1049h", "\\033[?1049h"},
        {"a forged line", "a\nError: forged", "a\\012Error: forged"},
        {"CR, DEL and BEL", "b\r\177\007", "b\\015\\177\\007"},
        {"8-bit CSI", "c\x9b?1049h", "c\\233?1049h"},
        {"8-bit OSC title", "\x9d" "0;PWNED\x9c", "\\235" "0;PWNED\\234"},
        {"C1 CSI in UTF-8", "d\xc2\x9b?1049h", "d\\302\\233?1049h"},
        {"C1 OSC title in UTF-8", "\xc2\x9d" "0;PWNED\xc2\x9c", "\\302\\235" "0;PWNED\\302\\234"},
        {"invalid UTF-8", "e\xff\xc0\x80\xe2\x82", "e\\377\\300\\200\\342\\202"},
        {"valid UTF-8 is kept", "caf\xc3\xa9-\xe2\x82\xac", "caf\xc3\xa9-\xe2\x82\xac"},
    };
    return kinds;
}

// One run of the program that quotes host text in its message.
struct message_case {
    std::string site;
    std::vector<std::string> argv;
    std::string err;  // all of standard error, on a pipe
};

// Every kind of message that quotes host text, for one kind of text, with
// the files it needs made under dir.
std::vector<message_case> message_cases(const machine_dir &m, const host_text_kind &k, int n) {
    std::string base = m.dir.file(std::to_string(n));
    std::string shown_base = base;  // the test's own directory is plain ASCII
    std::vector<message_case> cases;

    // A folder warning: the folder's own name and a file in it left out.
    std::string folder = base + "F" + k.raw;
    mkdir(folder.c_str(), 0755);
    write_file(folder + "/G" + k.raw, "text");
    // The guest writes drive A, so the end of the run names it as not saved.
    auto unsaved = [](const std::string &shown) {
        return "Warning: Drive A: the guest's changes are not saved in " + shown +
               " (no write-back); give it with -A to keep changes next time\n";
    };
    cases.push_back({"folder warning", m.argv(cpmbox_bin(), {"-a", folder}),
                     "Warning: Folder " + shown_base + "F" + k.shown +
                         ": left out (no 8.3 name, hidden, or not a file): G" + k.shown + "\n" +
                         TEST_PROGRAM_END + unsaved(shown_base + "F" + k.shown)});

    // An image that is not a whole disk.
    std::string short_image = base + "S" + k.raw;
    write_file(short_image, std::string(1000, (char)0xE5));
    cases.push_back({"size warning", m.argv(cpmbox_bin(), {"-a", short_image}),
                     "Warning: Drive A: disk image " + shown_base + "S" + k.shown +
                         " is 1000 bytes, less than a disk (256256): the missing part reads as "
                         "empty\n" +
                         TEST_PROGRAM_END + unsaved(shown_base + "S" + k.shown)});

    // A refusal before the guest runs: one image on two drives.
    std::string image = base + "I" + k.raw;
    write_file(image, std::string(DISK_BYTES, (char)0xE5));
    cases.push_back({"refusal", m.argv(cpmbox_bin(), {"-A", image, "-b", image}),
                     "Error: Disk image " + shown_base + "I" + k.shown +
                         " is on drives A: and B:; with write-back an image can be on one drive "
                         "only\n"});

    // Arguments after the image argument.
    cases.push_back({"ignored arguments", m.argv(cpmbox_bin(), {image, k.raw}),
                     "Warning: Ignored after the disk image argument: " + k.shown + "\n" +
                         TEST_PROGRAM_END + unsaved(shown_base + "I" + k.shown)});

    // An interrupt key from the environment that is no key.
    std::vector<std::string> with_intr = {"/usr/bin/env", "CPMBOX_INTR=" + k.raw};
    for (const std::string &a : m.argv(cpmbox_bin())) {
        with_intr.push_back(a);
    }
    cases.push_back({"interrupt key", with_intr,
                     "Error: Invalid CPMBOX_INTR: " + k.shown +
                         " (give one control key as stty writes it, for example ^])\n"});

    // A load failure.
    cases.push_back({"load failure", m.argv(cpmbox_bin(), {"-a", base + "N" + k.raw}),
                     "Error: Failed to load disk image: " + shown_base + "N" + k.shown + "\n"});

    // A write-back failure: the name leads to a device that is always full.
    // A node of its own where we may make one (root), since the lock a
    // write-back takes is on the node, and another run of this test, or of
    // another checkout's, may hold /dev/full's at the same moment.
    std::string full = base + "W" + k.raw;
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        symlink("/dev/full", full.c_str());
    }
    cases.push_back({"write-back failure", m.argv(cpmbox_bin(), {"-A", full}),
                     "Error: Failed to write back disk image: " + shown_base + "W" + k.shown +
                         " (write: No space left on device)\n"});

    // An invalid instruction count.
    cases.push_back({"invalid count", m.argv(cpmbox_fast_bin(), {"-n", k.raw}),
                     "Error: Invalid instruction count: " + k.shown + "\n"});
    return cases;
}

// The guest writes a sector to drive A, then stops on HALT.
bytes message_bios() { return write_bios(0, 2, 1, 0x55); }

// What may reach a terminal: no control byte but the line end, no DEL, and
// only valid UTF-8 without C1 characters (so no byte 80h-9Fh of its own).
std::string unsafe_bytes(const std::string &text) {
    const unsigned char *p = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t k = 0; k < n;) {
        unsigned char c = p[k];
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            return "control byte at " + std::to_string(k);
        }
        if (c < 0x80) {
            k++;
            continue;
        }
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (length == 0 || k + length > n || c > 0xF4) {
            return "invalid UTF-8 at " + std::to_string(k);
        }
        uint32_t code = c & (0x7F >> length);
        for (size_t e = 1; e < length; e++) {
            if ((p[k + e] & 0xC0) != 0x80) {
                return "invalid UTF-8 at " + std::to_string(k);
            }
            code = code << 6 | (p[k + e] & 0x3F);
        }
        if (code <= 0x9F) {
            return "C1 character at " + std::to_string(k);
        }
        k += length;
    }
    return "";
}

}  // namespace

// The option parser's complaint names the letter: escaped as well, and the
// usage line's program name with it.
TEST(HostText, UnknownOptionLetterIsEscaped) {
    for (auto [letter, shown] : {std::pair{"\033", "\\033"}, std::pair{"\x9b", "\\233"},
                                 std::pair{"\n", "\\012"}, std::pair{"x", "x"}}) {
        SCOPED_TRACE(shown);
        process_result r = run_process({cpmbox_bin(), std::string("-") + letter});
        EXPECT_EQ(r.exit_status, 1);
        std::string first = r.err.substr(0, r.err.find('\n') + 1);
        EXPECT_EQ(first, std::string(cpmbox_bin()) + ": invalid option -- '" + shown + "'\n");
        EXPECT_EQ(unsafe_bytes(r.err), "");
    }
    process_result r = run_process({cpmbox_bin(), "-m"});
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              std::string(cpmbox_bin()) + ": option requires an argument -- 'm'\n");
}

namespace {

// A tmux server of its own, on a socket no other run shares, killed at the
// end.
class tmux_server {
  public:
    explicit tmux_server(const temp_dir &dir) : dir_(dir) {
        socket_ = "cpmbox-host-text-" + std::to_string(getpid());
        write_file(dir.file("tmux.conf"), "set -g set-clipboard on\n");
    }
    ~tmux_server() { run({"kill-server"}); }
    process_result run(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"/usr/bin/env", "LC_ALL=C.UTF-8", "tmux", "-u", "-L", socket_,
                                         "-f", dir_.file("tmux.conf")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }
    std::string format(const std::string &f) const { return run({"display-message", "-p", f}).out; }
    std::string screen() const { return run({"capture-pane", "-p", "-S", "-1000"}).out; }
    std::string buffers() const { return run({"list-buffers"}).out; }
    bool wait_for(const std::string &text, int timeout_ms = 30000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    const temp_dir &dir_;
    std::string socket_;
};

// text as a word for sh: every byte in octal through printf, which keeps a
// line feed at the end too.
std::string sh_word(const std::string &text) {
    std::string out = "\"$(printf '";
    for (unsigned char c : text) {
        char octal[8];
        snprintf(octal, sizeof octal, "\\%03o", c);
        out += octal;
    }
    return out + "x')\"";  // the x keeps trailing line feeds; the caller cuts it
}

}  // namespace

// Every message that quotes host text, for every kind of text: on a pipe
// each is the usual message with the text escaped in it, and nothing that
// could drive a terminal gets through; in a real terminal, after them all,
// the pane's title, its clipboard and its screen mode are as they were and
// no line was forged.  The same terminal then takes the raw sequences, to
// show that it would have seen them.  (One test for both: the write-back
// failure locks /dev/full, which two runs at once would share.)
TEST(HostText, MessagesNeverDriveTheTerminal) {
    machine_dir m(message_bios());
    int n = 0;
    for (const host_text_kind &k : host_text_kinds()) {
        for (const message_case &c : message_cases(m, k, n++)) {
            SCOPED_TRACE(std::string(k.name) + " in a " + c.site);
            process_result r = run_process(c.argv);
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(unsafe_bytes(r.err), "");
        }
    }

    if (run_process({"/bin/sh", "-c", "command -v tmux"}).exit_status != 0) {
        GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    }
    std::string script = "while [ ! -e go ]; do sleep 0.05; done\n";
    int arg = 0;
    n = 0;
    for (const host_text_kind &k : host_text_kinds()) {
        for (const message_case &c : message_cases(m, k, n++)) {
            std::string line;
            for (const std::string &a : c.argv) {
                std::string var = "a" + std::to_string(arg++);
                script += var + "=" + sh_word(a) + "; " + var + "=${" + var + "%x}\n";
                line += " \"$" + var + "\"";
            }
            script += line.substr(1) + "\n";
        }
    }
    script += "echo ALL-MESSAGES-OUT\nwhile [ ! -e go2 ]; do sleep 0.05; done\n"
              "printf '\\033]2;PWNED\\007\\033]52;c;aGVsbG8=\\007\\033[?1049h'\n"
              "echo RAW-SEQUENCES-OUT\nsleep 60\n";
    write_file(m.dir.file("messages.sh"), script);

    tmux_server tmux(m.dir);
    ASSERT_EQ(tmux.run({"new-session", "-d", "-x", "200", "-y", "50", "-c", m.dir.path(),
                        "sh messages.sh"})
                  .exit_status,
              0);
    std::string title = tmux.format("#{pane_title}");
    ASSERT_NE(title, "");
    ASSERT_EQ(tmux.format("#{alternate_on}"), "0\n");
    ASSERT_EQ(tmux.buffers(), "");

    write_file(m.dir.file("go"), "");
    ASSERT_TRUE(tmux.wait_for("ALL-MESSAGES-OUT"));
    EXPECT_EQ(tmux.format("#{pane_title}"), title);
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0\n");
    EXPECT_EQ(tmux.buffers(), "");
    std::string screen = tmux.screen();
    EXPECT_EQ(screen.find("\nError: forged"), std::string::npos) << screen;
    EXPECT_NE(screen.find("a\\012Error: forged"), std::string::npos) << screen;

    write_file(m.dir.file("go2"), "");
    ASSERT_TRUE(tmux.wait_for("RAW-SEQUENCES-OUT"));
    EXPECT_EQ(tmux.format("#{pane_title}"), "PWNED\n");
    EXPECT_EQ(tmux.format("#{alternate_on}"), "1\n");
    EXPECT_NE(tmux.buffers().find("hello"), std::string::npos);
}
