// The programs: start-up, the run loops, the way out.
//
// Design notes
//
// This module owns the order of things: start-up and exit are written here
// once, as the two numbered lists below, and nowhere else; the modules'
// headers say what each step needs, not when it comes.  It also owns the
// paced and the unpaced run loops, the machine state (z80, mem) handed down
// by pointer, and the hooks through which the ground-floor modules (panic,
// stop) reach the work above them without calling it by name.
//
// Start-up (main_start), in this order:
//
//   1. console_hold_standard_fds  closed standard descriptors get /dev/null,
//                                 before any file takes their numbers
//   2. main_parse_options         disk_init, then each drive loaded as its
//                                 option comes (disk_image_load); -h and a
//                                 bad option end the run here
//   3. main_read_environment      the CPMBOX_* settings
//   4. disk_writeback_prepare     the refusals (one writer per backing, each
//                                 image's), folders read into their drives
//   5. devices_open,              the printer, punch and reader opened;
//      console_prepare            the guest's terminal type and the screen
//                                 file; steps 3 to 5 come before the
//                                 terminal changes, so a refusal leaves it
//                                 as it was
//   6. main_register_exit         the exit list below, registered once: from
//                                 here every way out runs it
//   7. stop_install               the stop signals' handlers, with their
//                                 hooks; panic's before-message hook
//   8. console_init               raw mode, the terminal's screen
//   9. z80_init, mem_init,        the processor, memory and the two system
//      mem_load_from_file         images (CP/M, then the BIOS)
//  10. disk_sys_write             the system copied to every drive's
//                                 system tracks; then the run loop
//
// Exit (main_exit_steps), in this order, run by the one exit handler
// (main_exit, through exit(): Ctrl-C, the end of a script, a panic, the end
// of -n) and by the signal path (main_signal_exit, after stop has given the
// terminal back, before the signal's own death):
//
//   1. console_exit_handler       the terminal as it was found, in line
//                                 mode, so every line after reads as lines
//   2. main_finish_devices        the printer's and punch's last bytes,
//                                 commands waited for, their lines
//   3. disk_finish                lines for drives whose changes are lost,
//                                 each folder's last write-back
//   4. console_save_screen        the guest's last screen into its file
//   5. main_exit_report           cpmbox-fast's figures
//
// A failure in step 2, 3 or 4 (its line is out) makes the exit status 1; on
// the signal path the signal's own status stands.  No module registers an
// exit handler of its own.

#include "main.h"

#include "console.h"
#include "devices.h"
#include "disk.h"
#include "machine_map.h"
#include "mem.h"
#include "pace.h"
#include "panic.h"
#include "quote.h"
#include "stop.h"
#include "z80.h"

#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static z80_t z80;
static uint8_t mem[MEM_SIZE];

static const char *const DEFAULT_CPM = "cpm22.bin";
static const char *const DEFAULT_BIOS = "cbios.bin";

// --- Fatal errors -----------------------------------------------------------

// A fatal error's message starts on a line of its own, the guest's screen
// ended, and the stop signals held off for the write that failed are let
// go first (panic.h, stop.h).
static void main_before_panic_message() {
    stop_release_all();
    console_end_screen(false);
}

// --- The printer, punch and reader -----------------------------------------

// Their buffered bytes out; a device that failed ends the run.
static void main_flush_devices() {
    if (devices_flush() != 0) {
        panic("%s", devices_failure());
    }
}

// Their last bytes out, files closed, commands waited for, and what there
// is to say about them.  True when nothing failed.
static bool main_finish_devices() {
    static char report[4 * MESSAGE_MAX];
    int result = devices_finish(report, sizeof report);
    fputs(report, stderr);
    return result == 0;
}

// --- The way out ------------------------------------------------------------

static void (*main_exit_report)();  // cpmbox-fast's figures, also on a fatal signal

// The exit list (the design note's), for both ways out.  False when a step
// failed; its line is out.
static bool main_exit_steps() {
    console_exit_handler();                     // 1
    bool devices_done = main_finish_devices();  // 2
    bool disks_done = disk_finish() == 0;       // 3
    bool screen_done = console_save_screen();   // 4
    if (main_exit_report) {                     // 5
        main_exit_report();
    }
    return devices_done && disks_done && screen_done;
}

// The one exit handler.  A failed step makes the status 1: exit again,
// which the C library on our hosts (glibc) defines inside an exit handler
// (the handlers left still run, then that status).
static void main_exit() {
    if (!main_exit_steps()) {
        exit(1);
    }
}

