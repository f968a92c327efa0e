// Folder drive costs, each run of the real cpmbox-fast on a script, this
// build beside an older one (CPMBOX_BENCH_OLD names its cpmbox-fast) in
// one run, the variants alternating ROUNDS times (CPMBOX_BENCH_ROUNDS,
// default 5), medians reported.
//
// BM_folder_pip_bytes/F: PIP B:=A:*.DAT of F files making 230 KiB, from one
// folder drive onto another (write-back): the host bytes the process wrote
// (its rusage block output: pages it dirtied, 512-byte units) per guest
// byte copied.  1.0 is each byte once.
//
// BM_folder_directory_write/N: a folder of N small files; the guest
// saves and erases one more file 20 times (SAVE 1, ERA: several directory
// writes each).  The host instructions spent in the folder's write-back
// (valgrind's callgrind, collecting inside folder_sync only: the same
// count on a busy machine) per SAVE and ERA pair, less those of the same
// run without them: the work of the directory writes, which should not
// grow with the N files the guest does not touch.  Skipped without
// /usr/bin/valgrind.
//
// BM_folder_crafted_directory: the guest's crafted directory of 32 files,
// each extent 0 and extent 511 with every block pointer at block 2 (8 MiB
// long each), written 10 times, in this process: the host bytes the files
// take (allocated blocks), the bytes the read of the directory holds, and
// the bytes this process wrote in the 8 writes after the one that saved
// them (none: nothing changed).
//
// Scratch folders go beside this program (the build directory, on the
// machine's ordinary disk), not to /tmp, which may be a tmpfs.
#include "cpmfs.h"
#include "folder.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

namespace fs = std::filesystem;

std::string folder_scratch() { return bench_scratch_dir("folder"); }

void put_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

std::string get_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string binary_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; k++) s[k] = (char)((k * 131 + seed * 7 + k / 509) & 0xFF);
    return s;
}

// What one run of the child cost.
struct child_cost {
    double cpu_s;           // user + system
    long long written;      // bytes of block output
    int status;
};

child_cost run_child(const std::vector<std::string> &argv, const std::string &script) {
    std::string input = folder_scratch() + "/script";
    put_file(input, script);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru;
    memset(&ru, 0, sizeof ru);
    wait4(pid, &status, 0, &ru);
    child_cost c;
    c.cpu_s = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
              ru.ru_stime.tv_usec / 1e6;
    c.written = (long long)ru.ru_oublock * 512;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int rounds() {
    const char *r = getenv("CPMBOX_BENCH_ROUNDS");
    return r && atoi(r) > 0 ? atoi(r) : 5;
}

// The builds to compare: this one, and the old one if named.
std::vector<std::pair<std::string, std::string>> builds() {
    std::vector<std::pair<std::string, std::string>> b = {{"new", CPMBOX_FAST_BIN}};
    const char *old = getenv("CPMBOX_BENCH_OLD");
    if (old && *old) b.push_back({"old", old});
    return b;
}

// A build's program with its own system images (beside it, as a build
// leaves them: an older BIOS may not write the ports of this machine).
std::vector<std::string> machine(const std::string &bin, const std::vector<std::string> &drives) {
    std::string dir = bin.substr(0, bin.rfind('/'));
    std::vector<std::string> argv = {bin, "-n", "2000000000", "-m", dir + "/cpm22.bin", "-s", dir + "/cbios.bin"};
    argv.insert(argv.end(), drives.begin(), drives.end());
    return argv;
}

void fresh(const std::string &dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
}

void BM_folder_pip_bytes(benchmark::State &state) {
    const int files = (int)state.range(0);
    const size_t total = 230 * 1024, each = total / files;
    const std::string pip = get_file(std::string(GUEST_DIR) + "/programs/PIP.COM");
    std::string a = folder_scratch() + "/a", b = folder_scratch() + "/b";
    std::vector<std::pair<std::string, std::vector<double>>> ratio;
    for (const auto &build : builds()) ratio.push_back({build.first, {}});
    for (auto _ : state) {
        for (int round = 0; round < rounds(); round++) {
            for (size_t v = 0; v < ratio.size(); v++) {
                fresh(a);
                fresh(b);
                put_file(a + "/pip.com", pip);
                for (int k = 0; k < files; k++) {
                    put_file(a + "/big" + std::to_string(k) + ".dat", binary_bytes(each, k));
                }
                child_cost c = run_child(machine(builds()[v].second, {"-A", a, "-B", b}), "PIP B:=A:*.DAT\r");
                if (c.status != 0 || fs::file_size(b + "/big0.dat") != each) {
                    state.SkipWithError("the copy failed");
                    return;
                }
                ratio[v].second.push_back((double)c.written / (double)(each * files));
            }
        }
    }
    for (const auto &[name, values] : ratio) state.counters["host_per_guest_" + name] = median_of(values);
}
BENCHMARK(BM_folder_pip_bytes)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The instructions callgrind counted inside folder_sync for one run.
long long folder_sync_instructions(const std::vector<std::string> &argv, const std::string &script) {
    std::string out = folder_scratch() + "/callgrind.out";
    std::vector<std::string> cg = {"/usr/bin/valgrind", "--tool=callgrind", "--toggle-collect=*folder_sync*",
                                   "--callgrind-out-file=" + out};
    cg.insert(cg.end(), argv.begin(), argv.end());
    if (run_child(cg, script).status != 0) return -1;
    std::istringstream lines(get_file(out));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "totals: ") == 0) return std::stoll(line.substr(8));
    }
    return -1;
}

