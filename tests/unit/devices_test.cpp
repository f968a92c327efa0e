#include "devices.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"

namespace {

int open_with(const char *variable, const std::string &value) {
    setenv(variable, value.c_str(), 1);
    char message[512];
    int result = devices_open(message, sizeof message);
    unsetenv(variable);
    EXPECT_EQ(result, 0) << message;
    return result;
}

}  // namespace

// A reader FIFO: opening it waits for no writer; before one has written,
// the status says a read would wait; bytes are given as they come, and the
// status follows them; once the last writer has gone the reader is at its
// end for ever.
TEST(DevicesReader, FifoStatusFollowsItsWriter) {
    temp_dir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(open_with("CPMBOX_READER", fifo), 0);
    EXPECT_EQ(devices_reader_status(), 0x00);  // no writer yet: not the end

    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(devices_reader_status(), 0x00);
    ASSERT_EQ(write(writer, "ab", 2), 2);
    EXPECT_EQ(devices_reader_status(), 0xFF);
    uint8_t byte = 0;
    ASSERT_EQ(devices_read(&byte), 0);
    EXPECT_EQ(byte, 'a');
    ASSERT_EQ(devices_read(&byte), 0);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(devices_reader_status(), 0x00);  // the writer is still there

    close(writer);
    EXPECT_EQ(devices_reader_status(), 0xFF);
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(devices_read(&byte), 0);
        EXPECT_EQ(byte, 0x1A);
    }
    devices_reset();
}

// A command that has gone: the write finds no reader, and the run is told
// so by the error, with no SIGPIPE to end this process (whose SIGPIPE is
// at its default here, as in a program run from a shell).  The command
// starts only at the first byte.
TEST(DevicesPrinter, CommandGoneIsAnErrorNotASignal) {
    signal(SIGPIPE, SIG_DFL);
    temp_dir dir;
    std::string started = dir.file("started");
    ASSERT_EQ(open_with("CPMBOX_PRINTER", "|touch " + started + "; exec 0<&-"), 0);
    EXPECT_NE(access(started.c_str(), F_OK), 0);
    int result = 0;
    for (int k = 0; k < 500 && result == 0; k++) {
        EXPECT_EQ(devices_print('x'), 0);
        result = devices_flush();
        usleep(10000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(std::string(devices_failure()),
              "Error: Failed to write to the printer: |touch " + started + "; exec 0<&- (Broken pipe)\n");
    EXPECT_EQ(access(started.c_str(), F_OK), 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    char report[1024];
    EXPECT_EQ(devices_finish(report, sizeof report), 0);  // told once, during the run
    EXPECT_STREQ(report, "");
    devices_reset();
}