// Start-up's step 6.  Once per process: start-up may run more than once in
// one (tests).
static void main_register_exit() {
    static bool registered;
    if (!registered) {
        registered = true;
        atexit(main_exit);
    }
}

// A stop signal that ends the program by itself, past the exit handlers:
// the same list, the signal's status kept.
static void main_signal_exit() { main_exit_steps(); }

// --- What the stop signals do to the program --------------------------------

// The stop module reaches the terminal (the console's) and the work of the
// way out only through these.
static const stop_hooks_t main_stop_hooks = {
    console_suspend,
    console_resume,
    console_end_screen,
    main_signal_exit,
};

// --- Start-up ---------------------------------------------------------------

static const char USAGE_OPTIONS_HEAD[] =
    "Options:\n"
    "  -a IMAGE   Load disk IMAGE in drive A\n"
    "  -b IMAGE   Load disk IMAGE in drive B\n"
    "  -c IMAGE   Load disk IMAGE in drive C\n"
    "  -d IMAGE   Load disk IMAGE in drive D\n"
    "  -m FILE    Load CP/M 2.2 binary from FILE instead of '%s'\n"
    "  -s FILE    Load CBIOS binary from FILE instead of '%s'\n";
static const char USAGE_FAST_OPTIONS[] =
    "  -n COUNT   Stop after COUNT instructions\n"
    "  -q         Leave out the figures line at the end\n";
static const char USAGE_OPTIONS_TAIL[] =
    "\n"
    "Using uppercase (-A, -B, -C or -D) will cause changes to the disk\n"
    "to be written back to the file instead of just being temporary.\n"
    "Instead of options, a disk image for drive A can be specified directly.\n"
    "\n";

void display_help(const char *program, bool fast) {
    fprintf(stderr, "Usage: %s <options | image>\n", quote_host(program).c_str());
    // cpmbox-fast has one option more; the rest of the text is shared.
    static char options[sizeof USAGE_OPTIONS_HEAD + sizeof USAGE_FAST_OPTIONS +
                        sizeof USAGE_OPTIONS_TAIL];
    snprintf(options, sizeof options, "%s%s%s", USAGE_OPTIONS_HEAD, fast ? USAGE_FAST_OPTIONS : "",
             USAGE_OPTIONS_TAIL);
    fprintf(stderr, options, DEFAULT_CPM, DEFAULT_BIOS);
}

// --- Where the system images are --------------------------------------------

// The build passes where `cmake --install` puts the images: the data
// directory itself, and the same directory relative to the installed
// programs, which stays right when the prefix is changed at install time
// (`--prefix`, a package) or the whole tree is moved.
#ifndef CPMBOX_DATADIR
#define CPMBOX_DATADIR ""
#endif
#ifndef CPMBOX_DATADIR_FROM_BIN
#define CPMBOX_DATADIR_FROM_BIN ""
#endif

int main_argv0_dir(const char *argv0, char *dir, size_t size) {
    char found[PATH_MAX];
    const char *path = argv0 && *argv0 ? argv0 : nullptr;
    const char *search = getenv("PATH");
    if (path && !strchr(path, '/') && search) {
        // Started by name: the shell found it on PATH, so look there too
        // (an empty entry is the current directory).
        path = nullptr;
        for (const char *p = search; p && !path;) {
            const char *colon = strchr(p, ':');
            int len = colon ? (int)(colon - p) : (int)strlen(p);
            if (snprintf(found, sizeof found, "%.*s/%s", len ? len : 1, len ? p : ".", argv0) <
                    (int)sizeof found &&
                access(found, X_OK) == 0) {
                path = found;
            }
            p = colon ? colon + 1 : nullptr;
        }
    }
    char real[PATH_MAX];
    if (!path || !realpath(path, real)) {
        return -1;
    }
    char *slash = strrchr(real, '/');
    slash[slash == real ? 1 : 0] = '\0';  // the root keeps its slash
    return snprintf(dir, size, "%s", real) < (int)size ? 0 : -1;
}

