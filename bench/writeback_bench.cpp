// Write-back costs on the host's disk.
//
// Host bytes written are counted where they reach the disk: the sectors
// written on the block device that holds the scratch directory
// (/sys/dev/block/MAJOR:MINOR/stat), the journal and everything else
// included.  That count is for the whole machine, so other programs writing
// at the same time add to it; the floor is measured the same way beside it.
//
// BM_writeback_sector: guest sector writes on a write-back drive, in this
// process, and as many bare 128-byte pwrite + fdatasync pairs after them.
//
// BM_writeback_pip: PIP B:=A:*.* of a full disk onto a write-back drive,
// the real cpmbox-fast run on a script, against the floor of as many bare
// 128-byte pwrite + fdatasync pairs on the same disk, a read-only drive B,
// and (when CPMBOX_BENCH_OLD names a cpmbox-fast built from an earlier
// version) the old way.  The variants alternate, ROUNDS times, and the
// medians are reported.  Scratch files go beside this program (the build
// directory, on the machine's ordinary disk), not to /tmp, which may be a
// tmpfs.  Needs cpmtools (mkfs.cpm, cpmcp) to make the full disk.
#include "disk.h"
#include "image.h"
#include "main.h"
#include "mem.h"
#include "panic.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

std::string scratch_dir() { return bench_scratch_dir("writeback"); }

