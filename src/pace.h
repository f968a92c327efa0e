// The paced machine's rate: how many instructions the guest may run next,
// and from when.  cpmbox's run loop asks before every slice of the guest's
// time; nothing here reads a clock or sleeps, the loop hands in the times.
#pragma once

#include <sys/time.h>

enum : unsigned {
    // The guest's rate: 50000 + 1 instructions per 100 ms, and never more
    // than that in any 100 ms window.
    PACE_WINDOW_INSTRUCTIONS = 50001,
    PACE_WINDOW_US = 100000,
    // Handed out in this many slices per window, about one every 5 ms:
    // 2500 instructions, the first of every twenty 2500 + 1.
    PACE_SLICES = 20,
    PACE_SLICE_US = PACE_WINDOW_US / PACE_SLICES,
};

struct pace_t {
    timeval start;             // when the slice that ran last started
    timeval due;               // the next slice's place on the beat, less a beat
    timeval end[PACE_SLICES];  // when each of the last PACE_SLICES slices ended
    unsigned slice;            // the slice running or next to run, 0 to PACE_SLICES - 1
};

// The first slice starts at now.
void pace_start(pace_t *pace, const timeval *now);

// The instructions of the slice running (the one started last).
unsigned pace_slice_length(const pace_t *pace);

// The slice that ran has ended at now.
void pace_slice_end(pace_t *pace, const timeval *now);

// The microseconds from now until the next slice may start, 0 when it may
// start at once.  A clock that jumped (a difference whose seconds are not
// zero) waits no longer.
long pace_wait_us(pace_t *pace, const timeval *now);

// The next slice starts at now.
void pace_slice_begin(pace_t *pace, const timeval *now);

// The time arithmetic under the waits, on their own for the tests.
//
// result = later - earlier.  earlier may be rewritten in place to the same
// instant with its microseconds moved into range.
void timeval_diff(timeval *result, timeval *later, timeval *earlier);

// The end condition of a wait of period_us (at most a second): true once
// diff is at least that (0 s and less than period_us keeps waiting; any
// other seconds value, a clock that jumped, ends the wait).
bool pace_period_over(const timeval *diff, long period_us);