// The directory of the running program, with symbolic links resolved, so a
// link on PATH to a build directory still finds the images built beside it.
// "" when it cannot be told.
static void main_executable_dir(const char *argv0, char *dir, size_t size) {
    ssize_t n = readlink("/proc/self/exe", dir, size - 1);
    if (n > 0 && dir[0] == '/') {
        dir[n] = '\0';
        char *slash = strrchr(dir, '/');
        slash[slash == dir ? 1 : 0] = '\0';
    } else if (main_argv0_dir(argv0, dir, size) != 0) {
        dir[0] = '\0';
    }
}

// The path to load the image called name (cpm22.bin, cbios.bin) from when
// no option names it, into path (size bytes): the current directory, then
// beside the executable, then the data directories.  The first place that
// has the file wins; when none has it, the bare name fails to load as it
// always did.
static void main_find_system_image(const char *name, const char *argv0, char *path, size_t size) {
    auto found = [&](const char *dir, const char *sub) {
        return *dir && snprintf(path, size, "%s%s/%s", dir, sub, name) < (int)size &&
               access(path, F_OK) == 0;
    };
    if (access(name, F_OK) != 0) {
        char exe_dir[PATH_MAX];
        main_executable_dir(argv0, exe_dir, sizeof exe_dir);
        if (found(exe_dir, "") ||
            (*CPMBOX_DATADIR_FROM_BIN && found(exe_dir, "/" CPMBOX_DATADIR_FROM_BIN)) ||
            found(CPMBOX_DATADIR, "")) {
            return;
        }
    }
    snprintf(path, size, "%s", name);
}

// The path of a system image: the option's, else where it is found.
static const char *main_system_image(const char *option, const char *name, const char *argv0,
                                     char *path, size_t size) {
    if (*option) {
        return option;
    }
    main_find_system_image(name, argv0, path, size);
    return path;
}

// What the command line asked for, beyond the drives (which are loaded as
// their options are met).
struct main_options_t {
    bool fast;                   // cpmbox-fast: -n and -q are options and in the usage text
    bool quiet;                  // -q: no figures line
    const char *program;         // argv[0], for the usage text
    const char *cpm_path;        // "" means DEFAULT_CPM
    const char *bios_path;       // "" means DEFAULT_BIOS
    uint64_t instruction_limit;  // -n; UINT64_MAX when not given
};

enum main_parse_result_t {
    MAIN_PARSE_RUN,     // every option good, every image loaded
    MAIN_PARSE_HELP,    // -h: the usage text is out; exit status 0
    MAIN_PARSE_FAILED,  // the diagnostic is out; exit status 1
};

static bool main_parse_count(const char *text, uint64_t *count) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *count = value;
    return true;
}

// Fills every drive with an empty disk, then reads the options in order and
// loads each drive image as its option is met, the image argument last.
static main_parse_result_t main_parse_options(int argc, char **argv, main_options_t *options) {
    options->program = argc > 0 && argv[0] ? argv[0] : "cpmbox";
    options->cpm_path = "";
    options->bios_path = "";
    options->instruction_limit = UINT64_MAX;

    disk_init();

    // "+": options end at the first argument that is not one.  ":": the
    // parser's complaints are made here, in its own words, so that the
    // program name and the letter go out escaped like any host text.
    const char *optstring =
        options->fast ? "+:a:b:c:d:A:B:C:D:m:s:hn:q" : "+:a:b:c:d:A:B:C:D:m:s:h";
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, optstring)) != -1) {
        switch (opt) {
        case 'a':
        case 'b':
        case 'c':
        case 'd':
        case 'A':
        case 'B':
        case 'C':
        case 'D': {
            bool upper = opt <= 'Z';
            uint8_t drive = (uint8_t)(opt - (upper ? 'A' : 'a'));
            if (disk_image_load(drive, optarg, upper ? 1 : 0) != 0) {
                fprintf(stderr, "Error: Failed to load disk image: %s\n",
                        quote_host(optarg).c_str());
                return MAIN_PARSE_FAILED;
            }
            break;
        }
        case 'm':
            options->cpm_path = optarg;
            break;
        case 's':
            options->bios_path = optarg;
            break;
        case 'h':
            display_help(options->program, options->fast);
            return MAIN_PARSE_HELP;
        case 'n':
            if (options->fast && main_parse_count(optarg, &options->instruction_limit)) {
                break;
            }
            fprintf(stderr, "Error: Invalid instruction count: %s\n", quote_host(optarg).c_str());
            return MAIN_PARSE_FAILED;
        case 'q':
            options->quiet = true;
            break;
        default: {
            const char letter[2] = {(char)optopt, '\0'};
            fprintf(stderr,
                    opt == ':' ? "%s: option requires an argument -- '%s'\n"
                               : "%s: invalid option -- '%s'\n",
                    quote_host(options->program).c_str(), quote_host(letter).c_str());
            display_help(options->program, options->fast);
            return MAIN_PARSE_FAILED;
        }
        }
    }
    if (optind < argc) {
        if (disk_image_load(0, argv[optind], 0) != 0) {
            fprintf(stderr, "Error: Failed to load disk image: %s\n",
                    quote_host(argv[optind]).c_str());
            return MAIN_PARSE_FAILED;
        }
    }
    // Options are over at the image argument, so an option after it (a
    // second image, -B ...) would be lost without a word.
    if (optind + 1 < argc) {
        fputs("Warning: Ignored after the disk image argument:", stderr);
        for (int k = optind + 1; k < argc; k++) {
            fprintf(stderr, " %s", quote_host(argv[k]).c_str());
        }
        fputs("\n", stderr);
    }
    return MAIN_PARSE_RUN;
}

