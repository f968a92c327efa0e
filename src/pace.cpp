// The paced machine's rate.
//
// Design notes
//
// The guest runs at most PACE_WINDOW_INSTRUCTIONS (50000 + 1) instructions
// in any window of PACE_WINDOW_US (100 ms), at that rate when the host is
// fast enough, and it runs in PACE_SLICES slices per window, one every
// PACE_SLICE_US (5 ms), not in one burst: a guest that polls for a key
// between its own work is then never more than a slice away from its next
// look at the terminal, so a key typed while it runs reaches it within a
// few milliseconds, where one burst per 100 ms left it waiting for the next
// burst, 50 ms on average.  (A wake on the terminal could not do that: a
// guest that is busy has spent its window's instructions by the time the
// key comes, and giving it more would break the rate.)
//
// Slices: slice j is 2500 instructions, 2500 + 1 when j is a multiple of
// PACE_SLICES, so that any PACE_SLICES slices in a row hold exactly
// PACE_WINDOW_INSTRUCTIONS.  Slice j starts no earlier than
//   (a) its place on a beat of BEAT_US, which spreads the slices over the
//       window: BEAT_US after the place of slice j - 1, but never less than
//       BEAT_US - CATCH_UP_US after slice j - 1 started, nor more than
//       BEAT_US.  So a sleep that ends a little late is made up by the next
//       slice (had each slice counted from the start of the one before, the
//       lateness of every wake, some 70 us on a virtual machine, would have
//       added up to 1.5% of the guest's pace), while after a long pause the
//       beat starts again from there instead of running slices back to
//       back to catch up, and
//   (b) PACE_WINDOW_US after slice j - PACE_SLICES ended, which holds the
//       rate: a window [w, w + 100 ms) that holds instructions of slice k,
//       and of none after it, starts after slice k - PACE_SLICES ended (k
//       started before w + 100 ms, so by (b) that slice ended before w),
//       so all it holds comes from the PACE_SLICES slices k - PACE_SLICES +
//       1 to k.  This holds however the instructions of a slice are spread
//       in time: a slice that waited inside for a key and then ran the rest
//       at once, or one that ran late because the host was busy.
// The beat is a hair slower than a window's share (BEAT_US is 10 us more
// than PACE_SLICE_US): a guest running flat out on a fast host meets (a),
// and gets 50001 instructions every 100.2 ms.  Were the beat exactly the
// share, (b), which counts from the end of each slice, would come later
// than (a) by the few microseconds a slice takes to run, and then hold
// every slice a window after its own predecessor: one slice held up once
// (a slow disk write) would leave its gap in every window after it.  With
// the beat slower, such a gap closes by 200 us a window.  Time a slow
// slice lost is not made up later.
//
// Times are the host's time of day, as the loop reads it.  Any difference
// whose seconds are not zero ends a wait, so a clock that jumps, forwards
// or back, holds the guest up no longer than the slice in progress.
//
// Invariants: due is BEAT_US before the next slice's place on the beat,
// and between CATCH_UP_US before the last slice's start and that start;
// end[] holds the end times of the last PACE_SLICES slices, slice k's in
// end[k % PACE_SLICES] (before the first slices ended: their start minus a
// window, so that (b) holds nothing up); slice counts the slices mod
// PACE_SLICES.

#include "pace.h"

enum : long {
    USEC_PER_SEC = 1000000,
    // The beat of the slices, and how late a slice may start and still
    // have the next one keep to it: more than a wake is usually late, far
    // less than a slice.
    BEAT_US = PACE_SLICE_US + 10,
    CATCH_UP_US = 1000,
    // The share of a window that every slice gets; the first of every
    // PACE_SLICES gets the one left over.
    SLICE_INSTRUCTIONS = PACE_WINDOW_INSTRUCTIONS / PACE_SLICES,
    FIRST_SLICE_INSTRUCTIONS =
        PACE_WINDOW_INSTRUCTIONS - (PACE_SLICES - 1) * SLICE_INSTRUCTIONS,
};
static_assert(SLICE_INSTRUCTIONS == 2500 && FIRST_SLICE_INSTRUCTIONS == 2501,
              "a window's instructions are spread over its slices");
static_assert(PACE_SLICE_US * PACE_SLICES == PACE_WINDOW_US, "the slices fill the window");

void timeval_diff(timeval *result, timeval *later, timeval *earlier) {
    if (later->tv_usec < earlier->tv_usec) {
        long n = (long)((earlier->tv_usec - later->tv_usec) / USEC_PER_SEC + 1);
        earlier->tv_usec -= USEC_PER_SEC * n;
        earlier->tv_sec += n;
    }
    if (later->tv_usec - earlier->tv_usec > USEC_PER_SEC) {
        long n = (long)((later->tv_usec - earlier->tv_usec) / USEC_PER_SEC);
        earlier->tv_usec += USEC_PER_SEC * n;
        earlier->tv_sec -= n;
    }
    result->tv_sec = later->tv_sec - earlier->tv_sec;
    result->tv_usec = later->tv_usec - earlier->tv_usec;
}

bool pace_period_over(const timeval *diff, long period_us) {
    return !(diff->tv_sec == 0 && diff->tv_usec <= period_us - 1);
}

static long long pace_usec(const timeval *t) {
    return (long long)t->tv_sec * USEC_PER_SEC + t->tv_usec;
}

static timeval pace_timeval(long long usec) {
    long long sec = usec / USEC_PER_SEC, rest = usec % USEC_PER_SEC;
    if (rest < 0) {
        sec--;
        rest += USEC_PER_SEC;
    }
    return {(time_t)sec, (suseconds_t)rest};
}

void pace_start(pace_t *pace, const timeval *now) {
    pace->start = *now;
    pace->due = pace_timeval(pace_usec(now) - BEAT_US);  // the first slice is on the beat
    timeval long_ago = *now;
    long_ago.tv_usec -= PACE_WINDOW_US;  // timeval_diff takes it as it is
    for (timeval &end : pace->end) {
        end = long_ago;
    }
    pace->slice = 0;
}

unsigned pace_slice_length(const pace_t *pace) {
    return pace->slice == 0 ? FIRST_SLICE_INSTRUCTIONS : SLICE_INSTRUCTIONS;
}

void pace_slice_end(pace_t *pace, const timeval *now) {
    pace->end[pace->slice] = *now;
    pace->slice = (pace->slice + 1) % PACE_SLICES;
    // The next place on the beat, held between BEAT_US - CATCH_UP_US and
    // BEAT_US after the start of the slice that ran.
    const long long started = pace_usec(&pace->start);
    long long due = pace_usec(&pace->due) + BEAT_US;
    due = due < started - CATCH_UP_US ? started - CATCH_UP_US : due;
    due = due > started ? started : due;
    pace->due = pace_timeval(due);
}

// What is left of period_us since earlier, 0 once it is over.
static long pace_left_us(const timeval *now, timeval *earlier, long period_us) {
    timeval later = *now, diff;
    timeval_diff(&diff, &later, earlier);
    return pace_period_over(&diff, period_us) ? 0 : period_us - diff.tv_usec;
}

long pace_wait_us(pace_t *pace, const timeval *now) {
    // end[slice] is the end of the slice PACE_SLICES before the next.
    long spread = pace_left_us(now, &pace->due, BEAT_US);
    long window = pace_left_us(now, &pace->end[pace->slice], PACE_WINDOW_US);
    return spread > window ? spread : window;
}

void pace_slice_begin(pace_t *pace, const timeval *now) { pace->start = *now; }