// Bytes written so far to the block device holding the scratch directory.
long long device_written() {
    struct stat st;
    if (stat(scratch_dir().c_str(), &st) != 0) {
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/sys/dev/block/%u:%u/stat", major(st.st_dev), minor(st.st_dev));
    std::ifstream stats(path);
    long long field[7] = {};
    for (long long &f : field) {
        stats >> f;
    }
    return field[6] * 512;  // sectors written
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

int run(const std::vector<std::string> &argv, const std::string &input_file = "/dev/null") {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input_file.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

uint8_t bench_mem[MEM_SIZE];

// n bare 128-byte writes, each followed by fdatasync, on a whole disk
// image in the scratch directory.
double floor_run(long long n) {
    std::string path = scratch_dir() + "/floor.img";
    put(path, std::string(DISK_SIZE, (char)0xE5));
    int fd = open(path.c_str(), O_RDWR);
    char sector[128];
    memset(sector, 0x42, sizeof sector);
    double start = now_s();
    for (long long k = 0; k < n; k++) {
        if (pwrite(fd, sector, sizeof sector, (off_t)(k % 2002) * 128) != 128 || fdatasync(fd) != 0) {
            break;
        }
    }
    double took = now_s() - start;
    close(fd);
    return took;
}


}  // namespace

static void BM_writeback_sector(benchmark::State &state) {
    std::string img = scratch_dir() + "/sector.img";
    put(img, std::string(DISK_SIZE, (char)0xE5));
    disk_init();
    char message[MESSAGE_MAX];
    if (disk_image_load(0, img.c_str(), 1) != 0 || disk_writeback_prepare(message, sizeof message)) {
        state.SkipWithError("cannot load the image");
        return;
    }
    sync();
    long long before = device_written();
    uint32_t k = 0;
    for (auto _ : state) {
        memset(bench_mem + 0x8000, (int)k, 128);
        disk_sector_write(0, (uint8_t)(k / 26 % 77), (uint8_t)(k % 26 + 1), bench_mem, 0x8000);
        k++;
    }
    long long after = device_written();
    disk_init();
    state.counters["host_bytes_per_sector"] = (double)(after - before) / (double)k;
    sync();
    before = device_written();
    double took = floor_run(k);
    after = device_written();
    state.counters["floor_host_bytes_per_write"] = (double)(after - before) / (double)k;
    state.counters["floor_us_per_write"] = took / (double)k * 1e6;
}
BENCHMARK(BM_writeback_sector)->Unit(benchmark::kMicrosecond)->Iterations(2000);

namespace {

// The disk PIP copies: PIP.COM and files of random bytes up to the last
// block.  The image path.
std::string full_disk() {
    std::string dir = scratch_dir(), img = dir + "/full.img", host = dir + "/file.bin";
    if (run({"/usr/bin/mkfs.cpm", "-f", "ibm-3740", img}) != 0 ||
        run({"/usr/bin/cpmcp", "-f", "ibm-3740", img, GUEST_DIR "/programs/PIP.COM", "0:PIP.COM"}) != 0) {
        return "";
    }
    unsigned seed = 12345;
    for (int n = 1; n < 60; n++) {
        std::string bytes(11 * 1024, '\0');
        for (char &c : bytes) {
            seed = seed * 1103515245 + 12345;
            c = (char)(seed >> 16);
        }
        put(host, bytes);
        char name[32];
        snprintf(name, sizeof name, "0:F%02d.DAT", n);
        if (run({"/usr/bin/cpmcp", "-f", "ibm-3740", img, host, name}) != 0) {
            run({"/usr/bin/cpmrm", "-f", "ibm-3740", img, name});
            break;
        }
    }
    return img;
}

// How many sectors the guest writes in the PIP run, counted in a child
// running the machine in-process with the image writes counted.
long long counted_writes;
int count_fd = -1;
ssize_t counting_pwrite(int fd, const void *buffer, size_t count, off_t at) {
    counted_writes++;
    return pwrite(fd, buffer, count, at);
}

long long guest_sector_writes(const std::vector<std::string> &argv, const std::string &script) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        count_fd = pipe_fds[1];
        int in = open(script.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        image_set_write_fn(counting_pwrite);
        atexit([] {
            ssize_t ignored = write(count_fd, &counted_writes, sizeof counted_writes);
            (void)ignored;
        });
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        main_cpmbox_fast((int)args.size(), args.data());
        _exit(1);
    }
    close(pipe_fds[1]);
    long long n = -1;
    if (read(pipe_fds[0], &n, sizeof n) != (ssize_t)sizeof n) {
        n = -1;
    }
    close(pipe_fds[0]);
    waitpid(pid, nullptr, 0);
    return n;
}

}  // namespace

static void BM_writeback_pip(benchmark::State &state) {
    const int ROUNDS = 5;
    std::string full = full_disk();
    if (full.empty()) {
        state.SkipWithError("no full disk (cpmtools missing?)");
        return;
    }
    std::string dir = scratch_dir(), target = dir + "/target.img", script = dir + "/pip.txt";
    put(script, "PIP B:=A:*.*\r");
    const char *old = getenv("CPMBOX_BENCH_OLD");
    auto argv_of = [&](const std::string &program, const char *b_option) {
        return std::vector<std::string>{program, "-m", GUEST_DIR "/cpm22.bin", "-s",
                                        GUEST_DIR "/cbios.bin", "-a", full, b_option, target};
    };
    put(target, std::string(DISK_SIZE, (char)0xE5));
    long long sectors = guest_sector_writes(argv_of(CPMBOX_FAST_BIN, "-B"), script);
    if (sectors <= 0) {
        state.SkipWithError("the PIP run wrote nothing");
        return;
    }
    std::vector<double> t_floor, t_new, t_ro, t_old, b_floor, b_new, b_old;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; round++) {
            sync();
            long long before = device_written();
            t_floor.push_back(floor_run(sectors));
            b_floor.push_back((double)(device_written() - before) / (double)sectors);
            struct {
                std::string program;
                const char *option;
                std::vector<double> *time, *bytes;
            } variants[] = {
                {CPMBOX_FAST_BIN, "-B", &t_new, &b_new},
                {CPMBOX_FAST_BIN, "-b", &t_ro, nullptr},
                {old ? old : "", "-B", &t_old, &b_old},
            };
            for (const auto &v : variants) {
                if (v.program.empty()) {
                    continue;
                }
                put(target, std::string(DISK_SIZE, (char)0xE5));
                sync();
                long long before = device_written();
                double start = now_s();
                int status = run(argv_of(v.program, v.option), script);
                v.time->push_back(now_s() - start);
                long long written = device_written() - before;
                if (status != 0) {
                    state.SkipWithError(("a PIP run ended with status " + std::to_string(status)).c_str());
                    return;
                }
                if (v.bytes) {
                    v.bytes->push_back((double)written / (double)sectors);
                }
            }
        }
    }
    state.counters["guest_sectors"] = (double)sectors;
    state.counters["floor_s"] = median(t_floor);
    state.counters["floor_host_bytes_per_write"] = median(b_floor);
    state.counters["inplace_s"] = median(t_new);
    state.counters["inplace_per_floor"] = median(t_new) / median(t_floor);
    state.counters["inplace_host_bytes_per_sector"] = median(b_new);
    state.counters["readonly_s"] = median(t_ro);
    if (old) {
        state.counters["old_s"] = median(t_old);
        state.counters["old_per_floor"] = median(t_old) / median(t_floor);
        state.counters["old_host_bytes_per_sector"] = median(b_old);
    }
}
BENCHMARK(BM_writeback_pip)->Unit(benchmark::kSecond)->Iterations(1);