// The settings from the environment (CPMBOX_*).  False when one cannot be
// used (the message is out).
static bool main_read_environment() {
    const char *intr = getenv("CPMBOX_INTR");
    const char *why;
    if (intr && *intr && console_set_interrupt_key(intr, &why) != 0) {
        fprintf(stderr, "Error: Invalid CPMBOX_INTR: %s (%s)\n", quote_host(intr).c_str(), why);
        return false;
    }
    return true;
}

// Signals, the terminal, the processor and memory, the two system images and
// the system tracks.  False when an image could not be loaded (the message
// is out).
static bool main_start_machine(const main_options_t *options) {
    stop_install(&main_stop_hooks);  // 7
    panic_set_before_message(main_before_panic_message);
    console_init();  // 8
    z80_init(&z80);  // 9
    mem_init(mem);
    char found[PATH_MAX];
    const char *cpm_path =
        main_system_image(options->cpm_path, DEFAULT_CPM, options->program, found, sizeof found);
    if (mem_load_from_file(mem, cpm_path, CCP_BASE) != 0) {
        stop_check();  // a load stopped while it waited ends as the stop does
        console_end_screen(false);
        fputs("Error: Failed to load CP/M 2.2 binary!\n", stderr);
        return false;
    }
    const char *bios_path =
        main_system_image(options->bios_path, DEFAULT_BIOS, options->program, found, sizeof found);
    if (mem_load_from_file(mem, bios_path, BIOS_BASE) != 0) {
        stop_check();
        console_end_screen(false);
        fputs("Error: Failed to load CBIOS binary!\n", stderr);
        return false;
    }
    z80.pc = BIOS_BASE;
    disk_sys_write(mem, CCP_BASE, SYSTEM_SIZE);  // 10
    return true;
}

// All of start-up, up to the run loop: the design note's list, each step
// marked with its number.  True when the machine is ready to run; otherwise
// the program ends with *status.
static bool main_start(int argc, char **argv, main_options_t *options, int *status) {
    console_hold_standard_fds();  // 1
    switch (main_parse_options(argc, argv, options)) {  // 2
    case MAIN_PARSE_RUN:
        break;
    case MAIN_PARSE_HELP:
        *status = 0;
        return false;
    case MAIN_PARSE_FAILED:
        *status = 1;
        return false;
    }
    if (!main_read_environment()) {  // 3
        *status = 1;
        return false;
    }
    static char message[MESSAGE_MAX];
    if (disk_writeback_prepare(message, sizeof message) != 0 ||            // 4
        devices_open(message, sizeof message, disk_holder_of_file) != 0 ||  // 5
        console_prepare(message, sizeof message, disk_drive_of_file) != 0) {
        fputs(message, stderr);
        *status = 1;
        return false;
    }
    main_register_exit();  // 6
    if (!main_start_machine(options)) {  // 7 to 10
        *status = 1;
        return false;
    }
    return true;
}

// --- The paced run loop -----------------------------------------------------

static main_slice_hook_t main_slice_hook;

void main_set_slice_hook(main_slice_hook_t hook) { main_slice_hook = hook; }

