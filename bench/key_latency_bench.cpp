// How soon a key typed at the terminal reaches a paced guest that is busy:
// the real cpmbox in a pseudo-terminal of its own, the guest bench/keywork.s
// (about 2000 instructions of work between two key status requests, and
// an echo of every key it reads).  A key goes in at a random moment; the
// figure is the time until its echo comes back, over many keys.
//
// Settings, from the environment:
//   CPMBOX_BENCH_BASELINE  another cpmbox (an older build) to run as well,
//                          alternating with this one
//   CPMBOX_BENCH_ROUNDS    runs of each program (default 1, or 3 with a
//                          baseline); the keys of all runs are pooled
//   CPMBOX_BENCH_KEYS      keys typed per run (default 60)

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "pty_guest.h"

namespace {

using namespace pty_guest;

// Types keys one by one at random moments and appends each one's time to
// its echo, in milliseconds.  False when the program did not echo a key
// within a second or did not end as it should.
bool key_latencies(const std::string &program, long keys, std::mt19937 &random,
                   std::vector<double> *ms) {
    run r;
    if (!start(program, KEYWORK_BIN, &r)) {
        return false;
    }
    // Until the program has its terminal in raw mode, the terminal itself
    // would echo.
    for (double settle = now_seconds() + 0.3; now_seconds() < settle;) {
        drain(r.master, 10);
    }
    // Over a whole window of the pacing, so that keys fall at every phase of
    // it.
    std::uniform_real_distribution<double> pause(0.0, 0.1);
    bool ok = true;
    for (long k = 0; k < keys && ok; k++) {
        for (double until = now_seconds() + pause(random); now_seconds() < until;) {
            drain(r.master, 1);
        }
        const char key = (char)('a' + k % 26);
        std::string seen;
        double sent = now_seconds();
        if (write(r.master, &key, 1) != 1) {
            ok = false;
            break;
        }
        while (seen.find(key) == std::string::npos) {
            if (now_seconds() - sent > 1.0 || !drain(r.master, 100, &seen)) {
                ok = false;
                break;
            }
        }
        ms->push_back((now_seconds() - sent) * 1000);
    }
    return stop(&r) >= 0 && ok;
}

void report(benchmark::State &state, const char *prefix, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters[std::string(prefix) + "median_ms"] = median(ms);
    state.counters[std::string(prefix) + "p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters[std::string(prefix) + "max_ms"] = ms.back();
}

void BM_cpmbox_key_latency(benchmark::State &state) {
    const char *baseline = getenv("CPMBOX_BENCH_BASELINE");
    const bool compare = baseline && *baseline;
    const long rounds = std::max(1L, env_number("CPMBOX_BENCH_ROUNDS", compare ? 3 : 1));
    const long keys = std::max(1L, env_number("CPMBOX_BENCH_KEYS", 60));
    std::mt19937 random(30);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (long k = 0; k < rounds; k++) {
            if (!key_latencies(CPMBOX_BIN, keys, random, &ours)) {
                state.SkipWithError("cpmbox did not echo a key or end as expected");
                return;
            }
            if (compare && !key_latencies(baseline, keys, random, &theirs)) {
                state.SkipWithError("the baseline cpmbox did not echo a key or end as expected");
                return;
            }
        }
    }
    report(state, "", ours);
    if (compare) {
        report(state, "baseline_", theirs);
    }
}

}  // namespace

BENCHMARK(BM_cpmbox_key_latency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
