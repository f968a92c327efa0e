// Waits that could last for ever give way to a stop: a write-back stream
// whose reader stops reading, a system image on a FIFO whose writer never
// writes; and a system image that never ends is refused instead of being
// read for ever.
#include "machine_guest.h"
#include "pty_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace machine_guest;

namespace {

// A FIFO held open for reading and writing by the test: a writer that
// gives what the test writes (or nothing) and a reader that never reads.
struct held_fifo {
    std::string path;
    int fd = -1;
    explicit held_fifo(const std::string &p) : path(p) {
        mkfifo(path.c_str(), 0600);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    ~held_fifo() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Whether the FIFO is full: its writer can put nothing more in.
    bool full() const {
        int queued = 0, capacity = fcntl(fd, F_GETPIPE_SZ);
        return ioctl(fd, FIONREAD, &queued) == 0 && capacity > 0 && queued >= capacity;
    }
};

}  // namespace

// A write-back FIFO whose reader stops reading once the guest writes a
// sector: Ctrl-C, SIGTERM or SIGHUP ends the run at once, with the image
// named and the write said not to have finished, status 1, the terminal as
// found.
TEST(StopWaits, WriteBackFifoWithAReaderThatStops) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        machine_dir m(print("go") + write_bios(0, 2, 1, 0x55));
        held_fifo fifo(m.dir.file("stream"));
        ASSERT_GE(fifo.fd, 0);
        // The load reads one disk from the FIFO; then the write end is
        // opened, with the test as its reader.
        std::thread feeder([&] {
            std::string disk(DISK_BYTES, (char)0xE5);
            ssize_t ignored = write(fifo.fd, disk.data(), disk.size());
            (void)ignored;
        });
        pty_session s(m.argv(cpmbox_bin(), {"-A", fifo.path}));
        feeder.join();
        ASSERT_TRUE(s.wait_for("go"));
        ASSERT_TRUE(s.pump_until([&] { return fifo.full(); }));
        s.drain(200);
        ASSERT_FALSE(s.exited());  // still waiting for the reader
        auto start = std::chrono::steady_clock::now();
        if (sig == SIGINT) {
            s.send("\x03");
        } else {
            s.signal(sig);
        }
        ASSERT_TRUE(s.wait_exit(5000));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(s.exit_status(), 1);
        EXPECT_NE(s.output().find("Error: Failed to write back disk image: " + fifo.path +
                                  " (write: stopped before the whole disk went out)\r\n"),
                  std::string::npos)
            << s.output();
        expect_usual_modes(s);
    }
}

// System images that never end are refused at once, as images that cannot
// be loaded, not read for ever.
TEST(StopWaits, EndlessSystemImagesAreRefused) {
    machine_dir m(b({0x76}));
    struct {
        std::vector<std::string> options;
        const char *err;
    } cases[] = {
        {{"-m", "/dev/zero", "-s", m.bios}, "Error: Failed to load CP/M 2.2 binary!\n"},
        {{"-m", "/dev/urandom", "-s", m.bios}, "Error: Failed to load CP/M 2.2 binary!\n"},
        {{"-m", m.sys, "-s", "/dev/urandom"}, "Error: Failed to load CBIOS binary!\n"},
        {{"-m", m.sys, "-s", "/dev/zero"}, "Error: Failed to load CBIOS binary!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[1] + " " + c.options[3]);
        std::vector<std::string> argv = {cpmbox_bin()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        process_result r = run_process(argv, "", 10000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // One byte more than the 64 KiB it could go to is refused as well;
    // exactly 64 KiB loads and runs.
    write_file(m.sys, std::string(65537, '\0'));
    EXPECT_EQ(run_process(m.argv(cpmbox_bin())).err, "Error: Failed to load CP/M 2.2 binary!\n");
    write_file(m.sys, std::string(65536, '\0'));
    EXPECT_EQ(run_process(m.argv(cpmbox_bin())).err, "Unimplemented HALT\n");
}

// A system image on a FIFO whose writer never writes: the load waits, in
// raw mode already, and Ctrl-C or SIGTERM ends it as they end any run.
TEST(StopWaits, SystemImageFifoThatNeverComesEndsAtAStop) {
    for (const char *option : {"-m", "-s"}) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(option) + " " + strsignal(sig));
            machine_dir m(b({0x76}));
            held_fifo fifo(m.dir.file("slow"));
            ASSERT_GE(fifo.fd, 0);
            pty_session s({cpmbox_bin(), "-m", option == std::string("-m") ? fifo.path : m.sys,
                           "-s", option == std::string("-s") ? fifo.path : m.bios});
            ASSERT_TRUE(s.wait_lflag(ICANON, false));
            s.drain(200);
            ASSERT_FALSE(s.exited());
            if (sig == SIGINT) {
                s.send("\x03");
            } else {
                s.signal(sig);
            }
            ASSERT_TRUE(s.wait_exit(5000));
            if (sig == SIGINT) {
                EXPECT_EQ(s.exit_status(), 0);
            } else {
                EXPECT_EQ(s.term_signal(), sig);
            }
            expect_usual_modes(s);
        }
    }
}
