// Host CPU that cpmbox itself costs while a guest runs at the paced rate, the
// way a user meets it: the real program in a pseudo-terminal of its own (so
// the console is a terminal, not a script), the guest standing in for the
// BIOS.  The figure is the program's CPU time (user and system, from wait4)
// over a fixed stretch of wall-clock time, as a share of one core.
//
//   poll.bin     IN A,(0) / JR back, flat out: the console's key status
//   spin.bin     JR $: no port at all, the paced machine alone
//   keywork.bin  about 2000 instructions of work between two key status
//                requests, as an editor or a game does between its updates
//   print.bin    lines of text flat out, scrolling: the console's output
//
// The unpaced printing benchmark runs cpmbox-fast for a fixed count of
// instructions of print.bin instead and reports its CPU time per guest
// byte (the baseline's cpmbox-fast is the one beside the baseline cpmbox).
//
// Settings, from the environment:
//   CPMBOX_BENCH_BASELINE  another cpmbox (an older build) to run as well,
//                          alternating with this one, for a before/after
//                          comparison in one run
//   CPMBOX_BENCH_ROUNDS    runs of each program (default 1, or 3 with a
//                          baseline); the median is reported
//   CPMBOX_BENCH_SECONDS   wall-clock seconds per run (default 10)

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pty_guest.h"

namespace {

using namespace pty_guest;

// Runs program with the guest in a new pseudo-terminal for the given time,
// ends it with SIGINT (status 0 expected), and returns its CPU seconds; a
// negative value when it did not run or end as it should.  With count > 0
// the program is cpmbox-fast, run for that many instructions to its own
// end instead.
double cpu_seconds_in_pty(const std::string &program, const char *guest, double seconds, long count = 0) {
    run r;
    if (!start(program, guest, &r, count)) {
        return -1;
    }
    double end = count > 0 ? now_seconds() + 600 : now_seconds() + seconds;
    for (double left; (left = end - now_seconds()) > 0;) {
        if (!drain(r.master, (int)(left * 1000) + 1)) {
            break;  // the program is gone (early, unless it runs to a count)
        }
    }
    return stop(&r, count == 0);
}

void host_cpu(benchmark::State &state, const char *guest) {
    const char *baseline = getenv("CPMBOX_BENCH_BASELINE");
    const bool compare = baseline && *baseline;
    const long rounds = std::max(1L, env_number("CPMBOX_BENCH_ROUNDS", compare ? 3 : 1));
    const double seconds = (double)std::max(1L, env_number("CPMBOX_BENCH_SECONDS", 10));
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (long k = 0; k < rounds; k++) {
            // Alternate, so that a change in the machine's load hits both.
            double cpu = cpu_seconds_in_pty(CPMBOX_BIN, guest, seconds);
            if (cpu < 0) {
                state.SkipWithError("cpmbox did not run or end as expected");
                return;
            }
            ours.push_back(cpu);
            if (compare) {
                cpu = cpu_seconds_in_pty(baseline, guest, seconds);
                if (cpu < 0) {
                    state.SkipWithError("the baseline cpmbox did not run or end as expected");
                    return;
                }
                theirs.push_back(cpu);
            }
        }
    }
    state.counters["cpu_s"] = median(ours);
    state.counters["core_pct"] = 100 * median(ours) / seconds;
    if (compare) {
        state.counters["baseline_cpu_s"] = median(theirs);
        state.counters["baseline_core_pct"] = 100 * median(theirs) / seconds;
    }
    for (size_t k = 0; k < ours.size(); k++) {
        fprintf(stderr, "%s run %zu: %.3f s of CPU", guest, k + 1, ours[k]);
        if (compare) {
            fprintf(stderr, ", baseline %.3f s", theirs[k]);
        }
        fputs("\n", stderr);
    }
}

void BM_cpmbox_polling_status(benchmark::State &state) { host_cpu(state, POLL_BIN); }
void BM_cpmbox_spinning(benchmark::State &state) { host_cpu(state, SPIN_BIN); }
void BM_cpmbox_working_polling(benchmark::State &state) { host_cpu(state, KEYWORK_BIN); }
void BM_cpmbox_printing(benchmark::State &state) { host_cpu(state, PRINT_BIN); }

// cpmbox-fast printing flat out for a fixed count of instructions: CPU
// time per guest byte written (print.bin: 81 bytes in 480
// instructions).
void BM_cpmbox_fast_printing(benchmark::State &state) {
    const char *baseline = getenv("CPMBOX_BENCH_BASELINE");
    std::string baseline_fast;
    if (baseline && *baseline) {
        baseline_fast = baseline;
        size_t slash = baseline_fast.rfind('/');
        baseline_fast = (slash == std::string::npos ? "" : baseline_fast.substr(0, slash + 1)) + "cpmbox-fast";
    }
    const long rounds = std::max(1L, env_number("CPMBOX_BENCH_ROUNDS", baseline_fast.empty() ? 1 : 3));
    const long count = 100000000;
    const double bytes = (double)count * 81 / 480;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (long k = 0; k < rounds; k++) {
            double cpu = cpu_seconds_in_pty(CPMBOX_FAST_BIN, PRINT_BIN, 0, count);
            if (cpu < 0) {
                state.SkipWithError("cpmbox-fast did not run or end as expected");
                return;
            }
            ours.push_back(cpu);
            if (!baseline_fast.empty()) {
                cpu = cpu_seconds_in_pty(baseline_fast, PRINT_BIN, 0, count);
                if (cpu < 0) {
                    state.SkipWithError("the baseline cpmbox-fast did not run or end as expected");
                    return;
                }
                theirs.push_back(cpu);
            }
        }
    }
    state.counters["cpu_s"] = median(ours);
    state.counters["ns_per_byte"] = 1e9 * median(ours) / bytes;
    if (!theirs.empty()) {
        state.counters["baseline_cpu_s"] = median(theirs);
        state.counters["baseline_ns_per_byte"] = 1e9 * median(theirs) / bytes;
    }
}


}  // namespace

BENCHMARK(BM_cpmbox_polling_status)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_cpmbox_spinning)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_cpmbox_working_polling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_cpmbox_printing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_cpmbox_fast_printing)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