// Holds the guest to its rate (pace.h) until the next slice may start, by
// sleeping; the clock, not the sleep, decides when the wait is over.
static void main_pace_wait(pace_t *pace) {
    timeval now;
    gettimeofday(&now, nullptr);
    pace_slice_end(pace, &now);
    // The guest's screen is drawn before the sleep when the last drawing is
    // old enough, and after a resize that ends the sleep early.
    for (long wait; (wait = pace_wait_us(pace, &now)) > 0;) {
        console_draw_when_due();
        stop_sleep_us(wait);
        gettimeofday(&now, nullptr);
    }
    pace_slice_begin(pace, &now);
    // A key may have come while the guest stood still.
    console_time_passed();
}

int main_cpmbox(int argc, char **argv) {
    main_options_t options = {};
    options.fast = false;
    int status;
    if (!main_start(argc, argv, &options, &status)) {
        return status;
    }
    pace_t pace;
    timeval now;
    gettimeofday(&now, nullptr);
    pace_start(&pace, &now);
    // pc stays in a register between slices; it goes back into the register
    // file before anything else can look at it.
    unsigned pc = z80.pc;
    for (;;) {
        unsigned left = pace_slice_length(&pace);
        pc = z80_run(&z80, mem, pc, &left);
        z80.pc = (uint16_t)pc;
        stop_check();
        if (main_slice_hook) {
            main_slice_hook(&z80);
        }
        main_flush_devices();
        main_pace_wait(&pace);
    }
}

// --- The unpaced runner -----------------------------------------------------

// The processor runs this many instructions at a time (or what is left of
// -n, if less) between two looks at the stop signals: the look costs as much
// as a short instruction, so not after each, and a stop still waits no
// longer than a microsecond or two.
enum : unsigned { FAST_RUN_LENGTH = 1024 };

// What has run: main_fast_count instructions before the run in progress,
// which was given main_fast_run of them and has main_fast_left still to do
// (the processor keeps that current whenever anything outside it can look,
// so a stop inside an instruction counts every one finished before it).
static uint64_t main_fast_count;
static unsigned main_fast_run;
static unsigned main_fast_left;
static bool main_fast_running;
static bool main_fast_quiet;
static timespec main_fast_start;
static bool main_fast_reported;

// The figures of a run: only once the guest has run, not after -h or a
// refusal at start-up, and not with -q.
static void main_fast_report() {
    if (main_fast_reported || !main_fast_running || main_fast_quiet) {
        return;
    }
    main_fast_reported = true;
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = (double)(end.tv_sec - main_fast_start.tv_sec) +
                     (double)(end.tv_nsec - main_fast_start.tv_nsec) / 1e9;
    uint64_t count = main_fast_count + (main_fast_run - main_fast_left);
    double rate = seconds > 0.0 ? (double)count / seconds / 1e6 : 0.0;
    fprintf(stderr, "%llu instructions in %.3f s (%.1f M/s)\n", (unsigned long long)count, seconds,
            rate);
}

int main_cpmbox_fast(int argc, char **argv) {
    main_exit_report = main_fast_report;
    main_options_t options = {};
    options.fast = true;
    int status;
    if (!main_start(argc, argv, &options, &status)) {
        return status;
    }
    main_fast_quiet = options.quiet;
    clock_gettime(CLOCK_MONOTONIC, &main_fast_start);
    main_fast_running = true;
    const uint64_t limit = options.instruction_limit;
    // pc stays in a register between runs; it goes back into the register
    // file before anything else can look at it.
    unsigned pc = z80.pc;
    // Guest time, as the paced loop keeps it: after every 100 ms of it the
    // printer and the punch are written out as there.
    uint64_t flush_at = PACE_WINDOW_INSTRUCTIONS;
    while (main_fast_count < limit) {
        uint64_t rest = (limit < flush_at ? limit : flush_at) - main_fast_count;
        main_fast_run = rest < FAST_RUN_LENGTH ? (unsigned)rest : FAST_RUN_LENGTH;
        main_fast_left = main_fast_run;
        pc = z80_run(&z80, mem, pc, &main_fast_left);
        main_fast_count += main_fast_run;
        main_fast_run = 0;
        if (stop_pending()) {
            z80.pc = (uint16_t)pc;
            stop_check();
        }
        if (main_fast_count == flush_at) {
            z80.pc = (uint16_t)pc;
            main_flush_devices();
            flush_at += PACE_WINDOW_INSTRUCTIONS;
        }
        // A guest that computes without touching the console still has
        // what it wrote before on the screen within a few milliseconds.
        console_draw_when_due();
    }
    z80.pc = (uint16_t)pc;
    exit(0);
}