void BM_folder_directory_write(benchmark::State &state) {
    if (access("/usr/bin/valgrind", X_OK) != 0) {
        state.SkipWithError("no valgrind");
        return;
    }
    const int files = (int)state.range(0);
    const int pairs = 20;
    std::string a = folder_scratch() + "/a";
    std::string script, none = "ERA NOPE.COM\r";
    for (int k = 0; k < pairs; k++) script += "SAVE 1 ONE.COM\rERA ONE.COM\r";
    script += none;
    for (auto _ : state) {
        for (const auto &build : builds()) {
            long long count[2];
            for (int with = 0; with < 2; with++) {
                fresh(a);
                for (int k = 0; k < files; k++) put_file(a + "/f" + std::to_string(k) + ".dat", binary_bytes(2048, k));
                count[with] = folder_sync_instructions(machine(build.second, {"-A", a}), with ? script : none);
                if (count[with] < 0) {
                    state.SkipWithError("the run failed");
                    return;
                }
            }
            state.counters["instructions_per_save_era_" + build.first] = (double)(count[1] - count[0]) / pairs;
        }
    }
}
// Where directory entry k lies on the disk (the skew table).
size_t crafted_entry_at(int k) {
    static const int xlt[26] = {1, 7, 13, 19, 25, 5, 11, 17, 23, 3, 9, 15, 21,
                                2, 8, 14, 20, 26, 6, 12, 18, 24, 4, 10, 16, 22};
    return ((size_t)2 * 26 + xlt[k / 4] - 1) * 128 + (size_t)(k % 4) * 32;
}

long long folder_allocated(const std::string &dir) {
    long long total = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0) total += (long long)st.st_blocks * 512;
    }
    return total;
}

void BM_folder_crafted_directory(benchmark::State &state) {
    std::string a = folder_scratch() + "/crafted";
    long long allocated = 0, held = 0, rewritten = 0;
    for (auto _ : state) {
        fresh(a);
        std::vector<uint8_t> disk(CPMFS_DISK_SIZE, 0xE5);
        folder_t f;
        char message[512];
        if (folder_open(&f, a.c_str(), true) != 0 || folder_load(&f, disk.data(), message, sizeof message) != 0) {
            state.SkipWithError("no folder");
            return;
        }
        for (int k = 0; k < 64; k++) {
            uint8_t *e = disk.data() + crafted_entry_at(k);
            memset(e, 0, 32);
            char name[12];
            snprintf(name, sizeof name, "F%-7d   ", k / 2);
            memcpy(e + 1, name, 11);
            e[12] = k % 2 ? 31 : 0;
            e[14] = k % 2 ? 15 : 0;
            e[15] = 0x80;
            memset(e + 16, 2, 16);
        }
        held = 0;
        for (const auto &file : cpmfs_read(disk.data())) held += (long long)file.bytes.size();
        folder_failure_t failure;
        // The first write waits (each file's last extent is full, as when
        // the BDOS is writing it), the second writes them, the rest find
        // nothing changed.
        long long written_before = 0;
        for (int write = 0; write < 10; write++) {
            folder_sector_written(&f, 2, 1, disk.data(), &failure);
            if (write == 1) {
                rusage ru;
                getrusage(RUSAGE_SELF, &ru);
                written_before = (long long)ru.ru_oublock * 512;
            }
        }
        rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        rewritten = (long long)ru.ru_oublock * 512 - written_before;
        allocated = folder_allocated(a);
        folder_release(&f);
    }
    state.counters["host_bytes"] = (double)allocated;
    state.counters["held_bytes"] = (double)held;
    state.counters["bytes_written_again"] = (double)rewritten;
}
BENCHMARK(BM_folder_crafted_directory)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_folder_directory_write)->Arg(10)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
