#include "snapshot.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "host_files.h"
#include "panic.h"
#include "temp_dir.h"

namespace {

bool stop_signals_blocked() {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 || sigismember(&now, SIGTERM) == 1;
}

}  // namespace

// The end of the run: the screen replaces the whole of a file left as it
// was found; a file another program changed meanwhile is left as that
// program left it, with the message; either way the file is written once,
// and the stop signals are let through again afterwards.
TEST(Snapshot, WrittenOnceOverTheFileAsFoundOrNotAtAll) {
    const std::string screen = "A>DIR\nNO FILE\n";
    struct {
        const char *name;
        const char *changed_by_another;  // appended after the open; nullptr: untouched
        int result;
        std::string content;
        std::string error;  // the message after the path's place
    } cases[] = {
        {"as found", nullptr, 0, screen, ""},
        {"changed meanwhile", "more", -1, "an older and longer screen\nmore",
         "Error: The screen file was changed by another program, the screen is not saved: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string path = dir.file("screen.txt");
        write_file(path, "an older and longer screen\n");
        char message[MESSAGE_MAX] = "";
        ASSERT_EQ(snapshot_open(path.c_str(), message, sizeof message), 0) << message;
        EXPECT_TRUE(snapshot_wanted());
        if (c.changed_by_another) {
            write_file(path, read_file(path) + c.changed_by_another);
        }
        EXPECT_EQ(snapshot_write(screen.data(), screen.size(), message, sizeof message), c.result);
        EXPECT_EQ(read_file(path), c.content);
        if (c.result != 0) {
            EXPECT_EQ(std::string(message), c.error + path + "\n");
        }
        EXPECT_FALSE(stop_signals_blocked());
        EXPECT_FALSE(snapshot_wanted());
        EXPECT_EQ(snapshot_write("x", 1, message, sizeof message), 0);
        EXPECT_EQ(read_file(path), c.content);
    }
}

// A file another process (here another open of it) holds locked is refused
// at the start, and nothing is kept open for the end.
TEST(Snapshot, LockedFileRefusedAtTheStart) {
    temp_dir dir;
    const std::string path = dir.file("screen.txt");
    write_file(path, "kept\n");
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    char message[MESSAGE_MAX] = "";
    EXPECT_EQ(snapshot_open(path.c_str(), message, sizeof message), -1);
    EXPECT_EQ(std::string(message),
              "Error: The screen file is in use by another program: " + path + "\n");
    EXPECT_FALSE(snapshot_wanted());
    close(holder);
    EXPECT_EQ(read_file(path), "kept\n");
}
