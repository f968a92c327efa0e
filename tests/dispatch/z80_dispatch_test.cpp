// The threaded dispatch against the portable one, and runs of many
// instructions against one instruction per call, over random memory.
//
// Two ways of running the processor that must not be told apart: z80_run
// of N with the threaded pages, and N calls of one instruction with the
// switch that stands in for them (and, the other way round, z80_run of N
// on the switch against single instructions on the threaded pages).  Each
// pair of machines starts from the same random memory and registers and
// runs in lockstep, in runs of random length; after every run the register
// files, the instructions finished, the stop and its message, and the
// port accesses must be the same, and memory at the end.  The arm tests
// check what each instruction does; this checks what only a run of many
// can get wrong: a slot that counts or fetches wrongly, a register kept in
// a host register that goes stale, the count at a stop, the window at the
// top of memory, code that rewrites itself.
//
// This executable holds two builds of the processor: the portable one is
// compiled once more under other names (see CMakeLists.txt).  The ports
// and panic are stand-ins, so random code can touch any port and stop
// anywhere without reaching the machine's devices.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io.h"
#include "panic.h"
#include "z80.h"

// The portable build of the same source (Z80_PORTABLE_DISPATCH).
unsigned z80_run_portable(z80_t *z80, uint8_t *__restrict mem, unsigned pc, unsigned *count);
unsigned z80_execute_at_portable(z80_t *z80, uint8_t *__restrict mem, unsigned pc);

namespace {

struct stop_thrown {
    std::string message;
};

// One machine: its memory, registers, and what its ports saw.
struct machine {
    z80_t cpu;
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x10000);
    std::vector<uint32_t> port_log;  // one entry per access
};

machine *port_owner;  // the machine whose instruction is running

}  // namespace

// A read gives a value made from the port, the upper byte and how many
// accesses came before, so that two machines that agree so far read alike.
uint8_t io_read(uint8_t port, uint8_t upper) {
    std::vector<uint32_t> &log = port_owner->port_log;
    log.push_back(0x1000000u | port << 8 | upper);
    return static_cast<uint8_t>(port * 31u + upper * 7u + log.size());
}

void io_write(uint8_t port, uint8_t upper, uint8_t value, uint8_t *) {
    port_owner->port_log.push_back(0x2000000u | port << 16 | upper << 8 | value);
}

void io_init() {}

void panic(const char *format, ...) {
    char message[256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    throw stop_thrown{message};
}

namespace {

using run_fn = unsigned (*)(z80_t *, uint8_t *__restrict, unsigned, unsigned *);
using step_fn = unsigned (*)(z80_t *, uint8_t *__restrict, unsigned);

// What one run of `length` instructions did.
struct run_result {
    unsigned finished = 0;  // instructions done before the end or the stop
    std::string stop;       // the stop's message, empty if none
    unsigned pc = 0;        // where the next run starts
};

run_result run_many(run_fn run, machine &m, unsigned pc, unsigned length) {
    port_owner = &m;
    run_result r;
    unsigned left = length;
    try {
        r.pc = run(&m.cpu, m.mem.data(), pc, &left) & 0xFFFF;
        r.finished = length;
    } catch (const stop_thrown &s) {
        r.finished = length - left;
        r.stop = s.message;
        r.pc = m.cpu.pc;
    }
    return r;
}

run_result run_single(step_fn step, machine &m, unsigned pc, unsigned length) {
    port_owner = &m;
    run_result r;
    try {
        for (; r.finished < length; r.finished++) pc = step(&m.cpu, m.mem.data(), pc);
        r.pc = pc & 0xFFFF;
    } catch (const stop_thrown &s) {
        r.stop = s.message;
        r.pc = m.cpu.pc;
    }
    return r;
}

struct rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
};

// Kinds of random memory: all bytes alike (many stops: HALT, unknown ED,
// DD and FD opcodes), the same without the prefixes and HALT (long runs
// between stops), and one in four bytes a relative jump (tight loops).
enum memory_kind { ANY_BYTES, FEW_STOPS, LOOPS };

void fill(machine &m, rng &r, memory_kind kind) {
    for (uint8_t &b : m.mem) {
        uint8_t v = static_cast<uint8_t>(r.next());
        if (kind == FEW_STOPS && (v == 0x76 || v == 0xDD || v == 0xED || v == 0xFD)) v ^= 1;
        if (kind == LOOPS && r.next() % 4 == 0) v = static_cast<uint8_t>(0x10 + 8 * (r.next() % 8));
        b = v;
    }
    uint8_t regs[sizeof m.cpu];
    for (uint8_t &b : regs) b = static_cast<uint8_t>(r.next());
    std::memcpy(&m.cpu, regs, sizeof regs);
}

struct pairing {
    const char *what;
    run_fn run;    // the machine that runs many instructions per call
    step_fn step;  // the machine that runs one per call
};

const pairing pairings[] = {
    {"threaded runs against portable single instructions", z80_run, z80_execute_at_portable},
    {"portable runs against threaded single instructions", z80_run_portable, z80_execute_at},
};

TEST(Z80Dispatch, RunsOfManyMatchSingleInstructionsOnTheOtherDispatch) {
    constexpr unsigned PROGRAMS = 24;                   // per kind of memory and pairing
    constexpr unsigned INSTRUCTIONS = 60000;            // per program
    constexpr unsigned LONGEST_RUN = 3000;
    for (const pairing &p : pairings) {
        for (memory_kind kind : {ANY_BYTES, FEW_STOPS, LOOPS}) {
            for (unsigned program = 0; program < PROGRAMS; program++) {
                SCOPED_TRACE(std::string(p.what) + ", memory kind " + std::to_string(kind) + ", program " +
                             std::to_string(program));
                rng r{0x9E3779B97F4A7C15ull * (program + 1) + kind};
                machine many, single;
                fill(many, r, kind);
                single.cpu = many.cpu;
                single.mem = many.mem;
                unsigned pc_many = many.cpu.pc, pc_single = single.cpu.pc;
                for (unsigned done = 0; done < INSTRUCTIONS;) {
                    const unsigned length = 1 + r.next() % LONGEST_RUN;
                    const run_result a = run_many(p.run, many, pc_many, length);
                    const run_result b = run_single(p.step, single, pc_single, length);
                    ASSERT_EQ(a.finished, b.finished) << "after " << done;
                    ASSERT_EQ(a.stop, b.stop) << "after " << done + a.finished;
                    ASSERT_EQ(a.pc, b.pc) << "after " << done + a.finished;
                    // z80->pc is the caller's to keep between runs.
                    many.cpu.pc = single.cpu.pc = static_cast<uint16_t>(a.pc);
                    ASSERT_EQ(0, std::memcmp(&many.cpu, &single.cpu, sizeof many.cpu))
                        << "registers after " << done + a.finished;
                    ASSERT_EQ(many.port_log, single.port_log) << "ports after " << done + a.finished;
                    done += a.finished;
                    pc_many = pc_single = a.pc;
                    if (!a.stop.empty()) {
                        // Step over the instruction that stopped, and go on.
                        pc_many = pc_single = (a.pc + 1) & 0xFFFF;
                        done++;
                    }
                }
                ASSERT_EQ(many.mem, single.mem);
            }
        }
    }
}

}  // namespace
