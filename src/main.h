// The two programs' entry points, and the hooks through which tests watch
// start-up and the paced run loop.  No other module calls main: the fatal
// errors go to panic.h, the stop signals to stop.h, and main hands those two
// the work above them as hooks.
#pragma once

#include <cstddef>

// --- The programs -----------------------------------------------------------

// cpmbox and cpmbox-fast.  Both return the exit status when start-up fails
// and otherwise never return.
int main_cpmbox(int argc, char **argv);
int main_cpmbox_fast(int argc, char **argv);

// The usage text, with the program name as the host passed it; fast adds
// cpmbox-fast's -n and -q lines.
void display_help(const char *program, bool fast);

// The directory of the program started as argv0 (the first argument as the
// host passed it), symbolic links resolved: argv0 itself when it holds a
// slash, otherwise its first match on PATH.  Used where /proc/self/exe is
// not there.  0 with the directory in dir, -1 when it cannot be found.
int main_argv0_dir(const char *argv0, char *dir, size_t size);

// --- For tests only ---------------------------------------------------------
//
// Tests watch the pacing through this hook: it is called with the register
// file each time a slice of the guest's time (pace.h) is over, just before
// the wait for the next.  nullptr (the default) calls nothing.
struct z80_t;
using main_slice_hook_t = void (*)(const z80_t *z80);
void main_set_slice_hook(main_slice_hook_t hook);
