// Guest instructions per second of the processor alone, on the workload of
// workload.s (sieve, CRC, block moves, indexed loop) loaded as a BIOS, at
// BIOS_BASE.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "machine_map.h"
#include "mem.h"
#include "z80.h"

static uint8_t bench_mem[MEM_SIZE];
static z80_t bench_cpu;

static void load_workload() {
    mem_init(bench_mem);
    if (mem_load_from_file(bench_mem, WORKLOAD_BIN, BIOS_BASE) != 0) {
        std::fprintf(stderr, "cannot open %s\n", WORKLOAD_BIN);
        std::exit(1);
    }
    z80_init(&bench_cpu);
    bench_cpu.pc = BIOS_BASE;
}

// The run loop of cpmbox-fast, without its stop check: runs of 1024
// instructions, pc kept in a register.
static void BM_z80_workload(benchmark::State &state) {
    load_workload();
    const int64_t batch = 1 << 20;
    for (auto _ : state) {
        unsigned pc = bench_cpu.pc;
        for (int64_t k = 0; k < batch; k += 1024) {
            unsigned count = 1024;
            pc = z80_run(&bench_cpu, bench_mem, pc, &count);
        }
        bench_cpu.pc = static_cast<uint16_t>(pc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    // The sieve finds the 1899 odd primes below 16387; anything else means
    // the processor went wrong and the figure means nothing.
    const unsigned rounds = bench_mem[0xF006] | bench_mem[0xF007] << 8;
    const unsigned primes = bench_mem[0xF000] | bench_mem[0xF001] << 8;
    if (rounds == 0 || primes != 1899) state.SkipWithError("workload gave a wrong result");
    state.counters["rounds"] = rounds;
}
BENCHMARK(BM_z80_workload)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
